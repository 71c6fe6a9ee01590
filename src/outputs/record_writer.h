// SPDX-License-Identifier: Apache-2.0
// The stream command's records on standard output: one per window (or one
// per event) and one summary per input, as JSON Lines or CSV, or as label
// tracks and selection tables of sound editors; each flushed as soon as
// written.
#ifndef FENWO_AC_03_SRC_OUTPUTS_RECORD_WRITER_H_
#define FENWO_AC_03_SRC_OUTPUTS_RECORD_WRITER_H_

#include <cstddef>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "events/event.h"
#include "events/window_record.h"

struct SummaryRecord {
  const std::string* input = nullptr;
  std::size_t windows = 0;
  double duration = 0.0;             // seconds of input
  std::vector<std::size_t> classes;  // in the order shown
  const float* means = nullptr;      // indexed by class
  const float* maxima = nullptr;     // indexed by class
};

// Per class, the events of one input: how many, for how long in all, and
// the largest peak.
struct EventSummaryRecord {
  const std::string* input = nullptr;
  double duration = 0.0;  // seconds of input
  std::optional<double> wallStart;
  struct Class {
    std::size_t index = 0;
    std::size_t count = 0;
    double total = 0.0;  // seconds
    float peak = 0.0f;
  };
  std::vector<Class> classes;  // in the order shown
};

class RecordWriter {
 public:
  virtual ~RecordWriter() = default;
  // False when standard output could not take the record.
  virtual bool write(const WindowRecord& record) = 0;
  virtual bool write(const SummaryRecord& record) = 0;
  virtual bool write(const Event& event) = 0;
  virtual bool write(const EventSummaryRecord& record) = 0;
};

enum class RecordFormat { kJsonLines, kCsv, kAudacity, kRaven };

// --format's name (jsonl, csv, audacity, raven) and whether each input's
// summary record follows its records. False, with `error` ("--summary: ..."),
// for a format that has no place for the summary.
bool recordFormatFrom(const std::string& name, bool summary, RecordFormat& format,
                      std::string& error);

struct RecordLayout {
  bool events = false;      // event records rather than window records
  bool timeColumn = false;  // CSV: a "time" column (wall-clock times may be known)
};

// `names` must outlive the writer. The CSV and Raven writers write their
// header line at once.
std::unique_ptr<RecordWriter> makeRecordWriter(RecordFormat format, std::FILE* out,
                                               const std::vector<std::string>& names,
                                               RecordLayout layout = {});

#endif  // FENWO_AC_03_SRC_OUTPUTS_RECORD_WRITER_H_
