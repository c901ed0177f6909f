// Python arguments to engine inputs: the data dict to a frame and the
// validation options dict to ValidateOptions. Everything is copied out of
// the Python objects. On failure the functions return nullopt with the
// Python exception set and nothing half-built survives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "binder.h"
#include "frame.h"
#include "validation/validation.h"

namespace qevpy {

std::optional<qev_data::DataFrame> dict_to_dataframe(PyObject* dict);

// The same, also telling per column (frame order) whether its value was a
// list that is empty or holds only None: such a column carries no type of
// its own (it converts to Float NaN), which the streaming validator needs
// to know. `untyped` is overwritten.
std::optional<qev_data::DataFrame> dict_to_dataframe(PyObject* dict, std::vector<uint8_t>* untyped);

// One column value (array or list) to a column; the error is left pending
// unwrapped so the caller can put it in context.
std::optional<qev_data::Column> value_to_column(PyObject* value);

// `options` may be null or None.
std::optional<qev::ValidateOptions> dict_to_validate_options(PyObject* options,
                                                             const std::string& label);

}  // namespace qevpy
