// The status line's clock: while a run works, a few times a second it shows what the stages
// report (report/progress.h) on a terminal, and nothing at all where output is redirected.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace corvala {

class StatusTicker {
 public:
  StatusTicker();  // starts only where standard output is a terminal
  ~StatusTicker();  // stops and erases the status
  StatusTicker(const StatusTicker&) = delete;
  StatusTicker& operator=(const StatusTicker&) = delete;

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace corvala
