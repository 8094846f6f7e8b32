// A program started by a benchmark in a process group of its own, its standard output read
// through a pipe, so that ending it also ends the web processes it started and a benchmark can
// wait for the line that says it is ready.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace fenlo::test {

class LaunchedProgram {
 public:
  // `env` entries with an empty value are removed from the inherited environment.
  LaunchedProgram(const std::vector<std::string>& argv,
                  const std::vector<std::pair<std::string, std::string>>& env) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      dup2(fds[1], STDOUT_FILENO);
      int null = open("/dev/null", O_WRONLY);
      if (null >= 0) dup2(null, STDERR_FILENO);
      for (const auto& [name, value] : env) {
        if (value.empty()) {
          unsetenv(name.c_str());
        } else {
          setenv(name.c_str(), value.c_str(), 1);
        }
      }
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];
  }
  ~LaunchedProgram() {
    if (pid_ > 0) {
      kill(-pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      // Whatever of the group outlived its leader.
      kill(-pid_, SIGKILL);
    }
    if (out_ >= 0) close(out_);
  }
  LaunchedProgram(const LaunchedProgram&) = delete;
  LaunchedProgram& operator=(const LaunchedProgram&) = delete;

  pid_t pid() const { return pid_; }

  // Waits (at most `timeout`) for a line of standard output that starts with `line`.
  bool wait_for_line(const char* line, std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    std::string buffer;
    while (out_ >= 0 && Clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (poll(&p, 1, static_cast<int>(std::max<long>(left, 1))) <= 0) continue;
      char chunk[512];
      ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t start = 0, nl; (nl = buffer.find('\n', start)) != std::string::npos;
           start = nl + 1) {
        if (buffer.compare(start, std::strlen(line), line) == 0) return true;
      }
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// The app as a user of the English texts starts it, with a home folder of its own; a test that
// looks for its labels (the tray's items, the dialogs' titles) needs the English ones whatever
// the machine's language.
inline std::vector<std::pair<std::string, std::string>> english_app_env(const std::string& home) {
  return {{"HOME", home}, {"LANGUAGE", "en"}, {"LANG", "en_US.UTF-8"}, {"LC_ALL", ""}, {"LC_MESSAGES", ""}};
}

}  // namespace fenlo::test
