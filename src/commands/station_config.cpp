// SPDX-License-Identifier: Apache-2.0
#include "commands/station_config.h"

#include <algorithm>
#include <cstdio>
#include <regex>
#include <sstream>

namespace {

// The sections of the programs that read the station's file.
const std::vector<std::string> kSections = {"stream", "web"};

// Strips spaces, tabs and carriage returns from both ends, so a line with a CRLF ending is read
// like any other. Text made of nothing else gives "".
std::string trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// Takes off one pair of matching quotes, so a key gives the same name quoted or bare. The size
// test keeps a lone quote character from counting as its own pair.
std::string unquoted(const std::string& text) {
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') &&
      text.back() == text.front()) {
    return text.substr(1, text.size() - 2);
  }
  return text;
}

// Compares whole option names: for the key "gap", both "--gap" and "--gap=2" count, but
// "--gap-max" does not.
bool givenOnCommandLine(const std::string& key, const std::vector<std::string>& arguments) {
  const std::string option = "--" + key;
  return std::any_of(arguments.begin(), arguments.end(), [&](const std::string& argument) {
    return argument == option || argument.rfind(option + "=", 0) == 0;
  });
}

}  // namespace

std::vector<CLI::ConfigItem> StationConfig::from_config(std::istream& input) const {
  // The input is read whole because two passes need it: the line scan below and CLI11's own
  // parser.
  const std::string text((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
  // Where each key is: CLI11's items carry no line numbers.
  lines_.clear();
  std::istringstream lines(text);
  std::string line, section;
  for (int number = 1; std::getline(lines, line); ++number) {
    line = trimmed(line);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = trimmed(line.substr(1, line.size() - 2));
      if (section == "default") section.clear();
      lines_.emplace("[" + section + "]", number);
      continue;
    }
    const std::string key = unquoted(trimmed(line.substr(0, line.find('='))));
    // emplace keeps the first line when a key is repeated. A key "gap" under [web] is stored as
    // "web.gap", at the top as "gap", so the two never collide.
    lines_.emplace(section.empty() ? key : section + "." + key, number);
  }

  std::istringstream parsed(text);
  std::vector<CLI::ConfigItem> found = CLI::ConfigTOML::from_config(parsed);
  std::vector<CLI::ConfigItem> kept;
  for (CLI::ConfigItem& item : found) {
    // This test has to come first: with section_ "stream", the next one would drop the program's
    // own items too. Without its parent, "gap" under [stream] reaches the app as if it stood at
    // the top.
    if (!item.parents.empty() && item.parents.front() == section_) {
      item.parents.erase(item.parents.begin());
    } else if (!item.parents.empty() && std::find(kSections.begin(), kSections.end(),
                                                  item.parents.front()) != kSections.end()) {
      continue;  // another program's
    }
    kept.push_back(std::move(item));
  }
  return kept;
}

int StationConfig::lineOf(const std::string& key) const {
  for (const std::string& name : {section_ + "." + key, key}) {
    const auto found = lines_.find(name);
    if (found != lines_.end()) return found->second;
  }
  return 0;
}

std::shared_ptr<StationConfig> addStationConfig(CLI::App& app, const std::string& section) {
  auto config = std::make_shared<StationConfig>(section);
  // The app and the caller share this one object, so the lines recorded while parsing are those
  // lineOf later searches.
  app.config_formatter(config);
  app.set_config("--config", "",
                 "read options from this settings file (key = value, a key being an option "
                 "without its dashes; keys at the top and under [" +
                     section + "]); the command line wins");
  // Makes CLI11 raise an error for a key it does not know instead of passing over it;
  // settingsFileError turns that error into a message.
  app.allow_config_extras(CLI::config_extras_mode::error);
  return config;
}

std::string settingsFileError(const CLI::App& app, const StationConfig& config,
                              const CLI::Error& error, const std::vector<std::string>& arguments) {
  const CLI::Option* option = app.get_config_ptr();
  // Without a settings file on this run the error cannot be the file's, and the empty result
  // leaves it to CLI11.
  if (option == nullptr || option->results().empty()) return "";
  const std::string file = option->results().front();
  const std::string what = error.what();
  const auto at = [&](const std::string& key, const std::string& why) {
    const int line = config.lineOf(key);
    return file + (line > 0 ? ":" + std::to_string(line) : "") + ": " + key + ": " + why;
  };
  if (dynamic_cast<const CLI::FileError*>(&error) != nullptr) {
    return file + ": cannot read the settings file";
  }
  const std::string extras = "INI was not able to parse ";
  // CLI11 reports an unknown key only in its message text, so this prefix must match the library's
  // wording exactly. What follows it is the key, as "gap" or "foo.gap".
  if (what.rfind(extras, 0) == 0) {
    const std::string key = what.substr(extras.size());
    const std::size_t dot = key.find('.');
    if (dot != std::string::npos) {
      const std::string section = key.substr(0, dot);
      const std::string name = key.substr(dot + 1);
      // CLI11 marks the opening and closing of a section with items of these names. For "foo.++"
      // the user wrote no such key, so the line of the "[foo]" header is looked up instead.
      if (name == "++" || name == "--") {
        return at("[" + section + "]", "unknown section (known: [stream], [web])");
      }
      return at(key, "unknown section [" + section + "] (known: [stream], [web])");
    }
    return at(key,
              "unknown key (keys are options without their dashes: see --help; keys of "
              "one program only go under its section, [stream] or [web])");
  }
  // A value the option refuses: its name is in CLI11's message. Given on the
  // command line too, the command line's value was the one read.
  std::smatch match;
  static const std::regex optionName("--([A-Za-z0-9][A-Za-z0-9-]*)");
  if (std::regex_search(what, match, optionName)) {
    const std::string key = match[1];
    // Both conditions are needed: the option must stand in the file, and the command line must not
    // have overridden it. Otherwise the message would point at a line whose value was not the one
    // refused.
    if (config.lineOf(key) > 0 && !givenOnCommandLine(key, arguments)) return at(key, what);
  }
  return "";
}

std::optional<int> parseWithSettings(CLI::App& app, const StationConfig& config, int argc,
                                     char** argv, const char* program, int usageStatus) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const std::string message =
        settingsFileError(app, config, e, std::vector<std::string>(argv + 1, argv + argc));
    if (!message.empty()) {
      std::fprintf(stderr, "%s: %s\n", program, message.c_str());
      return usageStatus;
    }
    // exit prints the help, the version or the error itself. Its status is 0 for the first two;
    // other values become the caller's usageStatus.
    const int status = app.exit(e);
    return status == 0 ? 0 : usageStatus;
  }
  return std::nullopt;
}
