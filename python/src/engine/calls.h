// The steps every qev_vetra._engine call shares (module.cc): checking the
// common arguments, reading a table with the lock released, building the
// frame, reporting the end to a progress callback. Lock held unless said.
#pragma once

#include <cstdint>
#include <optional>

#include "arrow/arrow_import.h"
#include "frame.h"
#include "py_ref.h"
#include "table_input.h"
#include "validation/validation.h"

namespace qevpy {

// False with TypeError "<func>() missing required keyword-only argument" when
// `value` is null.
bool require_keyword(const char* func, const char* param, PyObject* value);

// `threads`: an int >= 0 (0 = every core), 1 when absent (null).
bool check_threads(PyObject* value, unsigned& out);

// `progress`: null, None or a callable.
bool check_progress(PyObject* value);

// Reads the table with the lock released, the columns of each batch copied
// over `threads` (as for an engine run); a Ctrl-C stops it between row
// blocks. Nullopt with the exception set.
std::optional<qev_data::arrow::ImportedTable> read_table(
    TableInput& input, unsigned threads = 1, qev_data::arrow::ImportOptions options = {});

// The frame of an imported table; Arrow null rows are merged into `masks`
// when given. No lock needed.
qev_data::DataFrame to_frame(qev_data::arrow::ImportedTable& table, qev::NullMaskMap* masks);

// Progress total of a run over `table`: its cells.
uint64_t work_units(const qev_data::arrow::ImportedTable& table);

// Calls progress(total, total) once when progress is a callable.
bool report_done(PyObject* progress, uint64_t total);

}  // namespace qevpy
