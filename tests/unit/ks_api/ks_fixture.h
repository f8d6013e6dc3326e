// A sandbox with the simulated modem running in this process, the platform
// API layer reset, its log captured and its waits shortened.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "iot/ks_common_api.h"
#include "ks_common_api/ks_internal.h"
#include "platform/platform.h"
#include "modem/modem_sim.h"
#include "qmi/modem_link.h"
#include "support/sandbox.h"
#include "support/spawn.h"

namespace kstest {

struct LogCapture {
  std::mutex mu;
  std::vector<std::pair<int, std::string>> lines;
};

inline LogCapture &logs() {
  static LogCapture c;
  return c;
}

inline void on_log(KS_OL_LOG_LEVEL level, const char *text) {
  std::lock_guard<std::mutex> g(logs().mu);
  logs().lines.emplace_back(static_cast<int>(level), text);
}

// Polls pred for up to ms milliseconds.
inline bool wait_for(const std::function<bool()> &pred, int ms = 3000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

// Clears the layer and our stand-in libraries as a process restart would.
inline void reset_layer() {
  qmisim::reset_for_tests();
  ks::reset_for_tests();
  // The quiet time that ends an AT answer: longer under the emulator of the
  // module build, whose modem thread may not get the processor for a while.
  plat::set_time_scale(testsupport::under_emulator() ? 1.0 : 10.0 / 3);
  KS_OL_Liblog_Level_Set(KS_OL_LOG_DEBUG, on_log);
}

class KsTest : public ::testing::Test {
 protected:
  // The scenario text each test starts from (added to the built-in defaults).
  virtual std::string scenario() const {
    return "[data]\nconnect_delay_ms = 20\n[at]\ndelay_ms = 2\n[network]\nreg_delay_ms = 20\n"
           "neighbours = 301:-955, 302:-954, 303:955\n";
  }

  void SetUp() override {
    {
      std::lock_guard<std::mutex> g(logs().mu);
      logs().lines.clear();
    }
    reset_layer();
    if (start_modem_at_setup_) start_modem();
  }

  void TearDown() override {
    qmisim::reset_for_tests();
    ks::reset_for_tests();
    if (modem_) modem_->stop();
    modem_.reset();
  }

  void start_modem(const std::string &extra = "") {
    modemsim::Options o;
    o.root = sb_.root();
    o.scenario_text = scenario() + "\n" + extra;
    modem_ = std::make_unique<modemsim::ModemSim>(o);
    std::string err;
    ASSERT_TRUE(modem_->start(&err)) << err;
  }

  std::string ctl(const std::string &cmd) {
    std::string r = modem_->control(cmd);
    EXPECT_EQ(r.rfind("OK", 0), 0u) << cmd << ": " << r;
    return r;
  }

  static bool logged(const std::string &needle) {
    std::lock_guard<std::mutex> g(logs().mu);
    for (const auto &l : logs().lines)
      if (l.second.find(needle) != std::string::npos) return true;
    return false;
  }

  static void clear_logs() {
    std::lock_guard<std::mutex> g(logs().mu);
    logs().lines.clear();
  }

  testsupport::Sandbox sb_;
  std::unique_ptr<modemsim::ModemSim> modem_;
  bool start_modem_at_setup_ = true;
};

}  // namespace kstest
