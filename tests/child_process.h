// SPDX-License-Identifier: Apache-2.0
// A program under test run as a child process: its standard output read line
// by line as it comes, its standard error collected, and the process always
// ended and reaped, on a failed assertion too.
#ifndef FENWO_TESTS_CHILD_PROCESS_H_
#define FENWO_TESTS_CHILD_PROCESS_H_

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fenwo_test {

class ChildProcess {
 public:
  // `launcher`: words put before the program (an emulator), may be empty.
  ChildProcess(const std::string& launcher, const std::vector<std::string>& args) {
    std::vector<std::string> words;
    std::istringstream in(launcher);
    for (std::string word; in >> word;) words.push_back(word);
    words.insert(words.end(), args.begin(), args.end());
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) std::abort();
    pid_ = fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      const int devnull = open("/dev/null", O_RDONLY);
      dup2(devnull, STDIN_FILENO);
      std::vector<char*> argv;
      for (std::string& word : words) argv.push_back(word.data());
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~ChildProcess() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
    close(err_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The next line of standard output; empty when the output ended, or when
  // nothing came within `limit` (a safety net against a hung child, not a
  // measure of speed).
  std::optional<std::string> readLine(std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const std::size_t end = outBuffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = outBuffer_.substr(0, end);
        outBuffer_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd fd{out_, POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t got = read(out_, buffer, sizeof buffer);
      if (got <= 0) return std::nullopt;
      outBuffer_.append(buffer, static_cast<std::size_t>(got));
    }
  }

  void signal(int number) { kill(pid_, number); }

  // Waits for the end; the exit status, or 128 + the signal's number.
  int wait() {
    if (!status_) {
      int status = 0;
      waitpid(pid_, &status, 0);
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return *status_;
  }

  // Standard error after the end (wait() first).
  std::string errorText() {
    char buffer[4096];
    ssize_t got;
    while ((got = read(err_, buffer, sizeof buffer)) > 0) {
      errText_.append(buffer, static_cast<std::size_t>(got));
    }
    return errText_;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string outBuffer_;
  std::string errText_;
  std::optional<int> status_;
};

}  // namespace fenwo_test

#endif  // FENWO_TESTS_CHILD_PROCESS_H_
