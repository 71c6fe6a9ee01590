// SPDX-License-Identifier: Apache-2.0
// What the station hears now, kept in a small file rather than in the
// database: it changes with every window, twice a second, and each commit to
// the database appends pages to its log (about 4 KB each time), while a file
// rewritten in place stays in the page cache and reaches the storage once
// per write-back interval. On a RAM file system (/run) it never does.
//
// The first line carries the length and a checksum of what follows, so that
// a reader never takes half a rewrite for the state: it reads again.
#ifndef FENWO_AC_03_SRC_STORE_NOW_FILE_H_
#define FENWO_AC_03_SRC_STORE_NOW_FILE_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

// Where the state is kept when no place is given: beside the database.
std::string defaultNowPath(const std::string& dbPath);

class NowFileWriter {
 public:
  // Opens (or makes) the file; its directory must exist.
  static std::unique_ptr<NowFileWriter> open(const std::string& path, std::string& error);
  ~NowFileWriter();
  NowFileWriter(const NowFileWriter&) = delete;
  NowFileWriter& operator=(const NowFileWriter&) = delete;

  // Replaces the state with `text` (one write at offset 0; a shorter text
  // is padded with blanks over the longer one before it).
  bool write(const std::string& text, std::string& error);

 private:
  explicit NowFileWriter(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::size_t written_ = 0;  // the longest write so far: the file's length
};

// The state's text: `text` is left empty when the file does not exist or is
// empty (no run has written a window yet). False, with `error`, when it cannot be read or
// stays inconsistent over several reads.
bool readNowFile(const std::string& path, std::optional<std::string>& text, std::string& error);

#endif  // FENWO_AC_03_SRC_STORE_NOW_FILE_H_
