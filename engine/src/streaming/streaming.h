// Chunked validation. A `StreamingValidator` keeps, per column, the first
// `sample_cap` values in arrival order (Int, Float, Str and Bool alike), so
// every retained row is a real ingested row and all retained columns have
// the same length. At the end the retained rows are rebuilt into a frame and
// run through the validation pipeline: the report describes that sample.
// A chunk is checked whole before any state changes, so a rejected chunk
// leaves the validator exactly as it was; so does a chunk whose ingest
// throws (allocation, cancellation). Errors carry the caller-facing text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "frame.h"
#include "record/report.h"
#include "record/result.h"
#include "validation/validation.h"

namespace qev {

struct StreamingConfig {
  uint64_t sample_cap = 100000;
  // Accepted and kept; no output depends on it.
  uint64_t distinct_cap = 100000;
};

// What a finalized validator hands over: its label, schema and the retained
// values of each column (one of Int, Float, Str, Bool), in schema order.
struct StreamSnapshot {
  std::string label;
  std::vector<std::string> column_names;
  std::vector<qev_data::Column> retained;
};

class StreamingValidator {
 public:
  explicit StreamingValidator(std::string label = "dataset", StreamingConfig config = {});

  bool finalized() const { return !label_.has_value(); }
  const StreamingConfig& config() const { return config_; }

  // Appends the chunk's rows to the retained samples. The first chunk with
  // columns fixes the names and types. `untyped[i]`, when given, marks a
  // column that carried no values of its own (an empty or all-missing list):
  // after the first chunk it takes the stream's type, filled with that type's
  // fill value. Errors start with "ingest_chunk: ", except the finalized one.
  Result<std::monostate> ingest_chunk(const qev_data::DataFrame& chunk,
                                      std::span<const bool> untyped = {});

  // Takes the state out; the validator is finalized from here on.
  Result<StreamSnapshot> finalize();

  // Puts back a snapshot `finalize` took, as if it had not been taken: for
  // a caller whose report could not be built (no memory, cancelled).
  void restore(StreamSnapshot snapshot) noexcept;

 private:
  std::optional<std::string> label_;
  StreamingConfig config_;
  std::vector<std::string> column_names_;
  std::vector<qev_data::Column> retained_;
  // Changes with every change of the state above.
  uint64_t generation_ = 0;
};

// Validates the snapshot's columns as one frame. An empty dataset label in
// `options` is replaced by the snapshot's label. The columns are lent to the
// run: the snapshot holds them again when this returns or throws.
Result<VetraReport> stream_report(StreamSnapshot& snapshot, ValidateOptions options);
inline Result<VetraReport> stream_report(StreamSnapshot&& snapshot, ValidateOptions options) {
  return stream_report(snapshot, std::move(options));
}

}  // namespace qev
