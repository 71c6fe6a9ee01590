// SPDX-License-Identifier: Apache-2.0
// The stream command's records on standard output: one per window and one
// summary per input, as JSON Lines or CSV, each flushed as soon as written.
#ifndef FENWO_AC_03_SRC_STREAM_RECORD_WRITER_H_
#define FENWO_AC_03_SRC_STREAM_RECORD_WRITER_H_

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

struct WindowRecord {
  const std::string* input = nullptr;
  double start = 0.0;  // seconds
  double end = 0.0;    // seconds; the last input sample's end for a partial window
  bool partial = false;
  std::vector<std::size_t> classes;  // in the order shown
  const float* scores = nullptr;     // indexed by class
};

struct SummaryRecord {
  const std::string* input = nullptr;
  std::size_t windows = 0;
  double duration = 0.0;             // seconds of input
  std::vector<std::size_t> classes;  // in the order shown
  const float* means = nullptr;      // indexed by class
  const float* maxima = nullptr;     // indexed by class
};

class RecordWriter {
 public:
  virtual ~RecordWriter() = default;
  // False when standard output could not take the record.
  virtual bool write(const WindowRecord& record) = 0;
  virtual bool write(const SummaryRecord& record) = 0;
};

enum class RecordFormat { kJsonLines, kCsv };

// `names` must outlive the writer. The CSV writer writes its header line at
// once.
std::unique_ptr<RecordWriter> makeRecordWriter(RecordFormat format, std::FILE* out,
                                               const std::vector<std::string>& names);

#endif  // FENWO_AC_03_SRC_STREAM_RECORD_WRITER_H_
