// The bootloader procedures with the vehicle link's threads against the
// simulated bootloaders: whole flashes, the flash checked, and the faults.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "core/providers.h"
#include "peripherals/mcu_bt_handle.h"
#include "peripherals/tarlo_ecu.h"
#include "peripherals/usart_lock_handle.h"
#include "peripherals/usart_port.h"
#include "unit/peripherals/periph_fixture.h"
#include "unit/update/update_fixture.h"
#include "update/tarlo_update.h"
#include "vehicle/vehicle_sim.h"

using namespace std::chrono_literals;
using update_test::Bytes;

namespace {

// Flashes four kinds of controller through the product's update tasks and compares the simulated
// flash with the image the product loaded. target_files ties a target to its file, node, task and
// start address; hex_file builds the input from these, and image gives the bytes expected
// afterwards. The fixture starts the vehicle simulator, then opens the port and starts the reader
// thread, and runs with shortened times. A test selects the motor model, writes the HEX file, runs
// the task and then looks at its result, the flash and the OTA flag.
enum class Target { kDC35, kC20, kCW40, kGD32 };

// What a test needs to know about a target. C20 and CW40 both have node 1, so cw40 tells their
// flashes apart.
struct TargetFiles {
  const char *file;
  uint8_t node;
  bool cw40;
  std::function<int()> task;
  uint32_t base;  // address of image byte 0 (C20: word address)
  size_t image_bytes;
};

TargetFiles target_files(Target t) {
  switch (t) {
    case Target::kDC35: return {"/iot/conf/DC35_CAN.hex", 3, false, [] { return handle_ota_diaplay_task(); }, 0x08004000, 245760};
    case Target::kC20: return {"/iot/conf/C20.hex", 1, false, [] { return handle_ota_motor_task(0); }, 0x3E8000, 114688};
    case Target::kCW40: return {"/iot/conf/CW40.hex", 1, true, [] { return handle_ota_motor_task(1); }, 0x08005000, 225280};
    // Breaks to the return below the switch, which gives the function a result on all paths
    // without a default case.
    case Target::kGD32: break;
  }
  return {"/iot/conf/GD32.hex", 8, false, [] { return handle_ota_gd_task(); }, 0x08004000, 114688};
}

// The loaded image in file order, as the simulated flash reports it.
Bytes image(Target t) {
  switch (t) {
    case Target::kDC35: return Bytes(VHDS18_firmware_bin_image, VHDS18_firmware_bin_image + DC35_IMAGE_SIZE);
    case Target::kC20: {
      Bytes b(C20_USED_WORDS * 2);
      for (size_t i = 0; i < C20_USED_WORDS; ++i) {
        // Each word becomes two bytes, high byte first: 0x1234 turns into 0x12, 0x34.
        b[2 * i] = uint8_t(controller_firmware_bin_image[i] >> 8);
        b[2 * i + 1] = uint8_t(controller_firmware_bin_image[i]);
      }
      return b;
    }
    case Target::kCW40: return Bytes(CW40_firmware_bin_image, CW40_firmware_bin_image + CW40_USED_SIZE);
    case Target::kGD32: break;
  }
  return Bytes(Qubo_GD32_firmware_bin_image, Qubo_GD32_firmware_bin_image + GD32_IMAGE_SIZE);
}

// A HEX file with data in a few blocks (the rest stays blank and is skipped).
std::string hex_file(Target t) {
  TargetFiles s = target_files(t);
  std::string out;
  for (uint32_t blk : {0u, 5u, 17u}) {
    // 608 bytes are 38 records of 16 bytes. At 0x260 bytes the data is shorter than the smallest
    // block step, 0x400, so blocks do not run into each other.
    Bytes d(608);  // whole records of 16 bytes
    for (size_t i = 0; i < d.size(); ++i) d[i] = uint8_t(i * 13 + blk);
    // Block 5 of the C20 starts at word 0x3E8000 + 5 * 0x400 = 0x3E9400; block 17 of the DC35 at
    // 0x08004000 + 17 * 0x800 = 0x0800C800.
    uint32_t addr = s.base + blk * (t == Target::kC20 ? 0x400 : t == Target::kGD32 ? 0x400 : 0x800);
    if (t == Target::kC20) {
      // word addresses: 16 bytes (8 words) per record
      std::string part;
      for (size_t i = 0; i < d.size(); i += 16) {
        // Two bytes share one word address, so the second record, at byte 16, lies 8 addresses
        // further on.
        uint32_t a = addr + uint32_t(i / 2);
        part += update_test::ext_linear(uint16_t(a >> 16)) + "\n" +
                update_test::record(0, uint16_t(a), Bytes(d.begin() + long(i), d.begin() + long(i + 16))) + "\n";
      }
      out += part;
    } else {
      std::string h = update_test::hex_image(addr, d, "\n");
      // The end record is 11 characters and a newline. It is cut from each block and added once at
      // the end, since an end record closes a HEX file and the later blocks would follow it.
      out += h.substr(0, h.size() - 12);  // without its end record
    }
  }
  return out + ":00000001FF\n";
}

// Checks once more after the limit, so a condition that came true during the last sleep still
// counts.
bool wait_until(const std::function<bool()> &pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// The real OTA flag, never the factory mode.
struct UpdateModes final : providers::Modes {
  int ota() override { return get_ota_mode(); }
  int factory() override { return 0; }
  int app_ready() override { return get_app_init_success(); }
};
UpdateModes &update_modes() {
  static UpdateModes *m = new UpdateModes;  // never destroyed: link threads may still ask
  return *m;
}

}  // namespace

// The bootloaders on the unit's time scale.
constexpr int kBootReadyMs = int(100 / periph_test::kLinkScale);

class UpdateSimTest : public periph_test::PeriphTest {
 protected:
  void SetUp() override {
    PeriphTest::SetUp();
    providers::install(&update_modes());
    // From the fixture's scale: a "5 s" block wait lasts 500 ms, the update's 1 s pauses 100 ms.
    vehiclesim::VehicleSim::Options o;
    o.root = sb_->root();
    o.boot_ready_ms = kBootReadyMs;
    sim_ = std::make_unique<vehiclesim::VehicleSim>(o);
    std::string err;
    ASSERT_TRUE(sim_->start(&err)) << err;
    ASSERT_EQ(1, init_lock_usart());
    com_uart_read_thread_create();
  }
  void TearDown() override {
    com_uart_read_thread_destroy();
    lock_usart_CloseCom();
    sim_.reset();
    std::this_thread::sleep_for(200ms);
    PeriphTest::TearDown();
  }
  std::string boot(const std::string &cmd) { return sim_->command("boot " + cmd); }
  std::unique_ptr<vehiclesim::VehicleSim> sim_;
};

TEST_F(UpdateSimTest, EachTargetFlashes) {
  for (Target t : {Target::kGD32, Target::kDC35, Target::kC20, Target::kCW40}) {
    TargetFiles s = target_files(t);
    SCOPED_TRACE(s.file);
    // The vehicle must report the motor controller that the file is meant for; the last case of
    // FaultTable shows that a mismatch is refused.
    sim_->update([&](vehiclesim::Scenario &sc) { sc.motor_model = s.cw40 ? "CW40" : "C20"; });
    sb_->write(s.file, hex_file(t));
    sim_->clear_stats();
    EXPECT_EQ(1, s.task());
    Bytes want = image(t);
    Bytes got = sim_->bootloaders().flash(s.node, s.cw40);
    // The simulated flash may be longer than the image, so only its first want.size() bytes are
    // compared.
    ASSERT_GE(got.size(), want.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print both images, which run to more
    // than 100000 bytes.
    EXPECT_TRUE(Bytes(got.begin(), got.begin() + long(want.size())) == want) << "flash equals the image and its CRC";
    EXPECT_EQ(0, get_ota_mode());
  }
  // The vehicle is polled again after the updates.
  sim_->clear_stats();
  // The counters were just cleared, so a 0x010D message can only have come after the last flash.
  EXPECT_TRUE(wait_until([&] { return sim_->stats().received.count(0x010D) > 0; }, 10s));
}

TEST_F(UpdateSimTest, FaultTable) {
  struct Case {
    const char *name;
    Target target;
    std::vector<std::string> commands;
    // 1 where the task gets over the fault, as with "busy 2", and 0 where it gives up, as with
    // "busy 9".
    int result;
    const char *printed;            // shows the fault took effect
  } cases[] = {
      {"lost reply", Target::kGD32, {"8 lose 1"}, 1, "wait cond faild"},
      {"corrupted flash byte: verify fails, the next run repairs", Target::kDC35, {"3 corrupt 100"}, 1,
       "check_display_crc_cmd err"},
      {"state 1 twice per message", Target::kC20, {"1 busy 2"}, 1, "bootloader_state =1"},
      {"silence", Target::kGD32, {"8 silence on"}, 0, "check_boot_version err"},
      {"NAK past the attempts", Target::kCW40, {"cw40 busy 9"}, 0, "erase_controller_sectors err"},
      {"power off mid-transfer", Target::kDC35, {"3 cut 2"}, 0, "send_display_firmware err"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TargetFiles s = target_files(c.target);
    sim_->update([&](vehiclesim::Scenario &sc) { sc.motor_model = s.cw40 ? "CW40" : "C20"; });
    for (const std::string &cmd : c.commands) ASSERT_EQ("ok", boot(cmd));
    sb_->clear_console();
    sb_->write(s.file, hex_file(c.target));
    EXPECT_EQ(c.result, s.task());
    // The flag must be cleared after a failed update too, since the fixture's environment reads
    // the real one.
    EXPECT_EQ(0, get_ota_mode());
    // Without this, a fault that never took effect would pass unnoticed in the cases that expect
    // success.
    EXPECT_NE(std::string::npos, sb_->console().find(c.printed));
    // Undoes the lasting faults, as the simulator is shared by all cases and the next one needs a
    // bootloader that answers.
    boot("power on");
    boot(std::string(s.cw40 ? "cw40" : std::to_string(s.node)) + " silence off");
    boot(std::string(s.cw40 ? "cw40" : std::to_string(s.node)) + " busy 0");
  }
  // Boot versions 1 and 3 are refused; a CW40 file never reaches a C20.
  for (const char *v : {"1", "3"}) {
    sim_->command(std::string("set gd_boot ") + v);
    sb_->write("/iot/conf/GD32.hex", hex_file(Target::kGD32));
    EXPECT_EQ(0, handle_ota_gd_task());
  }
  sim_->update([](vehiclesim::Scenario &sc) { sc.motor_model = "C20"; });
  sb_->write("/iot/conf/C20.hex", hex_file(Target::kCW40));
  // The count so far is kept because earlier cases may have written to node 1; the refused file
  // must leave it unchanged.
  int writes = sim_->bootloaders().writes(1);
  sim_->clear_stats();
  EXPECT_EQ(0, handle_ota_motor_task(0));
  EXPECT_EQ(writes, sim_->bootloaders().writes(1));
  EXPECT_EQ(0, sim_->stats().received.count(0x0007));
}

namespace {
vehiclesim::VehicleSim *g_keyed = nullptr;
// The BLE MCU passing the key line: value 0 asserts it (pressed), 1 releases it.
int sim_key_line(int v) {
  if (g_keyed) g_keyed->key_line(v == 0);
  return 0;
}
int no_package(const uint8_t *, int) { return 0; }
}  // namespace

// Holding the key line during a motor-controller update toggles the vehicle's
// power; afterwards the unit puts back the state the vehicle had.
TEST_F(UpdateSimTest, MotorUpdateRestoresThePowerState) {
  // A vehicle that announces its state often, so the power queries are short.
  com_uart_read_thread_destroy();
  lock_usart_CloseCom();
  sim_.reset();
  vehiclesim::VehicleSim::Options o;
  o.root = sb_->root();
  o.announce_period_ms = 100;
  o.boot_ready_ms = kBootReadyMs;
  sim_ = std::make_unique<vehiclesim::VehicleSim>(o);
  std::string err;
  ASSERT_TRUE(sim_->start(&err)) << err;
  ASSERT_EQ(1, init_lock_usart());
  com_uart_read_thread_create();
  g_keyed = sim_.get();
  vehicle::set_ble_side(vehicle::BleSide{no_package, sim_key_line});
  // The update's key line through the simulator; polls and the power switch real.
  struct SimLink final : providers::VehicleLink {
    int set_key_line(int on) override { return sim_key_line(on); }
    void pause_polls() override { com_uart_read_thread_destroy(); }
    void resume_polls() override { com_uart_read_thread_create(); }
    int set_power(int on) override { return ebike_power_ctl(on); }
  };
  static SimLink *link = new SimLink;  // never destroyed: link threads may still ask
  providers::install(link);
  struct Restore {
    ~Restore() {
      providers::install(static_cast<providers::VehicleLink *>(nullptr));
      g_keyed = nullptr;
    }
  } restore;
  sim_->update([](vehiclesim::Scenario &sc) { sc.motor_model = "CW40"; });
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "running bike" : "bike off");
    sim_->set_power(on);
    sb_->write("/iot/conf/CW40.hex", hex_file(Target::kCW40));
    EXPECT_EQ(1, handle_ota_motor_task(1));
    EXPECT_EQ(on, sim_->scenario().power_on);
    EXPECT_FALSE(sim_->key_line_held());
    EXPECT_EQ(0, get_ota_mode());
  }
}
