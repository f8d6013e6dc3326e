// Shell helpers and the procfs queries.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unistd.h>

#include "core/iot_log.h"
#include "core/iot_log_internal.h"
#include "core/kest_common.h"
#include "core/kest_common_internal.h"
#include "platform/platform.h"
#include "support/sandbox.h"

namespace {

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override { core::log_reset_for_tests(); }
  void TearDown() override { core::log_reset_for_tests(); }
  // Counts journal lines that contain the text; a line holding it twice still counts once.
  int journal_count(const std::string &needle) const {
    int n = 0;
    for (const auto &l : sb.journal()) n += l.find(needle) != std::string::npos;
    return n;
  }
  testsupport::Sandbox sb;
};

}  // namespace

TEST_F(ShellTest, CommandStatusRules) {
  struct Case {
    // Encoded as by wait(2): the exit code sits in the second byte, so exit code 1 is 1 * 256 =
    // 256, while a plain 9 means ended by signal 9.
    int wait_status;  // what the shell reports; -1 = runner failure
    int result;
    const char *line;
  } cases[] = {
      {0, 1, nullptr},
      {256, 0, "execute_cmd_ignore_output shell cmd fail, cmd:false,status:256\n"},  // exit code 1
      {9, 0, "execute_cmd_ignore_output shell cmd fail, cmd:false,status:9\n"},      // killed
      {-1, 0, "execute_cmd_ignore_output exec_cmd fail, cmd:false,ret:-1\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.wait_status);
    plat::set_shell_handler([&](const std::string &, std::string &) { return c.wait_status; });
    // Cleared in each round so that the text found belongs to this case; a successful command must
    // print nothing at all.
    sb.clear_console();
    EXPECT_EQ(c.result, execute_cmd_ignore_output("false"));
    if (c.line) {
      EXPECT_NE(std::string::npos, sb.console().find(c.line)) << sb.console();
    } else {
      EXPECT_EQ("", sb.console());
    }
  }
  // The console was last cleared at the start of the final round, so this line comes from the
  // runner failure.
  EXPECT_NE(std::string::npos, sb.console().find("execute_cmd popen fail!\n"));
  // All four runs are journalled, the failed ones included.
  EXPECT_EQ(4, journal_count("\"act\":\"shell\",\"cmd\":\"false\""));
}

TEST_F(ShellTest, CommandOutputIsBoundedByTheBuffer) {
  plat::set_shell_handler([](const std::string &cmd, std::string &out) {
    out = cmd == "echo" ? "hello world" : "";
    return 0;
  });
  char buf[6];
  memset(buf, '#', sizeof buf);
  // Six bytes hold five characters and the terminator, so "hello world" is cut to "hello" and the
  // call still succeeds.
  EXPECT_EQ(1, execute_cmd_with_output("echo", buf, sizeof buf));
  EXPECT_STREQ("hello", buf);
  int status = -5;
  char big[32];
  // The result convention differs from the call above: here 0 is success and -1 failure, and the
  // command's own status goes to the pointer. It starts at -5 to show that it is really written.
  EXPECT_EQ(0, execute_cmd("echo", &status, big, sizeof big));
  EXPECT_EQ(0, status);
  EXPECT_STREQ("hello world", big);
  // Status and buffer may both be null when the caller wants neither; a null command is refused.
  EXPECT_EQ(0, execute_cmd("echo", nullptr, nullptr, 0));
  EXPECT_EQ(-1, execute_cmd(nullptr, &status, big, sizeof big));
}

TEST_F(ShellTest, UptimeFromProcfs) {
  struct Case {
    const char *content;  // nullptr: no file
    int ok;
    // Whole seconds, cut and not rounded: 0.99 gives 0. A sign, a trailing letter as in "12x" or a
    // number too large for 64 bits makes the call fail.
    int64 seconds;
  } cases[] = {
      {"12345.67 54321.00\n", 1, 12345}, {"7 8\n", 1, 7},   {"0.99 1.00\n", 1, 0},
      {"abc 1\n", 0, 0},                 {"", 0, 0},         {"-5.0 1.0\n", 0, 0},
      {"99999999999999999999.5 1\n", 0, 0}, {"12x 1\n", 0, 0}, {nullptr, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.content ? c.content : "no file");
    unlink(sb.path("/proc/uptime").c_str());
    if (c.content) sb.write("/proc/uptime", c.content);
    // Starts at -1 so that the valid answer 0 cannot be mistaken for an untouched variable.
    int64 s = -1;
    sb.clear_console();
    EXPECT_EQ(c.ok, get_system_uptime(&s));
    if (c.ok) {
      EXPECT_EQ(c.seconds, s);
    } else {
      EXPECT_NE(std::string::npos, sb.console().find("get_system_uptime get system uptime error\r\n"));
    }
  }
  EXPECT_EQ(0, journal_count("\"act\":\"shell\""));  // read directly, no shell
}

TEST_F(ShellTest, ProcessLookupScansProcComm) {
  sb.write("/proc/123/comm", "iotsvr\n");
  sb.write("/proc/456/comm", "mosquitto\n");
  sb.write("/proc/789/comm", "averyveryverylo\n");  // the kernel keeps 15 characters
  sb.write("/proc/sys/comm", "iot\n");                // not a process directory
  EXPECT_EQ(123, core::find_process_id("iotsvr"));
  // The wanted name must be cut to the same 15 characters before comparing, since the full name
  // never appears in comm.
  EXPECT_EQ(789, core::find_process_id("averyveryverylongname"));
  // "iot" is also the beginning of "iotsvr", so this fails if a prefix is taken for a match or if
  // /proc/sys is searched.
  EXPECT_EQ(-1, core::find_process_id("iot"));
  // Returns 1 or 0 for found or not, unlike find_process_id, which returns the number itself or
  // -1.
  EXPECT_EQ(1, get_process_id("mosquitto"));
  EXPECT_NE(std::string::npos, sb.console().find("get_process_id "));
  EXPECT_EQ(0, get_process_id("iot"));
  EXPECT_NE(std::string::npos, sb.console().find("get_process_id get process id error\r\n"));
  // Shell syntax in the name is only ever a name.
  EXPECT_EQ(0, get_process_id("x; reboot"));
  EXPECT_EQ(0, get_process_id(nullptr));
  EXPECT_EQ(0, journal_count("\"act\":\"shell\""));
}
