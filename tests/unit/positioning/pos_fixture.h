// Positioning tests: a sandbox, fresh module state, the vehicle and motion
// inputs faked, and the simulated modem when a test needs a live session.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>

#include "core/iot_log.h"
#include "modem/modem_sim.h"
#include "positioning/gps_handle.h"
#include "positioning/positioning_internal.h"
#include "positioning/rq215_gps.h"
#include "qmi/loc_client.h"
#include "qmi/modem_link.h"
#include "support/provider_fakes.h"
#include "support/sandbox.h"

extern "C" void rq215_loc_api_event_ind_callback(locClientHandleType, uint32_t, const locClientEventIndUnionType,
                                                 void *);
extern "C" void rq215_loc_api_resp_ind_callback(locClientHandleType, uint32_t, const locClientRespIndUnionType,
                                                void *);

namespace postest {

struct Inputs {
  std::atomic<int> bike_on{0};
  std::atomic<int> moving{0};
};
inline Inputs &inputs() {
  static Inputs i;
  return i;
}

// The control loop's view of the vehicle and of motion sensing: the inputs above.
struct LoopVehicle : fakes::Vehicle {
  int bike_on() override { return inputs().bike_on.load(); }
};
struct LoopImu : fakes::Imu {
  int moved() override { return inputs().moving.load(); }
  void clear_moved() override { inputs().moving = 0; }
};

// "$" body "*" checksum.
inline std::string nmea(const std::string &body) {
  unsigned x = 0;
  for (char c : body) x ^= static_cast<unsigned char>(c);
  char tail[8];
  std::snprintf(tail, sizeof tail, "*%02X", x);
  return "$" + body + tail;
}

// One NMEA event as the location client delivers it.
inline void feed(const std::string &text) {
  locClientEventNmeaType ev{};
  std::memcpy(ev.nmea, text.data(), std::min(text.size(), sizeof ev.nmea));
  locClientEventIndUnionType u{};
  u.pNmeaReportEvent = &ev;
  rq215_loc_api_event_ind_callback(nullptr, QMI_LOC_EVENT_NMEA_IND, u, nullptr);
}

// The shared receiver logs: IOT_TESTDATA, else the repository's sibling; "" when absent.
inline std::string testdata() {
  const char *env = std::getenv("IOT_TESTDATA");
  std::string p = env && *env ? env : IOT_TESTDATA_DEFAULT;
  struct stat st;
  return stat((p + "/nmea").c_str(), &st) == 0 ? p : std::string();
}

class PosTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qmisim::reset_for_tests();
    positioning::client_reset_for_tests();
    positioning::reset_for_tests();
    inputs().bike_on = 0;
    inputs().moving = 0;
    providers::install(&fakes::leaked<LoopVehicle>());
    providers::install(&fakes::leaked<LoopImu>());
    iot_log_init(0, 1);  // SDK errors on the console
  }
  void TearDown() override {
    positioning::client_reset_for_tests();
    positioning::reset_for_tests();
    providers::install(static_cast<providers::Vehicle *>(nullptr));
    providers::install(static_cast<providers::Imu *>(nullptr));
    if (modem_) modem_->stop();
    modem_.reset();
    qmisim::reset_for_tests();
    iot_log_init(0, 0);
  }
  // The modem with its location service quiet until a test steps it.
  void start_modem() {
    modemsim::Options o;
    o.root = sb.root();
    o.scenario_text = "[gnss]\ninterval_ms = 600000\n";
    modem_ = std::make_unique<modemsim::ModemSim>(o);
    std::string err;
    ASSERT_TRUE(modem_->start(&err)) << err;
  }
  // A running session whose sentences come only from feed().
  void start_session() {
    start_modem();
    ASSERT_EQ(0, rq215_loc_start_navigation());
  }
  static gps_info_t info_or_marker(int *ret) {
    gps_info_t g;
    std::memset(&g, 0xA5, sizeof g);
    *ret = iot_get_gps_info(&g);
    return g;
  }

  testsupport::Sandbox sb;
  std::unique_ptr<modemsim::ModemSim> modem_;
};

}  // namespace postest
