// Cloud frames: receive pool, routing, command handlers and their responses,
// with the publish slot of the device table capturing what would be sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sys/stat.h>
#include <string>
#include <thread>
#include <vector>

#include "cloud/mqtt_handle.h"
#include "cloud/tarlo_handle.h"
#include "config/iot_config.h"
#include "integration/cloud/cloud_peer.h"
#include "platform/platform.h"
#include "support/sandbox.h"
#include "unit/cloud/cloud_fakes.h"

using cloudtest::fakes;
using cloudtest::from_hex;
using cloudtest::pubs;
using cloudtest::request_frame;
using cloudtest::request_hex;
using cloudtest::to_hex;
using Bytes = std::vector<uint8_t>;

namespace {

// Must equal the IMEI the fakes start with, because the expected response topics below are built
// from it.
const std::string kImei = "860123456789012";
const std::string kReq = "tl/ebike/devices/" + kImei + "/cmd/request/";
const std::string kResp = "tl/ebike/devices/" + kImei + "/cmd/response/";
// Four different bytes, so a wrong byte order shows at once: on the wire this value is 78 56 34
// 12.
constexpr uint32_t kMsgId = 0x12345678;
constexpr uint8_t kTarget = 0x06;

// Builds the expected response text by hand, not with the code under test: 4 fixed bytes, then
// message id, target, command and body length, with the multi-byte fields low byte first, 13 bytes
// in all before the body. For command 1001 (0x03E9) with a 3-byte body, the last four header bytes
// are E9 03 03 00.
std::string resp_hex(uint16_t cmd, const Bytes &body, uint32_t msg_id = kMsgId, uint8_t target = kTarget) {
  Bytes f = {0x01, 0x03, 0x00, 0x0D, uint8_t(msg_id), uint8_t(msg_id >> 8), uint8_t(msg_id >> 16),
             uint8_t(msg_id >> 24), target, uint8_t(cmd), uint8_t(cmd >> 8), uint8_t(body.size()),
             uint8_t(body.size() >> 8)};
  f.insert(f.end(), body.begin(), body.end());
  return to_hex(f);
}

// Runs cloud messages through the real receive and processing calls, while the publish slot of the
// device table records the answers. The sandbox member is built before SetUp runs, so the settings
// written there land in it.
class Tarlo : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud::tarlo_reset_for_tests();
    cloud::mqtt_reset_for_tests();
    cloudtest::reset_fakes();
    cloudtest::install_table();
    // With capture on, a publish is recorded and reports 1, so nothing goes out to an MQTT
    // connection.
    cloudtest::set_capture(true);
    cloudtest::clear_pubs();
    cloudtest::write_settings({"WorkingMode=1"});
    // Comes last so that tests which count or search console lines do not see output from the
    // setup itself.
    sb.clear_console();
  }
  void TearDown() override { cloud::tarlo_reset_for_tests(); }

  // Delivers one message as the MQTT client would and runs the processing task.
  void deliver(const std::string &topic, const std::string &text, bool process = true) {
    // The text is passed with its length, as hex characters. With process set to false the message
    // stays in its pool slot, which lets a test look at the slots before they are worked off.
    dev_yun_recv_handler(topic.c_str(), text.c_str(), int(text.size()));
    if (process) handle_cloud_recv_task();
  }
  // The id becomes the tail of the request topic and comes back as the tail of the response topic,
  // so it also tells the answers apart.
  void command(const std::string &id, uint16_t cmd, const Bytes &body) {
    deliver(kReq + id, request_hex(kMsgId, kTarget, cmd, body));
  }
  // Reads the file in the sandbox, so a check on it proves that a setting was written out and not
  // just changed in memory.
  std::string ini() { return sb.read("/iot/conf/iot.ini"); }
  int count(const std::string &needle) {
    std::string c = sb.console();
    int n = 0;
    for (size_t p = c.find(needle); p != std::string::npos; p = c.find(needle, p + 1)) n++;
    return n;
  }

  testsupport::Sandbox sb;
};

// One command, the reply body it must get and its effect on the settings file. An empty ini_has or
// ini_lacks switches that check off.
struct CmdCase {
  const char *name;
  uint16_t cmd;
  Bytes body;
  Bytes reply;
  const char *ini_has;      // expected in the settings file afterwards ("" = none)
  const char *ini_lacks;    // must not be in the settings file
};

// Two-byte values are low byte first: 3C 00 is 60, 2C 01 is 300, 10 0E is 3600. The order of the
// rows matters, since the settings file is kept from row to row: each "same" row sends the value
// already in force and expects success without a write, so it has to precede the "new" row that
// stores the key. Replies to the setting and vehicle commands are as long as the request body,
// with the result in the first byte.
TEST_F(Tarlo, CommandsAnswerByteExactly) {
  const CmdCase cases[] = {
      {"echo", 1001, {0xA1, 0xB2, 0xC3}, {0xA1, 0xB2, 0xC3}, "", ""},
      {"report", 1002, {0x3C, 0x00}, {0x01, 0x00}, "ReportingInterval=60", ""},
      {"tidy_same", 1003, {0x1E, 0x00}, {0x01, 0x00}, "", "TidyDataInterval"},
      {"tidy_new", 1003, {0x0A, 0x00}, {0x01, 0x00}, "TidyDataInterval=10", ""},
      {"sleep", 1005, {0x14, 0x00}, {0x01, 0x00}, "LowPowerThreshold=20", ""},
      {"bat_same", 1006, {0x10, 0x0E}, {0x01, 0x00}, "", "BatteryReportInterval"},
      {"bat_new", 1006, {0x2C, 0x01}, {0x01, 0x00}, "BatteryReportInterval=300", ""},
      {"power_one_byte", 1, {0x01}, {0x01}, "", ""},
      {"lock", 2, {0x01, 0x00}, {0x01, 0x00}, "", ""},
      {"light", 3, {0x01, 0x01}, {0x01, 0x00}, "", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    cloudtest::clear_pubs();
    command(c.name, c.cmd, c.body);
    auto p = pubs();
    // Stops the test here if the count is wrong, since the next lines index the first entry.
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].topic, kResp + c.name);
    EXPECT_EQ(p[0].text, resp_hex(c.cmd, c.reply));
    if (*c.ini_has) { EXPECT_NE(ini().find(c.ini_has), std::string::npos) << ini(); }
    if (*c.ini_lacks) { EXPECT_EQ(ini().find(c.ini_lacks), std::string::npos) << ini(); }
  }
  // The vehicle commands were handed their first two body bytes.
  std::lock_guard<std::mutex> g(fakes().mu);
  ASSERT_EQ(fakes().ctrl_calls.size(), 3u);
  // The power command had a one-byte body, so its second byte must arrive as 0. The command before
  // it ended in 0x01, which would appear here if old body bytes leaked through.
  EXPECT_EQ(fakes().ctrl_calls[0], (std::pair<int, Bytes>{1, {0x01, 0x00}}));
  EXPECT_EQ(fakes().ctrl_calls[1], (std::pair<int, Bytes>{2, {0x01, 0x00}}));
  EXPECT_EQ(fakes().ctrl_calls[2], (std::pair<int, Bytes>{3, {0x01, 0x01}}));
}

TEST_F(Tarlo, FailedVehicleActionAnswersZero) {
  // The fake vehicle call now reports failure. The request is still answered, with 0 as the
  // result.
  fakes().ctrl_ok = 0;
  command("lock", 2, {0x01, 0x00});
  ASSERT_EQ(pubs().size(), 1u);
  EXPECT_EQ(pubs()[0].text, resp_hex(2, {0x00, 0x00}));
}

// Each input fails at a different point: a command without a reply, an empty body, a character
// that is not hex, half a byte at the end, 12 bytes where the header needs 13, and a declared
// length of 5 with 3 bytes present.
TEST_F(Tarlo, RequestsThatGetNoResponse) {
  struct Case {
    const char *name;
    std::string text;
  } cases[] = {
      {"speaker", request_hex(kMsgId, kTarget, 4, {0x01, 0x00})},
      {"unknown_cmd", request_hex(kMsgId, kTarget, 7, {0x01, 0x00})},
      {"empty_body", request_hex(kMsgId, kTarget, 1001, {})},
      {"bad_hex", "0100000078563412" "06E9030100ZZ"},
      {"odd_length", request_hex(kMsgId, kTarget, 1001, {0xAA}) + "0"},
      {"shorter_than_header", request_hex(kMsgId, kTarget, 1001, {}).substr(0, 24)},
      {"length_beyond_bytes", to_hex(request_frame(kMsgId, kTarget, 1001, {0x01, 0x02, 0x03}, 5))},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    deliver(kReq + c.name, c.text);
    EXPECT_TRUE(pubs().empty());
    // A lone message takes slot 0, so this shows that a dropped request gives its slot back. A
    // slot kept here would shrink the pool with every bad message.
    EXPECT_EQ(cloud::tarlo_slot_state(0), CLOUD_BUF_FREE);
  }
  // An unreadable IMEI: nothing is published.
  fakes().imei = "12345";
  // This echo would normally be answered. The response topic contains the IMEI, so without one
  // there is nowhere to publish.
  command("no_imei", 1001, {0x01});
  EXPECT_TRUE(pubs().empty());
  EXPECT_NE(sb.console().find("IMEI get failed \r"), std::string::npos);
}

TEST_F(Tarlo, OneByteBodyNeverReadsAStaleSecondByte) {
  // 05 01 is 0x0105, or 261. The one-byte body 3C that follows must read as 60; with the old 01 as
  // its high byte it would become 0x013C, or 316.
  command("a", 1002, {0x05, 0x01});
  EXPECT_NE(ini().find("ReportingInterval=261"), std::string::npos);
  cloudtest::clear_pubs();
  command("b", 1002, {0x3C});
  EXPECT_NE(ini().find("ReportingInterval=60"), std::string::npos) << ini();
  ASSERT_EQ(pubs().size(), 1u);
  EXPECT_EQ(pubs()[0].text, resp_hex(1002, {0x01}));  // one-byte body: one-byte result
}

TEST_F(Tarlo, EchoLongerThanAReplyGetsNoResponse) {
  // The largest echo body whose reply, header included, still fits. Each reply byte becomes two
  // hex characters in the published text, hence twice CLOUD_REPLY_MAX below.
  Bytes fits(CLOUD_REPLY_MAX - CLOUD_CMD_HEADER_LEN, 0x5A);
  command("fits", 1001, fits);
  ASSERT_EQ(pubs().size(), 1u);
  EXPECT_EQ(pubs()[0].text.size(), 2u * CLOUD_REPLY_MAX);
  EXPECT_EQ(pubs()[0].text, resp_hex(1001, fits));
  cloudtest::clear_pubs();
  // One byte more is dropped whole; a shortened echo would look like a valid answer to the cloud.
  command("too_long", 1001, Bytes(fits.size() + 1, 0x5A));
  EXPECT_TRUE(pubs().empty());
}

TEST_F(Tarlo, BodyCopyIsBoundedByBytesAndBuffer) {
  // The input is a two-byte length, low byte first, followed by the body. Four spare bytes sit
  // behind a full-size body, so when the length is raised by one below, the source still holds
  // enough bytes and the refusal can come from the buffer limit alone.
  Bytes src(2 + CLOUD_BODY_SIZE + 4, 0x77);
  uint8 *body = nullptr;
  // Starts at a value that no call here should return, so a length left unset is noticed.
  uint16 n = 99;
  src[0] = uint8_t(CLOUD_BODY_SIZE & 0xFF);
  src[1] = uint8_t(CLOUD_BODY_SIZE >> 8);
  EXPECT_EQ(get_request_cmdValue(src.data(), int(src.size()), &body, &n), 1);
  EXPECT_EQ(n, CLOUD_BODY_SIZE);
  src[0] = uint8_t((CLOUD_BODY_SIZE + 1) & 0xFF);
  src[1] = uint8_t((CLOUD_BODY_SIZE + 1) >> 8);
  EXPECT_EQ(get_request_cmdValue(src.data(), int(src.size()), &body, &n), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(body[0], 0);  // cleared, not the earlier body
  // Declares 5 body bytes but holds 2, so this time the limit is the source and not the buffer.
  const uint8 short_src[] = {0x05, 0x00, 0x01, 0x02};
  EXPECT_EQ(get_request_cmdValue(short_src, 4, &body, &n), 0);
  EXPECT_EQ(n, 0);
}

// ---- server switch ----

std::string reversed(std::string s) {
  std::reverse(s.begin(), s.end());
  return s;
}

// One server text and its outcome. The result is the first reply byte and also tells whether a
// restart is expected.
struct SwitchCase {
  const char *name;
  std::string text;  // in reading order; the cloud sends it reversed
  int result;
  std::vector<std::string> stored;
  std::vector<std::string> absent;
};

TEST_F(Tarlo, ServerSwitch) {
  // A host of 63 characters is already too long, so this is a case to refuse and not the longest
  // valid one.
  const std::string host63(63, 'h');
  const SwitchCase cases[] = {
      {"full", "mqtt.example.org:1883,alice,pw-Full1", 1,
       {"MqttHost=mqtt.example.org", "MqttPort=1883", "MqttUserName=alice", "MqttUserPass=pw-Full1"}, {}},
      {"host_port", "mqtt.example.org:1883", 1, {"MqttHost=mqtt.example.org", "MqttPort=1883"}, {"MqttUserName"}},
      // texts the reader would cut or read only in part are refused whole, never stored cut
      {"third_comma", "h.example:8883,bob,pw,x", 0, {}, {"MqttHost", "MqttUserName", "MqttUserPass"}},
      {"user_without_password", "h.example:8883,bob", 0, {}, {"MqttHost", "MqttUserName"}},
      {"star", "h.example:8883,bob,pw-T*junk", 0, {}, {"MqttHost", "MqttUserPass"}},
      {"tilde", "h.example:8883,bob,pw~x", 0, {}, {"MqttHost", "MqttUserPass"}},
      {"brace", "h.example:8883,bob,{pw}", 0, {}, {"MqttHost", "MqttUserPass"}},
      {"bar", "h.ex|ample:8883,bob,pw", 0, {}, {"MqttHost", "MqttUserPass"}},
      {"control", "h.example:8883,bob,pw\x01x", 0, {}, {"MqttHost", "MqttUserPass"}},
      {"empty_user_field", "h.example:8883,", 1, {"MqttHost=h.example", "MqttPort=8883"}, {"MqttUserName"}},
      {"no_colon", "mqtt.example.org", 0, {}, {"MqttHost", "MqttPort"}},
      {"empty_host", ":1883,a,b", 0, {}, {"MqttHost", "MqttPort"}},
      {"host_too_long", host63 + ":1883", 0, {}, {"MqttHost"}},
      {"port_zero", "h.example:0,a,b", 0, {}, {"MqttHost"}},
      {"port_too_big", "h.example:65536", 0, {}, {"MqttHost"}},
      {"port_not_decimal", "h.example:18a3,a,b", 0, {}, {"MqttHost"}},
      {"port_empty", "h.example:,a,b", 0, {}, {"MqttHost"}},
      {"user_too_long", "h.example:1883," + std::string(32, 'u') + ",p", 0, {}, {"MqttHost"}},
      // passwords the store cannot give back: the whole record is refused
      {"password_with_semicolon", "h.example:1883,bob,pw;x", 0, {}, {"MqttHost", "MqttUserName"}},
      {"password_with_hash", "h.example:1883,bob,pw#x", 0, {}, {"MqttHost", "MqttUserName"}},
      {"password_ending_in_blank", "h.example:1883,bob,pw ", 0, {}, {"MqttHost", "MqttUserName"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh settings for each case; otherwise keys stored by an earlier accepted text would break
    // the checks for absent keys.
    cloudtest::write_settings({"WorkingMode=1"});
    cloudtest::clear_pubs();
    // The exits add up over the cases, so the check below compares against the count before this
    // command.
    size_t exits_before = sb.exits().size();
    std::string body = reversed(c.text);
    command(c.name, 1004, Bytes(body.begin(), body.end()));
    ASSERT_EQ(pubs().size(), 1u);
    EXPECT_EQ(pubs()[0].text, resp_hex(1004, {uint8_t(c.result), 0x00}));
    for (auto &s : c.stored) { EXPECT_NE(ini().find(s), std::string::npos) << s << "\n" << ini(); }
    for (auto &s : c.absent) { EXPECT_EQ(ini().find(s), std::string::npos) << s << "\n" << ini(); }
    // An accepted switch ends in exactly one exit, a refused one in none.
    EXPECT_EQ(sb.exits().size() - exits_before, c.result == 1 ? 1u : 0u);
  }
  // The restart is the platform's, recorded after the answer was handed over.
  bool rebooted = false;
  for (auto &l : sb.journal()) rebooted |= l.find("reboot_system_now") != std::string::npos;
  EXPECT_TRUE(rebooted);
  // The body carries the password: it is neither printed nor dumped.
  std::string console = sb.console();
  // The first password comes from an accepted text, the second is the start of one that was
  // refused, so both paths are covered.
  for (std::string secret : {"pw-Full1", "pw-T"}) {
    EXPECT_EQ(console.find(secret), std::string::npos) << secret;
    // The body arrives reversed, so a hex dump of it would show the password backwards. Both
    // directions are searched: "pw-T" gives "70 77 2d 54 " forwards and "54 2d 77 70 " backwards.
    std::string dump, dump_rev;
    // Holds two hex digits, a blank and the terminator.
    char b[4];
    for (unsigned char ch : secret) snprintf(b, sizeof b, "%02x ", ch), dump += b;
    for (unsigned char ch : reversed(secret)) snprintf(b, sizeof b, "%02x ", ch), dump_rev += b;
    EXPECT_EQ(console.find(dump), std::string::npos);
    EXPECT_EQ(console.find(dump_rev), std::string::npos);
  }
}

TEST_F(Tarlo, ServerSwitchThatCannotBeStoredAnswersZero) {
  // The settings file cannot be rewritten: no success is reported, no restart.
  std::string ini_path = sb.path("/iot/conf/iot.ini");
  ASSERT_EQ(::remove(ini_path.c_str()), 0);
  // A directory in the file's place makes the rewrite fail, since a regular file can neither be
  // opened for writing nor renamed over it. Unlike permission bits, this also works when the tests
  // run as root.
  ASSERT_EQ(::mkdir(ini_path.c_str(), 0755), 0);
  std::string body = reversed("h.example:1883,u,p");
  command("nostore", 1004, Bytes(body.begin(), body.end()));
  ASSERT_EQ(pubs().size(), 1u);
  EXPECT_EQ(pubs()[0].text, resp_hex(1004, {0x00, 0x00}));
  EXPECT_TRUE(sb.exits().empty());
  // The interval commands answer what the store did; a value already in place is done.
  const CmdCase cases[] = {
      {"report", 1002, {0x3C, 0x00}, {0x00, 0x00}, "", ""},
      {"tidy_same", 1003, {0x1E, 0x00}, {0x01, 0x00}, "", ""},
      {"tidy_new", 1003, {0x0A, 0x00}, {0x00, 0x00}, "", ""},
      {"sleep", 1005, {0x14, 0x00}, {0x00, 0x00}, "", ""},
      {"bat_new", 1006, {0x2C, 0x01}, {0x00}, "", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    cloudtest::clear_pubs();
    Bytes b = c.body;
    // The shortened body 2C reads as 44, which still differs from the value in force, so the store
    // is tried and the answer is 0.
    if (c.reply.size() == 1) b.resize(1);  // a one-byte body gets a one-byte result
    command(c.name, c.cmd, b);
    ASSERT_EQ(pubs().size(), 1u);
    EXPECT_EQ(pubs()[0].text, resp_hex(c.cmd, c.reply));
  }
}

TEST_F(Tarlo, ServerSwitchScansOnlyItsBytes) {
  const char text[] = "h.example:1883,carol,secret";
  // Called directly, the function takes the text in reading order. The string runs on after these
  // 14 bytes, so a scan up to the terminator would also store the user and password.
  uint16 n = 14;  // "h.example:1883"
  EXPECT_EQ(handle_mqtt_info(text, &n), 1);
  EXPECT_NE(ini().find("MqttPort=1883"), std::string::npos);
  EXPECT_EQ(ini().find("carol"), std::string::npos);
  EXPECT_EQ(ini().find("secret"), std::string::npos);
}

// ---- routing and the pool ----

TEST_F(Tarlo, RoutingByTopic) {
  const std::string dev = "tl/ebike/devices/" + kImei;
  struct Case {
    std::string topic;
    const char *line;
  } cases[] = {
      {dev + "/cmd/request/battery7", " ## battery \r"},
      {dev + "/battery/request/1", " ## battery \r"},
      {dev + "/extra_data/request/1", " ## extra_data \r"},
      {dev + "/ota/request/1", " ## ota \r"},
      {dev + "/cmd/nothing", "!pos \r"},
      {dev + "/cmd/requestX", "!ret \r"},
      {dev + "/cmd/request/" + std::string(32, 'i'), "!ret \r"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.topic);
    sb.clear_console();
    cloudtest::clear_pubs();
    deliver(c.topic, request_hex(kMsgId, kTarget, 1001, {0x01}));
    EXPECT_NE(sb.console().find(c.line), std::string::npos) << sb.console();
    EXPECT_EQ(sb.console().find(" ## cmd \r"), std::string::npos);
    EXPECT_EQ(cloud::tarlo_slot_state(0), CLOUD_BUF_FREE);
  }
  // A topic ending in "request/" gives an empty identifier and is answered;
  // the longest identifier that fits is kept whole.
  cloudtest::clear_pubs();
  deliver(kReq, request_hex(kMsgId, kTarget, 1001, {0x01}));
  std::string id31(31, 'i');
  deliver(kReq + id31, request_hex(kMsgId, kTarget, 1001, {0x01}));
  ASSERT_EQ(pubs().size(), 2u);
  EXPECT_EQ(pubs()[0].topic, kResp);
  EXPECT_EQ(pubs()[1].topic, kResp + id31);
}

TEST_F(Tarlo, OversizedInputIsDroppedWithoutTakingASlot) {
  // The slots are checked before the processing task runs, because that task frees the slots it
  // handles and would hide one taken by mistake.
  std::string big = request_hex(kMsgId, kTarget, 1001, Bytes(CLOUD_PAYLOAD_SIZE, 0x11));  // > 2048 characters
  deliver(kReq + "big", big, false);
  std::string long_topic = kReq + std::string(CLOUD_TOPIC_SIZE - kReq.size(), 't');  // 128 characters
  deliver(long_topic, request_hex(kMsgId, kTarget, 1001, {0x01}), false);
  EXPECT_EQ(count(" cloud get new buf failed "), 2);
  for (int i = 0; i < CLOUD_BUF_NUM; i++) EXPECT_EQ(cloud::tarlo_slot_state(i), CLOUD_BUF_FREE);
  handle_cloud_recv_task();
  EXPECT_TRUE(pubs().empty());
}

TEST_F(Tarlo, TwentyFirstMessageIsDroppedWhilePoolIsFull) {
  // Nothing is processed in between, so the first 20 messages hold the whole pool and the newest
  // one, r21, is lost. The pool starts empty, so slot order and arrival order agree in the checks
  // below.
  for (int i = 1; i <= 21; i++) deliver(kReq + "r" + std::to_string(i), request_hex(uint32_t(i), 0, 1001, {uint8_t(i)}), false);
  EXPECT_EQ(count(" cloud get new buf failed "), 1);
  handle_cloud_recv_task();
  auto p = pubs();
  ASSERT_EQ(p.size(), 20u);
  for (int i = 1; i <= 20; i++) EXPECT_EQ(p[size_t(i - 1)].topic, kResp + "r" + std::to_string(i));
}

TEST_F(Tarlo, ReadySlotsAreProcessedInSlotOrder) {
  cloud_recv_info_t *held[5];
  // Takes slots 0 to 4, which leaves slot 5 as the first free one for the next message.
  for (auto &h : held) ASSERT_GE(get_new_cloudbuf(&h), 0);
  deliver(kReq + "first_arrived", request_hex(1, 0, 1001, {0x01}), false);  // slot 5
  free_new_cloudbuf(held[2]);
  deliver(kReq + "second_arrived", request_hex(2, 0, 1001, {0x02}), false);  // slot 2
  // Slot 2 is left out: it now belongs to the second message, and freeing it would lose that
  // message.
  for (int i : {0, 1, 3, 4}) free_new_cloudbuf(held[i]);
  EXPECT_EQ(cloud::tarlo_slot_state(2), CLOUD_BUF_READY);
  EXPECT_EQ(cloud::tarlo_slot_state(5), CLOUD_BUF_READY);
  handle_cloud_recv_task();
  auto p = pubs();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].topic, kResp + "second_arrived");
  EXPECT_EQ(p[1].topic, kResp + "first_arrived");
}

TEST_F(Tarlo, ReceiveThreadAnswersSignalledAndUnsignalledSlots) {
  ASSERT_EQ(init_tarlo_handle(), 1);
  // From here on the receive thread does the processing, so messages are delivered with process
  // set to false.
  deliver(kReq + "signalled", request_hex(1, 0, 1001, {0x01}), false);
  ASSERT_TRUE(cloudtest::wait_pubs(1, 5000));
  // The receive wait has no time-out: a slot made ready without a signal is
  // taken up with the next signalled one, every ready slot in one wake.
  cloud_recv_info_t *slot = nullptr;
  int index = get_new_cloudbuf(&slot);
  ASSERT_GE(index, 0);
  std::string topic = kReq + "unsignalled";
  std::memcpy(slot->topic, topic.c_str(), topic.size() + 1);
  Bytes f = request_frame(2, 0, 1001, {0x02});
  // The pool holds decoded bytes and not the hex text, so the raw frame is copied in.
  std::memcpy(slot->payload, f.data(), f.size());
  slot->len = int(f.size());
  // Topic, payload and length must be complete before this call, as the thread may take the slot
  // as soon as it is ready.
  cloud::tarlo_mark_ready_no_signal_for_tests(index);
  deliver(kReq + "next", request_hex(3, 0, 1001, {0x03}), false);
  ASSERT_TRUE(cloudtest::wait_pubs(3, 5000));
  // The first entry is the earlier answer. The other two are sorted because the test does not
  // depend on which slot is handled first.
  std::vector<std::string> topics{pubs()[1].topic, pubs()[2].topic};
  std::sort(topics.begin(), topics.end());
  EXPECT_EQ(topics, (std::vector<std::string>{kResp + "next", kResp + "unsignalled"}));
}

TEST_F(Tarlo, RepliesAndReportsFromTwoThreadsNeverMixFrames) {
  // The cloud thread answers commands while the report thread publishes its
  // own frames: each frame must come out whole.
  std::thread cloud_thread([] {
    // Both threads call the handlers directly, without the pool. Their frames differ in length and
    // fill byte, so bytes from one inside the other would show.
    for (int i = 0; i < 200; i++) {
      std::string id = "a" + std::to_string(i);
      Bytes f = request_frame(uint32_t(i), 0, 1001, Bytes(200, 0xAA));
      iot_cmd_task_handle(id.c_str(), f.data(), int(f.size()));
    }
  });
  std::thread report_thread([] {
    for (int i = 0; i < 200; i++) {
      std::string id = "b" + std::to_string(i);
      Bytes f(84, 0xBB);
      // The loop number goes into both the identifier and the frame. It stays below 200, so it
      // fits one byte, and a frame published under another one's topic is caught.
      f[2] = uint8_t(i);
      cloud::publish_response("battery", id.c_str(), f.data(), int(f.size()));
    }
  });
  cloud_thread.join();
  report_thread.join();
  auto p = pubs();
  ASSERT_EQ(p.size(), 400u);
  const std::string battery = "tl/ebike/devices/" + kImei + "/battery/response/";
  for (auto &m : p) {
    // Tests for a prefix: searching backwards from position 0 can match at the start only.
    if (m.topic.rfind(kResp, 0) == 0) {
      std::string id = m.topic.substr(kResp.size());
      EXPECT_EQ(m.text, resp_hex(1001, Bytes(200, 0xAA), uint32_t(std::stoi(id.substr(1))), 0)) << id;
    } else {
      ASSERT_EQ(m.topic.rfind(battery, 0), 0u) << m.topic;
      // Skips the letter "b" to get the loop number back, from which the expected frame is
      // rebuilt.
      int i = std::stoi(m.topic.substr(battery.size() + 1));
      Bytes f(84, 0xBB);
      f[2] = uint8_t(i);
      EXPECT_EQ(m.text, to_hex(f));
    }
  }
}

}  // namespace
