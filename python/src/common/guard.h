// The exception boundary of the native modules: no C++ exception may unwind
// into the interpreter (it would reach std::terminate and kill the process).
//
// Every function a module hands to Python (module functions, methods,
// getters, repr, tp_new, the exec slot) is wrapped once where it is
// registered:
//
//   {"ingest_chunk", guarded_method<ingest_chunk>(), METH_VARARGS | METH_KEYWORDS, doc}
//   {"n_rows", guarded<get_n_rows>, nullptr, nullptr, nullptr}        // getter
//   ClassSpec{..., guarded<repr>, guarded<validator_new>}
//
// `guarded<Fn>` is a noexcept function of Fn's own signature that returns
// Fn's result, or the C-API failure value (null, or -1 for int-returning
// slots) with a Python exception set when a C++ exception escaped:
//   std::bad_alloc, std::length_error  -> MemoryError
//   qev::Cancelled                     -> the exception the run control set
//                                         (KeyboardInterrupt from Ctrl-C, or
//                                         whatever a progress callback raised)
//   any other std::exception           -> RuntimeError(what())
//   anything else                      -> RuntimeError
// Fn itself keeps the usual C-API contract for its own failures. Code that
// needs the same boundary inside a body uses `call_guarded(fail, fn)`.
// Destructors (tp_dealloc) must not throw and are not wrapped.
#pragma once

#ifndef PY_SSIZE_T_CLEAN
#define PY_SSIZE_T_CLEAN
#endif
#include <Python.h>

#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "run/control.h"

namespace qevpy {

// Sets the Python exception for the C++ exception being handled. Call only
// inside a catch handler.
inline void set_error_from_current_exception() noexcept {
  try {
    throw;
  } catch (const qev::Cancelled&) {
    // Whoever stopped the run left its reason pending; a stop without one
    // still must not return null with no exception set.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "run cancelled");
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::length_error&) {
    // A container asked for more elements than it can ever hold: the same
    // condition as a failed allocation, one size class up.
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    const char* what = e.what();
    PyObject* text =
        PyUnicode_DecodeUTF8(what, static_cast<Py_ssize_t>(std::strlen(what)), "replace");
    if (text) {
      PyErr_SetObject(PyExc_RuntimeError, text);
      Py_DECREF(text);
    }
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unexpected C++ exception in native code");
  }
}

namespace guard_detail {

template <typename R>
R failure_value() noexcept {
  static_assert(std::is_pointer_v<R> || std::is_integral_v<R>,
                "a guarded function returns a pointer or an integer status");
  if constexpr (std::is_pointer_v<R>) {
    return nullptr;
  } else {
    return static_cast<R>(-1);
  }
}

template <auto Fn, typename Sig = decltype(Fn)>
struct Guard;

template <auto Fn, typename R, typename... A>
struct Guard<Fn, R (*)(A...)> {
  static R call(A... args) noexcept {
    try {
      return Fn(args...);
    } catch (...) {
      set_error_from_current_exception();
      return failure_value<R>();
    }
  }
};

template <auto Fn, typename R, typename... A>
struct Guard<Fn, R (*)(A...) noexcept> {
  // Cannot throw: nothing to guard.
  static R call(A... args) noexcept { return Fn(args...); }
};

}  // namespace guard_detail

// `Fn` behind the boundary, with Fn's signature.
template <auto Fn>
inline constexpr auto guarded = &guard_detail::Guard<Fn>::call;

// `Fn` behind the boundary as the PyCFunction a PyMethodDef holds (any of
// the METH_* calling conventions; the flags tell Python the real signature).
template <auto Fn>
PyCFunction guarded_method() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guarded<Fn>));
}

// Runs `fn()`; when a C++ exception escapes, sets the Python exception and
// returns `failure` instead.
template <typename R, typename F>
R call_guarded(R failure, F&& fn) noexcept {
  try {
    return std::forward<F>(fn)();
  } catch (...) {
    set_error_from_current_exception();
    return failure;
  }
}

}  // namespace qevpy
