// The cloud session end to end: unit, mosquitto and a cloud-side client, all
// on 127.0.0.1; the broker is started, killed and restarted by the tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <thread>

#include "cloud/mqtt_handle.h"
#include "cloud/tarlo_handle.h"
#include "core/iot_log.h"
#include "core/iot_log_internal.h"
#include "integration/cloud/cloud_fixture.h"
#include "platform/platform.h"
#include "unit/cloud/cloud_fakes.h"

using namespace cloudtest;
using Bytes = std::vector<uint8_t>;

namespace {

// Builds the reply expected for a request sent by ask(): bytes 5 to 9 repeat its message id
// 0x12345678, low byte first, and its target 06. For command 1001 and body A1 B2 C3 the text is
// 0103000D7856341206E9030300A1B2C3. It does not fit requests published with another id or target.
std::string resp(uint16_t cmd, const Bytes &body) {
  Bytes f = {0x01, 0x03, 0x00, 0x0D, 0x78, 0x56, 0x34, 0x12, 0x06, uint8_t(cmd), uint8_t(cmd >> 8),
             uint8_t(body.size()), uint8_t(body.size() >> 8)};
  f.insert(f.end(), body.begin(), body.end());
  return to_hex(f);
}

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

TEST_F(CloudBroker, ConnectsSubscribesFourTopicsAndAnswers) {
  start_broker();
  provision();
  ASSERT_TRUE(cycle_until_connected()) << sb.console();
  EXPECT_GT(fakes().dial_success.load(), 0);
  // The four request topics, in order, each with QoS 1. The session counts as
  // connected with the first acknowledgement: the others may still be on their way.
  const std::string last = "\t" + dev_topic("battery", "request/+") + " (QoS 1)";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (broker->log().find(last) == std::string::npos && std::chrono::steady_clock::now() < deadline) pause_ms(10);
  std::string log = broker->log();
  // Each search starts where the previous topic was found, so a topic logged out of order fails
  // the test.
  size_t at = 0;
  for (const char *kind : {"extra_data", "cmd", "ota", "battery"}) {
    std::string line = "\t" + dev_topic(kind, "request/+") + " (QoS 1)";
    size_t p = log.find(line, at);
    ASSERT_NE(p, std::string::npos) << line << "\n" << log;
    at = p;
  }
  EXPECT_EQ(ask("e1", 1001, {0xA1, 0xB2, 0xC3}), resp(1001, {0xA1, 0xB2, 0xC3}));
  // Connecting again replaces the client instead of opening a second session.
  connect_mqtt();
  ASSERT_TRUE(cycle_until_connected());
  // mosquitto logs this text when a client id connects while its earlier connection is still open.
  EXPECT_EQ(broker->log().find("already connected"), std::string::npos);
}

TEST_F(CloudBroker, CommandsAnswerByteExactly) {
  start_broker();
  provision();
  ASSERT_TRUE(cycle_until_connected());
  // Bodies are little-endian numbers: 3C 00 is 60, 14 00 is 20 and 58 02 is 600, the values looked
  // for in the settings file below.
  struct Case {
    const char *id;
    uint16_t cmd;
    Bytes body, reply;
  } cases[] = {
      {"c1001", 1001, {0x01, 0x02, 0x03, 0x04}, {0x01, 0x02, 0x03, 0x04}},
      {"c1002", 1002, {0x3C, 0x00}, {0x01, 0x00}},
      {"c1003", 1003, {0x1E, 0x00}, {0x01, 0x00}},
      {"c1005", 1005, {0x14, 0x00}, {0x01, 0x00}},
      {"c1006", 1006, {0x58, 0x02}, {0x01, 0x00}},
  };
  for (auto &c : cases) EXPECT_EQ(ask(c.id, c.cmd, c.body), resp(c.cmd, c.reply)) << c.id;
  std::string ini = sb.read("/iot/conf/iot.ini");
  EXPECT_NE(ini.find("ReportingInterval=60"), std::string::npos);
  EXPECT_EQ(ini.find("TidyDataInterval"), std::string::npos);  // 30 already: nothing written
  EXPECT_NE(ini.find("LowPowerThreshold=20"), std::string::npos);
  EXPECT_NE(ini.find("BatteryReportInterval=600"), std::string::npos);
  // The server switch answers, then restarts into the new server.
  std::string text = "new.example.org:1883,bob,pw-Switch";
  // The command carries its text back to front: "a.b:1,u,p" travels as "p,u,1:b.a".
  std::reverse(text.begin(), text.end());
  EXPECT_EQ(ask("c1004", 1004, Bytes(text.begin(), text.end())), resp(1004, {0x01, 0x00}));
  // The answer can reach the cloud before the unit's own thread restarts.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (sb.exits().empty() && std::chrono::steady_clock::now() < deadline) pause_ms(10);
  ASSERT_EQ(sb.exits().size(), 1u);
  // The sandbox records the exit instead of ending the process, so the settings can still be read
  // afterwards.
  EXPECT_EQ(sb.exits()[0], plat::kRestartStatus);
  ini = sb.read("/iot/conf/iot.ini");
  EXPECT_NE(ini.find("MqttHost=new.example.org"), std::string::npos);
  EXPECT_NE(ini.find("MqttUserPass=pw-Switch"), std::string::npos);
}

// A restart ends the process, and with it whatever the session had not sent
// yet: at the moment of each simulated restart the broker must already hold
// the reply (its log records every PUBLISH it received before acknowledging it).
TEST_F(CloudBroker, EverySwitchReplyReachesTheBrokerBeforeTheRestart) {
  start_broker();
  provision();
  ASSERT_TRUE(cycle_until_connected());
  cloud();
  constexpr int kSwitches = 50;
  std::mutex mu;
  std::vector<std::string> at_restart;  // reply ids the broker held when the unit restarted
  // The exit handler may run on the unit's thread while the test loop advances, hence the atomic
  // here and the mutex around the list.
  std::atomic<int> current{-1};
  plat::set_exit_handler([&](int status, const char *) {
    if (status != plat::kRestartStatus) return;
    // Stops right before the digits of the MQTT message id, which the test cannot know in advance.
    std::string want = "Received PUBLISH from " + kImei + " (d0, q1, r0, m";
    std::string topic = "'" + dev_topic("cmd/response", "sw" + std::to_string(current.load())) + "'";
    std::string log = broker->log();
    bool held = false;
    // From the end of the prefix the search finds the comma after the id, and 2 more characters
    // skip ", " to the quoted topic: in "m12, 'tl/..." it lands on the opening quote. The closing
    // quote is compared too, so sw1 does not match sw10.
    for (size_t p = log.find(want); p != std::string::npos && !held; p = log.find(want, p + 1))
      held = log.compare(log.find(',', p + want.size()) + 2, topic.size(), topic) == 0;
    std::lock_guard<std::mutex> g(mu);
    at_restart.push_back(held ? "sw" + std::to_string(current.load()) : "lost");
  });
  for (int i = 0; i < kSwitches; i++) {
    SCOPED_TRACE(i);
    current = i;
    // The switch names the broker already in use and changes only the password, so the same broker
    // log covers every round.
    std::string text = "127.0.0.1:" + std::to_string(broker->port()) + ",unit,pw-" + std::to_string(i);
    std::reverse(text.begin(), text.end());
    EXPECT_EQ(ask("sw" + std::to_string(i), 1004, Bytes(text.begin(), text.end())), resp(1004, {0x01, 0x00}));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto restarted = [&] {
      std::lock_guard<std::mutex> g(mu);
      // Round i is complete when the list holds i + 1 entries. The reply can arrive before the
      // handler has added its entry, so the loop below waits for it.
      return at_restart.size() > size_t(i);
    };
    while (!restarted() && std::chrono::steady_clock::now() < deadline) pause_ms(1);
    ASSERT_TRUE(restarted());
  }
  // The first handler captured locals by reference, so an empty one replaces it before they go out
  // of scope.
  plat::set_exit_handler([](int, const char *) {});
  std::vector<std::string> want;
  for (int i = 0; i < kSwitches; i++) want.push_back("sw" + std::to_string(i));
  // Comparing whole lists catches a lost reply as well as a second restart within a round.
  EXPECT_EQ(at_restart, want);
  // The line end makes sure that 49, the last round, is the complete stored value.
  EXPECT_NE(sb.read("/iot/conf/iot.ini").find("MqttUserPass=pw-49\n"), std::string::npos);
}

TEST_F(CloudBroker, RefusedPasswordAnswersZeroStoresNothingAndStays) {
  start_broker();
  provision();
  ASSERT_TRUE(cycle_until_connected());
  const std::string before = sb.read("/iot/conf/iot.ini");
  // One password with a semicolon, one with a hash sign and one with a trailing space; each must
  // be answered with 00 00.
  for (const std::string pass : {"pw;x", "pw#x", "pw "}) {
    SCOPED_TRACE(pass);
    std::string text = "other.example:1884,bob," + pass;
    std::reverse(text.begin(), text.end());
    EXPECT_EQ(ask("bad", 1004, Bytes(text.begin(), text.end())), resp(1004, {0x00, 0x00}));
  }
  // Gives a restart that should not happen time to show up before the list of exits is checked.
  pause_ms(100);
  EXPECT_TRUE(sb.exits().empty());
  EXPECT_EQ(sb.read("/iot/conf/iot.ini"), before);
  EXPECT_EQ(ask("still", 1001, {0x5A}), resp(1001, {0x5A}));  // the session stays
}

// Nagle's algorithm is off on the unit's socket, found by the source port the
// broker logged for the unit's client id; after an automatic reconnect of the
// client library (the broker restarted, no supervision cycle) on the new one.
void expect_nodelay_after_connect_and_reconnect(testsupport::Broker &b) {
  // The unit and the cloud peer live in this process and connect to the same broker port, so only
  // the pair of local and peer port identifies the unit's socket. -1 means it is not open.
  auto unit_socket = [&](int port) {
    for (auto &s : testsupport::tcp_sockets())
      if (s.local_port == port && s.peer_port == b.port()) return s.fd;
    return -1;
  };
  auto wait_nodelay = [&](int port) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int fd = unit_socket(port);
    // The socket is looked up again in each round, since it can be replaced and the option can be
    // set after the broker has logged the connection.
    while (testsupport::tcp_nodelay(fd) != 1 && std::chrono::steady_clock::now() < deadline) {
      pause_ms(5);
      fd = unit_socket(port);
    }
    return testsupport::tcp_nodelay(fd);
  };
  int first = b.client_port(kImei);
  ASSERT_GT(first, 0) << b.log();
  EXPECT_EQ(wait_nodelay(first), 1) << "after connect";
  b.stop();
  ASSERT_TRUE(b.start());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int second = b.client_port(kImei);
  // Until the new connection is logged, the port found can still be the old one or 0, so both keep
  // the loop waiting.
  while ((second == first || second == 0) && std::chrono::steady_clock::now() < deadline) {
    pause_ms(20);
    second = b.client_port(kImei);
  }
  ASSERT_NE(second, first) << b.log();
  EXPECT_EQ(wait_nodelay(second), 1) << "after the automatic reconnect";
}

TEST_F(CloudBroker, NagleIsOffAfterConnectAndReconnect) {
  start_broker();
  provision();
  ASSERT_TRUE(cycle_until_connected());
  expect_nodelay_after_connect_and_reconnect(*broker);
}

TEST_F(CloudBroker, RequestsWithoutResponseAndRouting) {
  start_broker();
  provision();
  ASSERT_TRUE(cycle_until_connected());
  auto &c = cloud();
  const std::string done = "  -free_new_cloudbuf---";
  // The last text is a 13-byte header that states one body byte, followed by "GG", which is not
  // hex.
  struct Case {
    std::string id, text;
  } cases[] = {
      {"speaker", request_hex(1, 0, 4, {0x01, 0x00})},
      {"seven", request_hex(2, 0, 7, {0x01, 0x00})},
      {"empty", request_hex(3, 0, 1001, {})},
      {"badhex", "01000000030000000" "0E9030100GG"},
  };
  // The counted console line marks a finished request. Waiting for it after each publish shows
  // that the request was processed, so a missing reply is not just a slow one.
  int processed = console_count(done);
  for (auto &k : cases) {
    c.publish(dev_topic("cmd/request", k.id), k.text);
    ASSERT_TRUE(wait_console_count(done, ++processed)) << k.id;
  }
  // The word "battery" is looked for before "cmd".
  c.publish(dev_topic("cmd/request", "battery7"), request_hex(4, 0, 1001, {0x01}));
  ASSERT_TRUE(wait_console_count(done, ++processed));
  EXPECT_NE(sb.console().find(" ## battery \r"), std::string::npos);
  // A message without payload is consumed once; the next one is answered.
  c.publish(dev_topic("cmd/request", "nopayload"), "");
  EXPECT_EQ(ask("after", 1001, {0x55}), resp(1001, {0x55}));
  EXPECT_EQ(console_count("message payload is NULL"), 1);
  // Leaves time for a late reply. The peer is subscribed to the response topics of every kind and
  // id, so a single message in its history means that none of the earlier requests was answered.
  pause_ms(100);
  auto all = c.all();
  ASSERT_EQ(all.size(), 1u) << all[0].topic;
  EXPECT_EQ(all[0].topic, dev_topic("cmd/response", "after"));
}

TEST_F(CloudBroker, TwentyFirstMessageWhileBusyIsDropped) {
  start_broker();
  provision();
  ASSERT_TRUE(cycle_until_connected());
  auto &c = cloud();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  std::atomic<bool> first{true};
  // Holds the handler inside the first request. exchange() lets only the first call block; later
  // calls pass straight through and do not set the promise a second time, which would throw.
  fakes().ctrl_hook = [&] {
    if (first.exchange(false)) {
      entered.set_value();
      released.wait();
    }
  };
  auto entered_f = entered.get_future();
  c.publish(dev_topic("cmd/request", "busy"), request_hex(1, 0, 2, {0x01, 0x00}));
  // The first request must be in progress before the others are sent; otherwise the number waiting
  // behind it would not be certain.
  ASSERT_EQ(entered_f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // With "busy" still held, r1 to r19 bring the total to 20 buffers in use, and r20 finds none.
  for (int i = 1; i <= 20; i++) c.publish(dev_topic("cmd/request", "r" + std::to_string(i)), request_hex(uint32_t(i), 0, 1001, {uint8_t(i)}));
  ASSERT_TRUE(wait_console_count(" cloud get new buf failed ", 1));
  EXPECT_EQ(console_count("push_cloudbuf_to_handle"), 20);  // busy + r1..r19
  release.set_value();
  for (const std::string id : {"busy", "r1", "r10", "r19"}) EXPECT_TRUE(c.take_topic(dev_topic("cmd/response", id), 5000)) << id;
  pause_ms(200);
  auto all = c.all();
  EXPECT_EQ(all.size(), 20u);
  for (auto &m : all) EXPECT_NE(m.topic, dev_topic("cmd/response", "r20"));
  // The hook refers to locals of this test, so it is removed before they go out of scope.
  fakes().ctrl_hook = nullptr;
}

TEST_F(CloudBroker, BrokerAbsentAtStartThenStarted) {
  // The broker object is created but not started, so provision() can write its port while nothing
  // listens there yet.
  broker = std::make_unique<testsupport::Broker>();
  provision();
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ(check_mqqt_connected(), -1);
    pause_ms(30);
  }
  EXPECT_EQ(get_mqqt_connected(), 0);
  EXPECT_GE(cloud::mqtt_counters().reload_total, 2);
  ASSERT_TRUE(broker->start());
  ASSERT_TRUE(cycle_until_connected()) << sb.console();
  EXPECT_EQ(ask("up", 1001, {0x42}), resp(1001, {0x42}));
}

TEST_F(CloudBroker, BrokerKilledAndRestartedWhileConnected) {
  start_broker();
  provision();
  ASSERT_TRUE(cycle_until_connected());
  EXPECT_EQ(ask("before", 1001, {0x01}), resp(1001, {0x01}));
  // The peer would lose its connection with the broker and does not reconnect by itself. Dropping
  // it makes the next ask() create a new one.
  peer.reset();
  broker->kill();
  // The loss is noticed asynchronously, so the failing cycles start only once the session no
  // longer counts as subscribed.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (cloud::mqtt_counters().subscribed != 0 && std::chrono::steady_clock::now() < deadline) pause_ms(10);
  EXPECT_EQ(cloud::mqtt_counters().subscribed, 0);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(check_mqqt_connected(), -1);
    pause_ms(30);
  }
  ASSERT_TRUE(broker->start());
  ASSERT_TRUE(cycle_until_connected()) << sb.console();
  EXPECT_EQ(ask("after", 1001, {0x02}), resp(1001, {0x02}));
  pause_ms(200);
  // The new peer has seen only what came after the restart: one topic, once. A count of 2 would
  // mean the restored session answered the request twice.
  std::map<std::string, int> per_topic;
  for (auto &m : peer->all()) per_topic[m.topic]++;
  EXPECT_EQ(per_topic.size(), 1u);
  for (auto &[t, n] : per_topic) EXPECT_EQ(n, 1) << t;
}

TEST_F(CloudBroker, RefusedLoginIsRecreatedEachCycleAndResetsCellularOnTheFifth) {
  // The broker accepts only the login given here; the three empty strings leave TLS off.
  start_broker({{{"unit", "right-pass"}}, "", "", ""});
  provision("unit", "wrong-pass");
  for (int cycle = 1; cycle <= 5; cycle++) {
    SCOPED_TRACE(cycle);
    EXPECT_EQ(check_mqqt_connected(), -1);
    EXPECT_EQ(cloud::mqtt_counters().reload_total, cycle);
    EXPECT_EQ(fakes().release_lte.load(), cycle == 5 ? 1 : 0);
    // The refusal arrives after the cycle has returned. The next cycle acts on force_redial, so
    // starting it earlier would break the count of one reload per cycle.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (cloud::mqtt_counters().force_redial != 1 && std::chrono::steady_clock::now() < deadline) pause_ms(5);
    ASSERT_EQ(cloud::mqtt_counters().force_redial, 1);
  }
  EXPECT_EQ(fakes().airplane_on.load(), 1);
  EXPECT_EQ(fakes().airplane_off.load(), 1);
  // The fifth cycle also sets the retry count back to 0.
  EXPECT_EQ(cloud::mqtt_counters().retry_count, 0);
  EXPECT_EQ(get_mqqt_connected(), 0);
  std::string log = broker->log();
  size_t refused = 0;
  for (size_t p = log.find("not authorised"); p != std::string::npos; p = log.find("not authorised", p + 1)) refused++;
  EXPECT_GE(refused, 5u);  // the library may retry each login with MQTT 3.1
}

class CloudTls : public CloudBroker {
 protected:
  void SetUp() override {
    CloudBroker::SetUp();
    dir = sb.path("/tmp/tls");
    mkdir(dir.c_str(), 0755);
    ASSERT_TRUE(testsupport::make_ca(dir, "ca", &ca));
    // The address in the certificate is the host that provision() writes, so the host check can
    // succeed.
    ASSERT_TRUE(testsupport::make_server_cert(dir, "server", ca, "IP:127.0.0.1", &server));
  }
  void start_tls(const testsupport::KeyPair &cert) { start_broker({{}, ca.cert, cert.cert, cert.key}); }
  void provision_tls(const std::string &ca_file) {
    // The setting holds the path as the unit sees it; the sandbox places the file under its own
    // root.
    sb.write("/iot/conf/ca.pem", slurp(ca_file));
    provision("unit", "unit-pass", {"MqttTls=1", "MqttCaFile=/iot/conf/ca.pem"});
  }
  // Runs six cycles 100 ms apart, giving a wrong connection about 600 ms to appear, and then
  // requires both the connected flag and the subscribed counter to be 0.
  bool never_connects() {
    for (int i = 0; i < 6; i++) {
      check_mqqt_connected();
      pause_ms(100);
    }
    return get_mqqt_connected() == 0 && cloud::mqtt_counters().subscribed == 0;
  }
  static std::string slurp(const std::string &p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  std::string dir;
  testsupport::KeyPair ca, server;
};

TEST_F(CloudTls, ConnectsWithTheRightCertificate) {
  start_tls(server);
  provision_tls(ca.cert);
  ASSERT_TRUE(cycle_until_connected()) << sb.console();
  EXPECT_NE(sb.console().find("ssl://127.0.0.1:"), std::string::npos);
  // The peer needs the CA as well, so it is created here before ask() would create one without it.
  cloud("", "", ca.cert);
  EXPECT_EQ(ask("tls", 1001, {0x7E}), resp(1001, {0x7E}));
}

TEST_F(CloudTls, NagleIsOffAfterConnectAndReconnect) {
  start_tls(server);
  provision_tls(ca.cert);
  ASSERT_TRUE(cycle_until_connected()) << sb.console();
  expect_nodelay_after_connect_and_reconnect(*broker);
}

TEST_F(CloudTls, RefusesAnUnknownAuthority) {
  testsupport::KeyPair other;
  ASSERT_TRUE(testsupport::make_ca(dir, "other-ca", &other));
  start_tls(server);
  // The broker's certificate is in order; only the authority given to the unit differs from the
  // one that signed it.
  provision_tls(other.cert);
  EXPECT_TRUE(never_connects());
}

TEST_F(CloudTls, RefusesACertificateForAnotherHost) {
  testsupport::KeyPair wrong;
  ASSERT_TRUE(testsupport::make_server_cert(dir, "wrong", ca, "DNS:other.example", &wrong));
  start_tls(wrong);
  provision_tls(ca.cert);
  EXPECT_TRUE(never_connects());
}

// Every file under dir, recursively.
void read_tree(const std::string &dir, std::string &out) {
  DIR *d = opendir(dir.c_str());
  if (!d) return;
  while (dirent *e = readdir(d)) {
    std::string n = e->d_name;
    // Following these two entries would make the recursion endless.
    if (n == "." || n == "..") continue;
    std::string p = dir + "/" + n;
    struct stat st;
    // lstat does not follow symbolic links, so links are skipped and cannot lead out of the tree
    // or into a loop.
    if (lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      read_tree(p, out);
    } else if (S_ISREG(st.st_mode)) {
      std::ifstream f(p, std::ios::binary);
      std::stringstream ss;
      ss << f.rdbuf();
      out += ss.str();
    }
  }
  closedir(d);
}

TEST_F(CloudBroker, PasswordNeverReachesConsoleLogsOrJournal) {
  const std::string pass = "Pw-Sekr1t-9", next = "Pw-N3xt-77";
  start_broker({{{"unit", pass}}, "", "", ""});
  mLogInit(2, 2);  // the service log writes its files
  iot_log_init(2, 2);
  provision("unit", pass);
  ASSERT_TRUE(cycle_until_connected()) << sb.console();
  // This broker demands a login, so the peer is created with the unit's account before ask() uses
  // it.
  cloud("unit", pass);
  EXPECT_EQ(ask("p1", 1001, {0x01}), resp(1001, {0x01}));
  std::string text = "127.0.0.1:" + std::to_string(broker->port()) + ",unit," + next;
  std::reverse(text.begin(), text.end());
  EXPECT_EQ(ask("p2", 1004, Bytes(text.begin(), text.end())), resp(1004, {0x01, 0x00}));
  // A re-created session logs in again with the stored password.
  set_mqtt_Reregister(1);
  check_mqqt_connected();
  pause_ms(100);
  std::string logs;
  read_tree(sb.path("/iot/log"), logs);
  std::string journal;
  for (auto &l : sb.journal()) journal += l + "\n";
  core::log_reset_for_tests();
  // Without this check, empty logs would pass the searches below without proving anything.
  EXPECT_FALSE(logs.empty());
  std::string haystacks[] = {sb.console(), logs, journal};
  for (const std::string &secret : {pass, next}) {
    // The switch command carries its text reversed and in hex, so a password could leak in those
    // forms too. For "pw" the needles are "pw", "wp", "7077" and "7770", then the reversed hex in
    // lower case and as spaced pairs, "77 70 ".
    std::string rev(secret.rbegin(), secret.rend());
    std::string hex = to_hex(Bytes(secret.begin(), secret.end()));
    std::string rev_hex = to_hex(Bytes(rev.begin(), rev.end()));
    std::string lower = rev_hex;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    std::string spaced;
    for (size_t i = 0; i < lower.size(); i += 2) spaced += lower.substr(i, 2) + " ";
    for (auto &h : haystacks) {
      for (const std::string &needle : {secret, rev, hex, rev_hex, lower, spaced}) EXPECT_EQ(h.find(needle), std::string::npos) << needle;
    }
  }
}

}  // namespace
