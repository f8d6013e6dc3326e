/*
 * Gives each test a freshly reset unit session and drives it against a local broker and a
 * cloud-side client. SetUp clears the session state and the fakes before it initialises the
 * session. A test then starts the broker, writes settings that carry the broker's port, and runs
 * supervision cycles until the session is up. Requests go out through a peer that is created on
 * first use, and replies come back through that peer's queue. The console helpers poll the
 * sandbox's console text for events that have no reply.
 */
#include "integration/cloud/cloud_fixture.h"

#include <chrono>
#include <thread>

#include "cloud/mqtt_handle.h"
#include "cloud/tarlo_handle.h"
#include "iot/iotsdk.h"
#include "platform/platform.h"
#include "unit/cloud/cloud_fakes.h"

namespace cloudtest {

const std::string kImei = "860123456789012";

std::string dev_topic(const std::string &kind, const std::string &id) {
  return "tl/ebike/devices/" + kImei + "/" + kind + "/" + id;
}

void CloudBroker::SetUp() {
  cloud::tarlo_reset_for_tests();
  cloud::mqtt_reset_for_tests();
  // Waits the session takes through this hook return at once.
  cloud::mqtt_set_sleep_for_tests([](int) {});
  reset_fakes();
  install_table();
  set_capture(false);
  clear_pubs();
  dev_mqtt_recv_register(dev_yun_recv_handler);
  init_mqtt();
  ASSERT_EQ(init_tarlo_handle(), 1);
}

void CloudBroker::TearDown() {
  // The peer goes while the broker still runs, so its disconnect has a live partner; the broker is
  // stopped last.
  peer.reset();
  cloud::mqtt_reset_for_tests();
  cloud::tarlo_reset_for_tests();
  if (broker) broker->stop();
}

void CloudBroker::start_broker(testsupport::BrokerOptions opts) {
  broker = std::make_unique<testsupport::Broker>(std::move(opts));
  ASSERT_TRUE(broker->start()) << broker->log();
}

void CloudBroker::provision(const std::string &user, const std::string &pass, const std::vector<std::string> &extra) {
  // Without a broker object, port 1 is written.
  std::vector<std::string> lines = {"WorkingMode=1", "MqttHost=127.0.0.1",
                                    "MqttPort=" + std::to_string(broker ? broker->port() : 1), "MqttPing=30",
                                    "MqttUserName=" + user, "MqttUserPass=" + pass};
  lines.insert(lines.end(), extra.begin(), extra.end());
  write_settings(lines);
}

bool CloudBroker::cycle_until_connected(int timeout_ms) {
  // Cycles are paced so that a connection the client library is still making
  // is not torn down by the 21-cycle rule before it can complete.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (check_mqqt_connected() == 0 && get_mqqt_connected() == 1) return true;
    // Waits up to 250 ms for the connection, looking every 5 ms. Success is reported only by the
    // check above, so a connection seen here still needs one more cycle that returns 0.
    auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
    while (std::chrono::steady_clock::now() < next && get_mqqt_connected() == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

CloudPeer &CloudBroker::cloud(const std::string &user, const std::string &pass, const std::string &ca) {
  // The login and CA count only on the call that creates the peer; later calls return the same one
  // until it is reset. A test that needs them must therefore call this before ask(). EXPECT is
  // used because ASSERT cannot return from a non-void function.
  if (!peer) {
    peer = std::make_unique<CloudPeer>(broker->url(), "cloud-side", user, pass, ca);
    EXPECT_TRUE(peer->connect());
    EXPECT_TRUE(peer->subscribe("tl/ebike/devices/" + kImei + "/+/response/+"));
  }
  return *peer;
}

std::string CloudBroker::ask(const std::string &id, uint16_t cmd, const std::vector<uint8_t> &body, int timeout_ms) {
  auto &c = cloud();
  // The message id and target are fixed; the tests' expected replies contain the same values.
  c.publish(dev_topic("cmd/request", id), request_hex(0x12345678, 0x06, cmd, body));
  auto m = c.take_topic(dev_topic("cmd/response", id), timeout_ms);
  return m ? m->payload : std::string();
}

int CloudBroker::console_count(const std::string &needle) const {
  std::string c = sb.console();
  int n = 0;
  for (size_t p = c.find(needle); p != std::string::npos; p = c.find(needle, p + 1)) n++;
  return n;
}

bool CloudBroker::wait_console_count(const std::string &needle, int n, int timeout_ms) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (console_count(needle) >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return console_count(needle) >= n;
}

}  // namespace cloudtest
