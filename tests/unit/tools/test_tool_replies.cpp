// appctl and factorytool print what a simulator answers: whatever the answer
// holds, appctl's output stays JSON and factorytool reads only its frame.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "common/control.h"
#include "support/sandbox.h"
#include "support/spawn.h"

namespace {

// Answers one connection with `reply`, then closes.
class OneReply {
 public:
  OneReply(const std::string &path, std::string reply) : path_(path) {
    bool bind_failed = false;
    fd_ = simcommon::listen_control(path, 2, &bind_failed);
    th_ = std::thread([this, reply] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      simcommon::read_request(c, 0);
      simcommon::write_text(c, reply);
      close(c);
    });
  }
  ~OneReply() {
    th_.join();
    simcommon::close_control(fd_, path_);
  }
  bool ok() const { return fd_ >= 0; }

 private:
  std::string path_;
  int fd_ = -1;
  std::thread th_;
};

struct ToolRun {
  int status;
  std::string out;
};

ToolRun run(testsupport::Sandbox &sb, const char *bin, const std::vector<std::string> &args) {
  const std::string file = sb.path("/tmp/tool.out");
  int st = testsupport::wait_program(testsupport::spawn_program(bin, args, file));
  std::ifstream f(file);
  std::stringstream ss;
  ss << f.rdbuf();
  return {st, ss.str()};
}

}  // namespace

TEST(AppctlReply, ErrorTextIsEscaped) {
  testsupport::Sandbox sb;
  const std::string sock = sb.path("/run/ble-sim.sock");
  OneReply peer(sock, std::string("error bad \"frame\" \\ at\tthe\x01 end\n"));
  ASSERT_TRUE(peer.ok());
  ToolRun r = run(sb, APPCTL_BIN, {"--control", sock, "imei"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("{\"error\":\"error bad \\\"frame\\\" \\\\ at\\u0009the\\u0001 end\"}\n", r.out);
}

TEST(FactorytoolReply, LengthBeyondTheFrameIsNotRead) {
  testsupport::Sandbox sb;
  const std::string sock = sb.path("/run/factory-sim.sock");
  struct Case {
    const char *name;
    std::string frame;
    int status;
    const char *said;
  } cases[] = {
      {"length past the bytes", "02 09 06 0A F4 0C 00 01 02 03 04 AA BB 03", 1, "length 12 does not match the frame's 14 bytes"},
      {"whole frame", "02 09 06 0A F4 04 00 01 02 03 04 AA BB 03", 0, "u32     67305985"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    OneReply peer(sock, "ok " + c.frame + "\n");
    ASSERT_TRUE(peer.ok());
    ToolRun r = run(sb, FACTORYTOOL_BIN, {"--control", sock, "send", "F40A"});
    EXPECT_EQ(c.status, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find(c.said)) << r.out;
  }
}
