// Cooperative interruption and progress for long engine runs.
//
// The engine itself never looks at signals, clocks or callbacks. A caller that
// wants to stop a run early, or to show progress, installs a `RunControl` for
// the duration of one call with `ScopedRunControl`; engine loops report work
// through `checkpoint(units)`, which is a counter increment until enough work
// has accumulated, and then calls `RunControl::poll` with the units done since
// the previous poll. `poll` may throw `Cancelled` to unwind the run: engine
// state lives in RAII containers, so nothing half-built survives, and the
// caller that installed the control catches `Cancelled` at its boundary.
//
// Without an installed control, `checkpoint` costs one thread-local load and
// a branch. Worker threads started by the engine inherit the caller's control
// (see `ScopedRunControl::current`) so a cancelled run stops on every thread.
#pragma once

#include <cstdint>

namespace qev {

// Thrown by `RunControl::poll` to stop a run. Carries nothing: the caller that
// installed the control knows why it asked to stop.
struct Cancelled {};

class RunControl {
 public:
  virtual ~RunControl() = default;
  // Called with the units of work (rows, cells, comparisons) done since the
  // previous call. May throw `Cancelled`.
  virtual void poll(uint64_t units_done) = 0;
};

namespace run_detail {
struct ThreadState {
  RunControl* control = nullptr;
  uint64_t pending = 0;
};
inline thread_local ThreadState tls;
// Units between two polls: small enough for a poll every few milliseconds of
// typical per-row work, large enough that the poll's cost is invisible.
inline constexpr uint64_t kPollEvery = 1 << 16;
}  // namespace run_detail

// Records `units` of work done on this thread; polls the installed control
// once at least kPollEvery units have accumulated.
inline void checkpoint(uint64_t units = 1) {
  run_detail::ThreadState& st = run_detail::tls;
  if (st.control == nullptr) return;
  st.pending += units;
  if (st.pending >= run_detail::kPollEvery) {
    uint64_t done = st.pending;
    st.pending = 0;
    st.control->poll(done);
  }
}

// For a per-item loop whose items are too cheap for a call each: counts
// item `i` (0-based) by reporting a batch of kPollEvery items whenever i
// reaches a multiple of it, so the per-item cost is one test and a branch.
inline void checkpoint_at(uint64_t i) {
  if ((i & (run_detail::kPollEvery - 1)) == 0 && i != 0) checkpoint(run_detail::kPollEvery);
}

// Calls body(lo, hi) over [begin, end) in blocks of kPollEvery items,
// reporting each block as done. A body whose loop calls nothing keeps its
// floating-point values in registers; a call in the loop, even one rarely
// taken like checkpoint's poll, clobbers every vector register and tends to
// pin such values to memory for the whole loop.
template <typename Body>
void in_blocks(uint64_t begin, uint64_t end, Body body) {
  for (uint64_t lo = begin; lo < end;) {
    const uint64_t hi = end - lo > run_detail::kPollEvery ? lo + run_detail::kPollEvery : end;
    body(lo, hi);
    checkpoint(hi - lo);
    lo = hi;
  }
}

// Installs `control` on this thread for the lifetime of the scope (nullptr
// installs nothing) and restores the previous one after.
class ScopedRunControl {
 public:
  explicit ScopedRunControl(RunControl* control) : saved_(run_detail::tls) {
    run_detail::tls = run_detail::ThreadState{control, 0};
  }
  ~ScopedRunControl() { run_detail::tls = saved_; }
  ScopedRunControl(const ScopedRunControl&) = delete;
  ScopedRunControl& operator=(const ScopedRunControl&) = delete;

  static RunControl* current() { return run_detail::tls.control; }

 private:
  run_detail::ThreadState saved_;
};

}  // namespace qev
