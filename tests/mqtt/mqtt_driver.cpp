// SPDX-License-Identifier: Apache-2.0
// Drives the MQTT stage as the stream command will: settings from options,
// then one line of standard input per call, until the end of input closes it.
//   event open|closed INDEX START END NAME...   publishEvent
//   now INDEX:SCORE:NAME...                     publishNow (names without spaces)
// After each line it prints "handled N" on standard output, so that a test
// knows what the stage has been given.
// Exits 2 when the stage refuses its settings, 0 after a clean close.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/wall_clock.h"
#include "mqtt/mqtt_publisher.h"

int main(int argc, char** argv) {
  MqttSettings settings;
  settings.programName = "mqtt_driver";
  std::vector<std::string> classes;
  CLI::App app{"Drives the MQTT stage from lines of standard input"};
  app.add_option("--mqtt", settings.url)->required();
  app.add_option("--mqtt-password-file", settings.passwordFile);
  app.add_option("--mqtt-ca", settings.caFile);
  app.add_option("--mqtt-topic", settings.topicPrefix);
  app.add_flag("--ha-discovery", settings.haDiscovery);
  app.add_option("--ha-prefix", settings.haPrefix);
  app.add_option("--mqtt-queue", settings.queueLimit);
  app.add_option("--hostname", settings.hostname);
  app.add_option("--class", classes, "INDEX:NAME, one per selected class");
  app.add_option("--reconnect-max", settings.reconnectDelayMax, "seconds");
  app.add_option("--drain", settings.drainSeconds, "seconds");
  CLI11_PARSE(app, argc, argv);
  for (const std::string& entry : classes) {
    std::size_t colon = entry.find(':');
    if (colon == std::string::npos) {
      std::fprintf(stderr, "mqtt_driver: --class %s: expected INDEX:NAME\n", entry.c_str());
      return 2;
    }
    settings.classes.push_back({std::stoul(entry.substr(0, colon)), entry.substr(colon + 1)});
  }
  settings.softwareVersion = "test";

  std::string error;
  std::unique_ptr<MqttPublisher> publisher = MqttPublisher::create(settings, error);
  if (!publisher) {
    std::fprintf(stderr, "mqtt_driver: %s\n", error.c_str());
    return 2;
  }
  std::string line;
  std::size_t handled = 0;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    if (verb == "event") {
      Event event;
      std::string state;
      words >> state >> event.classIndex >> event.start >> event.end;
      std::getline(words >> std::ws, event.className);
      event.state = state == "open" ? EventState::kOpen : EventState::kClosed;
      event.input = "live";
      event.peak = 0.75f;
      event.peakTime = event.start;
      event.mean = 0.5;
      event.windows = 3;
      event.wallStart = 1.7e9 + event.start;
      publisher->publishEvent(event);
    } else if (verb == "now") {
      std::vector<MqttScore> top;
      std::string item;
      while (words >> item) {
        MqttScore score;
        std::size_t first = item.find(':'), second = item.find(':', first + 1);
        score.index = std::stoul(item.substr(0, first));
        score.score = std::stof(item.substr(first + 1, second - first - 1));
        score.name = item.substr(second + 1);
        top.push_back(score);
      }
      publisher->publishNow(top, wallClockNow());
    } else if (!verb.empty()) {
      std::fprintf(stderr, "mqtt_driver: unknown line '%s'\n", line.c_str());
    }
    std::printf("handled %zu\n", ++handled);
    std::fflush(stdout);
  }
  publisher->close();
  return 0;
}
