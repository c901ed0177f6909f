// Mergeable validation states. A chunk of rows, with the global row number of
// its first row, is collected into a `State`; states merge associatively and
// commutatively; a state is judged (judge.h) into the report `validate` gives
// for all of its rows. Everything a check needs is kept exactly: per column,
// every distinct value with its row count, the rows among them that carry a
// null-mask entry and its smallest row numbers; per row, the encoded row with
// its count and smallest row numbers. These live in sorted runs, in memory or
// spilled to files, so a state can outgrow memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "frame.h"

namespace qev::partial {

// Bytes that are not a state of this version, states that cannot be merged
// (different columns or settings), files that cannot be written or read.
class StateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A spill file or directory that cannot be created, written or read.
class StateIoError : public StateError {
 public:
  using StateError::StateError;
};

// Row numbers kept per distinct column value: the rule and outlier samples
// list at most three rows.
inline constexpr size_t kValueRowsKept = 3;

// One entry of a run: a key, the rows holding it, how many of those rows have
// a null-mask entry, and the smallest of its row numbers (global, ascending,
// at most the run's `keep`).
struct Entry {
  std::string key;
  uint64_t count = 0;
  uint64_t masked = 0;
  std::vector<uint64_t> rows;
};

// An immutable run of entries, keys strictly ascending byte-wise. The bytes
// live in memory or, once spilled, in a file that is removed with the last
// copy of the run; a file changed after it was written raises StateError
// when read to its end. Copies share the bytes.
class Run {
 public:
  Run();
  // `entries` must be strictly ascending by key.
  static Run from_entries(std::span<const Entry> entries);
  uint64_t entries() const;
  uint64_t byte_size() const;
  bool spilled() const;
  // Moves the bytes into a new file under `dir` (created if missing) and
  // frees them once no earlier copy of the run holds them. Throws
  // StateIoError when the file cannot be written.
  void spill(const std::filesystem::path& dir);

  struct Body;  // the codec's (run_codec.h)

 private:
  friend struct RunAccess;
  std::shared_ptr<const Body> body_;
};

// Builds a run entry by entry (keys strictly ascending), in memory or
// straight into a file under `dir` when one is given.
class RunWriter {
 public:
  explicit RunWriter(const std::filesystem::path* dir = nullptr);
  ~RunWriter();
  void add(const Entry& entry);
  Run finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Walks runs as one ascending sequence. Entries with equal keys are combined:
// counts and masked counts summed, row numbers merged keeping the smallest
// `keep`. The result does not depend on the order of `runs`.
class Cursor {
 public:
  Cursor(std::span<const Run> runs, size_t keep);
  ~Cursor();
  // The next combined entry, valid until the next call; null at the end.
  const Entry* next();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Value keys (byte order = the order below):
//   Int, DateTime  8 bytes big-endian of the value with its sign bit flipped
//                  (ascending numeric order)
//   Float          8 bytes big-endian of the IEEE bits, sign bit flipped for
//                  non-negative values and all bits flipped for negative ones
//                  (ascending numeric order, -0.0 before +0.0); every NaN as
//                  one key after +inf
//   Bool           one byte, 0 or 1
//   Str            the bytes
//   Categorical, CategoricalAdaptive
//                  0x00 for a row whose code has no level, else 0x01 and the
//                  level's bytes
// Row keys: the `cell_bytes` encodings of the row's cells in column order,
// concatenated (the duplicate-row grouping and its sample order).
std::string float_key(double v);
double float_of_key(std::string_view key);
std::string int_key(int64_t v);
int64_t int_of_key(std::string_view key);

struct ColumnState {
  std::string name;
  std::string type;         // the column's type name: "Int", "Float", "Str", ...
  std::vector<Run> values;  // value keys, keep kValueRowsKept
  std::vector<Run> levels;  // Categorical kinds: the dictionary's entries (count 0)
  // A null mask was given for the column in some chunk (even one without
  // rows): `validate` then reads missingness from the mask alone.
  bool has_mask = false;
};

// Global rows [first, first + count).
struct RowRange {
  uint64_t first = 0;
  uint64_t count = 0;
  bool operator==(const RowRange&) const = default;
};

struct State {
  uint64_t n_rows = 0;
  uint64_t duplicate_sample_cap = 5;  // rows kept per row key
  std::vector<ColumnState> columns;   // frame order
  std::vector<Run> row_keys;          // row keys, keep duplicate_sample_cap
  // The global rows collected: ascending, disjoint, adjacent ranges joined;
  // their counts sum to n_rows. A merge of states that share a row fails.
  std::vector<RowRange> rows;
};

// True when the state holds exactly the rows 0 .. n_rows - 1 (no chunk
// missing in between), as the row numbers of a report assume.
bool rows_complete(const State& state);

// Collects one chunk whose first row is global row `row_offset`. `null_masks`
// holds chunk-local row numbers. Columns must all have the chunk's length.
State collect(std::span<const qev_data::NamedColumn> chunk, uint64_t row_offset,
              const std::map<std::string, std::vector<uint64_t>>& null_masks,
              uint64_t duplicate_sample_cap, unsigned threads = 1);

// Adds `other` into `into`. Throws StateError when the columns (names, order,
// types) or the duplicate sample cap differ, or when both hold a same global
// row; `into` is unchanged then. A state without columns (so without rows)
// merges with any state.
void merge(State& into, State other);

// Merges the runs of every table into one (in memory, or under `spill_dir`
// when given), so a long chain of merges keeps few runs.
void compact(State& state, const std::filesystem::path* spill_dir = nullptr);

// Bytes in memory of the state's unspilled runs.
uint64_t resident_bytes(const State& state);
// Bytes of the state's spilled runs (in their files).
uint64_t spilled_bytes(const State& state);
// Spills every unspilled run under `dir`.
void spill(State& state, const std::filesystem::path& dir);

// Runs of one table beyond which `bound` merges some.
inline constexpr size_t kMaxRuns = 32;

// Keeps a state that grows by adds and merges cheap to hold and to read:
// a table with more than kMaxRuns in-memory (or spilled) runs has its
// smallest half of them merged into one, so each entry is rewritten a
// logarithmic number of times. Then, when `memory_limit` is given and the
// unspilled bytes pass it, the in-memory runs of every table are merged into
// one file under `spill_dir` (required then).
void bound(State& state, const uint64_t* memory_limit, const std::filesystem::path* spill_dir);

// Versioned bytes: magic, version, the state, a checksum over all of it.
std::string serialize(const State& state);
// Throws StateError naming what is wrong for anything `serialize` did not
// write (foreign bytes, another version, truncation, corruption).
State deserialize(std::string_view bytes);

}  // namespace qev::partial
