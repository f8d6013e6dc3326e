// A sandbox, the settings store and the cellular module's state, fresh per test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cellular/at_port.h"
#include "cellular/lte_handle.h"
#include "cellular/lte_handle_internal.h"
#include "config/iot_config.h"
#include "config/iot_config_internal.h"
#include "ks_common_api/ks_internal.h"
#include "qmi/modem_link.h"
#include "platform/platform.h"
#include "support/sandbox.h"

class CellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::reset_for_tests();
    cellular::reset_for_tests();
    qmisim::reset_for_tests();
    ks::reset_for_tests();
    plat::set_time_scale(5.0);  // AT quiet time 200 ms
    cellular::set_sleep_for_tests([this](int ms) { pauses.push_back(ms); });
  }
  void TearDown() override {
    plat::set_time_scale(1.0);
    qmisim::reset_for_tests();
    ks::reset_for_tests();
    cellular::reset_for_tests();
    config::reset_for_tests();
  }
  // Writes "iot/conf/iot.ini" with section IotCfg and these key=value lines, and loads it.
  void settings(const std::vector<std::string> &lines) {
    std::string text = "[IotCfg]\n";
    for (const auto &l : lines) text += l + "\n";
    sb.write("/iot/conf/iot.ini", text);
    ASSERT_EQ(1, iniFileLoad("iot/conf/iot.ini"));
  }
  std::string journal_text() const {
    std::string all;
    for (const auto &l : sb.journal()) all += l + "\n";
    return all;
  }
  int count_in_journal(const std::string &needle) const {
    int n = 0;
    for (const auto &l : sb.journal()) n += l.find(needle) != std::string::npos;
    return n;
  }

  testsupport::Sandbox sb;
  std::vector<int> pauses;  // every pause the module asked for, in ms (none is slept)
};
