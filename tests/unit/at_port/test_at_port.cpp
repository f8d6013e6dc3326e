// exec_at over a real pseudo-terminal: a scripted peer for exact chunking,
// and the simulated modem for the answers the NV checks rely on.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cellular/at_port.h"
#include "platform/platform.h"
#include "ks_common_api/ks_internal.h"
#include "platform/at_transport.h"
#include "modem/modem_sim.h"
#include "support/sandbox.h"
#include "support/spawn.h"

namespace {

using Clock = std::chrono::steady_clock;

// The far end of a pseudo-terminal linked at <root>/dev/smd7; on_command runs
// for every command line and writes what the test wants, when it wants.
class PtyPeer {
 public:
  using Handler = std::function<void(PtyPeer &, const std::string &)>;
  PtyPeer(const std::string &link, Handler on_command) : on_command_(std::move(on_command)), link_(link) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master_, 0);
    grantpt(master_);
    unlockpt(master_);
    char name[128];
    ptsname_r(master_, name, sizeof name);
    slave_ = ::open(name, O_RDWR | O_NOCTTY);  // kept open: settings stay, no hang-up
    termios t{};
    tcgetattr(slave_, &t);
    cfmakeraw(&t);
    tcsetattr(slave_, TCSANOW, &t);
    ::unlink(link_.c_str());
    EXPECT_EQ(::symlink(name, link_.c_str()), 0);
    thread_ = std::thread([this] { run(); });
  }
  ~PtyPeer() {
    stop_ = true;
    thread_.join();
    ::close(master_);
    ::close(slave_);
  }
  void write(const std::string &s) { ASSERT_EQ(::write(master_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  static void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

  std::atomic<int> commands{0};

 private:
  void run() {
    std::string buf;
    while (!stop_) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char c[512];
      ssize_t n = ::read(master_, c, sizeof c);
      if (n <= 0) continue;
      buf.append(c, static_cast<size_t>(n));
      size_t end;
      while ((end = buf.find("\r\n")) != std::string::npos) {
        std::string cmd = buf.substr(0, end + 2);
        buf.erase(0, end + 2);
        ++commands;
        if (on_command_) on_command_(*this, cmd);
      }
    }
  }
  Handler on_command_;
  std::string link_;
  int master_ = -1, slave_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class AtPort : public ::testing::Test {
 protected:
  void SetUp() override { plat::set_time_scale(2000.0 / 300); }  // a 2 s wait lasts 300 ms
  void TearDown() override { plat::set_time_scale(1.0); }
  std::string link() const { return sb_.path("/dev/smd7"); }
  testsupport::Sandbox sb_;
};

long ms_since(Clock::time_point t) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

TEST_F(AtPort, MissingArgumentsReturnZeroAndLeaveThePortFree) {
  PtyPeer peer(link(), [](PtyPeer &p, const std::string &c) { p.write(c + "\r\nOK\r\n"); });
  char buf[32];
  EXPECT_EQ(exec_at(nullptr, buf, sizeof buf), 0);
  EXPECT_EQ(exec_at("AT\r\n", nullptr, 32), 0);
  EXPECT_EQ(peer.commands, 0);  // the device was not touched
  // The lock was released: the next exchange runs.
  std::memset(buf, 0, sizeof buf);
  EXPECT_GT(exec_at("AT\r\n", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "AT\r\n\r\nOK\r\n");
}

TEST_F(AtPort, AnswerInChunksEndsOnTheFinalResult) {
  PtyPeer peer(link(), [](PtyPeer &p, const std::string &c) {
    p.write(c);  // the echo alone
    PtyPeer::pause_ms(30);
    p.write("\r\n+CSQ: 23,99\r\n");
    PtyPeer::pause_ms(30);
    p.write("\r\nO");  // the final result split over two reads
    PtyPeer::pause_ms(30);
    p.write("K\r\n");
  });
  char buf[128] = {};
  auto t0 = Clock::now();
  int n = exec_at("AT+CSQ\r\n", buf, sizeof buf);
  EXPECT_LT(ms_since(t0), 250);  // ended at the final result, not at the wait
  EXPECT_STREQ(buf, "AT+CSQ\r\n\r\n+CSQ: 23,99\r\n\r\nOK\r\n");
  EXPECT_EQ(n, static_cast<int>(std::strlen(buf)));  // the bytes read
}

// A modem that answers after its reader gave up leaves text on the port; the
// next exchange discards it before writing.
TEST_F(AtPort, WhatAnEarlierExchangeLeftIsNotTheNextAnswer) {
  PtyPeer peer(link(), [](PtyPeer &p, const std::string &c) {
    if (c == "AT+CPIN?\r\n") {
      p.write(c + "\r\n+CPIN: READY\r\n");
      PtyPeer::pause_ms(600);  // the final result after the reader's wait ran out
      p.write("\r\nOK\r\n");
    } else {
      PtyPeer::pause_ms(20);  // the new answer comes after what is already on the port
      p.write(c + "\r\nERROR\r\n");
    }
  });
  char buf[128] = {};
  ASSERT_GT(exec_at("AT+CPIN?\r\n", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "AT+CPIN?\r\n\r\n+CPIN: READY\r\n");
  PtyPeer::pause_ms(600);
  std::memset(buf, 0, sizeof buf);
  ASSERT_GT(exec_at("AT+CFUN=0\r\n", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "AT+CFUN=0\r\n\r\nERROR\r\n");
}

// What completes an answer: a final result in a line of its own after the echo.
TEST(AtAnswer, CompleteOnlyOnAFinalResultLine) {
  struct Case {
    const char *command, *text;
    bool complete;
  } cases[] = {
      {"AT+CSQ\r\n", "AT+CSQ\r\n", false},                           // echo only
      {"AT+CSQ\r\n", "AT+CSQ\r\n\r\n+CSQ: 23,99\r\n", false},        // answer line, no result yet
      {"AT+CSQ\r\n", "AT+CSQ\r\n\r\n+CSQ: 23,99\r\n\r\nOK\r\n", true},
      {"AT+CSQ\r\n", "\r\nOK", true},                                  // no echo; line end still to come
      {"AT+CSQ\r\n", "\r\nOKAY\r\n", false},
      {"AT+CGMM\r\n", "\r\n+CGMM: TOKEN\r\n", false},                // "OK" inside a line
      {"AT+CPIN?\r\n", "\r\n+CME ERROR: SIM not inserted\r\n", true},
      {"AT+CMGS\r\n", "\r\n+CMS ERROR: 500\r\n", true},
      {"AT+X\r\n", "\r\nERROR\r\n", true},
      {"OK\r\n", "OK\r\n", false},                                     // the echo of a command "OK"
      {"OK\r\n", "OK\r\n\r\nOK\r\n", true},
  };
  for (const Case &c : cases)
    EXPECT_EQ(plat::at::answer_complete(c.text, c.command, plat::at::kFinalResult), c.complete) << c.text;
  // The module API's rules: device commands end only on "OK".
  const std::string_view ok_only[] = {"OK"};
  const plat::at::EndRule device{ok_only, 1, 128};
  EXPECT_FALSE(plat::at::answer_complete("\r\nERROR\r\n", "AT+CGMM\r\n", device));
  EXPECT_TRUE(plat::at::answer_complete("\r\n+CGMM: M\r\n\r\nOK\r\n", "AT+CGMM\r\n", device));
}

TEST_F(AtPort, AnswerLongerThanTheBuffer) {
  PtyPeer peer(link(), [](PtyPeer &p, const std::string &) { p.write(std::string(100, 'x')); });
  char buf[16];
  std::memset(buf, 'Z', sizeof buf);
  buf[15] = '\0';
  EXPECT_EQ(exec_at("AT+CGDCONT?\r\n", buf, sizeof buf), 15);
  EXPECT_EQ(std::string(buf), std::string(15, 'x'));
  EXPECT_EQ(buf[15], '\0');
}

TEST_F(AtPort, SilentModemGivesZero) {
  PtyPeer peer(link(), nullptr);
  char buf[64] = {};
  auto t0 = Clock::now();
  EXPECT_EQ(exec_at("AT+CFUN=1\r\n", buf, sizeof buf), 0);  // not the write's count
  EXPECT_GE(ms_since(t0), 250);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(peer.commands, 1);
  EXPECT_EQ(exec_at_timeout("AT+CFUN=1\r\n", buf, sizeof buf, 2), 0);
}

TEST_F(AtPort, PortThatCannotBeOpened) {
  char buf[16] = {};
  ::unlink(link().c_str());
  EXPECT_EQ(exec_at("AT\r\n", buf, sizeof buf), 0);
  EXPECT_EQ(exec_at_timeout("AT\r\n", buf, sizeof buf, 1), 0);
}

TEST_F(AtPort, LockKeepsEveryAnswerWithItsCaller) {
  std::atomic<int> open_exchanges{0}, overlap{0};
  PtyPeer peer(link(), [&](PtyPeer &p, const std::string &c) {
    if (++open_exchanges > 1) ++overlap;
    std::string id = c.substr(6, c.size() - 8);  // "AT+ID=<id>\r\n"
    p.write(c);
    PtyPeer::pause_ms(1);
    open_exchanges--;
    p.write("\r\n+ID: " + id + "\r\n\r\nOK\r\n");
  });
  constexpr int kThreads = 16, kEach = 8;
  std::atomic<int> wrong{0}, missing{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        std::string cmd = "AT+ID=" + id + "\r\n";
        char buf[128] = {};
        if (exec_at(cmd.c_str(), buf, sizeof buf) <= 0) {
          ++missing;
          continue;
        }
        std::string a(buf);
        size_t first = a.find("+ID: ");
        if (first == std::string::npos || a.find("+ID: " + id + "\r\n") != first ||
            a.find("+ID: ", first + 1) != std::string::npos)
          ++wrong;
      }
    });
  }
  for (auto &t : ts) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(overlap, 0);
  EXPECT_EQ(peer.commands, kThreads * kEach);
}

// Against the simulated modem: the answers the NV checks read by position.
class AtPortModem : public AtPort {
 protected:
  void SetUp() override {
    AtPort::SetUp();
    modemsim::Options o;
    o.root = sb_.root();
    o.scenario_text = "[at]\ndelay_ms = 5\n[nv]\n50003 = 1000\n850 = 0002\n";
    modem_ = std::make_unique<modemsim::ModemSim>(o);
    std::string err;
    ASSERT_TRUE(modem_->start(&err)) << err;
  }
  void TearDown() override {
    modem_->stop();
    AtPort::TearDown();
  }
  std::unique_ptr<modemsim::ModemSim> modem_;
};

TEST_F(AtPortModem, NvAndEfsAnswers) {
  char buf[512] = {};
  ASSERT_GT(exec_at("at+nvrw=0,50003\r\n", buf, sizeof buf), 26);
  EXPECT_EQ(buf[26], '1');  // calibrated
  std::memset(buf, 0, sizeof buf);
  ASSERT_GT(exec_at("at+nvrw=0,850\r\n", buf, sizeof buf), 15);
  EXPECT_NE(std::strstr(buf, "VRW:\"0002"), nullptr);
  std::memset(buf, 0, sizeof buf);
  ASSERT_GT(exec_at("at+nvrw=1,850,\"0001\"\r\n", buf, sizeof buf), 0);
  EXPECT_EQ(modem_->nv("850"), "0001");
  std::memset(buf, 0, sizeof buf);
  ASSERT_GT(exec_at("at+efsrw=1,0,\"/nv/item_files/ims/IMS_enable\",\"00\"\r\n", buf, sizeof buf), 0);
  std::memset(buf, 0, sizeof buf);
  ASSERT_GT(exec_at("at+efsrw=0,0,\"/nv/item_files/ims/IMS_enable\"\r\n", buf, sizeof buf), 5);
  EXPECT_NE(std::strstr(buf, "EFSRW:00"), nullptr);
  std::memset(buf, 0, sizeof buf);
  ASSERT_GT(exec_at("at+nvburs=2\r\n", buf, sizeof buf), 5);
  EXPECT_NE(std::strstr(buf, "nvburs: 0"), nullptr);
  std::memset(buf, 0, sizeof buf);
  ASSERT_GT(exec_at("AT+LCTSN=0,5\r\n", buf, sizeof buf), 0);
  const char *sn = std::strstr(buf, "+LCTSN:");
  ASSERT_NE(sn, nullptr);
  EXPECT_EQ(std::string(sn + 9, 15), "SKX0E2412000123");
}

// Every mode of the simulated modem, commands back to back, through exec_at
// and the module API's exchange alike: each answer is the command's own.
TEST_F(AtPortModem, EachCommandGetsItsOwnAnswerInEveryMode) {
  struct Step {
    const char *command;  // without the line end
    const char *answer;   // what the text after the echo must be
  } steps[] = {
      {"AT+CPIN?", "\r\n+CPIN: READY\r\n\r\nOK\r\n"},
      {"AT+CFUN=1", "\r\nOK\r\n"},
      {"AT+CSQ", "\r\n+CSQ: 23,99\r\n\r\nOK\r\n"},
      {"AT+CGMM", "\r\n+CGMM: SKX090\r\n\r\nOK\r\n"},
      {"AT+NOSUCH", "\r\nERROR\r\n"},
      {"AT+CFUN?", "\r\n+CFUN: 1\r\n\r\nOK\r\n"},
  };
  for (const char *mode : {"split", "joined", "chunked", "echo_only", "silent"}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(modem_->ok(std::string("at mode ") + mode));
    const bool answers = std::strcmp(mode, "echo_only") != 0 && std::strcmp(mode, "silent") != 0;
    const bool echoes = std::strcmp(mode, "silent") != 0;
    // Without an answer every exchange waits out its wait: keep those short.
    // Under the emulator of the module build the modem thread may be slow to answer.
    const int wait = !answers ? 100 : testsupport::under_emulator() ? 1000 : 300;
    plat::set_time_scale(1000.0 / wait);
    for (int round = 0; round < 2; ++round) {
      for (const Step &st : steps) {
        SCOPED_TRACE(st.command);
        const std::string cmd = std::string(st.command) + "\r\n";
        const std::string expected = (echoes ? cmd : "") + (answers ? st.answer : "");
        char buf[256] = {};
        int n = 0;
        if (round == 0) {
          n = exec_at(cmd.c_str(), buf, sizeof buf);
          EXPECT_EQ(n, static_cast<int>(expected.size()));  // a silent modem gives 0
        } else {
          // The module API's network exchange ends on "OK" or "ERROR" alike.
          n = ks::ks_nw_at_send(st.command, buf, sizeof buf);
          EXPECT_EQ(n, answers ? 0 : 1);
        }
        EXPECT_EQ(std::string(buf), expected);
      }
    }
  }
}

}  // namespace

namespace {

using namespace cellular::at;

TEST(AtCommands, BuiltFromCallerTextOrRefused) {
  char b[128];
  ASSERT_TRUE(nv_read_command("5596", b, sizeof b));
  EXPECT_STREQ(b, "at+nvrw=0,5596\r\n");
  ASSERT_TRUE(nv_write_command("850", "0001", b, sizeof b));
  EXPECT_STREQ(b, "at+nvrw=1,850,\"0001\"\r\n");
  ASSERT_TRUE(efs_read_command("/nv/item_files/ims/IMS_enable", b, sizeof b));
  EXPECT_STREQ(b, "at+efsrw=0,0,\"/nv/item_files/ims/IMS_enable\"\r\n");
  ASSERT_TRUE(efs_write_command("/nv/item_files/ims/IMS_enable", "00", b, sizeof b));
  EXPECT_STREQ(b, "at+efsrw=1,0,\"/nv/item_files/ims/IMS_enable\",\"00\"\r\n");

  // Text that would end the command and start another is refused.
  EXPECT_FALSE(nv_read_command("850\r\nAT+CFUN=0", b, sizeof b));
  EXPECT_STREQ(b, "");
  EXPECT_FALSE(nv_read_command("", b, sizeof b));
  EXPECT_FALSE(nv_read_command("85a", b, sizeof b));
  EXPECT_FALSE(nv_write_command("850", "00\"\r\nAT+RESET", b, sizeof b));
  EXPECT_FALSE(nv_write_command("850", "0G", b, sizeof b));
  EXPECT_FALSE(efs_read_command("/nv/x\",\"01", b, sizeof b));
  EXPECT_FALSE(efs_read_command("/nv/x\r\nAT+RESET", b, sizeof b));
  EXPECT_FALSE(efs_write_command("/nv/x", "0\"1", b, sizeof b));
  EXPECT_FALSE(efs_write_command("/nv/x\n", "01", b, sizeof b));

  // A command that does not fit its buffer is refused, not cut.
  char c16[16], c17[17];
  EXPECT_FALSE(nv_read_command("5596", c16, sizeof c16));
  EXPECT_STREQ(c16, "");
  EXPECT_TRUE(nv_read_command("5596", c17, sizeof c17));
  EXPECT_FALSE(efs_write_command(std::string(200, 'a'), "01", b, sizeof b));
}

}  // namespace
