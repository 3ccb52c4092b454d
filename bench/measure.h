// Runs measured in a child process of their own, for their time and their
// peak memory, and the tool run as such a child (benchmarks only).
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

struct Measured {
  double seconds;
  long peakKiB;
  bool ok;
};

inline Measured Once(const std::function<int()>& work) {
  std::fflush(stdout);
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) _exit(work());
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {seconds, usage.ru_maxrss, WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

// The fastest of a few runs, which is the least disturbed by the machine;
// the largest peak.
inline Measured InChild(const std::function<int()>& work, const std::function<void()>& prepare = {},
                        int runs = 5) {
  Measured best{1e9, 0, true};
  for (int i = 0; i < runs; ++i) {
    if (prepare) prepare();
    const Measured m = Once(work);
    best.seconds = std::min(best.seconds, m.seconds);
    best.peakKiB = std::max(best.peakKiB, m.peakKiB);
    best.ok = best.ok && m.ok;
  }
  return best;
}

// Runs the tool over `library` with its output in a file beside it.
inline int RunTool(const std::string& library, const char* mode) {
  setenv("KESTRUNE_LIBRARY", library.c_str(), 1);
  const std::string out = library + ".out";
  if (std::freopen(out.c_str(), "w", stdout) == nullptr) return 1;
  execl(KESTRUNE_BINARY, KESTRUNE_BINARY, mode, static_cast<char*>(nullptr));
  return 1;
}
