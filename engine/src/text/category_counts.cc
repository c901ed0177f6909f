// Category count maps and hash counting of Str columns.
#include <cstring>

#include "run/control.h"
#include "stats/value_counts.h"
#include "text/text.h"
#include "validation/categorical.h"

namespace qev {

namespace {

// Open-addressing table of views into the column; grows at half load.
class ValueCounter {
 public:
  // Starts with 64 slots. `grow` only ever doubles the table, so its size stays a power of two,
  // which the `& mask` indexing relies on.
  ValueCounter() : slots_(64) {}

  // Linear probing, where a slot with count 0 counts as empty. The table stores views, so the
  // counted strings must outlive the counter and whatever `take` returns.
  void add(std::string_view v) {
    const uint64_t h = hash_bytes(v);
    size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.count == 0) {
        s = Slot{h, v, 1};
        // Doubles once more than half the slots are used. With 64 slots, the 33rd distinct value
        // grows the table to 128.
        if (++used_ * 2 > slots_.size()) grow();
        return;
      }
      // The stored hash is compared first, so the byte comparison only runs on a hash match.
      if (s.hash == h && s.value == v) {
        ++s.count;
        return;
      }
    }
  }

  // Results come out in slot order, which depends on the hashes, not on first appearance.
  std::vector<std::pair<std::string_view, uint64_t>> take() const {
    std::vector<std::pair<std::string_view, uint64_t>> out;
    out.reserve(used_);
    for (const Slot& s : slots_) {
      if (s.count) out.emplace_back(s.value, s.count);
    }
    return out;
  }

 private:
  struct Slot {
    uint64_t hash = 0;
    std::string_view value;
    uint64_t count = 0;
  };

  void grow() {
    // Entries are already distinct, so re-inserting them needs no equality checks, only a free
    // slot.
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    const size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (!s.count) continue;
      size_t i = s.hash & mask;
      while (slots_[i].count) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;
  size_t used_ = 0;
};

struct CountVisitor {
  std::optional<CategoryCounts> operator()(const qev_data::Str& c) const {
    CategoryCounts out;
    for (const auto& [value, n] : count_str_values(c)) out.emplace(std::string(value), n);
    return out;
  }
  // Codes outside the level list are not counted. Levels with equal text have their counts summed
  // by `+=`.
  std::optional<CategoryCounts> operator()(const qev_data::Categorical& c) const {
    std::vector<uint64_t> per_level(c.levels.size(), 0);
    for (uint32_t code : c.codes) {
      if (code < per_level.size()) ++per_level[code];
    }
    CategoryCounts out;
    for (size_t i = 0; i < per_level.size(); ++i) {
      if (per_level[i]) out[c.levels[i]] += per_level[i];
    }
    return out;
  }
  // Category bytes are made valid text with `utf8_lossy`, so distinct byte strings that repair to
  // the same text are merged.
  std::optional<CategoryCounts> operator()(const qev_data::CategoricalAdaptive& c) const {
    const qev_data::ByteDict& dict = c.dict();
    std::vector<uint64_t> per_span(dict.spans.size(), 0);
    dict.codes.for_each([&](uint64_t code) {
      if (code < per_span.size()) ++per_span[code];
    });
    CategoryCounts out;
    for (size_t i = 0; i < per_span.size(); ++i) {
      if (per_span[i]) out[utf8_lossy(dict.category_bytes(i))] += per_span[i];
    }
    return out;
  }
  // Not text: no map, and the text detectors skip the column.
  std::optional<CategoryCounts> operator()(const qev_data::Int&) const { return std::nullopt; }
  std::optional<CategoryCounts> operator()(const qev_data::Float&) const { return std::nullopt; }
  std::optional<CategoryCounts> operator()(const qev_data::Bool&) const { return std::nullopt; }
  std::optional<CategoryCounts> operator()(const qev_data::DateTime&) const { return std::nullopt; }
};

}  // namespace

// The returned views point into `column`, which must outlive them. `checkpoint_at` is given each
// row index.
std::vector<std::pair<std::string_view, uint64_t>> count_str_values(const qev_data::Str& column) {
  ValueCounter counter;
  for (size_t i = 0; i < column.size(); ++i) {
    checkpoint_at(i);
    counter.add(column[i]);
  }
  return counter.take();
}

// `values` and `counts` are read as parallel arrays, with one `checkpoint(1)` per distinct value.
CategoryCounts category_counts(const StrIndex& index) {
  CategoryCounts out;
  for (size_t k = 0; k < index.values.size(); ++k) {
    checkpoint(1);
    out.emplace(std::string(index.values[k]), index.counts[k]);
  }
  return out;
}

std::optional<CategoryCounts> category_counts(const qev_data::Column& column) {
  return std::visit(CountVisitor{}, column);
}

}  // namespace qev
