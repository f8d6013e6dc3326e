#include "unit/peripherals/periph_fixture.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <termios.h>
#include <unistd.h>

#include "cellular/lte_handle.h"
#include "core/providers.h"
#include "iot/iotsdk.h"
#include "peripherals/mcu_bt_handle.h"
#include "peripherals/tarlo_ecu.h"
#include "peripherals/tarlo_ecu_battery.h"
#include "peripherals/usart_lock_handle.h"
#include "peripherals/usart_port.h"
#include "platform/platform.h"
#include "positioning/gps_handle.h"
#include "vehicle/vehicle_sim.h"

namespace periph_test {

std::atomic<int> g_ota_mode{0};
std::atomic<int> g_factory_mode{0};
std::atomic<int> g_csq{23};
std::atomic<int> g_snr{-1};

}  // namespace periph_test

using namespace periph_test;

namespace {
int test_ota_mode(void) { return g_ota_mode.load(); }
int test_factory_mode(void) { return g_factory_mode.load(); }
uint8 *test_lte_csq(uint8 *out) {
  if (out) *out = uint8(g_csq.load());
  return out;
}
int test_gps_info(struct gps_info_t *rec) {
  int snr = g_snr.load();
  if (snr < 0 || !rec) return 0;
  int32_t v = snr;
  memcpy(reinterpret_cast<uint8_t *>(rec) + 4, &v, 4);
  return 1;
}

// The link's view of the rest of the unit: the flags and values above.
struct LinkFakes : providers::Modes, providers::Cell, providers::Position {
  int ota() override { return test_ota_mode(); }
  int factory() override { return test_factory_mode(); }
  int app_ready() override { return get_app_init_success(); }
  int cellinfo(int *mcc, int *mnc, int *cell_id, int *lac_id, int *rssi) override {
    return get_lte_cellinfo(mcc, mnc, cell_id, lac_id, rssi);
  }
  uint8_t csq() override {
    uint8 v = 0;
    test_lte_csq(&v);
    return v;
  }
  int online() override { return 0; }
  int record(gps_info_t *out) override { return test_gps_info(out); }
  int snr_count(int threshold) override { return iot_get_gps_snr_num(threshold); }
};
// Never destroyed: link threads of a finished test may still ask.
LinkFakes &link_fakes() {
  static LinkFakes *f = new LinkFakes;
  return *f;
}
}  // namespace

namespace periph_test {
namespace {

// Records the frame before passing it on, so it is in the outbox by the time a reply can arrive.
// The lock ends before the write, so a slow port does not block tests reading the outbox.
int rec_gd(const char *data, int len) {
  {
    std::lock_guard<std::mutex> g(outbox().mu);
    outbox().vehicle.emplace_back(data, data + len);
  }
  write_data_to_GD(data, len);
  return len;
}

int rec_bt(const char *data, int len) {
  std::lock_guard<std::mutex> g(outbox().mu);
  outbox().ble.emplace_back(data, data + len);
  return 1;
}

int rec_app(const uint8_t *frame, int len) {
  std::lock_guard<std::mutex> g(outbox().mu);
  outbox().app.emplace_back(frame, frame + len);
  return 0;
}

int rec_key(int v) {
  std::lock_guard<std::mutex> g(outbox().mu);
  outbox().key_line.push_back(v);
  return 0;
}

}  // namespace

Outbox &outbox() {
  // Never destroyed: the link's detached threads may still record at exit.
  static Outbox *o = new Outbox;
  return *o;
}

void Outbox::clear() {
  std::lock_guard<std::mutex> g(mu);
  vehicle.clear();
  ble.clear();
  app.clear();
  key_line.clear();
}
std::vector<Bytes> Outbox::vehicle_frames() {
  std::lock_guard<std::mutex> g(mu);
  return vehicle;
}
std::vector<Bytes> Outbox::app_frames() {
  std::lock_guard<std::mutex> g(mu);
  return app;
}
std::vector<int> Outbox::key_lines() {
  std::lock_guard<std::mutex> g(mu);
  return key_line;
}

std::atomic<int (*)(char *, char *, int)> g_mqtt_hook{nullptr};
int mqtt_post(char *topic, char *data, int len) {
  auto hook = g_mqtt_hook.load();
  return hook ? hook(topic, data, len) : 0;
}

void set_mqtt_post_hook(int (*hook)(char *topic, char *data, int len)) { g_mqtt_hook.store(hook); }

void install_device_table() {
  static dev_opencpu_t table{};
  static bool once = [] {
    table.write_data_to_GD = rec_gd;
    table.write_data_to_bluetooth = rec_bt;
    table.opencpu_mqtt_post = mqtt_post;
    dev_opencpu_register(&table);
    return true;
  }();
  (void)once;
  vehicle::set_ble_side(vehicle::BleSide{rec_app, rec_key});
}

// Tokens are split on whitespace, so "02 F5" gives the bytes 2 and 245, while "02F5" would be one
// number cut down to 0xF5. A token that is not hex makes stoul throw.
Bytes hex(const std::string &text) {
  Bytes out;
  std::istringstream in(text);
  for (std::string b; in >> b;) out.push_back(uint8_t(std::stoul(b, nullptr, 16)));
  return out;
}

std::string to_hex(const Bytes &b) {
  std::string s;
  // Four bytes fit the longest piece: a space, two digits and the terminator.
  char buf[4];
  for (size_t i = 0; i < b.size(); ++i) {
    snprintf(buf, sizeof(buf), i ? " %02X" : "%02X", b[i]);
    s += buf;
  }
  return s;
}

Bytes frame(uint8_t dst, uint8_t src, uint16_t id, const Bytes &payload) {
  return vehiclesim::VehicleSim::frame(dst, src, id, payload);
}

// The slave end stays open here so that the master does not see a hang-up when the code under test
// closes its port. Raw mode stops the terminal from echoing or translating binary bytes. The
// master is non-blocking, which write() and read_available() take into account.
VehiclePty::VehiclePty(const std::string &root, const char *device) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY);
  grantpt(master_);
  unlockpt(master_);
  char name[128];
  ptsname_r(master_, name, sizeof(name));
  slave_ = ::open(name, O_RDWR | O_NOCTTY);
  struct termios t;
  tcgetattr(slave_, &t);
  cfmakeraw(&t);
  tcsetattr(slave_, TCSANOW, &t);
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  std::string link = root + device;
  // symlink fails if the name already exists, so a link left at that path is removed first.
  unlink(link.c_str());
  EXPECT_EQ(0, symlink(name, link.c_str()));
}

VehiclePty::~VehiclePty() {
  if (slave_ >= 0) ::close(slave_);
  if (master_ >= 0) ::close(master_);
}

// The non-blocking master may accept only part of the data or none, so the loop advances by what
// was taken and otherwise sleeps 1 ms before retrying.
void VehiclePty::write(const Bytes &b) {
  size_t off = 0;
  while (off < b.size()) {
    ssize_t n = ::write(master_, b.data() + off, b.size() - off);
    if (n > 0) off += size_t(n);
    else usleep(1000);
  }
}

Bytes VehiclePty::read_available(int wait_ms) {
  Bytes out;
  struct pollfd p{master_, POLLIN, 0};
  while (::poll(&p, 1, wait_ms) > 0 && (p.revents & POLLIN)) {
    uint8_t buf[256];
    ssize_t n = ::read(master_, buf, sizeof(buf));
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
    // The full wait applies only to the first byte; after that a 20 ms silence ends the read.
    // Nothing received gives an empty result.
    wait_ms = 20;
  }
  return out;
}

Responder::Responder(VehiclePty &pty, Rule rule) : pty_(pty), rule_(std::move(rule)) {
  th_ = std::thread([this] {
    Bytes cur;
    while (run_) {
      // Each frame is answered once its last byte is read, as a bootloader
      // does: waiting for the line to fall quiet would outlast the shorter
      // waits of the unit (its 100 ms state query lasts 10 ms here).
      Bytes in;
      struct pollfd p{pty_.master(), POLLIN, 0};
      if (::poll(&p, 1, 20) > 0 && (p.revents & POLLIN)) {
        uint8_t buf[4096];
        ssize_t n = ::read(pty_.master(), buf, sizeof buf);
        if (n > 0) in.assign(buf, buf + n);
      }
      for (uint8_t b : in) {
        if (cur.empty() && b != 0x02) continue;
        cur.push_back(b);
        if (cur.size() >= 7 && cur.size() == size_t(cur[5] | (cur[6] << 8)) + 10) {
          {
            std::lock_guard<std::mutex> g(mu_);
            requests_.push_back(cur);
          }
          for (const Bytes &reply : rule_(cur))
            dev_GD32_recv_handler(reinterpret_cast<const char *>(reply.data()), int(reply.size()));
          cur.clear();
        }
      }
    }
  });
}

// The thread notices the flag after its current read, which waits 20 ms when the line is quiet.
// The join must finish before the members it uses, and the pty it refers to, go away.
Responder::~Responder() {
  run_ = false;
  th_.join();
}

std::vector<Bytes> Responder::requests() {
  std::lock_guard<std::mutex> g(mu_);
  return requests_;
}

void PeriphTest::SetUp() {
  sb_ = std::make_unique<testsupport::Sandbox>();
  g_ota_mode = 0;
  g_factory_mode = 0;
  g_csq = 23;
  g_snr = -1;
  lock_usart_CloseCom();
  lock_link::reset_for_tests();
  vehicle::reset_for_tests();
  battery::reset_for_tests();
  plat::set_time_scale(kLinkScale);
  providers::install(static_cast<providers::Modes *>(&link_fakes()));
  providers::install(static_cast<providers::Cell *>(&link_fakes()));
  providers::install(static_cast<providers::Position *>(&link_fakes()));
  install_device_table();
  outbox().clear();
  opencpu_GD32_recv_register(dev_GD32_recv_handler);
}

void PeriphTest::TearDown() {
  if (HasFailure() && getenv("IOT_TEST_CONSOLE")) {
    std::string con = sb_->console();
    fprintf(stderr, "---- console (last 6000) ----\n%s\n", con.substr(con.size() > 6000 ? con.size() - 6000 : 0).c_str());
  }
  lock_usart_CloseCom();
  plat::set_time_scale(1.0);
  sb_.reset();
}

}  // namespace periph_test
