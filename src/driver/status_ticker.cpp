#include "driver/status_ticker.h"

#include "platform/status_line.h"
#include "report/progress.h"

#include <chrono>
#include <string>

namespace corvala {

StatusTicker::StatusTicker() {
  if (status_line::available()) thread_ = std::thread([this] { run(); });
}

StatusTicker::~StatusTicker() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  status_line::erase();
}

void StatusTicker::run() {
  std::string shown;
  std::unique_lock lock(mutex_);
  // Four times a second: often enough to see work move, rarely enough to cost nothing.
  while (!wake_.wait_for(lock, std::chrono::milliseconds(250), [this] { return stopping_; })) {
    const std::string text = progress::status_text();
    if (text.empty()) {
      if (!shown.empty()) status_line::erase();
    } else {
      status_line::show(text);
    }
    shown = text;
  }
}

}  // namespace corvala
