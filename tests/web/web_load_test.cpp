// SPDX-License-Identifier: Apache-2.0
// The server under clients that misbehave or crowd it: connections that send
// half a request and wait, and several clients asking at once while the
// store is written.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "web/httplib_timeouts.h"
#include "web_test_support.h"

namespace {

using fenwo_test::Station;
using fenwo_test::WebProcess;

constexpr double kDay = 1797292800.0;  // 2026-12-15T00:00:00Z

int connectTo(int port) {
  const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (sock < 0 || connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (sock >= 0) close(sock);
    return -1;
  }
  return sock;
}

// 100 connections each send the start of a request and nothing more; a
// client that asks properly meanwhile is answered within a second (the
// server's read timeout, 3 s, is what a server with a few fixed workers
// would make it wait at least).
TEST(WebLoad, HalfOpenConnectionsLeaveTheServerAnswering) {
  setenv("TZ", "UTC", 1);
  Station station;
  station.addEvent(0, "Speech", kDay + 3600);
  WebProcess web(station.db(), {});
  ASSERT_TRUE(web.started()) << web.errorText();
  std::vector<int> held;
  for (int i = 0; i < 100; ++i) {
    const int sock = connectTo(web.port());
    ASSERT_GE(sock, 0) << "connection " << i;
    const std::string half = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: slow";
    ASSERT_EQ(send(sock, half.data(), half.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(half.size()));
    held.push_back(sock);
  }
  // Under an emulator every step is slower: still well under the 3 s read
  // timeout the held connections would otherwise make a request wait.
  const bool emulated = std::string(FENWO_TEST_LAUNCHER).size() > 0;
  const int limitMs = emulated ? 2500 : 1000;
  httplib::Client client("127.0.0.1", web.port());
  setClientTimeouts(client, limitMs);
  for (const char* path : {"/api/now", "/events", "/api/events?limit=1"}) {
    const httplib::Result result = client.Get(path);
    ASSERT_TRUE(result) << path << ": not answered within " << limitMs << " ms ("
                        << httplib::to_string(result.error()) << ")";
    EXPECT_EQ(result->status, 200) << path;
  }
  for (int sock : held) close(sock);
}

// Eight clients ask for events as fast as they can for 10 s while a run
// writes events and windows: every answer is a 200 with the events.
TEST(WebLoad, ClientsTogetherBesideAWriter) {
  setenv("TZ", "UTC", 1);
  Station station;
  for (int i = 0; i < 50; ++i) station.addEvent(74, "Dog", kDay + i * 60.0);
  WebProcess web(station.db(), {});
  ASSERT_TRUE(web.started()) << web.errorText();
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0}, failed{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&, i] {
      httplib::Client client("127.0.0.1", web.port());
      setClientTimeouts(client, 30000);
      const std::string path = i % 2 ? "/api/events?limit=50" : "/api/events?class=74&limit=20";
      while (!stop) {
        const httplib::Result result = client.Get(path);
        if (result && result->status == 200 && result->body.find("\"Dog\"") != std::string::npos) {
          ++answered;
        } else {
          ++failed;
        }
      }
    });
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int written = 0;
  while (std::chrono::steady_clock::now() < end) {
    station.addEvent(74, "Dog", kDay + 3600 + written);
    station.setNow({{74, "Dog", 0.75f}});
    ++written;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop = true;
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_GT(answered, 8);
  EXPECT_GT(written, 10);
}

}  // namespace
