// Typed column store. `Column` is a closed variant of seven kinds whose order
// is fixed (it is the order of the type-name table); dispatch with std::visit
// so a new kind is a compile error at every site. Columns own their buffers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "byte_dict.h"
#include "values.h"

namespace qev_data {

struct Int {
  Values<int64_t> values;
  size_t size() const { return values.size(); }
};

struct Float {
  Values<double> values;  // NaN is what the checks treat as missing
  size_t size() const { return values.size(); }
};

// UTF-8 strings held in one byte arena: value i is
// bytes[offset(i) .. offset(i + 1)]. The empty string is a value. Offsets are
// kept in 32 bits while the arena is below 4 GiB (half the memory of 64-bit
// offsets for the short strings most columns hold) and widened to 64 bits,
// once, when an append takes the arena past that.
class Str {
 public:
  Str() : narrow_{0} {}
  explicit Str(const std::vector<std::string>& values);
  // An empty column whose offsets widen once the arena passes `narrow_max`
  // bytes instead of 4 GiB (lets tests reach the 64-bit layout).
  static Str with_narrow_limit(uint64_t narrow_max) {
    Str s;
    s.narrow_max_ = std::min(narrow_max, kNarrowMax);
    return s;
  }
  // True once the offsets are 64-bit.
  bool wide() const { return !wide_.empty(); }

  size_t size() const { return (wide_.empty() ? narrow_.size() : wide_.size()) - 1; }
  std::string_view operator[](size_t i) const {
    if (wide_.empty()) [[likely]] {
      const uint32_t b = narrow_[i];
      return std::string_view(bytes_.data() + b, narrow_[i + 1] - b);
    }
    return std::string_view(bytes_.data() + wide_[i], wide_[i + 1] - wide_[i]);
  }
  // Where value i starts in the arena (i == size() gives its end).
  uint64_t offset(size_t i) const { return wide_.empty() ? narrow_[i] : wide_[i]; }
  // A failed append (allocation) leaves the column as it was.
  void push_back(std::string_view v) {
    const uint64_t end = bytes_.size() + v.size();
    fit(end);
    if (wide_.empty()) {
      narrow_.push_back(static_cast<uint32_t>(end));
    } else {
      wide_.push_back(end);
    }
    try {
      bytes_.append(v);
    } catch (...) {
      wide_.empty() ? narrow_.pop_back() : wide_.pop_back();
      throw;
    }
  }
  // Appends the first `count` values of `other` (count <= other.size()) in
  // one copy; a failed append leaves the column as it was.
  void append_prefix(const Str& other, size_t count);
  // Keeps the first `count` values (count <= size()); never allocates.
  void truncate(size_t count) {
    bytes_.resize(offset(count));
    wide_.empty() ? narrow_.resize(count + 1) : wide_.resize(count + 1);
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
    fit(bytes_.size() + n_bytes);
    if (wide_.empty()) {
      append_offsets(narrow_, offsets, n, shift, data, first, n_bytes);
    } else {
      append_offsets(wide_, offsets, n, shift, data, first, n_bytes);
    }
  }
  // Capacity for `n_values` values and `n_bytes` arena bytes in all.
  void reserve(size_t n_values, size_t n_bytes) {
    fit(n_bytes);
    if (wide_.empty()) {
      narrow_.reserve(n_values + 1);
    } else {
      wide_.reserve(n_values + 1);
    }
    bytes_.reserve(n_bytes);
  }
  const std::string& bytes() const { return bytes_; }
  // Bytes held by the arena and the offsets.
  size_t held_bytes() const {
    return bytes_.size() + narrow_.size() * sizeof(uint32_t) + wide_.size() * sizeof(uint64_t);
  }

 private:
  // Widens the offsets when an arena of `end` bytes needs it.
  void fit(uint64_t end) {
    if (!wide_.empty() || end <= narrow_max_) return;
    std::vector<uint64_t> wide(narrow_.begin(), narrow_.end());
    wide_ = std::move(wide);
    narrow_ = {};
  }
  template <typename Dst, typename Offset>
  void append_offsets(std::vector<Dst>& dst, const Offset* offsets, size_t n, uint64_t shift,
                      const char* data, uint64_t first, uint64_t n_bytes) {
    const size_t at = dst.size();
    dst.resize(at + n);
    try {
      if (n_bytes) bytes_.append(data + first, n_bytes);
    } catch (...) {
      dst.resize(at);
      throw;
    }
    for (size_t i = 0; i < n; ++i) {
      dst[at + i] = static_cast<Dst>(static_cast<uint64_t>(offsets[i + 1]) + shift);
    }
  }

  static constexpr uint64_t kNarrowMax = 0xffffffffULL;
  uint64_t narrow_max_ = kNarrowMax;
  std::string bytes_;
  std::vector<uint32_t> narrow_;  // in use while wide_ is empty
  std::vector<uint64_t> wide_;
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
