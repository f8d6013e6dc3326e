// The factory port's threads: receive, buffers, dispatch, and the factory
// mode as the other links read it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <thread>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/platform.h"
#include "core/providers.h"
#include "factory/factory_deps.h"
#include "factory/iot_factory_test.h"
#include "peripherals/usart_lock_handle.h"
#include "peripherals/serial_link.h"
#include "peripherals/usart_port.h"
#include "unit/factory/factory_fixture.h"

using namespace factory_test;
using periph_test::frame;
using periph_test::to_hex;

namespace {

template <typename Pred>
bool wait_until(Pred p, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!p()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A position reader that blocks until the test opens the gate: it stalls the
// dispatch thread inside a handler that answers nothing.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int entered = 0;
};
Gate &gate() {
  static Gate *g = new Gate;
  return *g;
}
int stalled_gps(struct gps_info_t *) {
  std::unique_lock<std::mutex> lk(gate().mu);
  ++gate().entered;
  gate().cv.notify_all();
  gate().cv.wait(lk, [] { return gate().open; });
  return 0;
}
void open_gate() {
  std::lock_guard<std::mutex> g(gate().mu);
  gate().open = true;
  gate().cv.notify_all();
}

}  // namespace

class FactoryPort : public FactoryTest {
 protected:
  void TearDown() override {
    open_gate();
    plat::set_time_scale(1.0);
    FactoryTest::TearDown();
  }
  Bytes exchange(const Bytes &f, int wait_ms = 1000) {
    tester_->write(f);
    return tester_->read_available(wait_ms);
  }
};

TEST_F(FactoryPort, OpenFailureStartsNothing) {
  ecu_usart_CloseCom();
  tester_.reset();  // the link now points at a terminal that is gone
  sb_->clear_console();
  EXPECT_EQ(0, init_factory_usart());
  EXPECT_NE(std::string::npos, sb_->console().find("start open com usart_ecu_fd["));
  EXPECT_NE(std::string::npos, sb_->console().find("open_com_failed."));
  EXPECT_FALSE(serial::factory_port().is_open());
}

TEST_F(FactoryPort, LineFaultsDropFramesAndGoodOnesAreAnswered) {
  ASSERT_EQ(1, init_factory_usart());
  Bytes version = frame(0x06, 0x09, 0xF418, {});
  Bytes want = frame(0x09, 0x06, 0xF418, {0x01, 0x03, 0x00, 0x0D});
  EXPECT_EQ(to_hex(want), to_hex(exchange(version)));

  Bytes bad = version;
  bad[7] ^= 0x40;  // CRC
  Bytes oversize = {0x02, 0x06, 0x09, 0x18, 0xF4, 0x2B, 0x08};  // 2091 + 10: one byte too many
  Bytes gap_head(version.begin(), version.begin() + 4);
  auto before = factory::counters();
  tester_->write({0xFF, 0x00, 0x13, 0x37});  // garbage
  tester_->write(bad);
  tester_->write(oversize);
  EXPECT_EQ("", to_hex(tester_->read_available(200)));
  tester_->write(gap_head);
  usleep(250000);  // longer than the port's 100 ms byte wait: the head is dropped
  Bytes tail(version.begin() + 4, version.end());
  tester_->write(tail);
  EXPECT_EQ(to_hex(want), to_hex(exchange(version)));
  EXPECT_EQ(before.dispatched + 1, factory::counters().dispatched);
  EXPECT_GE(factory::counters().dropped, before.dropped + 2);

  // The largest frame a buffer holds goes through whole.
  Bytes big(2090, 0x11);
  Bytes echo = frame(0x09, 0x06, 0xF426, big);
  EXPECT_EQ(to_hex(echo), to_hex(exchange(frame(0x06, 0x09, 0xF426, big), 2000)));
}

// Five frames held by a stalled dispatcher: the receiver waits without
// spinning and the bytes stay with the driver; none are lost once it frees.
TEST_F(FactoryPort, AllBuffersTakenMakeTheReceiverWait) {
  {
    std::lock_guard<std::mutex> g(gate().mu);
    gate().open = false;
    gate().entered = 0;
  }
  struct Stalled : providers::Position {
    int record(gps_info_t *out) override { return stalled_gps(out); }
    int snr_count(int) override { return 0; }
  };
  static Stalled *stalled = new Stalled;  // never destroyed: the dispatcher may still ask
  providers::install(stalled);
  ASSERT_EQ(1, init_factory_usart());
  tester_->write(frame(0x06, 0x09, 0xF40A, {}));
  ASSERT_TRUE(wait_until([] {
    std::lock_guard<std::mutex> g(gate().mu);
    return gate().entered == 1;
  }));
  const int extra = 8;  // four fill the other buffers, four wait in the driver
  const int size = int(frame(0x06, 0x09, 0x0007, {0}).size());
  for (int i = 0; i < extra; ++i) tester_->write(frame(0x06, 0x09, 0x0007, {uint8_t(i)}));
  ASSERT_TRUE(wait_until([] { return serial::factory_link().stored() == ECU_BUF_COUNT; }));
  // With every buffer taken the receiver waits for one and reads nothing:
  // the last four frames stay whole in the driver.
  auto unread = [] {
    int n = -1;
    ioctl(serial::factory_port().fd(), FIONREAD, &n);
    return n;
  };
  EXPECT_TRUE(wait_until([&] { return unread() == 4 * size; })) << unread();
  EXPECT_EQ(size_t(ECU_BUF_COUNT), serial::factory_link().stored());
  EXPECT_EQ(1u, factory::counters().dispatched);
  open_gate();
  EXPECT_TRUE(wait_until([] { return factory::counters().dispatched == 1 + extra; }))
      << factory::counters().dispatched;
  EXPECT_EQ("", to_hex(tester_->read_available(50)));  // no position: silent
}

// A stray start byte before good queries costs only itself, on the running
// port: every query behind it is answered.
TEST_F(FactoryPort, StrayStartByteLosesNoGoodFrame) {
  ASSERT_EQ(1, init_factory_usart());
  Bytes q = frame(0x06, 0x09, 0xF418, {});
  Bytes want = frame(0x09, 0x06, 0xF418, {0x01, 0x03, 0x00, 0x0D});
  const struct {
    const char *name;
    Bytes noise;
    int frames;
  } rows[] = {{"02 + one frame", {0x02}, 1}, {"02 + two frames", {0x02}, 2}, {"02 F4 + one frame", {0x02, 0xF4}, 1}};
  for (const auto &row : rows) {
    Bytes wire = row.noise;
    Bytes expect;
    for (int i = 0; i < row.frames; ++i) {
      wire.insert(wire.end(), q.begin(), q.end());
      expect.insert(expect.end(), want.begin(), want.end());
    }
    tester_->write(wire);
    Bytes got;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (got.size() < expect.size() && std::chrono::steady_clock::now() < end) {
      Bytes more = tester_->read_available(50);
      got.insert(got.end(), more.begin(), more.end());
    }
    EXPECT_EQ(to_hex(expect), to_hex(got)) << row.name;
  }
}

// The flag the tester switches is the one the vehicle poll reads.
TEST_F(FactoryPort, FactoryModeIdlesTheVehiclePoll) {
  ASSERT_EQ(1, init_factory_usart());
  plat::set_time_scale(100);  // poll gaps of 3 ms, the idle sleep 10 ms
  EXPECT_EQ(to_hex(frame(0x09, 0x06, 0xF41F, {1, 0})), to_hex(exchange(frame(0x06, 0x09, 0xF41F, {1, 0}))));
  ebike_read_task();
  EXPECT_EQ("", to_hex(vehicle_->read_available(20)));
  EXPECT_EQ(to_hex(frame(0x09, 0x06, 0xF41F, {0, 0})), to_hex(exchange(frame(0x06, 0x09, 0xF41F, {0, 0}))));
  ebike_read_task();
  EXPECT_FALSE(vehicle_->read_available(20).empty());
}
