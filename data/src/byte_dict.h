// Byte dictionary behind CategoricalAdaptive columns: per-row codes stored at
// the narrowest unsigned width, every category's bytes in one arena, and one
// (offset, length) span per category. Spans are not validated against the
// arena; readers treat an out-of-arena span as the empty byte string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qev_data {

// Codes of one CategoricalAdaptive column, one per row, at one of four widths.
class AdaptiveCodes {
 public:
  using Storage = std::variant<std::vector<uint8_t>, std::vector<uint16_t>, std::vector<uint32_t>,
                               std::vector<uint64_t>>;

  AdaptiveCodes() = default;
  explicit AdaptiveCodes(Storage storage) : storage_(std::move(storage)) {}

  // Narrowest width able to hold every code.
  static AdaptiveCodes from_u64(const std::vector<uint64_t>& codes);

  size_t size() const {
    return std::visit([](const auto& v) { return v.size(); }, storage_);
  }
  uint64_t at(size_t row) const {
    return std::visit([row](const auto& v) { return static_cast<uint64_t>(v[row]); }, storage_);
  }
  // Bit width of the stored codes: 8, 16, 32 or 64.
  int width() const;
  const Storage& storage() const { return storage_; }

  // Calls fn(u64 code) for every row, in row order, with codes widened to u64.
  template <typename Fn>
  void for_each(Fn&& fn) const {
    std::visit(
        [&](const auto& v) {
          for (auto c : v) fn(static_cast<uint64_t>(c));
        },
        storage_);
  }

  // Iteration over codes widened to u64, in row order.
  class Iter {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = uint64_t;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = uint64_t;

    Iter(const AdaptiveCodes* codes, size_t pos) : codes_(codes), pos_(pos) {}
    uint64_t operator*() const { return codes_->at(pos_); }
    Iter& operator++() {
      ++pos_;
      return *this;
    }
    Iter operator++(int) {
      Iter old = *this;
      ++pos_;
      return old;
    }
    bool operator==(const Iter& other) const { return pos_ == other.pos_; }

   private:
    const AdaptiveCodes* codes_;
    size_t pos_;
  };
  struct Range {
    const AdaptiveCodes* codes;
    Iter begin() const { return Iter(codes, 0); }
    Iter end() const { return Iter(codes, codes->size()); }
  };
  Range iter() const { return Range{this}; }

 private:
  Storage storage_{std::vector<uint8_t>{}};
};

struct ByteSpan {
  uint64_t offset = 0;
  uint64_t length = 0;
};

struct ByteDict {
  AdaptiveCodes codes;
  std::string arena;
  std::vector<ByteSpan> spans;

  size_t size() const { return codes.size(); }
  // Bytes of category `code`; empty when the code has no span or the span
  // lies outside the arena.
  std::string_view category_bytes(uint64_t code) const {
    if (code >= spans.size()) return {};
    const ByteSpan& s = spans[code];
    if (s.offset > arena.size() || s.length > arena.size() - s.offset) return {};
    return std::string_view(arena).substr(s.offset, s.length);
  }
  // Bytes of row `row`'s category, with the same empty-string fallbacks.
  std::string_view row_bytes(size_t row) const { return category_bytes(codes.at(row)); }

  // Builds a dictionary from per-row values: categories in order of first
  // appearance, codes at the narrowest width.
  static ByteDict from_values(const std::vector<std::string>& values);
};

}  // namespace qev_data
