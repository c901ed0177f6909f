// Ctrl-C and progress for engine runs started from Python.
//
// The engine reports work through qev::checkpoint (engine/src/run/control.h)
// and polls the installed qev::RunControl every so many units. The controls
// here turn those polls into the interpreter's signal check, at most once
// per kSignalEvery of wall time so the check never shows in a profile. When
// the check raises (KeyboardInterrupt from the default SIGINT handler, or
// whatever a Python signal handler raised), the control throws
// qev::Cancelled; the engine unwinds through its RAII state and the
// module's guard (guard.h) returns null with that exception pending.
//
// Two shapes:
//
// * The lock stays held for the whole call (the _qev_vetra functions):
//
//     ScopedSignalCheck interruptible;      // lock held
//     qev::VetraReport r = qev::validate(...);
//
//   Signal handlers are Python code and run inside the poll, so an engine
//   loop that polls must not hold state that Python code can reach (work on
//   converted copies, or stage first and commit after the last poll).
//
// * The lock is released while the engine runs (the _engine functions):
//
//     UnlockedRunControl control(progress, total);   // lock held; progress borrowed
//     auto result = control.run([&] { return engine_call(...); });
//
//   `run` releases the lock, installs the control on this thread, runs the
//   function and takes the lock back (also when it throws). Only the thread
//   that called `run` ever takes the lock again: it does so briefly, at most
//   every kSignalEvery, to check signals and, at most every kProgressEvery,
//   to call progress(done, total) with done clamped to total (the engine
//   reports roughly one unit per row per pass over a column: validation
//   makes about 15 passes per column, drift 4 per side, causal 4, temporal 3). Worker threads
//   (which inherit the control through qev::ScopedRunControl::current) only add their units and
//   read an atomic stop flag, so once the owner has seen an interrupt or a failing progress
//   callback every thread's next poll throws qev::Cancelled.
#pragma once

#ifndef PY_SSIZE_T_CLEAN
#define PY_SSIZE_T_CLEAN
#endif
#include <Python.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <utility>

#include "run/control.h"

namespace qevpy {

inline constexpr std::chrono::milliseconds kSignalEvery{5};
inline constexpr std::chrono::milliseconds kProgressEvery{100};

// Polls the interpreter for signals; the lock is held by the polling thread.
class SignalCheck final : public qev::RunControl {
 public:
  void poll(uint64_t) override {
    const Clock::time_point now = Clock::now();
    if (now - last_ < kSignalEvery) return;
    last_ = now;
    if (PyErr_CheckSignals() < 0) throw qev::Cancelled{};
  }

 private:
  using Clock = std::chrono::steady_clock;
  Clock::time_point last_ = Clock::now();
};

// A SignalCheck installed on this thread for the scope.
class ScopedSignalCheck {
 public:
  ScopedSignalCheck() = default;
  ScopedSignalCheck(const ScopedSignalCheck&) = delete;
  ScopedSignalCheck& operator=(const ScopedSignalCheck&) = delete;

 private:
  SignalCheck control_;
  qev::ScopedRunControl scope_{&control_};
};

// Signal checks and progress for a run without the lock (see the banner).
class UnlockedRunControl final : public qev::RunControl {
 public:
  // Call with the lock held. `progress` is null, None or a callable taking
  // (done, total); it is borrowed and must outlive the control.
  UnlockedRunControl(PyObject* progress, uint64_t total)
      : progress_(progress == Py_None ? nullptr : progress),
        total_(total),
        owner_(std::this_thread::get_id()) {}
  UnlockedRunControl(const UnlockedRunControl&) = delete;
  UnlockedRunControl& operator=(const UnlockedRunControl&) = delete;

  // Runs `fn()` with the lock released and this control installed; the lock
  // is held again when `run` returns or throws. Call with the lock held, on
  // the thread that made the control.
  template <typename F>
  decltype(auto) run(F&& fn) {
    Unlocked unlocked(*this);
    qev::ScopedRunControl scope(this);
    return std::forward<F>(fn)();
  }

  void poll(uint64_t units) override {
    done_.fetch_add(units, std::memory_order_relaxed);
    if (stop_.load(std::memory_order_relaxed)) throw qev::Cancelled{};
    // Everything below is the owner's alone; workers stop at the flag.
    if (std::this_thread::get_id() != owner_ || saved_ == nullptr) return;
    const Clock::time_point now = Clock::now();
    if (now - last_signal_check_ < kSignalEvery) return;
    last_signal_check_ = now;
    const bool progress_due = progress_ != nullptr && now - last_progress_ >= kProgressEvery;

    PyEval_RestoreThread(saved_);
    saved_ = nullptr;
    bool failed = PyErr_CheckSignals() < 0;
    if (!failed && progress_due) {
      last_progress_ = now;
      // The engine's units are an estimate of its work: never report more
      // than the total the caller announced.
      const uint64_t shown = total_ == 0 ? done() : std::min(done(), total_);
      PyObject* result =
          PyObject_CallFunction(progress_, "KK", static_cast<unsigned long long>(shown),
                                static_cast<unsigned long long>(total_));
      if (result == nullptr) {
        failed = true;
      } else {
        Py_DECREF(result);
      }
    }
    // The exception, if any, stays pending on this thread's state while
    // the run unwinds without the lock.
    saved_ = PyEval_SaveThread();
    if (failed) {
      stop_.store(true, std::memory_order_relaxed);
      throw qev::Cancelled{};
    }
  }

  // Units reported so far by every thread.
  uint64_t done() const { return done_.load(std::memory_order_relaxed); }
  bool stopped() const { return stop_.load(std::memory_order_relaxed); }

 private:
  using Clock = std::chrono::steady_clock;

  // Releases the lock for its scope (owner thread only).
  class Unlocked {
   public:
    explicit Unlocked(UnlockedRunControl& c) : c_(c) { c_.saved_ = PyEval_SaveThread(); }
    ~Unlocked() {
      PyThreadState* state = std::exchange(c_.saved_, nullptr);
      PyEval_RestoreThread(state);
    }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

   private:
    UnlockedRunControl& c_;
  };

  PyObject* progress_;
  const uint64_t total_;
  const std::thread::id owner_;
  // The owner's thread state while the lock is released; null while held.
  PyThreadState* saved_ = nullptr;
  std::atomic<uint64_t> done_{0};
  std::atomic<bool> stop_{false};
  Clock::time_point last_signal_check_ = Clock::now();
  Clock::time_point last_progress_ = Clock::now();
};

}  // namespace qevpy
