// The simulated tester against the unit's factory port in this process, with
// the simulated vehicle on the vehicle link for the forwarded rows.
#include <gtest/gtest.h>

#include "factory/factory_deps.h"
#include "factory/factory_sim.h"
#include "factory/iot_factory_test.h"
#include "peripherals/usart_lock_handle.h"
#include "peripherals/usart_port.h"
#include "unit/factory/factory_fixture.h"
#include "vehicle/vehicle_sim.h"

using namespace factory_test;

class TesterAgainstUnit : public ::testing::Test {
 protected:
  void SetUp() override {
    sb_ = std::make_unique<testsupport::Sandbox>();
    {
      std::lock_guard<std::mutex> g(values_mu());
      values() = Values{};
      values().position = false;  // as on the bench: no position, no satellites, zero IMU
      values().snrs.clear();
      values().gs[0] = values().gs[1] = 0;
    }
    factory::reset_for_tests();
    install_values_env();
    set_factory_mode(0);
    dev_opencpu_register(&dev_opencpu);
    opencpu_GD32_recv_register(dev_GD32_recv_handler);
    vehiclesim::VehicleSim::Options vo;
    vo.root = sb_->root();
    vehicle_ = std::make_unique<vehiclesim::VehicleSim>(vo);
    ASSERT_TRUE(vehicle_->start());
    init_lock_usart();
    com_uart_read_thread_destroy();  // no polls on this line: only the forwarded rows
  }
  void TearDown() override {
    set_factory_mode(0);
    ecu_usart_CloseCom();
    lock_usart_CloseCom();
    tester_.reset();
    vehicle_.reset();
    factory::set_env(factory::default_env());
    sb_.reset();
  }
  void start_tester(const factorysim::Values &v) {
    factorysim::FactorySim::Options o;
    o.root = sb_->root();
    o.pace = false;
    o.timeout_ms = 400;  // room for emulated runs
    o.ble = "off";
    o.values = v;
    tester_ = std::make_unique<factorysim::FactorySim>(o);
    ASSERT_TRUE(tester_->start());
    ASSERT_EQ(1, init_factory_usart());
  }
  std::unique_ptr<testsupport::Sandbox> sb_;
  std::unique_ptr<vehiclesim::VehicleSim> vehicle_;
  std::unique_ptr<factorysim::FactorySim> tester_;
};

TEST_F(TesterAgainstUnit, EveryRowPassesAndForwardedAnswersComeBack) {
  start_tester(factorysim::Values{});
  factorysim::RunSummary s = tester_->run();
  for (const auto &r : s.rows)
    EXPECT_NE("FAIL", r.verdict) << r.name << ": " << r.detail;
  EXPECT_EQ(7, s.skip);  // the BLE rows
  EXPECT_EQ(int(s.rows.size()) - 7, s.pass);
  EXPECT_EQ(0, get_factory_mode());  // the run ends with factory mode off
}

TEST_F(TesterAgainstUnit, WrongAnswersAndBrokenSilencesFail) {
  factorysim::Values v;
  v.imei = "866123045678902";
  v.overrides[0xF418] = "silent";  // the unit answers it
  v.overrides[0x0007] = "*0";      // the unit keeps silent
  start_tester(v);
  std::map<std::string, std::string> verdict;
  for (const auto &r : tester_->run().rows) verdict[r.name] = r.verdict;
  EXPECT_EQ("FAIL", verdict["imei_msg"]);
  EXPECT_EQ("FAIL", verdict["opencpu_app_version"]);
  EXPECT_EQ("FAIL", verdict["handle_boot_message"]);
  EXPECT_EQ("PASS", verdict["iccid_msg"]);
}
