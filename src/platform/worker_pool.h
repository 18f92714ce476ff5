// A fixed set of worker threads whose results are taken in the order the tasks finish. The
// threads start when the first result is asked for (or the pool closes), so that every task
// submitted before then is ordered by its cost before any of them starts.
//
// Each running task holds one of the pool's cores. A task about to wait for the disk (the flush
// before a delivered file takes its name) gives its core up, and the next task starts on it: one
// thread more than there are cores stands by for that, so the core does not idle through the
// wait. At most one task per core is ever started; one that gave its core up only finishes. A
// pool of one core has no standby thread: its tasks run strictly one after another.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace corvala {

template <typename Result>
struct Finished {
  std::size_t task = 0;           // position in submission order
  std::optional<Result> result;   // empty when the task let a failure escape
  std::string failure;            // that failure's description
};

// The cores each task of a stage may use: all of them shared among the tasks, and at least one.
// A stage of one file (a long recording) then splits its work over every core. A stage of more
// files than cores gives each task one: the pool starts the costliest first, so the last task is
// the cheapest, and while it runs the others are still busy beside it. Measured on albums of
// like tracks, splitting that last task only added FFmpeg starts and overlap.
inline int cores_per_task(std::size_t tasks, int cores) {
  const int sharing = static_cast<int>(
      std::clamp<std::size_t>(tasks, 1, static_cast<std::size_t>(std::max(cores, 1))));
  return std::max(1, cores / sharing);
}

// The core a pool task holds, given up once, from the task's own thread. Outside a pool's task
// there is none, and giving up does nothing.
class CoreHold {
 public:
  explicit CoreHold(std::function<void()> give_back) : give_back_(std::move(give_back)) {
    current_ = this;
  }
  ~CoreHold() {
    give_up();
    current_ = nullptr;
  }
  CoreHold(const CoreHold&) = delete;
  CoreHold& operator=(const CoreHold&) = delete;

  void give_up() {
    if (give_back_) std::exchange(give_back_, nullptr)();
  }
  // Called before a wait that needs no core.
  static void give_up_current() {
    if (current_ != nullptr) current_->give_up();
  }

 private:
  std::function<void()> give_back_;
  static inline thread_local CoreHold* current_ = nullptr;
};

template <typename Result>
class WorkerPool {
 public:
  explicit WorkerPool(int workers) : workers_(workers < 1 ? 1 : workers), free_cores_(workers_) {}

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Closing the pool waits for every submitted task.
  ~WorkerPool() {
    start();
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    work_ready_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

  // Waiting tasks start costliest first, equal costs in the order submitted: with the longest
  // files first, no worker is left alone with a long one at the end of a stage. The cost is any
  // measure that grows with the work, such as a file's size.
  void submit(std::function<Result()> task, double cost = 0.0) {
    {
      std::lock_guard lock(mutex_);
      pending_.push_back({submitted_++, cost, std::move(task)});
    }
    work_ready_.notify_one();
  }

  // The next task to finish. Call once per submitted task.
  Finished<Result> next_completed() {
    start();
    std::unique_lock lock(mutex_);
    result_ready_.wait(lock, [this] { return !finished_.empty(); });
    Finished<Result> done = std::move(finished_.front());
    finished_.pop_front();
    return done;
  }

 private:
  struct Job {
    std::size_t task;
    double cost;
    std::function<Result()> work;
  };

  void start() {
    if (!threads_.empty()) return;
    // A pool of one runs its tasks one after another, as its user asked.
    const int threads = workers_ > 1 ? workers_ + 1 : 1;
    threads_.reserve(static_cast<std::size_t>(threads));
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
  }

  void run() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        work_ready_.wait(lock, [this] {
          return pending_.empty() ? closing_ : free_cores_ > 0;
        });
        if (pending_.empty()) return;
        --free_cores_;
        // The first of the costliest, so equal costs keep their order.
        const auto costliest = std::max_element(
            pending_.begin(), pending_.end(),
            [](const Job& a, const Job& b) { return a.cost < b.cost; });
        job = std::move(*costliest);
        pending_.erase(costliest);
      }
      // The core goes back only after the result is in: a task started on it must not finish
      // ahead of this one.
      CoreHold core([this] {
        {
          std::lock_guard lock(mutex_);
          ++free_cores_;
        }
        work_ready_.notify_one();
      });
      Finished<Result> done;
      done.task = job.task;
      try {
        done.result.emplace(job.work());
      } catch (const std::exception& e) {
        done.failure = e.what();
      } catch (...) {
        done.failure = "unknown failure";
      }
      {
        std::lock_guard lock(mutex_);
        finished_.push_back(std::move(done));
      }
      result_ready_.notify_one();
    }
  }

  int workers_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable result_ready_;
  std::deque<Job> pending_;
  std::deque<Finished<Result>> finished_;
  std::size_t submitted_ = 0;
  int free_cores_;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace corvala
