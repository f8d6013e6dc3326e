// The service's own update: the serial transfer, the cloud download of a
// library with its checks, the one-install rule and the system backup.
#include <gtest/gtest.h>

#include <elf.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "cloud/telemetry.h"
#include "config/iot_config.h"
#include "core/event_sink.h"
#include "core/providers.h"
#include "iot/iotsdk.h"
#include "platform/platform.h"
#include "support/provider_fakes.h"
#include "support/sandbox.h"
#include "unit/update/update_fixture.h"
#include "update/tarlo_update.h"
#include "vehicle/vehicle_sim.h"

using namespace update_test;

namespace {

constexpr const char *kMain = "/iot/lib/libIotSvr.so";
constexpr const char *kAlt = "/iot/lib/libIotSvrEx.so";
constexpr const char *kRecord = "/iot/conf/libiot.ini";

std::mutex g_mu;
std::vector<Bytes> g_replies;
std::vector<std::string> g_posts;

int capture_reply(const char *d, int n) {
  std::lock_guard<std::mutex> g(g_mu);
  g_replies.emplace_back(reinterpret_cast<const uint8_t *>(d), reinterpret_cast<const uint8_t *>(d) + n);
  return n;
}
int fake_imei(char *out) {
  snprintf(out, 20, "%s", "866123045678901");
  return 1;
}
int fake_post(char *topic, char *data, int len) {
  std::lock_guard<std::mutex> g(g_mu);
  g_posts.push_back(std::string(topic) + " " + std::string(data, size_t(len)));
  return 1;
}
// The IMEI for the downloads and the response topic.
struct Identity : providers::Identity {
  int imei(char *out) override { return fake_imei(out); }
  int iccid(char *) override { return 0; }
  int modem_info(char *) override { return 0; }
};
// The cloud's sink publishes the responses; the device table records them.
void install_unit() {
  static dev_opencpu_t table{};
  table.opencpu_mqtt_post = fake_post;
  dev_opencpu_unregister();
  dev_opencpu_register(&table);
  providers::install(&fakes::leaked<Identity>());
  events::install(&cloud::event_sink());
}
void remove_unit() {
  events::install(static_cast<events::Sink *>(nullptr));
  providers::install(static_cast<providers::Identity *>(nullptr));
  dev_opencpu_unregister();
}

Bytes frame(uint8_t sub, const Bytes &rest = {}, uint8_t src = 0xAA) {
  Bytes p{sub};
  p.insert(p.end(), rest.begin(), rest.end());
  return vehiclesim::VehicleSim::frame(0x06, src, 0x0007, p);
}
Bytes chunk(uint32_t total, const uint8_t *d, uint16_t n, int claimed = -1) {
  uint16_t c = claimed < 0 ? n : uint16_t(claimed);
  Bytes r{uint8_t(total), uint8_t(total >> 8), uint8_t(total >> 16), uint8_t(total >> 24), uint8_t(c), uint8_t(c >> 8)};
  r.insert(r.end(), d, d + n);
  return frame(0x08, r);
}
// The image as the sender sends it: the bytes, then their CRC-32/MPEG-2.
Bytes with_crc(Bytes b) {
  uint32_t c = crc32_mpeg2(b.data(), b.size());
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(c >> (8 * i)));
  return b;
}
Bytes pattern(size_t n, uint8_t seed = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + seed);
  return b;
}

#if defined(__x86_64__) || defined(__aarch64__)
using Ehdr = Elf64_Ehdr;
using Phdr = Elf64_Phdr;
constexpr uint8_t kClass = ELFCLASS64;
#else
using Ehdr = Elf32_Ehdr;
using Phdr = Elf32_Phdr;
constexpr uint8_t kClass = ELFCLASS32;
#endif
#if defined(__x86_64__)
constexpr uint16_t kMachine = EM_X86_64, kOther = EM_ARM;
#elif defined(__aarch64__)
constexpr uint16_t kMachine = EM_AARCH64, kOther = EM_X86_64;
#else
constexpr uint16_t kMachine = EM_ARM, kOther = EM_X86_64;
#endif

// A shared object's headers with one loaded segment over the whole file.
std::string elf(size_t size, uint16_t machine = kMachine, size_t segment = 0) {
  std::string s(size, '\0');
  Ehdr h{};
  memcpy(h.e_ident, ELFMAG, SELFMAG);
  h.e_ident[EI_CLASS] = kClass;
  h.e_ident[EI_DATA] = ELFDATA2LSB;
  h.e_ident[EI_VERSION] = EV_CURRENT;
  h.e_type = ET_DYN;
  h.e_machine = machine;
  h.e_version = EV_CURRENT;
  h.e_phoff = sizeof(Ehdr);
  h.e_ehsize = sizeof(Ehdr);
  h.e_phentsize = sizeof(Phdr);
  h.e_phnum = 1;
  Phdr p{};
  p.p_type = PT_LOAD;
  p.p_filesz = segment ? segment : size;
  memcpy(&s[0], &h, sizeof h);
  memcpy(&s[sizeof h], &p, sizeof p);
  for (size_t i = sizeof h + sizeof p; i < size; ++i) s[i] = char(i % 253);
  return s;
}

void load_settings(const testsupport::Sandbox &sb) {
  sb.write("/iot/conf/iot.ini", "[IotCfg]\nBleAuth=0\n");
  ASSERT_EQ(1, iniFileLoad("iot/conf/iot.ini"));
}

class SelfUpdate : public ::testing::Test {
 public:
  void SetUp() override {
    sb_ = std::make_unique<testsupport::Sandbox>();
    load_settings(*sb_);
    ota::reset_self_update_for_tests();
    ota::set_serial_reply_for_tests(capture_reply);
    install_unit();
    plat::set_time_scale(1000);
    std::lock_guard<std::mutex> g(g_mu);
    g_replies.clear();
    g_posts.clear();
  }
  void TearDown() override {
    ota::set_serial_reply_for_tests(nullptr);
    remove_unit();
    ota::reset_self_update_for_tests();
    plat::inject_file_failure(plat::FileStep::kWrite, 0);
    plat::inject_file_failure(plat::FileStep::kFlush, 0);
    plat::inject_file_failure(plat::FileStep::kRename, 0);
    plat::inject_file_failure(plat::FileStep::kDirFlush, 0);
    plat::set_time_scale(1.0);
  }
  // Sends a frame; the statuses of the replies it got (-1 for none).
  int send(const Bytes &f) {
    size_t before;
    {
      std::lock_guard<std::mutex> g(g_mu);
      before = g_replies.size();
    }
    handle_opencpu_upgrade_task(1, f.data(), int(f.size()));
    std::lock_guard<std::mutex> g(g_mu);
    if (g_replies.size() == before) return -1;
    const Bytes &r = g_replies.back();
    EXPECT_EQ(12u, r.size());
    EXPECT_EQ(r, vehiclesim::VehicleSim::frame(f[2], f[1], 7, {r[7], 0}));  // swapped nodes, own CRC
    return r[7];
  }
  // A whole transfer in chunks of n; the number of status-2 replies to chunks.
  int stream(const Bytes &image, size_t n) {
    int acks = 0;
    for (size_t off = 0; off < image.size(); off += n) {
      size_t k = std::min(n, image.size() - off);
      int st = send(chunk(uint32_t(image.size()), image.data() + off, uint16_t(k)));
      if (st == 2) ++acks;
      else EXPECT_EQ(-1, st) << "chunk at " << off;
    }
    return acks;
  }
  std::string record() const { return sb_->exists(kRecord) ? sb_->read(kRecord) : "(none)"; }
  std::unique_ptr<testsupport::Sandbox> sb_;
};

}  // namespace

TEST_F(SelfUpdate, SerialTransferWritesTheOtherFileAndSwitchesTheRecord) {
  struct Case {
    const char *record;
    const char *target;
  } cases[] = {{kMain, kAlt}, {kAlt, kMain}, {nullptr, kAlt}, {"/tmp/evil.so", kAlt}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.record ? c.record : "no record");
    ::unlink(sb_->path(kRecord).c_str());
    ::unlink(sb_->path(kMain).c_str());
    ::unlink(sb_->path(kAlt).c_str());
    if (c.record) sb_->write(kRecord, c.record);
    const Bytes body = pattern(4092);
    const Bytes image = with_crc(body);  // 4096 bytes
    ASSERT_EQ(0, send(frame(0x20)));
    EXPECT_EQ(1, get_ota_mode());
    EXPECT_EQ(2, stream(image, 256));  // after the 8th and the 16th chunk
    EXPECT_EQ(2, send(frame(0x10)));
    EXPECT_EQ(std::string(body.begin(), body.end()), sb_->read(c.target));  // the check value is not written
    EXPECT_EQ(c.target, record());
    EXPECT_EQ(0u, get_firmware_info()->received);
    ota::reset_self_update_for_tests();
  }
}

TEST_F(SelfUpdate, SerialRefusalsLeaveTheRecordAndClearTheFlag) {
  const Bytes image = with_crc(pattern(2044));
  Bytes bad = image;
  bad[100] ^= 1;
  struct Case {
    const char *name;
    std::function<void(SelfUpdate &)> frames;  // after 0x20
    int verify;                                // status of the 0x10
  } cases[] = {
      {"bad CRC", [&](SelfUpdate &t) { t.stream(bad, 256); }, 8},
      {"total below 4", [&](SelfUpdate &t) { t.send(chunk(3, image.data(), 3)); }, 8},
      {"total above what was received",
       [&](SelfUpdate &t) { t.send(chunk(uint32_t(image.size() + 1), image.data(), uint16_t(image.size()))); }, 8},
      {"write fails",
       [&](SelfUpdate &t) {
         t.stream(image, 256);
         plat::inject_file_failure(plat::FileStep::kWrite, 1);
       },
       8},
      {"flush fails",
       [&](SelfUpdate &t) {
         t.stream(image, 256);
         plat::inject_file_failure(plat::FileStep::kFlush, 1);
       },
       8},
      {"rename fails",
       [&](SelfUpdate &t) {
         t.stream(image, 256);
         plat::inject_file_failure(plat::FileStep::kRename, 1);
       },
       8},
      {"directory flush fails",
       [&](SelfUpdate &t) {
         t.stream(image, 256);
         plat::inject_file_failure(plat::FileStep::kDirFlush, 1);
       },
       8},
      {"record's rename fails",
       [&](SelfUpdate &t) {
         t.stream(image, 256);
         plat::inject_file_failure(plat::FileStep::kRename, 2);
       },
       8},
      {"record's write fails",
       [&](SelfUpdate &t) {
         t.stream(image, 256);
         plat::inject_file_failure(plat::FileStep::kWrite, 2);
       },
       8},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sb_->write(kRecord, kAlt);
    ::unlink(sb_->path(kMain).c_str());
    ASSERT_EQ(0, send(frame(0x20)));
    c.frames(*this);
    EXPECT_EQ(c.verify, send(frame(0x10)));
    EXPECT_EQ(kAlt, record());
    EXPECT_EQ(0, get_ota_mode());
    // Nothing half-written stays beside the files.
    std::string out;
    run({"find", sb_->path("/iot/lib"), sb_->path("/iot/conf"), "-name", "*.tmp*"}, &out);
    EXPECT_EQ("", out);
    plat::inject_file_failure(plat::FileStep::kWrite, 0);
    plat::inject_file_failure(plat::FileStep::kRename, 0);
  }
}

TEST_F(SelfUpdate, SerialFramesOutsideTheRules) {
  const Bytes d = pattern(64);
  // A new transfer needs 0x20: after a verify the count is 0 and chunks are refused.
  EXPECT_EQ(8, send(chunk(100, d.data(), 64)));
  ASSERT_EQ(0, send(frame(0x20)));
  EXPECT_EQ(-1, send(chunk(100, d.data(), 64)));
  EXPECT_EQ(64u, get_firmware_info()->received);
  // A chunk length past its frame, and chunks past the 1 MiB buffer.
  EXPECT_EQ(8, send(chunk(100, d.data(), 64, 65)));
  EXPECT_EQ(64u, get_firmware_info()->received);
  const Bytes big = pattern(256);
  while (get_firmware_info()->received + 256 <= OPENCPU_IMAGE_SIZE)
    send(chunk(OPENCPU_IMAGE_SIZE, big.data(), 256));
  EXPECT_EQ(OPENCPU_IMAGE_SIZE - 192, get_firmware_info()->received);
  EXPECT_EQ(8, send(chunk(OPENCPU_IMAGE_SIZE, big.data(), 256)));
  EXPECT_EQ(2, send(chunk(OPENCPU_IMAGE_SIZE, big.data(), 192)));  // full: a 2048 boundary
  EXPECT_EQ(8, send(chunk(OPENCPU_IMAGE_SIZE, big.data(), 1)));
  EXPECT_EQ(uint32_t(OPENCPU_IMAGE_SIZE), get_firmware_info()->received);
  // An unknown sub-command gets nothing; the transfer goes on.
  EXPECT_EQ(-1, send(frame(0x33)));
  EXPECT_EQ(1, get_ota_mode());
  EXPECT_EQ(8, send(frame(0x10)));  // the pattern is not a checked image
  EXPECT_EQ(8, send(chunk(100, d.data(), 64)));
  EXPECT_EQ(0, get_ota_mode());
}

TEST_F(SelfUpdate, RestartIsAnsweredFirstAndAnAbandonedTransferEnds) {
  plat::set_time_scale(200);  // the 5 s restart wait and the 60 s quiet limit
  set_systerm_backup(0);
  ASSERT_EQ(0, send(frame(0x20)));
  EXPECT_EQ(1, get_ota_mode());
  const auto start = std::chrono::steady_clock::now();
  while (get_ota_mode() == 1 && std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(0, get_ota_mode()) << "abandoned transfer still holds the flag";
  EXPECT_NE(sb_->console().find("transfer abandoned"), std::string::npos);
  EXPECT_EQ(8, send(chunk(100, pattern(8).data(), 8)));

  // The restart records how many replies had gone out by then (statics: the
  // handler stays installed until the next sandbox replaces it).
  static std::atomic<int> status;
  static std::atomic<size_t> replies_then;
  status = -1;
  replies_then = 0;
  plat::set_exit_handler([](int st, const char *) {
    std::lock_guard<std::mutex> g(g_mu);
    replies_then = g_replies.size();
    status = st;
  });
  EXPECT_EQ(1, send(frame(0x40)));
  size_t replies_after_0x40;
  {
    std::lock_guard<std::mutex> g(g_mu);
    replies_after_0x40 = g_replies.size();
  }
  EXPECT_EQ(1, get_systerm_backup());
  while (status.load() < 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(plat::kRestartStatus, status.load());
  EXPECT_EQ(replies_after_0x40, replies_then.load());  // the status-1 reply went out before the restart
}

namespace {

std::string request(uint8_t target, const std::string &url) {
  std::string r = {1, 0, 0, 0, 0x44, 0x33, 0x22, 0x11, char(target), char(url.size()), char(url.size() >> 8)};
  return r + std::string(url.rbegin(), url.rend());
}

struct Keys {
  std::string pub_b64;
  EVP_PKEY *key = nullptr;
  Keys() {
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(c);
    EVP_PKEY_keygen(c, &key);
    EVP_PKEY_CTX_free(c);
    uint8_t raw[32];
    size_t n = sizeof raw;
    EVP_PKEY_get_raw_public_key(key, raw, &n);
    char b64[64] = {};
    EVP_EncodeBlock(reinterpret_cast<unsigned char *>(b64), raw, 32);
    pub_b64 = b64;
  }
  ~Keys() { EVP_PKEY_free(key); }
  std::string sign(const std::string &data) const {
    EVP_MD_CTX *m = EVP_MD_CTX_new();
    uint8_t sig[64];
    size_t n = sizeof sig;
    EVP_DigestSignInit(m, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(m, sig, &n, reinterpret_cast<const uint8_t *>(data.data()), data.size());
    EVP_MD_CTX_free(m);
    return std::string(reinterpret_cast<char *>(sig), n);
  }
};

}  // namespace

TEST_F(SelfUpdate, CloudInstallsOnlyACheckedLibrary) {
  if (!have_program("python3")) GTEST_SKIP() << "python3 missing";
  const std::string www = sb_->path("/tmp/www");
  mkdir(www.c_str(), 0755);
  const Keys keys, other;
  const std::string good = elf(20000);
  write_file(www + "/good.so", good);
  write_file(www + "/good.so.sig", keys.sign(good));
  write_file(www + "/badsig.so", good);
  write_file(www + "/badsig.so.sig", other.sign(good));
  write_file(www + "/nosig.so", good);
  write_file(www + "/page.html", "<html><body>" + std::string(12000, 'x') + "</body></html>");
  write_file(www + "/short.so", elf(20000, kMachine, 30000));
  write_file(www + "/arm.so", elf(20000, kOther));
  write_file(www + "/huge.so", elf(OPENCPU_IMAGE_SIZE + 1));
  auto server = fault_server(sb_->path("/tmp"), "--directory " + www);
  ASSERT_TRUE(server && server->port() > 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(server->port()) + "/";
  using plat::FileStep;
  struct Case {
    const char *file;
    bool key;
    int result;
    const char *why;
    FileStep fail = FileStep::kWrite;  // with nth: an install step that fails
    int nth = 0;
    bool written = false;  // the inactive file replaced although the result is 0
  } cases[] = {
      {"missing.so", false, 0, "status not 200"},
      {"page.html", false, 0, "not an ELF file"},
      {"short.so", false, 0, "a loaded segment runs past the end"},
      {"arm.so", false, 0, "built for another architecture"},
      {"huge.so", false, 0, "over the limit"},
      {"good.so", true, 1, ""},
      {"badsig.so", true, 0, "signature does not verify"},
      {"nosig.so", true, 0, "no signature"},
      {"good.so", false, 0, "installing", FileStep::kRename, 1},
      {"good.so", false, 0, "installing", FileStep::kDirFlush, 1, true},
      {"good.so", false, 0, "", FileStep::kRename, 2, true},  // the record's rename
      {"good.so", false, 0, "", FileStep::kWrite, 1, true},   // the record's write
      {"good.so", false, 1, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    sb_->clear_console();
    sb_->write(kRecord, kMain);
    ::unlink(sb_->path(kAlt).c_str());
    iniSetString("IotCfg", "OtaPublicKey", c.key ? keys.pub_b64.c_str() : "");
    {
      std::lock_guard<std::mutex> g(g_mu);
      g_posts.clear();
    }
    size_t exits = sb_->exits().size();
    std::string r = request(6, base + c.file);
    plat::inject_file_failure(c.fail, c.nth);
    iot_ota_task_handle("r1", reinterpret_cast<const uint8_t *>(r.data()), int(r.size()));
    plat::inject_file_failure(c.fail, 0);
    {
      std::lock_guard<std::mutex> g(g_mu);
      ASSERT_EQ(1u, g_posts.size());
      EXPECT_EQ(std::string("tl/ebike/devices/866123045678901/ota/response/r1 0103000D4433221106") +
                    (c.result ? "01" : "00") + "00",
                g_posts[0]);
    }
    EXPECT_NE(sb_->console().find(c.why), std::string::npos) << sb_->console();
    EXPECT_EQ(0, get_ota_mode());
    if (c.result == 1) {
      EXPECT_EQ(kAlt, record());
      EXPECT_EQ(good, sb_->read(kAlt));
      EXPECT_EQ(exits + 1, sb_->exits().size());  // restarted after the answer
      EXPECT_EQ(1, get_systerm_backup());
    } else {
      EXPECT_EQ(kMain, record());
      EXPECT_FALSE(sb_->exits().size() > exits);
      EXPECT_EQ(c.written, sb_->exists(kAlt));
    }
    std::string out;
    run({"find", sb_->path("/iot/lib"), "-name", "*.tmp*", "-o", "-name", "*.new*"}, &out);
    EXPECT_EQ("", out);
  }
  // Without a record the cloud writes the main file.
  ::unlink(sb_->path(kRecord).c_str());
  std::string r = request(6, base + "good.so");
  iot_ota_task_handle("r2", reinterpret_cast<const uint8_t *>(r.data()), int(r.size()));
  EXPECT_EQ(kMain, record());
  EXPECT_NE(sb_->console().find("get_so_libiot()=0  \r"), std::string::npos);
}

TEST_F(SelfUpdate, OneInstallAtATime) {
  // A cloud request during a serial transfer is answered 0 and leaves the flag set.
  ASSERT_EQ(0, send(frame(0x20)));
  std::string r = request(6, "http://127.0.0.1:1/x.so");
  iot_ota_task_handle("r1", reinterpret_cast<const uint8_t *>(r.data()), int(r.size()));
  {
    std::lock_guard<std::mutex> g(g_mu);
    ASSERT_EQ(1u, g_posts.size());
    EXPECT_NE(g_posts[0].find(" 0103000D44332211060000"), std::string::npos) << g_posts[0];
  }
  EXPECT_EQ(1, get_ota_mode());
  EXPECT_EQ(ota::kInstallSerial, ota::installer());
  EXPECT_EQ(8, send(frame(0x10)));
  EXPECT_EQ(ota::kInstallNone, ota::installer());
  // While the cloud installs, a serial start is refused.
  ASSERT_TRUE(ota::take_install(ota::kInstallCloud));
  EXPECT_EQ(8, send(frame(0x20)));
  EXPECT_EQ(0, get_ota_mode());
  ota::release_install(ota::kInstallCloud);
}

TEST_F(SelfUpdate, BackupRunsOnceTenSecondsAfterStart) {
  plat::set_time_scale(100);
  struct Case {
    const char *name;
    bool iotsvr;
    bool image;
    int mkfs_status;
    bool success;
    std::vector<std::string> tools;
  } cases[] = {
      {"complete", true, true, 0, true, {"umount", "mount", "mkfs.ubifs", "ubiformat", "umount"}},
      {"no iotSvr on the volume", false, true, 0, false, {"umount", "mount"}},
      {"no system image", true, false, 0, false, {"umount", "mount", "mkfs.ubifs", "umount"}},
      {"mkfs fails", true, true, 1, false, {"umount", "mount", "mkfs.ubifs", "umount"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::Sandbox sb;
    load_settings(sb);
    plat::set_time_scale(100);
    plat::set_tool_status("mkfs.ubifs", c.mkfs_status);
    mkdir(sb.path("/sdcard").c_str(), 0755);
    if (c.iotsvr) {
      run({"mkdir", "-p", sb.path("/sdcard/iot/bin")});
      sb.write("/sdcard/iot/bin/iotSvr", "x");
    }
    if (c.image) sb.write("/run/runsysfs.ubi", "img");
    run({"mkdir", "-p", sb.path("/iot/log/20270102"), sb.path("/keep")});
    sb.write("/iot/log/20270102/01.log", "l");
    sb.write("/keep/precious", "p");
    ASSERT_EQ(0, symlink(sb.path("/keep").c_str(), sb.path("/iot/log/link").c_str()));
    set_systerm_backup(1);
    const auto t0 = std::chrono::steady_clock::now();
    rp215_recovery_handle_loop(nullptr);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(95));  // 10 s scaled
    EXPECT_EQ(0, get_systerm_backup());
    std::vector<std::string> tools;
    for (const std::string &l : sb.journal()) {
      size_t a = l.find("\"argv\":[\"");
      if (a != std::string::npos) tools.push_back(l.substr(a + 9, l.find('"', a + 9) - a - 9));
    }
    EXPECT_EQ(c.tools, tools);
    EXPECT_NE(sb.console().find(c.success ? "backup_system_success" : "backup_system_failed"), std::string::npos);
    EXPECT_TRUE(sb.exists("/iot/log"));
    EXPECT_FALSE(sb.exists("/iot/log/20270102"));
    EXPECT_EQ("p", sb.read("/keep/precious"));  // the link was removed, not followed
    // The flag at 0: the next start backs up nothing.
    rp215_recovery_handle_loop(nullptr);
    EXPECT_EQ(c.tools.size(), [&] {
      size_t n = 0;
      for (const std::string &l : sb.journal()) n += l.find("\"act\":\"tool\"") != std::string::npos;
      return n;
    }());
    plat::set_tool_status("mkfs.ubifs", 0);
  }
}

TEST(LibraryImageCheck, StaleTemporariesAreRemovedAtStart) {
  testsupport::Sandbox sb;
  for (const char *f : {"/iot/lib/libIotSvr.so.tmpAbC123", "/iot/lib/libIotSvrEx.so.new", "/iot/lib/libIotSvr.so.new.part",
                        "/iot/conf/libiot.ini.tmpxyzXYZ", "/iot/lib/libIotSvr.so", "/iot/lib/libIotSvr.so.tmp1"})
    sb.write(f, "x");
  EXPECT_EQ(4, ota::clean_library_temporaries());
  EXPECT_TRUE(sb.exists("/iot/lib/libIotSvr.so"));
  EXPECT_TRUE(sb.exists("/iot/lib/libIotSvr.so.tmp1"));  // not a name the install makes
  EXPECT_FALSE(sb.exists("/iot/conf/libiot.ini.tmpxyzXYZ"));
}
