#include "run/pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "run/control.h"

namespace qev {
namespace {

// Set on worker threads (and on the caller while it runs tasks inline), so a
// task that fans out again runs its sub-tasks inline.
thread_local bool t_inside_task = false;

struct Shared {
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> units{0};  // reported by workers, not yet forwarded
  std::mutex mutex;
  std::condition_variable done_cv;
  size_t workers_left = 0;
  std::exception_ptr error;  // the first failure

  void fail(std::exception_ptr e) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!error) error = std::move(e);
    stop.store(true, std::memory_order_relaxed);
  }
};

// The control a worker sees: hands its units to the caller's thread and
// stops the worker once the run is stopping.
class WorkerControl final : public RunControl {
 public:
  explicit WorkerControl(Shared& shared) : shared_(shared) {}
  void poll(uint64_t units_done) override {
    shared_.units.fetch_add(units_done, std::memory_order_relaxed);
    if (shared_.stop.load(std::memory_order_relaxed)) throw Cancelled{};
  }

 private:
  Shared& shared_;
};

void worker_main(Shared& shared, size_t n_tasks, bool forward_control,
                 const std::function<void(size_t)>& task) {
  t_inside_task = true;
  WorkerControl control(shared);
  {
    ScopedRunControl scope(forward_control ? &control : nullptr);
    try {
      for (;;) {
        if (shared.stop.load(std::memory_order_relaxed)) break;
        const size_t i = shared.next.fetch_add(1, std::memory_order_relaxed);
        if (i >= n_tasks) break;
        task(i);
      }
      // Units below the poll threshold still count as done.
      if (forward_control) shared.units.fetch_add(run_detail::tls.pending);
    } catch (...) {
      shared.fail(std::current_exception());
    }
  }
  std::lock_guard<std::mutex> lock(shared.mutex);
  if (--shared.workers_left == 0) shared.done_cv.notify_all();
}

}  // namespace

unsigned resolve_threads(unsigned requested) {
  if (requested != 0) return requested;
  return std::max(1u, std::thread::hardware_concurrency());
}

void run_tasks(size_t n_tasks, unsigned threads, const std::function<void(size_t)>& task) {
  const size_t n_workers = std::min<size_t>(resolve_threads(threads), n_tasks);
  if (n_workers <= 1 || t_inside_task) {
    for (size_t i = 0; i < n_tasks; ++i) task(i);
    return;
  }
  RunControl* caller_control = ScopedRunControl::current();
  Shared shared;
  shared.workers_left = n_workers;
  std::vector<std::thread> workers;
  workers.reserve(n_workers);
  try {
    for (size_t w = 0; w < n_workers; ++w) {
      workers.emplace_back(worker_main, std::ref(shared), n_tasks, caller_control != nullptr,
                           std::cref(task));
    }
  } catch (...) {
    // A thread could not be started: the ones running finish the tasks.
    std::lock_guard<std::mutex> lock(shared.mutex);
    shared.workers_left -= n_workers - workers.size();
    if (workers.empty()) {
      for (size_t i = 0; i < n_tasks; ++i) task(i);
      return;
    }
  }
  // Wait, forwarding the workers' units to the caller's control from this thread.
  std::exception_ptr poll_error;
  {
    std::unique_lock<std::mutex> lock(shared.mutex);
    while (shared.workers_left > 0) {
      shared.done_cv.wait_for(lock, std::chrono::milliseconds(2));
      if (caller_control == nullptr || poll_error) continue;
      const uint64_t units = shared.units.exchange(0, std::memory_order_relaxed);
      lock.unlock();
      try {
        checkpoint(units);
      } catch (...) {
        poll_error = std::current_exception();
        shared.stop.store(true, std::memory_order_relaxed);
      }
      lock.lock();
    }
  }
  for (std::thread& t : workers) t.join();
  if (caller_control != nullptr && !poll_error && !shared.error) {
    try {
      checkpoint(shared.units.exchange(0));
    } catch (...) {
      poll_error = std::current_exception();
    }
  }
  if (poll_error) std::rethrow_exception(poll_error);
  if (shared.error) std::rethrow_exception(shared.error);
}

}  // namespace qev
