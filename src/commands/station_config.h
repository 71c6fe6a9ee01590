// SPDX-License-Identifier: Apache-2.0
// The station's settings file (--config FILE), read by CLI11 as `key = value`
// lines (TOML-style: # comments, "quoted" values, [a, b] lists). A key is a
// long option without its dashes. Both programs read the same file: keys at
// the top are read by both (db, clips), keys under [stream] by
// fenwo-ac-stream only, keys under [web] by fenwo-ac-web only. The command
// line wins over the file.
#ifndef FENWO_AC_03_SRC_COMMANDS_STATION_CONFIG_H_
#define FENWO_AC_03_SRC_COMMANDS_STATION_CONFIG_H_

#include <CLI/CLI.hpp>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Reads the file for the program whose section is `section`: the items of
// that section lose its name, those of the other programs' sections are left
// out, and items of any other section stay for CLI11 to refuse. The line of
// every key is kept for messages.
class StationConfig : public CLI::ConfigTOML {
 public:
  explicit StationConfig(std::string section) : section_(std::move(section)) {}

  std::vector<CLI::ConfigItem> from_config(std::istream& input) const override;

  // The line of a key as CLI11 names it ("threshold", "foo.bar"), looked for
  // in this program's section, then at the top; 0 when absent.
  int lineOf(const std::string& key) const;

 private:
  std::string section_;
  mutable std::map<std::string, int> lines_;  // "key" at the top, "section.key" in a section
};

// Adds --config FILE to `app`, read as above.
std::shared_ptr<StationConfig> addStationConfig(CLI::App& app, const std::string& section);

// When `error` (from app.parse) is about the settings file, what to say:
// "FILE:LINE: KEY: why" ("FILE: ..." when the line is unknown); otherwise
// empty. `arguments` are the command line's, without the program's name: an
// option given there is the command line's error, not the file's.
std::string settingsFileError(const CLI::App& app, const StationConfig& config,
                              const CLI::Error& error, const std::vector<std::string>& arguments);

// app.parse with the settings file's errors said as above: nothing when the
// program goes on, else its exit status (0 after --help or --version,
// `usageStatus` after an error).
std::optional<int> parseWithSettings(CLI::App& app, const StationConfig& config, int argc,
                                     char** argv, const char* program, int usageStatus);

#endif  // FENWO_AC_03_SRC_COMMANDS_STATION_CONFIG_H_
