// Typed column store. `Column` is a closed variant of seven kinds whose order
// is fixed (it is the order of the type-name table); dispatch with std::visit
// so a new kind is a compile error at every site. Columns own their buffers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "byte_dict.h"

namespace qev_data {

struct Int {
  std::vector<int64_t> values;
  size_t size() const { return values.size(); }
};

struct Float {
  std::vector<double> values;  // NaN is what the checks treat as missing
  size_t size() const { return values.size(); }
};

// UTF-8 strings held in one byte arena: value i is
// bytes[offsets[i] .. offsets[i + 1]]. The empty string is a value.
class Str {
 public:
  Str() : offsets_{0} {}
  explicit Str(const std::vector<std::string>& values);

  size_t size() const { return offsets_.size() - 1; }
  std::string_view operator[](size_t i) const {
    return std::string_view(bytes_.data() + offsets_[i], offsets_[i + 1] - offsets_[i]);
  }
  // A failed append (allocation) leaves the column as it was.
  void push_back(std::string_view v) {
    offsets_.push_back(bytes_.size() + v.size());
    try {
      bytes_.append(v);
    } catch (...) {
      offsets_.pop_back();
      throw;
    }
  }
  // Appends the first `count` values of `other` (count <= other.size()) in
  // one copy; a failed append leaves the column as it was.
  void append_prefix(const Str& other, size_t count);
  // Keeps the first `count` values (count <= size()); never allocates.
  void truncate(size_t count) {
    bytes_.resize(offsets_[count]);
    offsets_.resize(count + 1);
  }
  // Appends `n` values stored back to back in `data`: value i is
  // data[offsets[i] .. offsets[i + 1]]. The caller guarantees n + 1 offsets,
  // none negative, none smaller than the one before. A failed append
  // (allocation) leaves the column as it was.
  template <typename Offset>
  void append_packed(const char* data, const Offset* offsets, size_t n) {
    const uint64_t first = static_cast<uint64_t>(offsets[0]);
    const uint64_t shift = bytes_.size() - first;  // modular: offsets[i] + shift
    const uint64_t n_bytes = static_cast<uint64_t>(offsets[n]) - first;
    const size_t at = offsets_.size();
    offsets_.resize(at + n);
    try {
      if (n_bytes) bytes_.append(data + first, n_bytes);
    } catch (...) {
      offsets_.resize(at);
      throw;
    }
    for (size_t i = 0; i < n; ++i) offsets_[at + i] = static_cast<uint64_t>(offsets[i + 1]) + shift;
  }
  void reserve(size_t n_values, size_t n_bytes) {
    offsets_.reserve(n_values + 1);
    bytes_.reserve(n_bytes);
  }
  const std::string& bytes() const { return bytes_; }
  const std::vector<uint64_t>& offsets() const { return offsets_; }

 private:
  std::string bytes_;
  std::vector<uint64_t> offsets_;
};

struct Bool {
  std::vector<uint8_t> values;  // 0 or 1
  size_t size() const { return values.size(); }
};

// Codes index `levels`; a code >= levels.size() is a row without a level.
struct Categorical {
  std::vector<std::string> levels;
  std::vector<uint32_t> codes;
  size_t size() const { return codes.size(); }
  // The row's level text, empty for a code without a level.
  std::string_view row_bytes(size_t row) const {
    uint32_t c = codes[row];
    return c < levels.size() ? std::string_view(levels[c]) : std::string_view();
  }
};

// Dictionary-encoded text, owned through one heap indirection. Copies are deep.
class CategoricalAdaptive {
 public:
  CategoricalAdaptive() : dict_(std::make_unique<ByteDict>()) {}
  explicit CategoricalAdaptive(ByteDict dict)
      : dict_(std::make_unique<ByteDict>(std::move(dict))) {}
  CategoricalAdaptive(const CategoricalAdaptive& o) : dict_(std::make_unique<ByteDict>(*o.dict_)) {}
  CategoricalAdaptive& operator=(const CategoricalAdaptive& o) {
    if (this != &o) dict_ = std::make_unique<ByteDict>(*o.dict_);
    return *this;
  }
  CategoricalAdaptive(CategoricalAdaptive&&) noexcept = default;
  CategoricalAdaptive& operator=(CategoricalAdaptive&&) noexcept = default;

  const ByteDict& dict() const { return *dict_; }
  size_t size() const { return dict_->size(); }

 private:
  std::unique_ptr<ByteDict> dict_;
};

struct DateTime {
  std::vector<int64_t> values;
  size_t size() const { return values.size(); }
};

using Column = std::variant<Int, Float, Str, Bool, Categorical, CategoricalAdaptive, DateTime>;

// Number of rows of a column (codes for the two categorical kinds).
inline size_t column_len(const Column& c) {
  return std::visit([](const auto& v) { return v.size(); }, c);
}

// "Int", "Float", "Str", "Bool", "Categorical", "CategoricalAdaptive", "DateTime".
std::string_view type_name(const Column& c);

}  // namespace qev_data
