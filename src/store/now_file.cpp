// SPDX-License-Identifier: Apache-2.0
#include "store/now_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

// Rewrites one small file in place with the latest state text and reads it back without any lock
// between the two sides. The writer puts a header line of magic word, byte length and hex checksum
// before the text; the reader takes the text only when all three agree, and otherwise opens the
// file again after a short sleep. The format string in the writer and the scan in parse() have to
// change together.
constexpr char kMagic[] = "fenwo-ac-now";
// A state larger than this is not one this program wrote.
constexpr std::size_t kMostBytes = 1 << 20;
// With the 1 ms sleep after each try, a file that never parses costs the reader at least 20 ms
// before it gives up.
constexpr int kReadAttempts = 20;

// FNV-1a, 64 bits: enough to tell a torn read from a whole one.
std::uint64_t checksum(const char* data, std::size_t size) {
  std::uint64_t hash = UINT64_C(14695981039346656037);
  for (std::size_t i = 0; i < size; ++i) {
    // The cast keeps bytes from 0x80 up from being sign-extended, which would change the hash on
    // platforms where char is signed.
    hash ^= static_cast<unsigned char>(data[i]);
    hash *= UINT64_C(1099511628211);
  }
  return hash;
}

// Reads errno, so call it before anything else that may overwrite it.
std::string systemError(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// The text inside `content`, when its first line vouches for it.
bool parse(const std::string& content, std::string& text) {
  const std::size_t newline = content.find('\n');
  if (newline == std::string::npos) return false;
  char magic[16] = {};
  unsigned long long length = 0;
  std::uint64_t sum = 0;
  const std::string header = content.substr(0, newline);
  // The width 15 leaves room for the terminator in magic[16]. The length may be smaller than what
  // follows the newline, since blanks can pad the file, but never larger.
  if (std::sscanf(header.c_str(), "%15s %llu %" SCNx64, magic, &length, &sum) != 3 ||
      std::strcmp(magic, kMagic) != 0 || length > content.size() - newline - 1) {
    return false;
  }
  text = content.substr(newline + 1, static_cast<std::size_t>(length));
  return checksum(text.data(), text.size()) == sum;
}

}  // namespace

std::string defaultNowPath(const std::string& dbPath) { return dbPath + "-now"; }

std::unique_ptr<NowFileWriter> NowFileWriter::open(const std::string& path, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = systemError("cannot open", path);
    return nullptr;
  }
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    error = path + ": not a regular file";
    return nullptr;
  }
  std::unique_ptr<NowFileWriter> writer(new NowFileWriter(fd));
  // The length left by an earlier run counts as written, so the first write() already blanks out
  // an old, longer state.
  writer->written_ = static_cast<std::size_t>(status.st_size);
  return writer;
}

NowFileWriter::~NowFileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

bool NowFileWriter::write(const std::string& text, std::string& error) {
  char header[64];
  std::snprintf(header, sizeof header, "%s %zu %016" PRIx64 "\n", kMagic, text.size(),
                checksum(text.data(), text.size()));
  std::string content = header + text;
  // After a file of 300 bytes, a content of 250 gets 50 blanks, so no old text stays behind. The
  // header's length leaves them out.
  if (content.size() < written_) content.append(written_ - content.size(), ' ');
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n =
        pwrite(fd_, content.data() + done, content.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = std::string("cannot write the state of now: ") + std::strerror(errno);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  written_ = content.size();
  return true;
}

// A missing file or an empty one is success with no text, so callers must look at `text` as well
// as the result.
bool readNowFile(const std::string& path, std::optional<std::string>& text, std::string& error) {
  text.reset();
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return true;
      error = systemError("cannot open", path);
      return false;
    }
    std::string content;
    char buffer[16384];
    bool ok = true;
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      content.append(buffer, static_cast<std::size_t>(n));
      // Stops a wrong path from being read into memory without bound; the try then counts as
      // failed.
      if (content.size() > kMostBytes) {
        ok = false;
        break;
      }
    }
    ::close(fd);
    // Made by a writer that has classified no window yet.
    if (ok && content.empty()) return true;
    std::string parsed;
    if (ok && parse(content, parsed)) {
      text = std::move(parsed);
      return true;
    }
    // Met a rewrite half way: it lasts microseconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  error = path + ": not a state this program wrote";
  return false;
}
