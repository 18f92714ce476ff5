/*
 * Forks a child on a new pseudo-terminal and gathers what it writes until the terminal closes or
 * the time is up. Both ways out then close the master side and reap the child, so the exit status
 * is read in one place. On Windows it gives nothing.
 */
#include "support/pseudo_terminal.h"

#ifndef _WIN32
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#endif

namespace corvala::testing {

std::optional<TerminalRun> run_in_pseudo_terminal(
    const std::vector<std::string>& argv, double timeout_seconds,
    const std::function<void(const std::string&)>& on_output) {
#ifdef _WIN32
  (void)argv;
  (void)timeout_seconds;
  (void)on_output;
  return std::nullopt;
#else
  // Raw output: the terminal hands over what the program wrote, "\n" not turned into "\r\n".
  termios modes{};
  cfmakeraw(&modes);
  int master = -1;
  const pid_t child = forkpty(&master, nullptr, &modes, nullptr);
  if (child < 0) return std::nullopt;
  if (child == 0) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // Returns only on failure. _exit then ends the forked copy without running the test program's
    // exit handlers or flushing its copied buffers.
    execvp(args[0], args.data());
    _exit(127);
  }
  TerminalRun run;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<long>(timeout_seconds * 1000));
  char buffer[4096];
  while (true) {
    pollfd ready{master, POLLIN, 0};
    // Worked out anew each round, so neither output nor an interrupted poll extends the deadline.
    const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          deadline - std::chrono::steady_clock::now())
                                          .count());
    if (left <= 0) {
      kill(child, SIGKILL);
      break;
    }
    const int polled = poll(&ready, 1, left);
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) continue;
    const ssize_t got = read(master, buffer, sizeof buffer);
    if (got <= 0) break;  // EIO once the program and its children have closed the terminal
    run.output.append(buffer, static_cast<std::size_t>(got));
    if (on_output) on_output(run.output);
  }
  close(master);
  int status = 0;
  waitpid(child, &status, 0);
  // A child ended by a signal, as by the SIGKILL at the deadline, has no exit status and reports
  // -1.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
#endif
}

}  // namespace corvala::testing
