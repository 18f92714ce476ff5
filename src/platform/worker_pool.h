// A fixed set of worker threads whose results are taken in the order the tasks finish.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvala {

template <typename Result>
struct Finished {
  std::size_t task = 0;           // position in submission order
  std::optional<Result> result;   // empty when the task let a failure escape
  std::string failure;            // that failure's description
};

template <typename Result>
class WorkerPool {
 public:
  explicit WorkerPool(int workers) {
    const int count = workers < 1 ? 1 : workers;
    threads_.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) threads_.emplace_back([this] { run(); });
  }

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Closing the pool waits for every submitted task.
  ~WorkerPool() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    work_ready_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

  void submit(std::function<Result()> task) {
    {
      std::lock_guard lock(mutex_);
      pending_.push_back({submitted_++, std::move(task)});
    }
    work_ready_.notify_one();
  }

  // The next task to finish. Call once per submitted task.
  Finished<Result> next_completed() {
    std::unique_lock lock(mutex_);
    result_ready_.wait(lock, [this] { return !finished_.empty(); });
    Finished<Result> done = std::move(finished_.front());
    finished_.pop_front();
    return done;
  }

 private:
  struct Job {
    std::size_t task;
    std::function<Result()> work;
  };

  void run() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        work_ready_.wait(lock, [this] { return closing_ || !pending_.empty(); });
        if (pending_.empty()) return;
        job = std::move(pending_.front());
        pending_.pop_front();
      }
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

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable result_ready_;
  std::deque<Job> pending_;
  std::deque<Finished<Result>> finished_;
  std::size_t submitted_ = 0;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace corvala
