// Fan-out of independent tasks over a few threads for one engine call.
//
// `run_tasks(n, threads, task)` calls task(0) .. task(n - 1), each exactly
// once, on up to `threads` worker threads, and returns when all are done.
// Tasks write their results into slots of their own (one per index) and the
// caller gathers the slots in index order, so the output never depends on the
// thread count or on scheduling.
//
// Run control: while workers run, the calling thread waits and is the only
// one that calls the caller's `RunControl::poll` (with the units every worker
// reported through `checkpoint`), every few milliseconds. Workers see a
// control of their own that throws `Cancelled` once the run is stopping, so a
// control that must be polled on the calling thread (an interpreter's signal
// check, a progress callback) stays there. An exception on any thread (from a
// task, or from the caller's poll) stops the remaining tasks; once every
// worker has finished, it is rethrown on the calling thread. No exception
// escapes a worker thread. With `threads` <= 1, a single task, or when called
// from inside a task, everything runs inline on the calling thread.
#pragma once

#include <cstddef>
#include <functional>

namespace qev {

// 0 means every core the machine reports (at least 1).
unsigned resolve_threads(unsigned requested);

void run_tasks(size_t n_tasks, unsigned threads, const std::function<void(size_t)>& task);

}  // namespace qev
