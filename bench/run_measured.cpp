// Runs one command for the album benchmark and prints one line, "wall_s cpu_s peak_kb exit_code":
// its wall time, its CPU time (user and system) with that of every process it waited for, and the
// peak resident memory of the command's own process. The kernel's accounting of a child's peak
// takes the largest of the whole process tree (an FFmpeg child would hide the program's own
// figure), so the peak is read from /proc while the command runs; the high-water mark only grows,
// so what is missed is at most the growth of the last poll interval before the exit.
//   run_measured <standard input file> <output file> <command> [arguments...]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

namespace {

long high_water_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmHWM:" && status >> value) return value;
    status.ignore(4096, '\n');
  }
  return 0;  // gone already, or a zombie without memory
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <stdin file> <output file> <command> [arguments...]\n", argv[0]);
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    return 2;
  }
  if (pid == 0) {
    const int input = open(argv[1], O_RDONLY);
    const int output = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (input < 0 || output < 0) _exit(126);
    dup2(input, 0);
    dup2(output, 1);
    dup2(output, 2);
    execvp(argv[3], argv + 3);
    _exit(127);
  }

  long peak_kb = 0;
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, WNOHANG, &usage) == 0) {
    const long now_kb = high_water_kb(pid);
    if (now_kb > peak_kb) peak_kb = now_kb;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  const double cpu_s = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  const int exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf("%.3f %.3f %ld %d\n", wall_s, cpu_s, peak_kb, exit_code);
  return 0;
}
