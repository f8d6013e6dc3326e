// The layer's log hook: silent by default, level masks, the line layout.
#include <string>

#include "unit/ks_api/ks_fixture.h"

namespace {

using kstest::logs;

// Checks the log hook directly, with no modem or sandbox: ks_ol_log filters by level, formats the
// line and hands it to on_log, which appends it to the shared capture. SetUp resets the layer so
// callback and level start at their defaults, and TearDown resets it again so no callback leaks
// into later tests. lines() returns a copy taken under the lock.
class KsLog : public ::testing::Test {
 protected:
  void SetUp() override {
    ks::reset_for_tests();
    std::lock_guard<std::mutex> g(logs().mu);
    logs().lines.clear();
  }
  void TearDown() override { ks::reset_for_tests(); }
  static std::vector<std::pair<int, std::string>> lines() {
    std::lock_guard<std::mutex> g(logs().mu);
    return logs().lines;
  }
};

TEST_F(KsLog, SilentUntilTheHostSetsACallback) {
  ks_ol_log(KS_OL_LOG_ERROR, "a.c", "f", 1, "x");  // no callback: dropped, no crash
  EXPECT_EQ(log_configure()->callback, nullptr);
  EXPECT_EQ(log_configure()->level, KS_OL_LOG_NONE);
  // A callback alone is not enough: with level NONE even an error is dropped.
  KS_OL_Liblog_Level_Set(KS_OL_LOG_NONE, kstest::on_log);
  ks_ol_log(KS_OL_LOG_ERROR, "a.c", "f", 1, "x");
  EXPECT_TRUE(lines().empty());
}

// The configured level acts as a mask: WARNING lets error and warning through and drops notice and
// debug.
TEST_F(KsLog, PassesOnlyLevelsWhoseBitsAreAllConfigured) {
  EXPECT_EQ(KS_OL_Liblog_Level_Set(KS_OL_LOG_WARNING, kstest::on_log), 0);
  EXPECT_EQ(log_configure()->level, KS_OL_LOG_WARNING);
  ks_ol_log(KS_OL_LOG_ERROR, "a.c", "f", 1, "error");
  ks_ol_log(KS_OL_LOG_WARNING, "a.c", "f", 1, "warning");
  ks_ol_log(KS_OL_LOG_NOTICE, "a.c", "f", 1, "notice");
  ks_ol_log(KS_OL_LOG_DEBUG, "a.c", "f", 1, "debug");
  auto l = lines();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_NE(l[0].second.find("error"), std::string::npos);
  EXPECT_EQ(l[0].first, KS_OL_LOG_ERROR);
  EXPECT_NE(l[1].second.find("warning"), std::string::npos);
}

// The path is cut after the last slash or backslash, a null file leaves empty brackets, and the
// line number is padded to three digits, so 7 becomes 007 while 1234 stays whole.
TEST_F(KsLog, LineLayout) {
  KS_OL_Liblog_Level_Set(KS_OL_LOG_DEBUG, kstest::on_log);
  ks_ol_log(KS_OL_LOG_ERROR, "/src/ks/wwan/ks_wwan.c", "KS_WWAN_Initialize", 7, "dsi_init failed, result:%d.", -1);
  ks_ol_log(KS_OL_LOG_ERROR, "C:\\build\\ks_sim.c", "g", 1234, "w");
  ks_ol_log(KS_OL_LOG_ERROR, nullptr, "h", 5, "n");
  auto l = lines();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0].second, "[ks_wwan.c]KS_WWAN_Initialize|007::dsi_init failed, result:-1.\n");
  EXPECT_EQ(l[1].second, "[ks_sim.c]g|1234::w\n");
  EXPECT_EQ(l[2].second, "[]h|005::n\n");
}

TEST_F(KsLog, LongLinesAreCutTo1024CharactersPlusLineEnd) {
  KS_OL_Liblog_Level_Set(KS_OL_LOG_DEBUG, kstest::on_log);
  std::string big(3000, 'x');
  ks_ol_log(KS_OL_LOG_ERROR, "f.c", "fn", 1, "%s", big.c_str());
  auto l = lines();
  ASSERT_EQ(l.size(), 1u);
  // The prefix counts towards the 1024 characters; the newline is added after the cut, giving
  // 1025.
  EXPECT_EQ(l[0].second.size(), 1025u);
  EXPECT_EQ(l[0].second.back(), '\n');
  EXPECT_EQ(l[0].second.rfind("[f.c]fn|001::xxx", 0), 0u);
}

}  // namespace
