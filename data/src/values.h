// The values of an Int or Float column: held in a vector the column owns, or
// borrowed, read-only, from a buffer whose producer (an imported Arrow array)
// is kept alive until the last column sharing it goes. Reading is the same
// either way; the first change to borrowed values copies them into the
// column's own vector.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace qev_data {

template <typename T>
class Values {
 public:
  using value_type = T;
  using size_type = size_t;
  using difference_type = std::ptrdiff_t;
  using reference = T&;
  using const_reference = const T&;
  using pointer = T*;
  using const_pointer = const T*;
  using iterator = T*;
  using const_iterator = const T*;

  Values() = default;
  Values(std::vector<T> v) : owned_(std::move(v)) {}  // NOLINT: a vector is values
  Values(std::initializer_list<T> init) : owned_(init) {}
  Values(size_t n, const T& v) : owned_(n, v) {}
  explicit Values(size_t n) : owned_(n) {}
  template <typename It>
  Values(It first, It last) : owned_(first, last) {}

  // n values at `data`, valid while `keep` lives.
  static Values borrow(const T* data, size_t n, std::shared_ptr<const void> keep) {
    Values v;
    v.borrowed_ = data;
    v.size_ = n;
    v.keep_ = std::move(keep);
    return v;
  }
  bool borrowed() const { return keep_ != nullptr; }

  size_t size() const { return keep_ ? size_ : owned_.size(); }
  bool empty() const { return size() == 0; }
  const T* data() const { return keep_ ? borrowed_ : owned_.data(); }
  const T& operator[](size_t i) const { return data()[i]; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size(); }
  const T* cbegin() const { return begin(); }
  const T* cend() const { return end(); }
  const T& front() const { return data()[0]; }
  const T& back() const { return data()[size() - 1]; }
  operator std::span<const T>() const { return {data(), size()}; }  // NOLINT
  std::vector<T> to_vector() const { return std::vector<T>(begin(), end()); }

  // Changes: borrowed values are copied first.
  T* data() { return own().data(); }
  T& operator[](size_t i) { return own()[i]; }
  T* begin() { return own().data(); }
  T* end() { return own().data() + owned_.size(); }
  T& front() { return own().front(); }
  T& back() { return own().back(); }
  void push_back(const T& v) { own().push_back(v); }
  template <typename... Args>
  T& emplace_back(Args&&... args) {
    return own().emplace_back(std::forward<Args>(args)...);
  }
  void pop_back() { own().pop_back(); }
  void reserve(size_t n) { own().reserve(n); }
  size_t capacity() const { return keep_ ? size_ : owned_.capacity(); }
  void resize(size_t n) { own().resize(n); }
  void resize(size_t n, const T& v) { own().resize(n, v); }
  void clear() {
    keep_.reset();
    owned_.clear();
  }
  void shrink_to_fit() { own().shrink_to_fit(); }
  template <typename It>
  void assign(It first, It last) {
    std::vector<T> v(first, last);  // the range may be these very values
    keep_.reset();
    owned_ = std::move(v);
  }
  void assign(size_t n, const T& v) {
    keep_.reset();
    owned_.assign(n, v);
  }
  template <typename It>
  T* insert(const T* pos, It first, It last) {
    // The position is read against the values as they are, before any copy.
    const auto at = static_cast<size_t>(pos - std::as_const(*this).data());
    std::vector<T> add(first, last);  // the range may be these very values
    std::vector<T>& o = own();
    return o.data() + (o.insert(o.begin() + static_cast<difference_type>(at), add.begin(),
                                add.end()) -
                       o.begin());
  }
  T* insert(const T* pos, size_t n, const T& v) {
    // The position is read against the values as they are, before any copy.
    const auto at = static_cast<size_t>(pos - std::as_const(*this).data());
    const T copy = v;
    std::vector<T>& o = own();
    return o.data() +
           (o.insert(o.begin() + static_cast<difference_type>(at), n, copy) - o.begin());
  }
  T* erase(const T* first, const T* last) {
    const auto at = static_cast<size_t>(first - std::as_const(*this).data());
    const auto n = static_cast<size_t>(last - first);
    std::vector<T>& o = own();
    const auto b = o.begin() + static_cast<difference_type>(at);
    return o.data() + (o.erase(b, b + static_cast<difference_type>(n)) - o.begin());
  }

  friend bool operator==(const Values& a, const Values& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const Values& a, const std::vector<T>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  std::vector<T>& own() {
    if (keep_) {
      owned_.assign(borrowed_, borrowed_ + size_);
      keep_.reset();
    }
    return owned_;
  }

  std::vector<T> owned_;
  const T* borrowed_ = nullptr;
  size_t size_ = 0;
  std::shared_ptr<const void> keep_;  // set while borrowed
};

}  // namespace qev_data
