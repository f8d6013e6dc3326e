// Writing entries: level and output-type rules, the day/hour files, hex dumps
// and the console-only helpers.
#include <cstring>
#include <regex>
#include <string>

#include "log_fixture.h"

namespace {

// Console dumps are framed by 35 dashes and file dumps by 31, so a dump sent to the wrong place
// fails the comparison.
const char kDash35[] = "-----------------------------------\r\n";
const char kDash31[] = "-------------------------------\r\n";

}  // namespace

TEST_F(LogTest, LevelAndOutputTypeRules) {
  // now fixed mid-hour so every file entry lands in the same hour file
  const time_t now = local_time_of(2024, 6, 15, 10, 30, 0);
  // The rows cover three rules. An entry passes if its level is not above the configured one,
  // compared unsigned: -1 becomes the largest unsigned value, so level 200 passes. Type 0 drops
  // the entry, 2 writes it to the file, and the other values tried here (-1, 1, 3, 4, 7) go to the
  // console. Levels 0, 1 and 2 have named tags, while higher ones get the bare prefix.
  struct Case {
    bool sdk;
    int level, type;  // configured
    unsigned msg;     // entry level
    const char *where;  // "none", "console" or "file"
    const char *tag;
  } cases[] = {
      {false, 1, 1, 2, "none", ""},
      {false, 1, 1, 0, "console", "IOT-ERROR-"},
      {false, 1, 1, 1, "console", "IOT-DEBUG-"},
      {false, 2, 2, 2, "file", "IOT-TRACE-"},
      {false, 9, 0, 0, "none", ""},
      {false, 5, 3, 3, "console", "IOT-"},
      {false, -1, 7, 200, "console", "IOT-"},  // level compared unsigned
      {false, 2, -1, 0, "console", "IOT-ERROR-"},
      {true, 1, 2, 2, "none", ""},
      {true, 2, 2, 0, "file", "SDK-ERROR-"},
      {true, 2, 0, 0, "none", ""},
      {true, 3, 1, 3, "console", "SDK-"},
      {true, 2, 4, 1, "console", "SDK-DEBUG-"},
  };
  int row = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(row++);
    // Set again for each row, so time used by earlier rows cannot push a stamp out of the range
    // checked below.
    plat::set_clock(now);
    std::string hour = core::log_hour_file(plat::wall_time());
    // Removes the previous row's file; otherwise a "none" row would find it and a "file" row would
    // read two entries.
    unlink(sb.path(hour).c_str());
    sb.clear_console();
    // The journal is not cleared between rows, so its length marks where this row's lines begin.
    size_t journal_before = sb.journal().size();
    int r;
    if (c.sdk) {
      iot_log_init(c.level, c.type);
      r = keste_log(c.msg, "entry %d\n", 42);
      EXPECT_EQ(0, r);  // the SDK log always answers 0
    } else {
      mLogInit(c.level, c.type);
      r = mlog(c.msg, "entry %d\n", 42);
      // Unlike the SDK log, mlog tells the caller whether the entry was written: 1 if it was, 0 if
      // it was dropped.
      EXPECT_EQ(strcmp(c.where, "none") == 0 ? 0 : 1, r);
    }
    std::string out = strcmp(c.where, "file") == 0 ? sb.read(hour) : sb.console();
    if (strcmp(c.where, "none") == 0) {
      EXPECT_EQ("", sb.console());
      EXPECT_FALSE(sb.exists(hour));
      continue;
    }
    // The pattern covers the whole output, so a second entry or stray text fails. The captured
    // digits are the time in seconds.
    std::regex re(std::string("^") + c.tag + "([0-9]+)- entry 42\n$");
    std::smatch m;
    // Must be an ASSERT, since the lines below use the captured group, which is empty without a
    // match.
    ASSERT_TRUE(std::regex_match(out, m, re)) << out;
    long long t = std::stoll(m[1]);
    EXPECT_GE(t, (long long)now);
    // Two seconds of slack allow for the clock moving on between setting it and writing the entry.
    EXPECT_LE(t, (long long)now + 2);
    if (strcmp(c.where, "file") == 0) {
      EXPECT_EQ("", sb.console());
    }
    // Only the SDK log flushes the file systems after an entry.
    bool synced = false;
    auto j = sb.journal();
    for (size_t i = journal_before; i < j.size(); i++) synced |= j[i].find("\"act\":\"sync\"") != std::string::npos;
    EXPECT_EQ(c.sdk, synced);
  }
}

TEST_F(LogTest, EntriesAppendToTheHourFile) {
  plat::set_clock(local_time_of(2024, 6, 15, 10, 30, 0));
  mLogInit(2, 2);
  EXPECT_EQ(1, mlog(0, "one\n"));
  EXPECT_EQ(1, mlog(2, "two %s\n", "x"));
  std::string text = sb.read("/iot/log/20240615/10.log");
  // The second tag directly after the first entry's newline shows that the file was appended to,
  // not rewritten.
  EXPECT_NE(std::string::npos, text.find("- one\nIOT-TRACE-"));
  EXPECT_NE(std::string::npos, text.find("- two x\n"));
  // A long entry is written whole.
  std::string big(5000, 'z');
  EXPECT_EQ(1, mlog(1, "%s\n", big.c_str()));
  EXPECT_NE(std::string::npos, sb.read("/iot/log/20240615/10.log").find(big + "\n"));
}

TEST_F(LogTest, MidnightRolloverStartsNewDayAndHourFile) {
  mLogInit(2, 2);
  iot_log_init(2, 2);
  mode_t old = umask(0);  // so the directory mode below is the one the log asks for
  plat::set_clock(local_time_of(2024, 6, 15, 23, 59, 59));
  EXPECT_EQ(1, mlog(0, "before midnight\n"));
  // One second later both the day directory and the hour file change: 20240615/23.log becomes
  // 20240616/00.log.
  plat::set_clock(local_time_of(2024, 6, 16, 0, 0, 0));
  EXPECT_EQ(1, mlog(0, "after midnight\n"));
  keste_log(1, "sdk after\n");
  // The umask belongs to the whole process, so it is restored before an ASSERT can leave the test
  // early.
  umask(old);
  std::string before = sb.read("/iot/log/20240615/23.log");
  std::string after = sb.read("/iot/log/20240616/00.log");
  EXPECT_NE(std::string::npos, before.find("before midnight"));
  EXPECT_EQ(std::string::npos, before.find("after midnight"));
  EXPECT_NE(std::string::npos, after.find("after midnight"));
  // Both logs share one hour file, so the SDK entry appears next to the one from mlog.
  EXPECT_NE(std::string::npos, after.find("SDK-DEBUG-"));
  struct stat st;
  ASSERT_EQ(0, stat(sb.path("/iot/log/20240616").c_str(), &st));
  EXPECT_EQ(0755u, st.st_mode & 07777);  // never world-writable
}

TEST_F(LogTest, LinkInPlaceOfHourFileIsNotFollowed) {
  plat::set_clock(local_time_of(2024, 6, 15, 10, 30, 0));
  mLogInit(2, 2);
  sb.write("/media/ram/victim", "keep");
  // The day directory has to exist before the link can be put where the hour file would go.
  mkdir_p("/iot/log/20240615");
  link("/media/ram/victim", "/iot/log/20240615/10.log");
  // The entry is lost and reported with 0; it is not written through the link.
  EXPECT_EQ(0, mlog(0, "into the link\n"));
  EXPECT_EQ("keep", sb.read("/media/ram/victim"));
}

TEST_F(LogTest, UnwritableLogStoreDropsTheEntry) {
  plat::set_clock(local_time_of(2024, 6, 15, 10, 30, 0));
  mLogInit(2, 2);
  // A plain file where the day directory should be: nothing can be opened.
  sb.write("/iot/log/20240615", "not a directory");
  EXPECT_EQ(0, mlog(0, "lost\n"));
}

TEST_F(LogTest, HexDumpFormats) {
  uint8 bytes[17];
  // Values 0 to 15 fill one line of sixteen, and 0xAB starts a second one, which also shows that
  // the digits are lower case.
  for (int i = 0; i < 17; i++) bytes[i] = uint8(i == 16 ? 0xAB : i);
  // The two bodies differ only in the gap after the eighth byte: the console has four spaces there
  // and the file three.
  const std::string body_console =
      "00 01 02 03 04 05 06 07    08 09 0a 0b 0c 0d 0e 0f \r\nab \r\n";
  const std::string body_file = "00 01 02 03 04 05 06 07   08 09 0a 0b 0c 0d 0e 0f \r\nab \r\n";

  mLogInit(2, 1);
  EXPECT_EQ(1, mlogHex(1, bytes, 17));
  EXPECT_EQ(std::string(kDash35) + body_console + kDash35, sb.console());
  sb.clear_console();
  EXPECT_EQ(1, mlogHex(1, bytes, 0));
  // A length of 0 still counts as written and gives the two frame lines with nothing between them.
  EXPECT_EQ(std::string(kDash35) + kDash35, sb.console());
  sb.clear_console();
  mLogInit(1, 1);
  EXPECT_EQ(0, mlogHex(2, bytes, 17));  // above the configured level
  mLogInit(2, 0);
  EXPECT_EQ(0, mlogHex(0, bytes, 17));  // output off
  EXPECT_EQ("", sb.console());

  iot_log_init(2, 1);
  // keste_logHex answers 0 even though it printed. Its console form also starts with an empty
  // line, which its file form below does not have.
  EXPECT_EQ(0, keste_logHex(0, bytes, 17));
  EXPECT_EQ(std::string("\r\n") + kDash35 + body_console + kDash35, sb.console());
  sb.clear_console();

  plat::set_clock(local_time_of(2024, 6, 15, 10, 30, 0));
  const std::string hour = "/iot/log/20240615/10.log";
  mLogInit(2, 2);
  EXPECT_EQ(1, mlogHex(0, bytes, 17));
  EXPECT_EQ(std::string(kDash31) + body_file + kDash31, sb.read(hour));
  // The whole file is compared, so the previous dump has to be removed first.
  unlink(sb.path(hour).c_str());
  EXPECT_EQ(1, mlogHex(0, bytes, 0));
  EXPECT_EQ(std::string(kDash31) + kDash31, sb.read(hour));
  unlink(sb.path(hour).c_str());
  iot_log_init(2, 2);
  keste_logHex(0, bytes, 8);
  // With exactly eight bytes the wider gap is still printed, so the line ends in three spaces.
  EXPECT_EQ(std::string(kDash31) + "00 01 02 03 04 05 06 07   \r\n" + kDash31, sb.read(hour));
  EXPECT_EQ("", sb.console());
}

TEST_F(LogTest, ConsoleDumpsAndStampedMessagesIgnoreTheLogSettings) {
  // Level 0 and type 0 would drop ordinary entries, so all output below comes from helpers that do
  // not look at these settings.
  mLogInit(0, 0);
  iot_log_init(0, 0);
  const uint8 bytes[] = {0xde, 0xad};
  plat::set_clock(1718447405);
  dhex("rx", bytes, 2);
  std::string out = sb.console();
  std::smatch m;
  // The stamp is the time in seconds followed by a literal letter l, and the frame ends in 35
  // dashes.
  ASSERT_TRUE(std::regex_match(out, m, std::regex("^\r\n-\\[([0-9]+)l\\[----------rx------------------------\r\n"
                                                  "de ad \r\n-{35}\r\n$")))
      << out;
  EXPECT_NEAR(1718447405.0, std::stod(m[1]), 2.0);
  sb.clear_console();
  display_hex("tx", bytes, 0);
  // display_hex prints no time stamp, and no bytes leaves just the title and the closing line.
  EXPECT_EQ(std::string("\r\n-----------tx------------------------\r\n") + kDash35, sb.console());
  sb.clear_console();

  plat::set_clock(local_time_of(2024, 6, 15, 10, 30, 5));
  dmsg("hello %d\n", 3);
  display_msg("world\n");
  out = sb.console();
  // The two helpers share the month/day and time stamp but differ in the separator: dmsg puts "- "
  // after it and display_msg ": ".
  EXPECT_TRUE(std::regex_match(out, std::regex("^06/15 10:30:0[5-7]\\.[0-9]+- hello 3\n"
                                               "06/15 10:30:0[5-7]\\.[0-9]+: world\n$")))
      << out;
}

TEST_F(LogTest, DayDirectoryAndDateTexts) {
  plat::set_clock(local_time_of(2024, 3, 1, 12, 0, 0));
  char dir[IOT_LOG_DIR_LEN];
  char date[IOT_LOG_DATE_LEN];
  // The result is the length of the text: 9 characters of "/iot/log/" plus 8 for the date make 17.
  // The second argument is the number of days to go back.
  EXPECT_EQ(17, iot_get_day_dir(dir, 0));
  EXPECT_STREQ("/iot/log/20240301", dir);
  EXPECT_EQ(17, get_day_dir(dir, 1));
  EXPECT_STREQ("/iot/log/20240229", dir);  // leap day
  // 29 February 2024 lies in between, so 366 days back from 1 March 2024 is 1 March 2023.
  EXPECT_EQ(8, iot_get_day_date(date, 366));
  EXPECT_STREQ("20230301", date);
  EXPECT_EQ(0, iot_get_day_date(nullptr, 0));
}

TEST_F(LogTest, MkdirsCreatesEveryLevelWithoutWorldWrite) {
  // With no umask, the modes checked below are exactly those the function asked for.
  mode_t old = umask(0);
  EXPECT_EQ(1, iot_mkdirs("/iot/log/a/b/c"));
  umask(old);
  struct stat st;
  for (const char *p : {"/iot/log/a", "/iot/log/a/b", "/iot/log/a/b/c"}) {
    ASSERT_EQ(0, stat(sb.path(p).c_str(), &st)) << p;
    EXPECT_EQ(0755u, st.st_mode & 07777) << p;
  }
  // A directory that already exists counts as success, so callers need not check first.
  EXPECT_EQ(1, mkdirs("/iot/log/a/b/c"));  // already there
  sb.write("/iot/log/file", "x");
  // A plain file in the middle of the path cannot become a directory, so the call fails.
  EXPECT_EQ(0, iot_mkdirs("/iot/log/file/sub"));
  // The prefix has 9 characters, and 9 + 503 = 512, a length that is refused.
  std::string longer = "/iot/log/" + std::string(503, 'x');  // 512 characters
  EXPECT_EQ(0, iot_mkdirs(longer.c_str()));
  EXPECT_FALSE(sb.exists(longer));
  EXPECT_EQ(0, iot_mkdirs(nullptr));
}
