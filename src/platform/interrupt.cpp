#include "platform/interrupt.h"

#include <array>
#include <atomic>
#include <mutex>
#include <set>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <sys/types.h>
#endif

namespace corvala::interrupt {
namespace {

std::atomic<bool> g_requested{false};
// A fixed table, because the signal handler may only touch lock-free state.
std::array<std::atomic<long>, 64> g_children{};

void end_children() {
  for (auto& slot : g_children) {
    const long pid = slot.load();
    if (pid <= 0) continue;
#ifdef _WIN32
    if (HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid))) {
      TerminateProcess(process, 1);
      CloseHandle(process);
    }
#else
    ::kill(static_cast<pid_t>(pid), SIGKILL);
#endif
  }
}

#ifdef _WIN32
BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  g_requested = true;
  end_children();
  return TRUE;
}
#else
void on_signal(int) {
  g_requested = true;
  end_children();
}
#endif

std::mutex g_temporaries_mutex;
std::set<std::filesystem::path>& temporaries() {
  static std::set<std::filesystem::path> paths;
  return paths;
}

}  // namespace

void install() {
#ifdef _WIN32
  SetConsoleCtrlHandler(on_console_event, TRUE);
#else
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
#endif
}

bool requested() { return g_requested.load(); }

void throw_if_requested() {
  if (requested()) throw Interrupted();
}

void request() {
  g_requested = true;
  end_children();
}

void track_child(long pid) {
  for (auto& slot : g_children) {
    long empty = 0;
    if (slot.compare_exchange_strong(empty, pid)) break;
  }
  // A child that starts after the request would outlive it.
  if (requested()) end_children();
}

void untrack_child(long pid) {
  for (auto& slot : g_children) {
    long expected = pid;
    if (slot.compare_exchange_strong(expected, 0)) break;
  }
}

void track_temporary(const std::filesystem::path& path) {
  std::lock_guard lock(g_temporaries_mutex);
  temporaries().insert(path);
}

void untrack_temporary(const std::filesystem::path& path) {
  std::lock_guard lock(g_temporaries_mutex);
  temporaries().erase(path);
}

void remove_tracked_temporaries() {
  std::lock_guard lock(g_temporaries_mutex);
  for (const auto& path : temporaries()) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  temporaries().clear();
}

}  // namespace corvala::interrupt
