// The unit's cloud session against a real mosquitto on 127.0.0.1, with a
// plain Paho client on the cloud side.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "integration/cloud/cloud_peer.h"
#include "support/broker.h"
#include "support/sandbox.h"

namespace cloudtest {

extern const std::string kImei;
std::string dev_topic(const std::string &kind, const std::string &id);  // ".../<kind>/<id>"

class CloudBroker : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the broker with these options (call before provision/cycles).
  void start_broker(testsupport::BrokerOptions opts = {});
  // Writes the unit's settings for the broker (plus extra lines) and loads them.
  void provision(const std::string &user = "unit", const std::string &pass = "unit-pass",
                 const std::vector<std::string> &extra = {});
  // Runs supervision cycles (a short pause between them) until the session is
  // connected and subscribed; false after timeout_ms.
  bool cycle_until_connected(int timeout_ms = 15000);
  // The cloud side, connected and subscribed to the unit's response topics.
  CloudPeer &cloud(const std::string &user = "", const std::string &pass = "", const std::string &ca = "");
  // Publishes a command and waits for its response text ("" on time-out).
  std::string ask(const std::string &id, uint16_t cmd, const std::vector<uint8_t> &body, int timeout_ms = 5000);
  int console_count(const std::string &needle) const;
  bool wait_console_count(const std::string &needle, int n, int timeout_ms = 5000) const;

  testsupport::Sandbox sb;
  std::unique_ptr<testsupport::Broker> broker;
  std::unique_ptr<CloudPeer> peer;
};

}  // namespace cloudtest
