// Log-store maintenance: age-based cleaning, the free-space guard, removal of
// one day directory; links in the store are never followed.
#include <string>

#include "log_fixture.h"

namespace {

class LogStoreTest : public LogTest {
 protected:
  void SetUp() override {
    LogTest::SetUp();
    mLogInit(2, 1);  // cleaning messages to the captured console
  }
  void TearDown() override {
    // The hook may refer to a local variable of the test body, which is gone by now, so it is
    // removed before the rest of the teardown.
    core::set_free_space_source_for_tests(nullptr);
    LogTest::TearDown();
  }
  void day(const std::string &name) { sb.write("/iot/log/" + name + "/10.log", "entry\n"); }
  // A directory outside the store that links in the store point to.
  void outside_target() { sb.write("/media/ram/precious/data.txt", "keep me"); }
};

}  // namespace

TEST_F(LogStoreTest, AgeCleaningKeepsFourDaysAndNeverFollowsLinks) {
  plat::set_clock(local_time_of(2024, 6, 15, 12, 0, 0));
  // Counting 15 June itself, the 15th, 14th, 13th and 12th are kept and the 11th goes. The undated
  // tmp directory goes as well, while the plain file next to them stays.
  for (const char *d : {"20240615", "20240614", "20240613", "20240612", "20240611", "tmp"}) day(d);
  sb.write("/iot/log/iot_seg.txt", "crash record");
  outside_target();
  link("/media/ram/precious", "/iot/log/20240101");  // looks like an old day directory
  EXPECT_EQ(1, clean_dir_log());
  for (const char *d : {"20240615", "20240614", "20240613", "20240612"}) EXPECT_TRUE(is_dir("/iot/log/" + std::string(d))) << d;
  EXPECT_FALSE(sb.exists("/iot/log/20240611"));
  EXPECT_FALSE(sb.exists("/iot/log/tmp"));
  EXPECT_EQ("crash record", sb.read("/iot/log/iot_seg.txt"));
  EXPECT_EQ("keep me", sb.read("/media/ram/precious/data.txt"));
  // Its name is far older than the limit, yet the link itself is left in place as well as its
  // target.
  EXPECT_TRUE(is_link("/iot/log/20240101"));
  std::string out = sb.console();
  EXPECT_NE(std::string::npos, out.find("IOT-ERROR-")) << out;
  EXPECT_NE(std::string::npos, out.find(" delete file: 20240611\r\n")) << out;
  EXPECT_NE(std::string::npos, out.find(" delete file: tmp\r\n")) << out;
  // Lines with *** name entries inside a directory, and lines with ### name the directory itself.
  EXPECT_NE(std::string::npos, out.find("*** remove:/iot/log/tmp/10.log\n")) << out;
  EXPECT_NE(std::string::npos, out.find("### remove:/iot/log/20240611\n")) << out;
}

TEST_F(LogStoreTest, ClockBefore2021DisablesAgeCleaning) {
  for (time_t bad : {time_t(0), time_t(1616223268)}) {
    plat::set_clock(bad);
    day("20200101");
    // Normal cleaning removes tmp whatever the date, so finding it afterwards shows that the
    // refusal comes before any deletion.
    day("tmp");
    sb.clear_console();
    EXPECT_EQ(0, clean_dir_log());
    EXPECT_EQ("clean_dir_log Date error return\n", sb.console());
    EXPECT_TRUE(is_dir("/iot/log/20200101"));
    EXPECT_TRUE(is_dir("/iot/log/tmp"));
  }
  // The limit is inclusive: 1616223268 is refused above, and one second more is accepted.
  plat::set_clock(1616223269);  // first accepted second
  EXPECT_EQ(1, clean_dir_log());
  EXPECT_FALSE(sb.exists("/iot/log/20200101"));
}

TEST_F(LogStoreTest, MissingStoreIsReportedNotCreated) {
  plat::set_clock(local_time_of(2024, 6, 15, 12, 0, 0));
  // rmdir works only on an empty directory, so this also confirms that the sandbox starts with an
  // empty store.
  ASSERT_EQ(0, rmdir(sb.path("/iot/log").c_str()));
  EXPECT_EQ(0, clean_dir_log());
  EXPECT_NE(std::string::npos, sb.console().find("--no dir /iot/log\n"));
  EXPECT_EQ(0, force_clean_log());
  EXPECT_NE(std::string::npos, sb.console().find("force_clean_log entry ...\n"));
  EXPECT_FALSE(sb.exists("/iot/log"));
}

TEST_F(LogStoreTest, FreeSpaceGuardRemovesOnlyTheOldestDayOnThe61stCycle) {
  // 1 << 20 is 1048576 bytes, below the limit of 5242880, so the guard has to act once it checks.
  int64_t free_bytes = 1 << 20;
  // Captured by reference, so the later assignment to free_bytes changes what the guard sees.
  core::set_free_space_source_for_tests([&] { return free_bytes; });
  day("20240101");
  day("20231231");
  outside_target();
  link("/media/ram/precious", "/iot/log/1");  // smallest number of all, but a link
  // The first 60 calls only count and return 0. The 61st checks the space, removes one day and
  // sets the counter back to 0.
  for (int i = 1; i <= 60; i++) EXPECT_EQ(0, check_disk_statfs());
  EXPECT_EQ(60, core::disk_check_counter());
  EXPECT_TRUE(is_dir("/iot/log/20231231"));
  EXPECT_EQ(1, check_disk_statfs());
  EXPECT_FALSE(sb.exists("/iot/log/20231231"));
  EXPECT_TRUE(is_dir("/iot/log/20240101"));
  EXPECT_EQ("keep me", sb.read("/media/ram/precious/data.txt"));
  EXPECT_EQ(0, core::disk_check_counter());
  std::string out = sb.console();
  EXPECT_NE(std::string::npos, out.find("force_clean_log remove_id:20231231/20231231\n")) << out;
  EXPECT_NE(std::string::npos, out.find("+++ check_root_disk: 1048576 / 5242880\n")) << out;

  // Enough space: the next 61st cycle only reports.
  free_bytes = 5242880;
  // The counter is at 0 again, so 61 calls contain exactly one check and print exactly one line.
  // Free space equal to the limit is enough, and nothing is removed.
  sb.clear_console();
  for (int i = 1; i <= 61; i++) check_disk_statfs();
  EXPECT_TRUE(is_dir("/iot/log/20240101"));
  EXPECT_EQ("+++ check_root_disk: 5242880 / 5242880\n", sb.console());
}

TEST_F(LogStoreTest, GuardReadsTheRootFileSystemWithoutAHook) {
  for (int i = 1; i <= 61; i++) check_root_disk();
  long long free_bytes = -1, limit = 0;
  // The real amount of free space is unknown here, so just its sign and the fixed limit are
  // checked.
  ASSERT_EQ(2, sscanf(sb.console().c_str(), "+++ check_root_disk: %lld / %lld", &free_bytes, &limit));
  EXPECT_GT(free_bytes, 0);
  EXPECT_EQ(5242880, limit);
}

TEST_F(LogStoreTest, ForceCleanTakesUndatedNamesFirstThenTheSmallestDate) {
  day("20240102");
  day("tmp");
  day("20240101");
  EXPECT_EQ(1, force_clean_log());
  EXPECT_FALSE(sb.exists("/iot/log/tmp"));
  // The line shows the name and the number it is ranked by. An undated name ranks as 1, below any
  // date such as 20240101, so it goes first.
  EXPECT_NE(std::string::npos, sb.console().find("remove_id:tmp/1\n"));
  // Each call removes one directory, so the older date goes on this second call and 20240102 is
  // still there.
  EXPECT_EQ(1, force_clean_log());
  EXPECT_FALSE(sb.exists("/iot/log/20240101"));
  EXPECT_TRUE(is_dir("/iot/log/20240102"));
}

TEST_F(LogStoreTest, RemoveFilesStaysInsideTheDirectory) {
  day("old");
  sb.write("/iot/log/old/full/x.log", "x");
  mkdir_p("/iot/log/old/empty");
  outside_target();
  link("/media/ram/precious", "/iot/log/old/link");
  // A non-empty subdirectory stays, so the directory itself cannot go.
  EXPECT_EQ(-1, remove_files("/iot/log", "old"));
  EXPECT_FALSE(sb.exists("/iot/log/old/10.log"));
  EXPECT_FALSE(sb.exists("/iot/log/old/empty"));
  // A link inside the directory is removed as an entry of its own, and what it points to stays.
  EXPECT_FALSE(is_link("/iot/log/old/link"));
  EXPECT_TRUE(sb.exists("/iot/log/old/full/x.log"));
  EXPECT_EQ("keep me", sb.read("/media/ram/precious/data.txt"));
  std::string out = sb.console();
  EXPECT_NE(std::string::npos, out.find("*** remove:/iot/log/old/full failed")) << out;
  // This line appears although the directory is still there, so it reports the attempt; the return
  // value tells whether it worked.
  EXPECT_NE(std::string::npos, out.find("### remove:/iot/log/old\n")) << out;

  // Names that leave the directory, and a link named as an entry, are refused.
  link("/media/ram/precious", "/iot/log/2019");
  // Here the link is the directory to be cleaned, not an entry in it, so it is refused and left in
  // place.
  EXPECT_EQ(-1, remove_files("/iot/log", "2019"));
  EXPECT_EQ(-1, remove_files("/iot/log", "../../media/ram/precious"));
  EXPECT_EQ(-1, remove_files("/iot/log", ".."));
  EXPECT_EQ("keep me", sb.read("/media/ram/precious/data.txt"));
  EXPECT_TRUE(is_link("/iot/log/2019"));

  sb.write("/iot/log/done/a", "a");
  // With just plain files inside, the directory can go as well and the result is 0.
  EXPECT_EQ(0, remove_files("/iot/log", "done"));
  EXPECT_FALSE(sb.exists("/iot/log/done"));
}
