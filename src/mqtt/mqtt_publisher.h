// SPDX-License-Identifier: Apache-2.0
// The broker connection: events, the classes heard now, availability and Home
// Assistant discovery over MQTT (libmosquitto). One owner of the connection,
// with a network thread of its own, so that classification hands over what it
// has and never waits for the broker.
#ifndef FENWO_AC_03_SRC_MQTT_MQTT_PUBLISHER_H_
#define FENWO_AC_03_SRC_MQTT_MQTT_PUBLISHER_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "events/event.h"

// A class as the hub shows it: the class map's index and display name.
struct MqttClass {
  std::size_t index = 0;
  std::string name;
};

// One of the classes heard in the latest window.
struct MqttScore {
  std::size_t index = 0;
  std::string name;
  float score = 0.0f;
};

struct MqttSettings {
  // mqtt://host[:port] (1883 by default) or mqtts://host[:port] (8883).
  std::string url;
  // The user name on the first line, the password on the second. Empty: no
  // credentials. Refused when other users may read or write it.
  std::string passwordFile;
  // mqtts only: the CA certificates (PEM) the broker's certificate must chain
  // to. Empty: the system's CA store. The broker's name is always checked
  // against its certificate.
  std::string caFile;
  // Empty: fenwo-ac/<hostname>.
  std::string topicPrefix;
  bool haDiscovery = false;
  std::string haPrefix = "homeassistant";
  // Events waiting for the broker, beyond the one being sent; when more
  // arrive, the oldest are dropped.
  std::size_t queueLimit = 1000;
  // The selected classes: a binary sensor each when haDiscovery is on, and
  // the state topics published on every connection.
  std::vector<MqttClass> classes;
  // Empty: the system's host name. Names the topics, the hub's device and its
  // unique ids, so it must stay the same across restarts.
  std::string hostname;
  std::string softwareVersion;
  // Prefix of the lines on standard error.
  std::string programName = "fenwo-ac-stream";
  // Reconnection: the first delay after a failure, doubled at each further
  // failure up to the largest (seconds).
  double reconnectDelayMin = 1.0;
  double reconnectDelayMax = 60.0;
  // How long close() waits for queued events to reach the broker (seconds).
  double drainSeconds = 5.0;
  int keepAliveSeconds = 30;
};

struct MqttUrl {
  bool tls = false;
  std::string host;  // without the brackets of an IPv6 literal
  int port = 0;
};

// Strict: scheme mqtt or mqtts, a host, an optional port 1-65535, nothing
// else (credentials in the URL are refused: they belong in the password
// file). An empty result sets `error`.
std::optional<MqttUrl> parseMqttUrl(const std::string& url, std::string& error);

// Characters other than [A-Za-z0-9_-] become '_', letters lower case: the
// form of Home Assistant's node and object ids, made from the host name.
std::string mqttDeviceId(const std::string& hostname);

// Topics (all under the prefix):
//   <prefix>/event           each event's opening and closing (eventToJson), QoS 1
//   <prefix>/now             the latest window's top classes, QoS 0, at most 1/s
//   <prefix>/availability    "online" (retained) / last will "offline" (retained)
//   <prefix>/class/<index>   "ON" while an event of the class is open, else "OFF"
//                            (retained, QoS 1)
//   <ha_prefix>/binary_sensor/<device id>/class_<index>/config and
//   <ha_prefix>/sensor/<device id>/top_class/config: discovery (retained)
//
// Threads: create(), publishEvent(), publishNow() and close() may be called
// from any one thread (the stream's classification loop); publishEvent and
// publishNow only take a lock and copy, never touch the network. The
// connection, its callbacks and every publish run on the publisher's own
// network thread.
class MqttPublisher {
 public:
  // Fails (null, with `error`) only for settings that can never work: a bad
  // URL or topic, an unreadable password or CA file. A broker that cannot be
  // reached is a line on standard error and a retry, here and later.
  static std::unique_ptr<MqttPublisher> create(const MqttSettings& settings, std::string& error);

  ~MqttPublisher();  // close()
  MqttPublisher(const MqttPublisher&) = delete;
  MqttPublisher& operator=(const MqttPublisher&) = delete;

  // Queued and published in order (QoS 1). An open event turns the class's
  // state topic ON, a closed one OFF (a closed event whose opening was not
  // published turns it ON and then OFF).
  void publishEvent(const Event& event);

  // The latest window's top classes, best first, and the window's wall-clock
  // time (seconds since 1970 UTC). Only the newest is kept: it goes out when
  // a second has passed since the last one, if the broker is connected.
  void publishNow(const std::vector<MqttScore>& top, double wallTime);

  // Waits up to drainSeconds for queued events, publishes availability
  // "offline" and disconnects; says on standard error how many events were
  // not published. Further calls do nothing.
  void close();

  const std::string& topicPrefix() const;

  class Impl;

 private:
  explicit MqttPublisher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

#endif  // FENWO_AC_03_SRC_MQTT_MQTT_PUBLISHER_H_
