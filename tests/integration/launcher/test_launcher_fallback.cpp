// The launcher runs the library the record names, falls back to the other
// file and then to the build's own when it cannot be loaded, and points the
// record at the one that runs.
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "support/sandbox.h"
#include "support/spawn.h"

namespace {

// A missing file reads as an empty string, so it shows up as a failed comparison and not as an
// error here.
std::string read_all(const std::string &p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
void write_all(const std::string &p, const std::string &d) { std::ofstream(p, std::ios::binary) << d; }

constexpr const char *kMain = "/iot/lib/libIotSvr.so";
constexpr const char *kAlt = "/iot/lib/libIotSvrEx.so";

// Returns the program's exit status, or -1 when it could not be spawned. Every run in a sandbox
// uses the same output file, which is read only after the program has ended.
int run(const testsupport::Sandbox &sb, std::vector<std::string> args, std::string *out) {
  const std::string o = sb.path("/tmp/iotsvr.out");
  args.insert(args.begin(), {"--root", sb.root()});
  int pid = testsupport::spawn_program(IOTSVR_BIN, args, o);
  int st = pid > 0 ? testsupport::wait_program(pid) : -1;
  *out = read_all(o);
  return st;
}

}  // namespace

// Each case puts the contents under test in the recorded file and a good library in the other one.
// --which then reports the choice, --once runs it and moves the record, and a second --which must
// find record and choice in agreement.
TEST(LauncherFallback, BrokenRecordedLibraryFallsBackAndTheRecordFollows) {
  const std::string good = read_all(FAKE_SERVICE_LIB);
  // The cases below cut the library at 200 bytes and patch bytes 18 and 19, so it must be longer
  // than that.
  ASSERT_GT(good.size(), 1000u);
  std::string other_arch = good;
  other_arch[18] = char(other_arch[18] == 0x28 ? 0x3E : 0x28);  // e_machine: ARM <-> x86-64
  // The field is two bytes, low byte first, and both values fit in the low one.
  other_arch[19] = 0;
  struct Case {
    const char *name;
    const char *record;    // nullptr: none
    std::string recorded;  // the contents of the file the record names
    const char *runs;
    // Looked for in the journal only when the library that runs is not the recorded one.
    const char *why;
  } cases[] = {
      {"truncated", kAlt, good.substr(0, good.size() / 2), kMain, "past the end"},
      {"last byte missing", kAlt, good.substr(0, good.size() - 1), kMain, "past the end"},
      {"empty", kAlt, "", kMain, "not an ELF file"},
      {"other architecture", kAlt, other_arch, kMain, ""},
      {"main broken", kMain, good.substr(0, 200), kAlt, ""},
      {"no record", nullptr, good, kMain, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::Sandbox sb;
    const char *recorded = c.record ? c.record : kMain;
    const char *other = std::string(recorded) == kMain ? kAlt : kMain;
    write_all(sb.path(recorded), c.recorded);
    write_all(sb.path(other), good);
    if (c.record) write_all(sb.path("/iot/conf/libiot.ini"), c.record);
    std::string out;
    // 0 is for a record that already names the library that runs, 3 for a record that is absent or
    // names another. Every row here gives 3: kAlt recorded with kMain running, for example, or no
    // record at all.
    EXPECT_EQ(c.record && std::string(c.runs) != c.record ? 3 : (c.record ? 0 : 3), run(sb, {"--which"}, &out)) << out;
    EXPECT_NE(out.find(std::string("runs: ") + c.runs), std::string::npos) << out;
    EXPECT_EQ(0, run(sb, {"--once"}, &out)) << out;
    EXPECT_NE(out.find(std::string("iotsvr: running ") + c.runs), std::string::npos) << out;
    // The record is the bare path, with no newline after it.
    EXPECT_EQ(c.runs, read_all(sb.path("/iot/conf/libiot.ini")));
    const std::string journal = read_all(sb.path("/run/platform.journal"));
    EXPECT_NE(journal.find(std::string("\"act\":\"load\",\"lib\":\"") + c.runs), std::string::npos) << journal;
    if (std::string(c.runs) != recorded) {
      EXPECT_NE(journal.find(std::string("\"act\":\"load_failed\",\"lib\":\"") + recorded), std::string::npos);
      EXPECT_NE(journal.find(c.why), std::string::npos) << journal;
    }
    EXPECT_EQ(0, run(sb, {"--which"}, &out)) << out;  // the record names it now
  }
}

// The sandbox gets a record but no library. --which must name the build's own and leave the record
// as it was.
TEST(LauncherFallback, WithNeitherFileTheBuildsOwnRunsAndTheRecordStays) {
  testsupport::Sandbox sb;
  write_all(sb.path("/iot/conf/libiot.ini"), kAlt);
  std::string out;
  EXPECT_EQ(3, run(sb, {"--which"}, &out)) << out;
  EXPECT_NE(out.find("runs: " IOTSVR_BUILD_LIB), std::string::npos) << out;
  EXPECT_EQ(kAlt, read_all(sb.path("/iot/conf/libiot.ini")));
  EXPECT_EQ(2, run(sb, {"--bogus"}, &out));
  EXPECT_NE(out.find("usage: iotsvr"), std::string::npos);
}
