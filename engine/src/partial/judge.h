// Judging a collected state into findings and the report. For one chunk the
// report equals `validate` on the same rows and options byte for byte, except
// the figures built on sums of moments (distribution shape): those use an
// exactly rounded sum, which does not depend on the order of the rows or of
// the merges.
#pragma once

#include "partial/state.h"
#include "record/report.h"
#include "validation/validation.h"

namespace qev::partial {

// `options.null_masks` must be empty (masks are collected with the chunks),
// `options.config.duplicate_sample_cap` equal to the state's and the state
// must hold every row from 0 to its row count (rows_complete); StateError
// otherwise. Only reads the state (spilled runs are read from their files).
// Memory: the value tables are streamed, except that the text checks hold
// one text column's distinct values with their counts at a time.
VetraReport judge(const State& state, const ValidateOptions& options);

}  // namespace qev::partial
