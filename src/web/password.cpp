// SPDX-License-Identifier: Apache-2.0
#include "web/password.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {
// Takes a password from the first line of a small file and compares two texts without stopping at
// the first difference. The reader calls stat before it opens the file, so a directory, a device
// or an oversized file is refused before any byte is read. Failures come back as text in `error`.
constexpr std::size_t kMaxPasswordFileBytes = 4096;
}

bool readPasswordFile(const std::string& path, std::string& password, std::string& error,
                      std::string& warning) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) {
    error = std::strerror(errno);
    return false;
  }
  if (!S_ISREG(status.st_mode)) {
    error = "not a regular file";
    return false;
  }
  if (static_cast<std::size_t>(status.st_size) > kMaxPasswordFileBytes) {
    error = "larger than 4 KiB: expected one line holding the password";
    return false;
  }
  // Only a warning, and reading goes on: mode 0640 masked with 077 leaves 040, mode 0600 leaves 0.
  if ((status.st_mode & 077) != 0) warning = "readable by others than its owner (chmod 600)";
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read it";
    return false;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Without a newline find gives npos, and substr then takes the whole text.
  password = text.substr(0, text.find('\n'));
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (password.empty()) {
    error = "the password (the file's first line) is empty";
    return false;
  }
  return true;
}

bool constantTimeEquals(const std::string& a, const std::string& b) {
  // Every byte of the longer text is visited whatever the content; a
  // difference in length alone makes the result false.
  const std::size_t n = a.size() > b.size() ? a.size() : b.size();
  // volatile keeps the compiler from ending the loop early once a difference is known.
  volatile unsigned char difference = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    difference = static_cast<unsigned char>(difference | (x ^ y));
  }
  return difference == 0;
}
