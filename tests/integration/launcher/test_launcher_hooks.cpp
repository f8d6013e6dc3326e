// The launcher journals and prints each call of its moving hooks and of the
// BLE-data and event callbacks it registers with init_cb.
#include <fstream>
#include <sstream>

#include "support/sandbox.h"
#include "support/spawn.h"

namespace {
std::string read_all(const std::string &p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
}  // namespace

// The fake library makes its calls and returns, and --once lets the launcher end after that. Both
// outputs are read only after the exit, when they are complete.
TEST(LauncherHooks, HookAndCallbackCallsArePrintedAndJournaled) {
  testsupport::Sandbox sb;
  std::string out = sb.path("/tmp/iotsvr.out");
  int pid = testsupport::spawn_program(IOTSVR_BIN, {"--root", sb.root(), "--lib", FAKE_SERVICE_LIB, "--once"}, out);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(0, testsupport::wait_program(pid));
  std::string journal = read_all(sb.path("/run/platform.journal"));
  for (const char *want : {"\"act\":\"bt_msg\",\"len\":4,\"hex\":\"01024154\"",
                           "\"act\":\"event\",\"source\":\"gsensor\",\"event\":\"motion\"",
                           "\"act\":\"event\",\"source\":\"odd\\\"source\",\"event\":\"back\\\\slash\\u000a\"",
                           "\"act\":\"hook\",\"hook\":\"moving_lock\",\"v\":1",
                           "\"act\":\"hook\",\"hook\":\"moving_unlock\",\"v\":1"})
    EXPECT_NE(std::string::npos, journal.find(want)) << want << "\n" << journal;
  std::string console = read_all(out);
  // Each text includes its newline, so nothing may follow the value on that line.
  for (const char *want : {"iotsvr: BLE data 4 bytes 01024154\n", "iotsvr: event gsensor motion\n",
                           "iotsvr: moving_lock hook 1\n", "iotsvr: moving_unlock hook 1\n"})
    EXPECT_NE(std::string::npos, console.find(want)) << want << "\n" << console;
}
