// SPDX-License-Identifier: Apache-2.0
// What a run finds, handed to the MQTT publisher: each event as it opens and
// closes, and each window's classes as what is heard now.
#ifndef FENWO_AC_03_SRC_MQTT_MQTT_OBSERVER_H_
#define FENWO_AC_03_SRC_MQTT_MQTT_OBSERVER_H_

#include <vector>

#include "base/wall_clock.h"
#include "events/run_observer.h"
#include "mqtt/mqtt_publisher.h"

class MqttObserver : public RunObserver {
 public:
  // `publisher` and `names` must outlive the observer.
  MqttObserver(MqttPublisher& publisher, const std::vector<std::string>& names)
      : publisher_(publisher), names_(names) {}

  void windowClassified(const WindowRecord& record, std::size_t /*scoreCount*/) override {
    std::vector<MqttScore> top;
    for (std::size_t index : record.classes) {
      top.push_back({index, names_[index], record.scores[index]});
    }
    // A file without a start time has no clock time of its own: what is
    // heard now is heard now.
    publisher_.publishNow(top, record.wallStart ? *record.wallStart : wallClockNow());
  }

  void eventChanged(const Event& event) override { publisher_.publishEvent(event); }

 private:
  MqttPublisher& publisher_;
  const std::vector<std::string>& names_;
};

#endif  // FENWO_AC_03_SRC_MQTT_MQTT_OBSERVER_H_
