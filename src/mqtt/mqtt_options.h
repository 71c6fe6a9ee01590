// SPDX-License-Identifier: Apache-2.0
// The publisher a command's --mqtt options ask for.
#ifndef FENWO_AC_03_SRC_MQTT_MQTT_OPTIONS_H_
#define FENWO_AC_03_SRC_MQTT_MQTT_OPTIONS_H_

#include <memory>
#include <string>
#include <vector>

#include "mqtt/mqtt_publisher.h"

// `given` (the options' settings) completed with the program's name and
// version and, when `classesChosen`, the classes `allowed` (one flag per
// class of `names`). Null, with `error` ("--mqtt: ..."), for settings that
// can never work; the broker itself is reached in the background.
std::unique_ptr<MqttPublisher> publisherFrom(const MqttSettings& given, const std::string& program,
                                             const std::string& version,
                                             const std::vector<std::string>& names,
                                             bool classesChosen, const std::vector<bool>& allowed,
                                             std::string& error);

#endif  // FENWO_AC_03_SRC_MQTT_MQTT_OPTIONS_H_
