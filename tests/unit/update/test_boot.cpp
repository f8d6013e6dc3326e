// Bootloader procedures as frame tables: what the unit sends, what a model
// bootloader answers, and how each step retries, skips and gives up.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>

#include "cloud/telemetry.h"
#include "core/event_sink.h"
#include "core/providers.h"
#include "peripherals/usart_lock_handle.h"
#include "peripherals/usart_port.h"
#include "support/provider_fakes.h"
#include "unit/peripherals/periph_fixture.h"
#include "unit/update/update_fixture.h"
#include "update/tarlo_update.h"

using periph_test::Bytes;
using periph_test::frame;

namespace {

struct Recorder {
  std::mutex mu;
  std::vector<int> key_line;
  int polling_stops = 0, polling_starts = 0;
  std::vector<std::pair<std::string, std::string>> posts;
};
Recorder &rec() {
  static Recorder *r = new Recorder;
  return *r;
}
int fake_post(char *topic, char *data, int len) {
  std::lock_guard<std::mutex> g(rec().mu);
  rec().posts.emplace_back(topic, std::string(data, size_t(len)));
  return 1;
}
int fake_key(int v) {
  std::lock_guard<std::mutex> g(rec().mu);
  rec().key_line.push_back(v);
  return 1;
}
int fake_stop() {
  std::lock_guard<std::mutex> g(rec().mu);
  ++rec().polling_stops;
  return 1;
}
int fake_start() {
  std::lock_guard<std::mutex> g(rec().mu);
  ++rec().polling_starts;
  return 1;
}
// The unit around the update: a settable IMEI and the vehicle link's key line
// and polls recorded.
struct UnitFakes : providers::Identity, providers::VehicleLink {
  std::atomic<bool> imei_readable{true};
  int imei(char *out) override {
    if (!imei_readable) return 0;
    strcpy(out, "866123456789012");
    return 15;
  }
  int iccid(char *) override { return 0; }
  int modem_info(char *) override { return 0; }
  int set_key_line(int on) override { return fake_key(on); }
  void pause_polls() override { fake_stop(); }
  void resume_polls() override { fake_start(); }
};
UnitFakes &unit_fakes() {
  static UnitFakes *f = new UnitFakes;  // never destroyed: link threads may still ask
  return *f;
}

// The message id lies low byte first in bytes 3 and 4: 12 FF there gives 0xFF12.
uint16_t id_of(const Bytes &f) { return uint16_t(f[3] | f[4] << 8); }
// Seven bytes stand before the payload and three after it. A frame shorter than ten bytes would
// turn the range round, so callers must pass complete frames.
Bytes payload_of(const Bytes &f) { return Bytes(f.begin() + 7, f.end() - 3); }
uint8_t sub_of(const Bytes &f) { return f.size() > 10 ? f[7] : 0xEE; }  // first payload byte; 0xEE: none

}  // namespace

// One answer of the model: handled with no payload means silence.
struct Answer {
  // False, the default, passes the request on to the model's own table; a case sets it to take
  // over the answer, silence included.
  bool handled = false;
  std::optional<Bytes> payload;
};
Answer say(Bytes b) { return {true, std::move(b)}; }
Answer silence() { return {true, std::nullopt}; }
using AnswerFn = std::function<Answer(const Bytes &req, int nth)>;

// A bootloader that says yes to everything; a case overrides single answers.
struct Model {
  uint8_t boot_version = 2;
  AnswerFn override_;
  // Belongs to the model, so the counts start again whenever set_model installs a new one.
  std::map<std::string, int> seen;  // per kind: how many so far

  // Builds the key under which requests are counted and compared, such as "0007/08" for id 7 with
  // first payload byte 08, or "0003/EE" for id 3 without payload.
  static std::string kind(const Bytes &r) {
    char b[16];
    snprintf(b, sizeof b, "%04X/%02X", id_of(r), sub_of(r));
    return b;
  }
  std::vector<Bytes> answer(const Bytes &r) {
    // The count is taken before it is raised, so the first request of a kind has nth 0. Requests
    // that stay unanswered are counted too.
    int nth = seen[kind(r)]++;
    std::optional<Bytes> p;
    Answer a = override_ ? override_(r, nth) : Answer{};
    if (a.handled) {
      p = a.payload;
    } else {
      switch (id_of(r)) {
        case 0x0003: p = Bytes{boot_version, 0, 0, 1}; break;
        // Echoes the requested mode byte, followed by 0.
        case 0xFF12: p = Bytes{sub_of(r), 0}; break;
        case 0x0007:
          switch (sub_of(r)) {
            case 0xEE: p = Bytes{0, 0}; break;
            // p stays empty here, so this request gets no reply and a procedure has to go on
            // without one.
            case 0x20: break;
            case 0x40: p = Bytes{1, 0}; break;
            default: p = Bytes{2, 0}; break;
          }
          break;
      }
    }
    // An empty p has two sources, a deliberate silence and a request the switch does not know;
    // both put nothing on the line.
    if (!p) return {};
    // Bytes 1 and 2 of the request are handed over in reverse order, so the answer goes back to
    // the node that asked.
    return {frame(r[2], r[1], id_of(r), *p)};
  }
};

// Answers for one kind of request (message id and first payload byte).
AnswerFn only(uint16_t id, uint8_t sub, std::function<Answer(int nth)> fn) {
  // Captures by copy, because the returned function is used after this call has ended. Any other
  // request yields an unhandled Answer and falls through to the model. Id and first payload byte
  // are also what seen counts by, so nth numbers exactly the requests that reach fn.
  return [=](const Bytes &r, int nth) { return id_of(r) == id && sub_of(r) == sub ? fn(nth) : Answer{}; };
}

class BootTest : public periph_test::PeriphTest {
 protected:
  void SetUp() override {
    PeriphTest::SetUp();
    unit_fakes().imei_readable = true;
    providers::install(static_cast<providers::Identity *>(&unit_fakes()));
    providers::install(static_cast<providers::VehicleLink *>(&unit_fakes()));
    events::install(&cloud::event_sink());  // OTA responses published as the service does
    periph_test::set_mqtt_post_hook(fake_post);
    {
      std::lock_guard<std::mutex> g(rec().mu);
      rec().key_line.clear();
      rec().posts.clear();
      rec().polling_stops = rec().polling_starts = 0;
    }
    pty_ = std::make_unique<periph_test::VehiclePty>(sb_->root());
    ASSERT_TRUE(serial::vehicle_port().open_port());
    responder_ = std::make_unique<periph_test::Responder>(*pty_, [this](const Bytes &r) {
      std::lock_guard<std::mutex> g(model_mu_);
      return model_.answer(r);
    });
  }
  void TearDown() override {
    responder_.reset();
    pty_.reset();
    periph_test::set_mqtt_post_hook(nullptr);
    events::install(static_cast<events::Sink *>(nullptr));
    providers::install(static_cast<providers::Identity *>(nullptr));
    providers::install(static_cast<providers::VehicleLink *>(nullptr));
    PeriphTest::TearDown();
  }
  void set_model(std::function<void(Model &)> fn) {
    std::lock_guard<std::mutex> g(model_mu_);
    model_ = Model{};
    fn(model_);
  }
  // Requests that went out, once the line is quiet.
  std::vector<Bytes> sent() {
    usleep(100 * 1000);
    return responder_->requests();
  }
  int count(const std::vector<Bytes> &fs, uint16_t id, uint8_t sub) {
    int n = 0;
    for (const Bytes &f : fs) n += id_of(f) == id && sub_of(f) == sub;
    return n;
  }
  std::unique_ptr<periph_test::VehiclePty> pty_;
  std::unique_ptr<periph_test::Responder> responder_;
  std::mutex model_mu_;
  Model model_;
  size_t before_ = 0;
};

TEST_F(BootTest, BootVersionAndStateRetries) {
  // One row runs one step against one scripted answer. The id and sub name the request whose
  // repeats are counted; sub 0xEE stands for a request without payload.
  struct Case {
    const char *name;
    uint8_t version;
    int (*step)(void);
    uint16_t id;
    uint8_t sub;
    // A null function leaves the model's own answers in force. Otherwise n counts from 0: "n < 2 ?
    // 1 : 0" answers 1 twice and 0 at the third request, hence 3 requests in that row.
    std::function<Answer(int nth)> answers;
    int result;
    // Counts frames, not retries: seven for the C20 erase are one per sector, while five for the
    // refused display erase are all for sector 0, after which the step gives up.
    int requests;
  } cases[] = {
      {"boot version 2", 2, check_display_boot_version, 3, 0xEE, nullptr, 1, 1},
      {"boot version 1", 1, check_display_boot_version, 3, 0xEE, nullptr, 0, 5},
      {"boot version 3", 3, check_motor_boot_version, 3, 0xEE, nullptr, 0, 5},
      {"GD32 boot version silent", 2, check_gd_boot_version, 3, 0xEE, [](int) { return silence(); }, 0, 5},
      {"display state 1 ten times", 2, check_display_bootloader_state, 7, 0xEE,
       [](int) { return say({1, 0}); }, 0, 10},
      {"display state 0 at the third", 2, check_display_bootloader_state, 7, 0xEE,
       [](int n) { return say({uint8_t(n < 2 ? 1 : 0), 0}); }, 1, 3},
      {"CW40 state: five tries", 2, check_CW40_bootloader_state, 7, 0xEE, [](int) { return say({3, 0}); },
       0, 5},
      {"motor start application: state 1 required", 2, switch_motor_to_app, 7, 0x40,
       [](int n) { return say({uint8_t(n < 4 ? 0 : 1), 0}); }, 1, 5},
      {"display start application: not waited for", 2, switch_display_to_app, 7, 0x40,
       [](int) { return silence(); }, 1, 1},
      {"verify: 3 tries", 2, check_gd32_firmware_crc_cmd, 7, 0x10, [](int) { return say({3, 0}); }, 0, 3},
      {"erase: C20 sectors 1 to 7", 2, erase_controller_sectors, 7, 0x01, nullptr, 1, 7},
      {"erase: display sector 0 refused 5 times", 2, erase_display_sectors, 7, 0x01,
       [](int) { return say({1, 0}); }, 0, 5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    set_model([&](Model &m) {
      m.boot_version = c.version;
      if (c.answers) m.override_ = only(c.id, c.sub, c.answers);
    });
    size_t before = responder_->requests().size();
    EXPECT_EQ(c.result, c.step());
    auto all = sent();
    // Keeps the frames of this row alone, as the responder's list still holds those of the rows
    // before.
    std::vector<Bytes> mine(all.begin() + long(before), all.end());
    EXPECT_EQ(c.requests, count(mine, c.id, c.sub));
    for (const Bytes &f : mine) {
      // Byte 2 is the destination. The two GD32 steps talk to node 0x06, the other steps of the
      // table to 0xAA.
      EXPECT_EQ(f[2], c.step == check_gd_boot_version || c.step == check_gd32_firmware_crc_cmd ? 0x06 : 0xAA);
    }
  }
}

namespace {
// Picks the block writes out of a recording, in sending order and with repeats. In each payload
// byte 0 is 0x08, bytes 1 to 4 the address, bytes 5 and 6 the length, and the data follows.
std::vector<Bytes> writes(const std::vector<Bytes> &fs) {
  std::vector<Bytes> w;
  for (const Bytes &f : fs)
    if (id_of(f) == 7 && sub_of(f) == 0x08) w.push_back(payload_of(f));
  return w;
}
// The address is stored low byte first: 00 44 00 08 gives 0x08004400. The last byte is widened
// before the shift, since a set top bit would not fit into an int.
uint32_t block_addr(const Bytes &p) { return uint32_t(p[1] | p[2] << 8 | p[3] << 16 | uint32_t(p[4]) << 24); }
}  // namespace

TEST_F(BootTest, BlocksSkippedAndLaidOut) {
  // C20: blank words are skipped; a word goes out low byte first.
  std::fill(std::begin(controller_firmware_bin_image), std::end(controller_firmware_bin_image), 0xFFFF);
  // A C20 block is 1024 words, so this is the first word of the second block, at word address
  // 0x3E8000 + 0x400 = 0x3E8400. The first block stays blank and must not be sent.
  controller_firmware_bin_image[1024] = 0x12FF;
  controller_firmware_bin_image[C20_USED_WORDS - 2] = 0x5678;  // the CRC words of the last block
  controller_firmware_bin_image[C20_USED_WORDS - 1] = 0x1234;
  set_model([](Model &m) {
    // n counts all writes of the run: write 0 is refused, write 1 repeats the same block, write 2
    // is the last block. That makes the three writes expected below.
    m.override_ = only(7, 0x08, [](int n) { return say({uint8_t(n == 0 ? 1 : 2), 0}); });  // state 1 first: retried
  });
  EXPECT_EQ(1, send_controller_firmware());
  auto w = writes(sent());
  ASSERT_EQ(3u, w.size());
  EXPECT_EQ(0x3E8400u, block_addr(w[0]));
  EXPECT_EQ(w[0], w[1]) << "the block answered with state 1 is sent again";
  // Seven bytes of head, then 1024 words of two bytes. The length field reads 00 08, which is 2048
  // with the low byte first.
  EXPECT_EQ(2048u + 7, w[0].size());
  EXPECT_EQ(0x00, w[0][5]);
  EXPECT_EQ(0x08, w[0][6]);
  EXPECT_EQ(0xFF, w[0][7]);
  EXPECT_EQ(0x12, w[0][8]);
  EXPECT_EQ(0x3F5C00u, block_addr(w[2]));
  EXPECT_EQ((Bytes{0x78, 0x56, 0x34, 0x12}), Bytes(w[2].end() - 4, w[2].end()));

  // GD32: 1024-byte blocks from node 6; 0x08004400 as 00 44 00 08, length 00 04.
  memset(Qubo_GD32_firmware_bin_image, 0xFF, GD32_IMAGE_SIZE);
  // Byte 0x400 opens the second 1024-byte block, at 0x08004000 + 0x400 = 0x08004400. The zero in
  // the image's last byte makes the last block the second one to be sent.
  Qubo_GD32_firmware_bin_image[0x400] = 0x42;
  Qubo_GD32_firmware_bin_image[GD32_IMAGE_SIZE - 1] = 0x00;
  set_model([](Model &) {});
  size_t before = responder_->requests().size();
  EXPECT_EQ(1, send_gd32_firmware());
  auto all = sent();
  w = writes(std::vector<Bytes>(all.begin() + long(before), all.end()));
  ASSERT_EQ(2u, w.size());
  EXPECT_EQ((Bytes{0x08, 0x00, 0x44, 0x00, 0x08, 0x00, 0x04, 0x42}), Bytes(w[0].begin(), w[0].begin() + 8));
  EXPECT_EQ(1024u + 7, w[0].size());
  EXPECT_EQ(0x06, all.back()[2]);
  EXPECT_EQ(0x08, all.back()[1]);

  // A block never acknowledged fails the step at once.
  Qubo_GD32_firmware_bin_image[0x800] = 0x43;
  set_model([](Model &m) { m.override_ = only(7, 0x08, [](int n) { return n == 0 ? say({2, 0}) : silence(); }); });
  before = responder_->requests().size();
  EXPECT_EQ(0, send_gd32_firmware());
  all = sent();
  w = writes(std::vector<Bytes>(all.begin() + long(before), all.end()));
  EXPECT_EQ(4u, w.size()) << "one good block, then three tries of the next";
}

TEST_F(BootTest, ProceduresInOrder) {
  // Folds neighbouring frames of one kind into one entry. Retries and sector loops disappear, but
  // a step that came back later would show up again, so the order can be compared exactly.
  auto kinds = [](const std::vector<Bytes> &fs) {
    std::vector<std::string> k;
    for (const Bytes &f : fs) {
      std::string s = Model::kind(f);
      if (k.empty() || k.back() != s) k.push_back(s);
    }
    return k;
  };
  memset(VHDS18_firmware_bin_image, 0xFF, DC35_IMAGE_SIZE);
  // One byte that is not 0xFF in the last block. With a wholly blank image no block would be
  // written and "0007/08" would be missing from the list.
  VHDS18_firmware_bin_image[DC35_IMAGE_SIZE - 1] = 0;
  set_model([](Model &) {});
  EXPECT_EQ(1, UpdateDisplayFirmware());
  auto fs = sent();
  EXPECT_EQ((std::vector<std::string>{"0003/EE", "0007/20", "0007/EE", "0007/01", "0007/08", "0007/10", "0007/40"}),
            kinds(fs));
  EXPECT_EQ(120, count(fs, 7, 0x01));
  // The image has 120 blocks, so 10% is reached after 12, all blank. At the end one block is sent
  // and 119 are skipped.
  EXPECT_NE(std::string::npos, sb_->console().find("DC35 blocks 10% (sent 0, skipped 12)"));
  EXPECT_NE(std::string::npos, sb_->console().find("DC35 blocks 100% (sent 1, skipped 119)"));
  EXPECT_NE(std::string::npos, sb_->console().find("DC35 blocks time "));
  EXPECT_EQ(0x03, fs[0][1]);
  EXPECT_EQ(0xAA, fs[0][2]);

  // The motor controller puts the display in slave mode first; its failure only prints.
  memset(CW40_firmware_bin_image, 0xFF, CW40_IMAGE_SIZE);
  CW40_firmware_bin_image[CW40_USED_SIZE - 1] = 0;
  set_model([](Model &m) { m.override_ = only(0xFF12, 0x01, [](int) { return silence(); }); });
  size_t before = responder_->requests().size();
  EXPECT_EQ(1, Update_DM_CW40_Firmware());
  fs = sent();
  // Drops the frames of the display update that ran first.
  fs.erase(fs.begin(), fs.begin() + long(before));
  EXPECT_EQ((std::vector<std::string>{"0003/EE", "FF12/01", "0007/20", "0007/EE", "0007/01", "0007/08", "0007/10",
                                      "0007/40"}),
            kinds(fs));
  EXPECT_EQ(3, count(fs, 0xFF12, 0x01));
  EXPECT_EQ(7, count(fs, 7, 0x01));
  EXPECT_NE(std::string::npos, sb_->console().find("display enter slave mode err"));
}

TEST_F(BootTest, WrappersKeepTheLineAndThePeripheralSafe) {
  // A vehicle whose power state is unknown: nothing to put back afterwards.
  providers::Installed<providers::Vehicle> no_power(&fakes::leaked<fakes::Vehicle>());
  // A failed CW40 update still ends with master mode and the key released.
  sb_->write("/iot/conf/CW40.hex", update_test::ext_linear(0x0800) + "\n" +
                                       update_test::record(0, 0x5000, {1, 2, 3, 4}) + "\n:00000001FF\n");
  set_model([](Model &m) { m.override_ = only(7, 0x10, [](int) { return say({0, 0}); }); });  // verify refused
  EXPECT_EQ(0, handle_ota_motor_task(1));
  auto fs = sent();
  ASSERT_FALSE(fs.empty());
  EXPECT_EQ((Bytes{0x00, 0x00}), payload_of(fs.back()));
  EXPECT_EQ(0xFF12, id_of(fs.back()));
  EXPECT_EQ(3, count(fs, 0x0003, 0xEE)) << "three runs";
  EXPECT_EQ((std::vector<int>{0, 1}), rec().key_line);
  EXPECT_EQ(0, get_ota_mode());

  // An image that did not load is never flashed: no frame, no key-line change.
  struct Case {
    const char *file;
    std::function<int()> task;
  } cases[] = {
      {"/iot/conf/C20.hex", [] { return handle_ota_motor_task(0); }},
      {"/iot/conf/DC35_CAN.hex", [] { return handle_ota_diaplay_task(); }},
      {"/iot/conf/GD32.hex", [] { return handle_ota_gd_task(); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    rec().key_line.clear();
    sb_->write(c.file, update_test::ext_linear(0x0800) + "\n" + update_test::record(0, 0x4000, {1, 2}, 1) + "\n");
    before_ = responder_->requests().size();
    EXPECT_EQ(0, c.task());
    EXPECT_EQ(before_, sent().size());
    EXPECT_TRUE(rec().key_line.empty());
    EXPECT_EQ(0, get_ota_mode());
  }
  EXPECT_EQ(1, rec().polling_stops);
  EXPECT_EQ(1, rec().polling_starts);
}

namespace {
// An OTA request: version, message id, target, reversed URL, then extra bytes.
Bytes ota_request(uint8_t target, const std::string &url, const Bytes &tail = {}) {
  Bytes r = {0x01, 0x00, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, target, uint8_t(url.size()), uint8_t(url.size() >> 8)};
  r.insert(r.end(), url.rbegin(), url.rend());
  r.insert(r.end(), tail.begin(), tail.end());
  return r;
}
}  // namespace

TEST_F(BootTest, OtaTasksFromTheCloud) {
  const std::string www = sb_->path("/tmp/www");
  mkdir(www.c_str(), 0755);
  // A GD32 image of 12 KiB from the window start, and the same with a spoiled checksum.
  Bytes img(12 * 1024);
  for (size_t i = 0; i < img.size(); ++i) img[i] = uint8_t(i * 7);
  std::string good = update_test::hex_image(0x08004000, img);
  update_test::write_file(www + "/gd.hex", good);
  std::string bad = good;
  bad[bad.find(":10", 20) + 41] ^= 1;  // the checksum of the second data record
  update_test::write_file(www + "/bad.hex", bad);
  update_test::ServerProcess srv({"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", www},
                                 "port ");
  ASSERT_GT(srv.port(), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(srv.port());
  struct Case {
    const char *name;
    Bytes request;
    bool imei_readable;
    const char *response;  // hex text published, nullptr: nothing
    const char *topic;
    bool bootloader_traffic;
  } cases[] = {
      {"GD32 update", ota_request(8, base + "/gd.hex"), true, "0103000D1122334408010000", nullptr, true},
      {"404", ota_request(8, base + "/missing.hex"), true, "0103000D1122334408000000", nullptr, false},
      {"bad HEX checksum", ota_request(8, base + "/bad.hex"), true, "0103000D1122334408000000", nullptr, false},
      {"motor controller without its type byte", ota_request(1, base + "/gd.hex"), true,
       "0103000D1122334401000000", nullptr, false},
      {"self-update not here yet", ota_request(6, base + "/gd.hex"), true, "0103000D1122334406000000", nullptr,
       false},
      {"IMEI unreadable", ota_request(3, base + "/gd.hex"), false, "0103000D1122334403000000",
       "tl/ebike/devices//ota/response/req-9", false},
      {"BLE: no response", ota_request(7, base + "/gd.hex"), true, nullptr, nullptr, false},
      {"unknown target", ota_request(9, base + "/gd.hex"), true, nullptr, nullptr, false},
      {"empty body", ota_request(8, ""), true, nullptr, nullptr, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    unit_fakes().imei_readable = c.imei_readable;
    rec().posts.clear();
    size_t before = responder_->requests().size();
    EXPECT_EQ(1, iot_ota_task_handle("req-9", c.request.data(), int(c.request.size())));
    EXPECT_EQ(0, get_ota_mode());
    auto fs = sent();
    EXPECT_EQ(c.bootloader_traffic, fs.size() > before);
    if (!c.response) {
      EXPECT_TRUE(rec().posts.empty());
      continue;
    }
    ASSERT_EQ(1u, rec().posts.size());
    EXPECT_EQ(std::string(c.response).substr(0, 22), rec().posts[0].second.substr(0, 22));
    EXPECT_EQ(22u, rec().posts[0].second.size());
    EXPECT_EQ(c.topic ? c.topic : "tl/ebike/devices/866123456789012/ota/response/req-9", rec().posts[0].first);
  }
  // The GD32 run wrote every block of the image and the CRC block.
  auto w = writes(sent());
  ASSERT_GE(w.size(), 13u);
  EXPECT_EQ(0x08004000u, block_addr(w[0]));
  EXPECT_EQ(Bytes(img.begin(), img.begin() + 1024), Bytes(w[0].begin() + 7, w[0].end()));
  EXPECT_EQ(0x0801FC00u, block_addr(w[12]));
  EXPECT_TRUE(bad == sb_->read("/iot/conf/GD32.hex")) << "the last download is in place";

  // The type byte after the reversed URL is read unchanged: 1 selects CW40.
  unit_fakes().imei_readable = true;
  Bytes cw = ota_request(1, base + "/gd.hex", {1});
  iot_ota_task_handle("req-10", cw.data(), int(cw.size()));
  EXPECT_TRUE(sb_->exists("/iot/conf/CW40.hex"));
  EXPECT_FALSE(sb_->exists("/iot/conf/C20.hex"));
}
