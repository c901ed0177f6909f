// qev_vetra._engine.StateAccumulator: mergeable validation states
// (engine/src/partial) for chunked, out-of-core and distributed runs.
#pragma once

#include "py_ref.h"

namespace qevpy {

// Creates the class and adds it to `module`; false with the exception set.
bool add_state_accumulator(PyObject* module);

}  // namespace qevpy
