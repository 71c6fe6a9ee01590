// SPDX-License-Identifier: Apache-2.0
#include "mqtt/mqtt_options.h"

// Completes a copy of the given settings with the program's details and the chosen classes, then
// creates the publisher from it and puts the option's name before any error.
std::unique_ptr<MqttPublisher> publisherFrom(const MqttSettings& given, const std::string& program,
                                             const std::string& version,
                                             const std::vector<std::string>& names,
                                             bool classesChosen, const std::vector<bool>& allowed,
                                             std::string& error) {
  MqttSettings settings = given;
  settings.softwareVersion = version;
  settings.programName = program;
  if (classesChosen) {
    // Stops at the shorter of the two lists, so neither is read past its end.
    for (std::size_t c = 0; c < names.size() && c < allowed.size(); ++c) {
      if (allowed[c]) settings.classes.push_back({c, names[c]});
    }
  }
  std::string why;
  std::unique_ptr<MqttPublisher> publisher = MqttPublisher::create(settings, why);
  if (!publisher) error = "--mqtt: " + why;
  return publisher;
}
