// SPDX-License-Identifier: Apache-2.0
// A temporary directory for end-to-end runs of the built commands: the
// programs' working directory, their standard output and error, and the
// files a test makes for them.
#ifndef FENWO_TESTS_STREAM_STREAM_SANDBOX_H_
#define FENWO_TESTS_STREAM_STREAM_SANDBOX_H_

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_text.h"

namespace fenwo_test {

// Runs a built program in a fresh temporary directory and hands back how it ended and what it
// printed. start() forks and points the child's standard streams at a pipe or /dev/null and at two
// files beside the working directory; finish() waits for that child and reads the files back;
// run() does both. The output files have fixed names, so a sandbox serves one running program at a
// time. A caller that took a pipe closes its write end before finish() if the program reads to the
// end of its input.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// The launcher (the emulator of a cross build, FENWO_TOOL_LAUNCHER) split
// into words, then the program and its arguments.
inline std::vector<std::string> launchWords(const std::string& launcher, const char* binary,
                                            const std::vector<std::string>& args) {
  std::vector<std::string> words;
  std::istringstream in(launcher);
  // Splits on white space with no quoting; an empty launcher adds no words, so the binary itself
  // comes first.
  for (std::string word; in >> word;) words.push_back(word);
  words.push_back(binary);
  words.insert(words.end(), args.begin(), args.end());
  return words;
}

class ProcessSandbox {
 public:
  explicit ProcessSandbox(std::string launcher) : launcher_(std::move(launcher)) {
    std::string pattern = testing::TempDir() + "fenwo_run_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    std::filesystem::create_directory(dir());
  }
  ~ProcessSandbox() {
    std::error_code ignored;
    // The error_code overload reports a failure instead of throwing out of the destructor.
    std::filesystem::remove_all(root_, ignored);
  }
  ProcessSandbox(const ProcessSandbox&) = delete;
  ProcessSandbox& operator=(const ProcessSandbox&) = delete;

  std::filesystem::path dir() const { return root_ / "work"; }
  std::string path(const std::string& name) const { return (dir() / name).string(); }
  std::filesystem::path outPath() const { return root_ / "stdout"; }

  void write(const std::string& name, const std::string& content) const {
    std::filesystem::create_directories(std::filesystem::path(path(name)).parent_path());
    std::ofstream(path(name), std::ios::binary) << content;
  }
  void sox(const std::string& arguments) const {
    // -D turns dithering off, so a conversion gives the same samples each time. The shell sees the
    // arguments as they stand.
    const std::string command = "cd '" + dir().string() + "' && sox -D " + arguments;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  // Starts `binary` in the sandbox; with `inputFd` its standard input is a
  // pipe whose write end is returned there, else /dev/null.
  pid_t start(const char* binary, const std::vector<std::string>& args, int* inputFd) const {
    std::vector<std::string> words = launchWords(launcher_, binary, args);
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    int pipeFds[2] = {-1, -1};
    if (inputFd != nullptr && pipe(pipeFds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
      const int in = inputFd != nullptr ? pipeFds[0] : open("/dev/null", O_RDONLY);
      const int out = open(outPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = open((root_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
          chdir(dir().c_str()) != 0) {
        // _exit skips the exit handlers and stdio buffers copied from the parent, which exit would
        // run and flush a second time.
        _exit(127);
      }
      // Left open here, this copy of the write end would keep the program from seeing the end of
      // its input.
      if (inputFd != nullptr) close(pipeFds[1]);
      execv(argv[0], argv.data());
      _exit(127);
    }
    if (inputFd != nullptr) {
      close(pipeFds[0]);
      *inputFd = pipeFds[1];
    }
    return pid;
  }

  RunResult finish(pid_t pid) const {
    RunResult result;
    int waitStatus = 0;
    // A failed start passes -1, which waitpid would take to mean any child; the guard leaves
    // status at -1.
    if (pid > 0 && waitpid(pid, &waitStatus, 0) == pid) {
      // Exit code 3 stays 3; death by SIGKILL (9) becomes 137, as a shell reports it.
      result.status = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
    }
    result.out = readText(outPath());
    result.err = readText(root_ / "stderr");
    return result;
  }

  RunResult run(const char* binary, const std::vector<std::string>& args) const {
    return finish(start(binary, args, nullptr));
  }

 private:
  std::string launcher_;
  std::filesystem::path root_;
};

}  // namespace fenwo_test

#endif  // FENWO_TESTS_STREAM_STREAM_SANDBOX_H_
