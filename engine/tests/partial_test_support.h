// Helpers shared by the tests of mergeable states and their judge: frames cut
// into chunks, the chunks collected with their offsets and merged in a random
// tree, and scratch directories.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "frame.h"
#include "partial/state.h"
#include "validation/validation.h"

namespace qev::partial::test_support {

using Frame = std::vector<qev_data::NamedColumn>;
using Masks = std::map<std::string, std::vector<uint64_t>>;

// Rows [a, b) of a column (dictionaries kept whole).
inline qev_data::Column slice(const qev_data::Column& column, size_t a, size_t b) {
  return std::visit(
      [&](const auto& c) -> qev_data::Column {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, qev_data::Str>) {
          std::vector<std::string> v;
          for (size_t r = a; r < b; ++r) v.emplace_back(c[r]);
          return qev_data::Str(v);
        } else if constexpr (std::is_same_v<T, qev_data::Categorical>) {
          qev_data::Categorical out;
          out.levels = c.levels;
          out.codes.assign(c.codes.begin() + a, c.codes.begin() + b);
          return out;
        } else if constexpr (std::is_same_v<T, qev_data::CategoricalAdaptive>) {
          qev_data::ByteDict d;
          d.arena = c.dict().arena;
          d.spans = c.dict().spans;
          std::vector<uint64_t> codes;
          for (size_t r = a; r < b; ++r) codes.push_back(c.dict().codes.at(r));
          d.codes = qev_data::AdaptiveCodes::from_u64(codes);
          return qev_data::CategoricalAdaptive(std::move(d));
        } else {
          T out;
          out.values.assign(c.values.begin() + a, c.values.begin() + b);
          return out;
        }
      },
      column);
}

inline Frame slice_frame(const Frame& frame, size_t a, size_t b) {
  Frame out;
  for (const qev_data::NamedColumn& nc : frame) out.push_back({nc.name, slice(nc.column, a, b)});
  return out;
}

inline size_t frame_rows(const Frame& frame) {
  return frame.empty() ? 0 : qev_data::column_len(frame.front().column);
}

// Masks restricted to rows [a, b), as chunk-local rows.
inline Masks slice_masks(const Masks& masks, size_t a, size_t b) {
  Masks out;
  for (const auto& [name, rows] : masks) {
    std::vector<uint64_t>& m = out[name];
    for (uint64_t r : rows) {
      if (r >= a && r < b) m.push_back(r - a);
    }
  }
  return out;
}

inline Masks slice_masks(const NullMaskMap& masks, size_t a, size_t b) {
  Masks rows;
  for (const auto& [name, mask] : masks) rows[name] = mask.rows;
  return slice_masks(rows, a, b);
}

// Chunk borders for n rows: from 0 to n, ascending, 1 to 6 cuts and one
// repeated border (an empty chunk).
inline std::vector<size_t> random_cuts(size_t n, std::mt19937& rng) {
  std::vector<size_t> cuts = {0, n};
  const size_t k = 1 + rng() % 6;
  for (size_t i = 0; i < k; ++i) cuts.push_back(n == 0 ? 0 : rng() % (n + 1));
  cuts.push_back(cuts[1 + rng() % (cuts.size() - 1)]);
  std::sort(cuts.begin(), cuts.end());
  return cuts;
}

// The frame cut at `cuts` (ascending, from 0 to its length; repeats give
// empty chunks), each chunk collected with its offset (1 or 2 threads in
// turn), the states merged in a random tree.
inline State collect_split(const Frame& frame, const Masks& masks, const std::vector<size_t>& cuts,
                           std::mt19937& rng, uint64_t duplicate_sample_cap = 5) {
  std::vector<State> pool;
  for (size_t k = 0; k + 1 < cuts.size(); ++k) {
    pool.push_back(collect(slice_frame(frame, cuts[k], cuts[k + 1]), cuts[k],
                           slice_masks(masks, cuts[k], cuts[k + 1]), duplicate_sample_cap,
                           1 + k % 2));
  }
  std::shuffle(pool.begin(), pool.end(), rng);
  while (pool.size() > 1) {
    const size_t a = rng() % pool.size();
    State taken = std::move(pool[a]);
    pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(a));
    merge(pool[rng() % pool.size()], std::move(taken));
  }
  return std::move(pool[0]);
}

// The combined entries of a table.
inline std::vector<Entry> dump(std::span<const Run> runs, size_t keep) {
  std::vector<Entry> out;
  Cursor c(runs, keep);
  while (const Entry* e = c.next()) out.push_back(*e);
  return out;
}

// A fresh directory under the system's temporary one, removed with its files.
struct TempDir {
  std::filesystem::path path;
  explicit TempDir(const std::string& prefix = "qev-partial-test") {
    static int counter = 0;
    path = std::filesystem::temp_directory_path() /
           (prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(path);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  size_t files() const {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(path),
                                             std::filesystem::directory_iterator()));
  }
};

}  // namespace qev::partial::test_support
