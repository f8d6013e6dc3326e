// Shared fixture of the log tests: a fresh sandbox, logs as at load, a fixed clock.
#pragma once

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/iot_log.h"
#include "core/iot_log_internal.h"
#include "platform/platform.h"
#include "support/sandbox.h"

// Takes the calendar month and full year and shifts them to what struct tm expects: 2024 and 6
// become 124 and 5. The -1 lets mktime decide whether daylight saving applies, so the hour is
// right in any time zone.
inline time_t local_time_of(int y, int mo, int d, int h, int mi, int s) {
  struct tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return mktime(&tm);
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { core::log_reset_for_tests(); }
  void TearDown() override { core::log_reset_for_tests(); }

  // Writing a file creates the directories above it; removing that file leaves the directory
  // empty.
  void mkdir_p(const std::string &service_path) { sb.write(service_path + "/.keep", ""); unlink(sb.path(service_path + "/.keep").c_str()); }
  bool is_dir(const std::string &service_path) const {
    struct stat st;
    // lstat looks at the entry itself, so a link to a directory does not count as a directory.
    return lstat(sb.path(service_path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  bool is_link(const std::string &service_path) const {
    struct stat st;
    return lstat(sb.path(service_path).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  }
  void link(const std::string &target_service, const std::string &link_service) const {
    // Both ends are turned into sandbox paths, so the link never points at the host's own files.
    ASSERT_EQ(0, symlink(sb.path(target_service).c_str(), sb.path(link_service).c_str()));
  }

  testsupport::Sandbox sb;
};
