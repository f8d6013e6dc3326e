// Cloud requests through a real mosquitto that reach the simulated vehicle
// over the real vehicle link: a battery that stops answering must not hold
// the cloud receive thread for the sixteen queries of its record.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "cloud/mqtt_handle.h"
#include "cloud/telemetry.h"
#include "iot/iotsdk.h"
#include "integration/cloud/cloud_fixture.h"
#include "peripherals/sys_status_handle.h"
#include "peripherals/tarlo_ecu_battery.h"
#include "peripherals/usart_lock_handle.h"
#include "peripherals/usart_port.h"
#include "vehicle/vehicle_sim.h"

using cloudtest::CloudBroker;
using cloudtest::dev_topic;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

namespace {

bool wait_until(const std::function<bool()> &pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// The cloud fakes' device table (without its capture) with the vehicle port added: polls and
// requests go out on the simulated vehicle's line.
void install_vehicle_table() {
  static dev_opencpu_t table{};
  static bool once = [] {
    table.opencpu_mqtt_connect = opencpu_mqtt_connect;
    table.opencpu_mqtt_pub = opencpu_mqtt_pub;
    table.opencpu_mqtt_post = opencpu_mqtt_post;
    table.opencpu_mqtt_recv_register = opencpu_mqtt_recv_register;
    table.write_data_to_GD = write_data_to_GD;
    dev_opencpu_register(&table);
    return true;
  }();
  (void)once;
}

// The link's waits 5 times shorter: a 2 s request wait lasts 400 ms, a poll
// gap 60 ms (a whole poll cycle in 3 s).
constexpr double kScale = 5;
constexpr int kMsPerRequestSecond = int(1000 / kScale);

class CloudVehicle : public CloudBroker {
 protected:
  void SetUp() override {
    install_vehicle_table();  // first: the first table registered stays
    CloudBroker::SetUp();
    opencpu_GD32_recv_register(dev_GD32_recv_handler);
    start_broker();
    provision();
    ASSERT_TRUE(cycle_until_connected()) << sb.console();
    plat::set_time_scale(kScale);
    vehiclesim::VehicleSim::Options o;
    o.root = sb.root();
    o.scenario.batteries[2].present = false;
    sim_ = std::make_unique<vehiclesim::VehicleSim>(o);
    std::string err;
    ASSERT_TRUE(sim_->start(&err)) << err;
    ASSERT_EQ(1, init_lock_usart());
    com_uart_read_thread_create();
    ASSERT_TRUE(serial::vehicle_port().is_open());
  }
  void TearDown() override {
    com_uart_read_thread_destroy();
    lock_usart_CloseCom();
    sim_.reset();
    wait_until([] { return lock_com_size_read() == 0; }, 3s);
    plat::set_time_scale(1.0);
    CloudBroker::TearDown();
  }
  std::unique_ptr<vehiclesim::VehicleSim> sim_;
};

// Battery 2 still counted as present, but silent: the battery request answers
// with one reply per battery, and a diagnosis echo sent right after it is
// answered within the wait of a single battery query (three tries), not after
// the forty-eight waits of a whole silent record.
TEST_F(CloudVehicle, SilentBatteryDoesNotHoldLaterCommands) {
  ASSERT_TRUE(wait_until([] {
    battery_info_t b = battery::info_copy();
    return b.Battery1Enable == 1 && b.Battery2Enable == 1;
  }, 20s)) << sim_->stats().received.size() << " ids, bad " << sim_->stats().bad_frames;
  ASSERT_EQ(1, check_sys_status());
  ASSERT_EQ(2, battery::info_copy().BatteryNumber);
  sim_->set_battery_silent(2, true);
  auto &c = cloud();
  c.publish(dev_topic("battery/request", "b1"), cloudtest::request_hex(0x01020304, 0, 0, {}));
  ASSERT_TRUE(c.take_topic(dev_topic("battery/response", "b1"), 10000));  // battery 1
  const auto sent = std::chrono::steady_clock::now();
  c.publish(dev_topic("cmd/request", "e1"), cloudtest::request_hex(0x11, 6, 1001, {0x5A}));
  // One query of the silent battery: three waits of 2 s; twice that leaves room
  // for a loaded machine. The whole record would take 16 times as long.
  const int bound_ms = 2 * 3 * 2 * kMsPerRequestSecond + 2000;
  auto echo = c.take_topic(dev_topic("cmd/response", "e1"), bound_ms);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
  ASSERT_TRUE(echo) << "no echo within " << bound_ms << " ms; unanswered battery tries so far: "
                    << console_count("not response \r");
  auto b = cloudtest::from_hex(echo->payload);
  ASSERT_TRUE(b && !b->empty());
  EXPECT_EQ(0x5A, b->back());
  EXPECT_LE(took.count(), bound_ms);
  // The silent battery's reply was sent too: its node and nothing else.
  auto r2 = c.take_topic(dev_topic("battery/response", "b1"), 10000);
  ASSERT_TRUE(r2);
  auto rb = cloudtest::from_hex(r2->payload);
  ASSERT_TRUE(rb && rb->size() == size_t(BATTERY_REPLY_SIZE));
  EXPECT_EQ(0x15, (*rb)[6]);
  EXPECT_EQ(Bytes(BATTERY_REPLY_SIZE - 7, 0xFF), Bytes(rb->begin() + 7, rb->end()));
}

}  // namespace
