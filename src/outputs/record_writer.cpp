// SPDX-License-Identifier: Apache-2.0
#include "outputs/record_writer.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/wall_clock.h"
#include "events/event_json.h"

namespace {

// Rounds by printing and reading back, so that JSON shows a short number: 1.23456 gives the text
// 1.2346 and then the double nearest to it.
double fourDecimals(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.4f", value);
  return std::strtod(text, nullptr);
}

// The flush is part of the result: fwrite may only fill the stream's buffer, so a failing output
// can show up first in fflush. Every writer below sends its text through here, with one call for
// each record it prints, and returns the result to its caller.
bool put(std::FILE* out, const std::string& text) {
  return std::fwrite(text.data(), 1, text.size(), out) == text.size() && std::fflush(out) == 0;
}

// Prints all four kinds of record, one JSON object each. An ordered_json keeps its keys in the
// order they were added, so the order of the assignments below is the order in the output.
class JsonLinesWriter : public RecordWriter {
 public:
  JsonLinesWriter(std::FILE* out, const std::vector<std::string>& names)
      : out_(out), names_(names) {}

  bool write(const WindowRecord& record) override {
    nlohmann::ordered_json line;
    line["input"] = *record.input;
    line["start"] = record.start;
    line["end"] = record.end;
    // Optional keys are left out rather than written as null or false: "time" when no wall clock
    // is known, "partial" when the flag is not set.
    if (record.wallStart) line["time"] = formatLocalTime(*record.wallStart);
    if (record.partial) line["partial"] = true;
    // Set even when no class is shown, so that a reader finds an empty array and not a missing
    // key.
    line["classes"] = nlohmann::ordered_json::array();
    // The list holds the classes to show, in display order, while the scores are indexed by class:
    // with classes 3 and 1, the entries use scores[3] and then scores[1].
    for (std::size_t index : record.classes) {
      line["classes"].push_back(
          {{"index", index}, {"name", names_[index]}, {"score", scoreValue(record.scores[index])}});
    }
    return emit(line);
  }

  bool write(const SummaryRecord& record) override {
    nlohmann::ordered_json line;
    // The pointers in this record start as null: the caller must set input before the call, and
    // means and maxima whenever classes is not empty.
    line["input"] = *record.input;
    // Window lines have no such key, so its presence tells the two apart.
    line["summary"] = true;
    line["windows"] = record.windows;
    line["duration"] = record.duration;
    line["classes"] = nlohmann::ordered_json::array();
    for (std::size_t index : record.classes) {
      line["classes"].push_back({{"index", index},
                                 {"name", names_[index]},
                                 {"mean", scoreValue(record.means[index])},
                                 {"max", scoreValue(record.maxima[index])}});
    }
    return emit(line);
  }

  bool write(const Event& event) override { return emit(eventToJson(event)); }

  bool write(const EventSummaryRecord& record) override {
    nlohmann::ordered_json line;
    line["input"] = *record.input;
    line["summary"] = true;
    line["duration"] = record.duration;
    if (record.wallStart) line["time"] = formatLocalTime(*record.wallStart);
    line["classes"] = nlohmann::ordered_json::array();
    // Each entry carries its own numbers here, so the index serves only for the "index" field and
    // for finding the name.
    for (const EventSummaryRecord::Class& entry : record.classes) {
      line["classes"].push_back({{"index", entry.index},
                                 {"name", names_[entry.index]},
                                 {"count", entry.count},
                                 {"total", fourDecimals(entry.total)},
                                 {"peak", scoreValue(entry.peak)}});
    }
    return emit(line);
  }

 private:
  // An indent of -1 puts the whole object on one line, and JSON escapes line breaks inside
  // strings, so the newline added here is the only one in the record.
  bool emit(const nlohmann::ordered_json& line) {
    // File names need not be UTF-8; their odd bytes become U+FFFD rather than
    // an exception.
    return put(out_, line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  }

  std::FILE* out_;
  const std::vector<std::string>& names_;
};

// RFC 4180: a field holding a comma, a quote or a line break is quoted, its
// quotes doubled.
std::string csvField(const std::string& text) {
  // A plain field passes unchanged. Otherwise a"b,c becomes "a""b,c": quotes around it, and a
  // second quote before each one inside.
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + '"';
}

// The format must take exactly one double, as "%.4f" does. The buffer limits the text to 63
// characters.
std::string csvNumber(double value, const char* format) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// An unknown time gives an empty field, so the row keeps its number of columns.
std::string timeText(const std::optional<double>& wallStart) {
  return wallStart ? formatLocalTime(*wallStart) : std::string();
}

// One row per class shown; a record that shows none still gets one row, with
// the class fields empty, so that every window appears. A "time" column
// follows when wall-clock times may be known.
class CsvWriter : public RecordWriter {
 public:
  CsvWriter(std::FILE* out, const std::vector<std::string>& names, bool timeColumn)
      : out_(out), names_(names), timeColumn_(timeColumn) {
    // A constructor cannot return the result, so it is kept; after a failed header, each record
    // this writer would print reports false and writes no row.
    headerWritten_ = put(out_, std::string("input,record,start,end,index,name,score,max") +
                                   (timeColumn_ ? ",time\n" : "\n"));
  }

  bool write(const WindowRecord& record) override {
    // The fields that all rows of this record share, ending in a comma so that the index can
    // follow directly.
    const std::string lead = csvField(*record.input) + (record.partial ? ",partial," : ",window,") +
                             csvNumber(record.start, "%.4f") + "," + csvNumber(record.end, "%.4f") +
                             ",";
    const std::string tail = timeColumn_ ? "," + timeText(record.wallStart) + "\n" : "\n";
    std::string rows;
    for (std::size_t index : record.classes) {
      // The comma after the score leaves "max" empty, as a window has one score per class. With a
      // time column, the comma that opens the tail then ends "max".
      rows += lead + std::to_string(index) + "," + csvField(names_[index]) + "," +
              csvNumber(record.scores[index], "%.9f") + "," + tail;
    }
    // Three commas part four empty fields, index to max; the comma before them is already in the
    // lead.
    if (record.classes.empty()) rows = lead + ",,," + tail;
    return headerWritten_ && put(out_, rows);
  }

  bool write(const SummaryRecord& record) override {
    const std::string lead =
        csvField(*record.input) + ",summary,0.0000," + csvNumber(record.duration, "%.4f") + ",";
    // A summary has no wall-clock time, so its time column, if there is one, stays empty.
    const std::string tail = timeColumn_ ? ",\n" : "\n";
    std::string rows;
    for (std::size_t index : record.classes) {
      // The mean goes into the "score" column, and the largest score into "max".
      rows += lead + std::to_string(index) + "," + csvField(names_[index]) + "," +
              csvNumber(record.means[index], "%.9f") + "," +
              csvNumber(record.maxima[index], "%.9f") + tail;
    }
    if (record.classes.empty()) rows = lead + ",,," + tail;
    return headerWritten_ && put(out_, rows);
  }

  // Records that have no row in this table are dropped with true, because false would tell the
  // caller that the output failed.
  bool write(const Event&) override { return true; }
  bool write(const EventSummaryRecord&) override { return true; }

 private:
  std::FILE* out_;
  const std::vector<std::string>& names_;
  bool timeColumn_;
  bool headerWritten_ = false;
};

// Events in CSV: one row per event, then per input one summary row per class.
class CsvEventWriter : public RecordWriter {
 public:
  CsvEventWriter(std::FILE* out, const std::vector<std::string>& names) : out_(out), names_(names) {
    // The sixteen columns serve both kinds of row, and fields that do not apply stay empty. A
    // column added here needs its comma in the event row, the summary row and the summary row
    // without classes.
    headerWritten_ = put(out_,
                         "input,record,state,start,end,time,index,name,peak,peak_time,mean,"
                         "windows,count,total,open_at_end,clip\n");
  }

  bool write(const WindowRecord&) override { return true; }
  bool write(const SummaryRecord&) override { return true; }

  bool write(const Event& event) override {
    // Three commas follow the window count because "count" and "total" belong to summaries only;
    // "open_at_end" is 1 or empty.
    const std::string row =
        csvField(event.input) + ",event," +
        (event.state == EventState::kOpen ? "open," : "closed,") + csvNumber(event.start, "%.4f") +
        "," + csvNumber(event.end, "%.4f") + "," + timeText(event.wallStart) + "," +
        std::to_string(event.classIndex) + "," + csvField(event.className) + "," +
        csvNumber(event.peak, "%.9f") + "," + csvNumber(event.peakTime, "%.4f") + "," +
        csvNumber(event.mean, "%.9f") + "," + std::to_string(event.windows) + ",,," +
        (event.openAtEnd ? "1" : "") + "," + csvField(event.clip) + "\n";
    return headerWritten_ && put(out_, row);
  }

  bool write(const EventSummaryRecord& record) override {
    const std::string lead = csvField(*record.input) + ",summary,,0.0000," +
                             csvNumber(record.duration, "%.4f") + "," + timeText(record.wallStart) +
                             ",";
    std::string rows;
    for (const EventSummaryRecord::Class& entry : record.classes) {
      // The four commas after the peak pass over peak_time, mean and windows; the two at the end
      // leave open_at_end and clip empty.
      rows += lead + std::to_string(entry.index) + "," + csvField(names_[entry.index]) + "," +
              csvNumber(entry.peak, "%.9f") + ",,,," + std::to_string(entry.count) + "," +
              csvNumber(entry.total, "%.4f") + ",,\n";
    }
    // Nine commas for the ten empty fields from index to clip.
    if (record.classes.empty()) rows = lead + ",,,,,,,,,\n";
    return headerWritten_ && put(out_, rows);
  }

 private:
  std::FILE* out_;
  const std::vector<std::string>& names_;
  bool headerWritten_ = false;
};

// Tab-separated formats hold no tabs or line breaks inside a field.
std::string tabField(const std::string& text) {
  // Works on a copy and puts one space for each such character, so a carriage return with a line
  // feed gives two spaces.
  std::string field = text;
  for (char& c : field) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return field;
}

// A label track as a sound editor imports it over the recording: "start end
// label", tab-separated, seconds with six decimals. One label per closed
// event, or per window that shows a class (its classes joined by "; ").
class AudacityWriter : public RecordWriter {
 public:
  AudacityWriter(std::FILE* out, const std::vector<std::string>& names)
      : out_(out), names_(names) {}

  bool write(const WindowRecord& record) override {
    // Nothing to label is a success, not a failure.
    if (record.classes.empty()) return true;
    std::string label;
    for (std::size_t index : record.classes) {
      if (!label.empty()) label += "; ";
      label += names_[index];
    }
    return put(out_, line(record.start, record.end, label));
  }

  bool write(const SummaryRecord&) override { return true; }

  bool write(const Event& event) override {
    // Skipped so that an event reported first as open and later as closed gets a single label.
    if (event.state == EventState::kOpen) return true;
    return put(out_, line(event.start, event.end, event.className));
  }

  bool write(const EventSummaryRecord&) override { return true; }

 private:
  // Times 1.5 and 2.25 with the label Dog give 1.500000, 2.250000 and Dog, with tabs between them.
  static std::string line(double start, double end, const std::string& label) {
    return csvNumber(start, "%.6f") + "\t" + csvNumber(end, "%.6f") + "\t" + tabField(label) + "\n";
  }

  std::FILE* out_;
  const std::vector<std::string>& names_;
};

// A selection table: tab-separated, a header line, one numbered selection per
// closed event (or per class shown in a window) over the whole band the model
// hears (0 to 8 kHz).
class RavenWriter : public RecordWriter {
 public:
  RavenWriter(std::FILE* out, const std::vector<std::string>& names) : out_(out), names_(names) {
    headerWritten_ = put(out_,
                         "Selection\tView\tChannel\tBegin Time (s)\tEnd Time (s)\t"
                         "Low Freq (Hz)\tHigh Freq (Hz)\tClass\tScore\n");
  }

  bool write(const WindowRecord& record) override {
    std::string rows;
    for (std::size_t index : record.classes) {
      rows += row(record.start, record.end, names_[index], record.scores[index]);
    }
    // A window without classes writes nothing but still reports a failed header.
    return headerWritten_ && (rows.empty() || put(out_, rows));
  }

  bool write(const SummaryRecord&) override { return true; }

  bool write(const Event& event) override {
    if (event.state == EventState::kOpen) return true;
    // The header is tested first, so after a failed one no row is built and no selection number is
    // used up.
    return headerWritten_ && put(out_, row(event.start, event.end, event.className, event.peak));
  }

  bool write(const EventSummaryRecord&) override { return true; }

 private:
  // Each call takes the next selection number, starting at 1, so it must be called once for each
  // row and in output order.
  std::string row(double start, double end, const std::string& name, float score) {
    return std::to_string(++selection_) + "\tSpectrogram 1\t1\t" + csvNumber(start, "%.6f") + "\t" +
           csvNumber(end, "%.6f") + "\t0\t8000\t" + tabField(name) + "\t" +
           csvNumber(score, "%.9f") + "\n";
  }

  std::FILE* out_;
  const std::vector<std::string>& names_;
  bool headerWritten_ = false;
  std::size_t selection_ = 0;
};

}  // namespace

std::unique_ptr<RecordWriter> makeRecordWriter(RecordFormat format, std::FILE* out,
                                               const std::vector<std::string>& names,
                                               RecordLayout layout) {
  // The layout matters for CSV only: events picks the event table, which always has a time column,
  // and timeColumn reaches the window table alone.
  switch (format) {
    case RecordFormat::kCsv:
      if (layout.events) return std::make_unique<CsvEventWriter>(out, names);
      return std::make_unique<CsvWriter>(out, names, layout.timeColumn);
    case RecordFormat::kAudacity:
      return std::make_unique<AudacityWriter>(out, names);
    case RecordFormat::kRaven:
      return std::make_unique<RavenWriter>(out, names);
    case RecordFormat::kJsonLines:
      break;
  }
  return std::make_unique<JsonLinesWriter>(out, names);
}

bool recordFormatFrom(const std::string& name, bool summary, RecordFormat& format,
                      std::string& error) {
  // On this path the caller's format keeps its old value.
  if (summary && (name == "audacity" || name == "raven")) {
    error = "--summary: is shown in jsonl and csv only";
    return false;
  }
  // Names are not checked here: whatever is not one of these three becomes JSON Lines.
  format = name == "csv"        ? RecordFormat::kCsv
           : name == "audacity" ? RecordFormat::kAudacity
           : name == "raven"    ? RecordFormat::kRaven
                                : RecordFormat::kJsonLines;
  return true;
}
