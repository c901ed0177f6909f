// Placeholder module so the build runs end to end.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_qev_vetra", nullptr, 0, nullptr,
                              nullptr, nullptr, nullptr, nullptr};
PyMODINIT_FUNC PyInit__qev_vetra(void) { return PyModuleDef_Init(&kModule); }
