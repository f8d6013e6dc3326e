// The recorder on the unit's cloud session: messages both ways with their
// topics, the CONNECT with its credentials masked, the server switch's body
// kept out, and iottrace reading it all back decoded.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include "integration/cloud/cloud_fixture.h"
#include "platform/platform.h"
#include "platform/trace.h"
#include "support/spawn.h"

using namespace cloudtest;
using Bytes = std::vector<uint8_t>;

namespace {

// Runs one session between the unit and the broker while the recorder writes to a ring file, then
// checks that file as parsed records, as raw bytes and through the iottrace dump. The recorder
// opens before the broker starts, so that the connect event is in the ring, and closes before the
// scan. Two commands drive the session: an echo, then a server switch that ends in a restart. The
// hex helper spells a password the way a payload would carry it.
std::string hex(const std::string &s, bool upper) {
  std::string o;
  char b[3];
  for (unsigned char c : s) {
    snprintf(b, sizeof b, upper ? "%02X" : "%02x", c);
    o += b;
  }
  return o;
}

TEST_F(CloudBroker, RecorderKeepsTheSessionWithoutItsSecrets) {
  const std::string ring = sb.path("/iot/log/iot.trace");
  ASSERT_TRUE(trace::open(ring, 256 * 1024));
  start_broker();
  const std::string pass = "Pw-Tr4ce9", new_pass = "Pw-Sw1tch7";
  provision("unit", pass);
  ASSERT_TRUE(cycle_until_connected());
  EXPECT_FALSE(ask("t1", 1001, {0x0A, 0x0B}).empty());
  std::string text = "127.0.0.1:" + std::to_string(broker->port()) + ",unit," + new_pass;
  // The switch body travels back to front, so the new password crosses the broker reversed and in
  // hex; the search further down has to cover that form too.
  std::reverse(text.begin(), text.end());
  EXPECT_FALSE(ask("t2", 1004, Bytes(text.begin(), text.end())).empty());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (sb.exits().empty() && std::chrono::steady_clock::now() < deadline) plat::sleep_ms(10);
  trace::close();

  trace::Scan s;
  std::string why;
  ASSERT_TRUE(trace::scan_file(ring, s, why)) << why;
  // -1 means not found. The comparisons after the loop are chained, so a missing record fails as
  // surely as one out of order: req left at -1 can't exceed connect.
  int connect = -1, req = -1, resp = -1, sw = -1, restart = -1;
  for (size_t i = 0; i < s.records.size(); ++i) {
    const trace::Record &r = s.records[i];
    std::string data(r.data.begin(), r.data.end());
    if (r.source == trace::Source::kCloud && r.dir == trace::Dir::kEvent && data.rfind("connect ", 0) == 0) {
      connect = int(i);
      EXPECT_NE(data.find("user=*** password=***"), std::string::npos) << data;
    }
    if (r.source == trace::Source::kCloud && r.note == dev_topic("cmd/request", "t1")) req = int(i);
    if (r.source == trace::Source::kCloud && r.note == dev_topic("cmd/response", "t1")) {
      resp = int(i);
      EXPECT_EQ(r.dir, trace::Dir::kOut);
      // The QoS sits from bit 2 of the flags, so QoS 1 is stored as 4 and shifted back to 1.
      EXPECT_EQ((r.flags & trace::kQosMask) >> 2, 1);
    }
    if (r.source == trace::Source::kCloud && r.note == dev_topic("cmd/request", "t2")) {
      sw = int(i);
      EXPECT_EQ(r.flags & trace::kMasked, trace::kMasked);
      // Just the header is left: version 4, message id 4, target 1, command 2 and length 2 bytes
      // make 13, or 26 hex digits. The body alone is longer than 26 characters even as plain text.
      EXPECT_EQ(r.data.size(), 26u);
    }
    if (r.source == trace::Source::kPlatform && data.find("\"act\":\"reboot\"") != std::string::npos) restart = int(i);
  }
  EXPECT_GE(connect, 0);
  EXPECT_GT(req, connect);
  EXPECT_GT(resp, req);
  EXPECT_GT(sw, resp);
  EXPECT_GT(restart, sw);

  // The raw file is searched, not the parsed records, so a password in a note or in leftover bytes
  // would be found too.
  std::ifstream f(ring, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(f)), {});
  for (std::string secret : {pass, new_pass}) {
    std::string rev(secret.rbegin(), secret.rend());
    for (const std::string &form : {secret, rev, hex(secret, true), hex(secret, false), hex(rev, true), hex(rev, false)})
      EXPECT_EQ(all.find(form), std::string::npos) << form;
  }

  // iottrace reads the same file, the unit's answer decoded by command.
  const std::string out = sb.path("/tmp/dump.out");
  int pid = testsupport::spawn_program(std::string(IOT_BINARY_DIR) + "/tools/iottrace/iottrace", {"dump", ring}, out);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(testsupport::wait_program(pid), 0);
  std::ifstream d(out);
  std::string line, resp_line;
  int lines = 0;
  while (std::getline(d, line)) {
    if (line.rfind("{\"seq\":", 0) == 0) ++lines;  // stderr shares the file
    if (line.find("cmd/response/t1") != std::string::npos) resp_line = line;
  }
  EXPECT_EQ(lines, int(s.records.size()));
  EXPECT_NE(resp_line.find("\"type\":\"cmd_response\""), std::string::npos) << resp_line;
  EXPECT_NE(resp_line.find("\"name\":\"diagnosis\""), std::string::npos) << resp_line;
}

}  // namespace
