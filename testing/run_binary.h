// The built tool as a process: what reaches its stdout and stderr, and its
// exit status (tests only).
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

struct Outcome {
  std::string out, err;
  int status = -1;
  double seconds = 0;
};

struct RunOptions {
  // Set in the child's environment; an empty value unsets.
  std::vector<std::pair<std::string, std::string>> environment;
  // When not 0, the child runs as this user and group.
  uid_t user = 0;
  // When not 0, the largest file the child may write (a full disk).
  rlim_t fileSizeLimit = 0;
};

inline std::string Slurp(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

inline Outcome RunBinary(const std::vector<std::string>& arguments,
                         const RunOptions& options = RunOptions()) {
  char outPath[] = "/tmp/kestrune-out-XXXXXX";
  char errPath[] = "/tmp/kestrune-err-XXXXXX";
  const int outFd = mkstemp(outPath);
  const int errFd = mkstemp(errPath);
  Outcome outcome;
  if (outFd < 0 || errFd < 0) {
    outcome.err = "cannot make the files for the run's output";
    return outcome;
  }
  std::vector<std::string> argv = {KESTRUNE_BINARY};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> pointers;
  for (std::string& argument : argv) pointers.push_back(argument.data());
  pointers.push_back(nullptr);

  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    if (in < 0 || dup2(in, 0) < 0 || dup2(outFd, 1) < 0 || dup2(errFd, 2) < 0) _exit(127);
    // Messages in Latin-1 unless a test asks for another locale.
    setenv("LC_ALL", "C", 1);
    for (const auto& [name, value] : options.environment) {
      if (value.empty()) {
        unsetenv(name.c_str());
      } else {
        setenv(name.c_str(), value.c_str(), 1);
      }
    }
    if (options.fileSizeLimit != 0) {
      const rlimit limit{options.fileSizeLimit, options.fileSizeLimit};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
    }
    if (options.user != 0 && (setgid(options.user) != 0 || setuid(options.user) != 0)) _exit(127);
    execv(KESTRUNE_BINARY, pointers.data());
    _exit(127);
  }
  if (pid > 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  close(outFd);
  close(errFd);
  outcome.out = Slurp(outPath);
  outcome.err = Slurp(errPath);
  unlink(outPath);
  unlink(errPath);
  return outcome;
}
