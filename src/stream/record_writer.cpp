// SPDX-License-Identifier: Apache-2.0
#include "stream/record_writer.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

namespace {

// Scores are shown with nine decimals, as the tool prints them: the double
// nearest that decimal text, which a JSON writer prints back as that text.
double nineDecimals(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.9f", value);
  return std::strtod(text, nullptr);
}

bool put(std::FILE* out, const std::string& text) {
  return std::fwrite(text.data(), 1, text.size(), out) == text.size() && std::fflush(out) == 0;
}

class JsonLinesWriter : public RecordWriter {
 public:
  JsonLinesWriter(std::FILE* out, const std::vector<std::string>& names)
      : out_(out), names_(names) {}

  bool write(const WindowRecord& record) override {
    nlohmann::ordered_json line;
    line["input"] = *record.input;
    line["start"] = record.start;
    line["end"] = record.end;
    if (record.partial) line["partial"] = true;
    line["classes"] = nlohmann::ordered_json::array();
    for (std::size_t index : record.classes) {
      line["classes"].push_back({{"index", index},
                                 {"name", names_[index]},
                                 {"score", nineDecimals(record.scores[index])}});
    }
    return emit(line);
  }

  bool write(const SummaryRecord& record) override {
    nlohmann::ordered_json line;
    line["input"] = *record.input;
    line["summary"] = true;
    line["windows"] = record.windows;
    line["duration"] = record.duration;
    line["classes"] = nlohmann::ordered_json::array();
    for (std::size_t index : record.classes) {
      line["classes"].push_back({{"index", index},
                                 {"name", names_[index]},
                                 {"mean", nineDecimals(record.means[index])},
                                 {"max", nineDecimals(record.maxima[index])}});
    }
    return emit(line);
  }

 private:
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
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + '"';
}

std::string csvNumber(double value, const char* format) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// One row per class shown; a record that shows none still gets one row, with
// the class fields empty, so that every window appears.
class CsvWriter : public RecordWriter {
 public:
  CsvWriter(std::FILE* out, const std::vector<std::string>& names) : out_(out), names_(names) {
    headerWritten_ = put(out_, "input,record,start,end,index,name,score,max\n");
  }

  bool write(const WindowRecord& record) override {
    const std::string lead = csvField(*record.input) + (record.partial ? ",partial," : ",window,") +
                             csvNumber(record.start, "%.4f") + "," + csvNumber(record.end, "%.4f") +
                             ",";
    std::string rows;
    for (std::size_t index : record.classes) {
      rows += lead + std::to_string(index) + "," + csvField(names_[index]) + "," +
              csvNumber(record.scores[index], "%.9f") + ",\n";
    }
    if (record.classes.empty()) rows = lead + ",,,\n";
    return headerWritten_ && put(out_, rows);
  }

  bool write(const SummaryRecord& record) override {
    const std::string lead =
        csvField(*record.input) + ",summary,0.0000," + csvNumber(record.duration, "%.4f") + ",";
    std::string rows;
    for (std::size_t index : record.classes) {
      rows += lead + std::to_string(index) + "," + csvField(names_[index]) + "," +
              csvNumber(record.means[index], "%.9f") + "," +
              csvNumber(record.maxima[index], "%.9f") + "\n";
    }
    if (record.classes.empty()) rows = lead + ",,,\n";
    return headerWritten_ && put(out_, rows);
  }

 private:
  std::FILE* out_;
  const std::vector<std::string>& names_;
  bool headerWritten_ = false;
};

}  // namespace

std::unique_ptr<RecordWriter> makeRecordWriter(RecordFormat format, std::FILE* out,
                                               const std::vector<std::string>& names) {
  if (format == RecordFormat::kCsv) return std::make_unique<CsvWriter>(out, names);
  return std::make_unique<JsonLinesWriter>(out, names);
}
