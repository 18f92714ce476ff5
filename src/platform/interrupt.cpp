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
std::array<std::atomic<ChildTree>, 64> g_children{};

#ifdef _WIN32
std::atomic<unsigned> g_breaks{0};

HANDLE break_event_handle() {
  static const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

// The console handler runs on a thread of its own: the lock keeps a job handle from being closed
// (and its value reused) while the handler ends it.
std::mutex g_children_mutex;

void end_children() {
  std::lock_guard lock(g_children_mutex);
  for (auto& slot : g_children) {
    const auto handle = reinterpret_cast<HANDLE>(slot.load());
    // A child that could not be put in a job is registered by its process handle.
    if (handle != nullptr && !TerminateJobObject(handle, 1)) TerminateProcess(handle, 1);
  }
}
#else
void end_children() {
  for (auto& slot : g_children) {
    const ChildTree group = slot.load();
    if (group > 0) ::kill(static_cast<pid_t>(-group), SIGKILL);
  }
}
#endif

#ifdef _WIN32
void note_break() {
  g_requested = true;
  ++g_breaks;
  SetEvent(break_event_handle());
}

BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  note_break();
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
  break_event_handle();  // made before any break can need it
  SetConsoleCtrlHandler(on_console_event, TRUE);
#else
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // FFmpeg children run in process groups of their own, out of the terminal's reach: a closed
  // terminal must end them through this program as Ctrl+C does.
  sigaction(SIGHUP, &action, nullptr);
#endif
}

bool requested() { return g_requested.load(); }

void throw_if_requested() {
  if (requested()) throw Interrupted();
}

void request() {
#ifdef _WIN32
  note_break();
#else
  g_requested = true;
#endif
  end_children();
}

#ifdef _WIN32
void* break_event() { return break_event_handle(); }
unsigned break_count() { return g_breaks.load(); }
#endif

void track_child(ChildTree tree) {
  for (auto& slot : g_children) {
    ChildTree empty = 0;
    if (slot.compare_exchange_strong(empty, tree)) break;
  }
  // A child that starts after the request would outlive it.
  if (requested()) end_children();
}

void untrack_child(ChildTree tree) {
#ifdef _WIN32
  std::lock_guard lock(g_children_mutex);
#endif
  for (auto& slot : g_children) {
    ChildTree expected = tree;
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
