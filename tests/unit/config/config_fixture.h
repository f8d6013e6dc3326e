// A sandbox with an empty settings store for every settings test.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "config/iot_config.h"
#include "config/iot_config_internal.h"
#include "platform/platform.h"
#include "support/sandbox.h"

class ConfigTest : public ::testing::Test {
 protected:
  static constexpr const char *kIni = "/iot/conf/iot.ini";

  void SetUp() override {
    config::reset_for_tests();
    ::mkdir(sb.path("/iot/conf").c_str(), 0755);
  }
  void TearDown() override {
    plat::inject_atomic_write_failure(0);
    config::reset_for_tests();
  }
  // Writes the settings file and loads it into the store.
  void load(const std::string &text) {
    sb.write(kIni, text);
    ASSERT_EQ(1, iniFileLoad("iot/conf/iot.ini"));
  }
  std::string file() const { return sb.read(kIni); }
  unsigned mode(const std::string &service_path) const {
    struct stat st {};
    if (::stat(sb.path(service_path).c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
  }

  testsupport::Sandbox sb;
};
