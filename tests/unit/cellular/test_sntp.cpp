// SNTP exchange against a UDP time server on 127.0.0.1 written here, and once
// against chronyd; the time loop; online status helpers and the boot code.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <chrono>
#include <thread>

#include "cell_fixture.h"

namespace {

// A reply time one day after the build's day (earlier times are refused), in
// Unix and in NTP seconds.
const long long kUnixGood = cellular::sntp_earliest_time() + 86400;
const uint32_t kNtpGood = uint32_t(kUnixGood + 2208988800LL);

void put32(std::vector<uint8_t> &p, size_t at, uint32_t v) {
  p[at] = uint8_t(v >> 24);
  p[at + 1] = uint8_t(v >> 16);
  p[at + 2] = uint8_t(v >> 8);
  p[at + 3] = uint8_t(v);
}
uint32_t get32(const std::vector<uint8_t> &p, size_t at) {
  return uint32_t(p[at]) << 24 | uint32_t(p[at + 1]) << 16 | uint32_t(p[at + 2]) << 8 | p[at + 3];
}

// A well-formed server reply to req: mode 4, stratum 2, originate = the request's transmit time.
std::vector<uint8_t> good_reply(const std::vector<uint8_t> &req, uint32_t tx = kNtpGood) {
  std::vector<uint8_t> r(48, 0);
  r[0] = 0x1C;  // LI 0, version 3, mode 4
  r[1] = 2;
  if (req.size() >= 48) memcpy(&r[24], &req[40], 8);
  put32(r, 40, tx);
  return r;
}

// UDP server on 127.0.0.1 (free port): for each request the behaviour returns
// the datagrams to send back (none: silent).
class FakeNtp {
 public:
  using Behaviour = std::function<std::vector<std::vector<uint8_t>>(const std::vector<uint8_t> &req)>;
  explicit FakeNtp(Behaviour b) : behaviour_(std::move(b)) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this] { run(); });
  }
  ~FakeNtp() {
    stop_ = true;
    th_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }
  std::vector<std::vector<uint8_t>> requests() {
    std::lock_guard<std::mutex> g(mu_);
    return reqs_;
  }
  sockaddr_in last_client() {
    std::lock_guard<std::mutex> g(mu_);
    return client_;
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      uint8_t buf[512];
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl);
      if (n < 0) continue;
      std::vector<uint8_t> req(buf, buf + n);
      {
        std::lock_guard<std::mutex> g(mu_);
        reqs_.push_back(req);
        client_ = from;
      }
      for (const auto &d : behaviour_(req)) {
        sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&from), fl);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  }
  Behaviour behaviour_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread th_;
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> reqs_;
  sockaddr_in client_{};
};

class SntpTest : public CellTest {
 protected:
  void SetUp() override {
    CellTest::SetUp();
    plat::set_time_scale(10.0);  // a reply wait of 100 ms
  }
  void TearDown() override {
    plat::set_time_scale(1.0);
    CellTest::TearDown();
  }
  std::string clock_record(long long t) const { return "\"act\":\"clock\",\"set\":" + std::to_string(t); }
};

}  // namespace

TEST_F(SntpTest, RequestIs48BytesWithClientModeAndTransmitSeconds) {
  FakeNtp srv([](const std::vector<uint8_t> &req) { return std::vector<std::vector<uint8_t>>{good_reply(req)}; });
  cellular::sntp_set_port_for_tests(srv.port());
  time_t before = plat::wall_time();
  ASSERT_EQ(1, sntp_start("127.0.0.1", 0));
  auto reqs = srv.requests();
  ASSERT_EQ(1u, reqs.size());
  const auto &r = reqs[0];
  ASSERT_EQ(48u, r.size());  // servers drop the 68-byte form
  EXPECT_EQ(0x0B, r[0]);
  for (size_t i = 1; i < 40; i++) EXPECT_EQ(0, r[i]) << "byte " << i;
  uint32_t secs = get32(r, 40);
  EXPECT_GE(secs, uint32_t(before + 2208988800u));
  EXPECT_LE(secs, uint32_t(before + 2208988800u + 2));
  EXPECT_EQ(1, count_in_journal(clock_record(kUnixGood))) << journal_text();
  // the service's wall clock follows the recorded set
  EXPECT_NEAR(double(kUnixGood), double(plat::wall_time()), 2.0);
}

TEST_F(SntpTest, RepliesAcceptedAndRefused) {
  using Dgrams = std::vector<std::vector<uint8_t>>;
  struct Case {
    const char *name;
    std::function<Dgrams(const std::vector<uint8_t> &)> reply;
    int offset;
    long long want;  // clock set to this, or -1: refused
  } cases[] = {
      {"48 bytes, mode 4", [](auto &q) { return Dgrams{good_reply(q)}; }, 0, kUnixGood},
      {"zone offset of 8 hours", [](auto &q) { return Dgrams{good_reply(q)}; }, 8, kUnixGood + 8 * 3600},
      {"two parts of 30 and 18 bytes",
       [](auto &q) {
         auto r = good_reply(q);
         return Dgrams{{r.begin(), r.begin() + 30}, {r.begin() + 30, r.end()}};
       },
       0, kUnixGood},
      {"second part larger than the room left",
       [](auto &q) {
         auto r = good_reply(q);
         std::vector<uint8_t> tail(r.begin() + 30, r.end());
         tail.resize(200, 0xEE);
         return Dgrams{{r.begin(), r.begin() + 30}, tail};
       },
       0, kUnixGood},
      {"mode 5 (broadcast)",
       [](auto &q) {
         auto r = good_reply(q);
         r[0] = 0x1D;
         return Dgrams{r};
       },
       0, kUnixGood},
      {"reply longer than 48 bytes", [](auto &q) {
         auto r = good_reply(q);
         r.resize(68, 0xAA);
         return Dgrams{r};
       }, 0, kUnixGood},
      {"seconds of the era after 2036", [](auto &q) { return Dgrams{good_reply(q, 16)}; }, 0,
       (1LL << 32) + 16 - 2208988800LL},
      {"top bit set: 1968, before the build", [](auto &q) { return Dgrams{good_reply(q, 0x80000000u)}; }, 0, -1},
      {"a day before the build", [](auto &q) { return Dgrams{good_reply(q, kNtpGood - 2 * 86400)}; }, 0, -1},
      {"zone offset back before the build", [](auto &q) { return Dgrams{good_reply(q, kNtpGood)}; }, -25, -1},
      // 2044: held by a 64-bit time_t, refused instead of wrapping with a 32-bit one
      {"after 2038", [](auto &q) { return Dgrams{good_reply(q, 0x10000000u)}; }, 0,
       sizeof(time_t) > 4 ? (1LL << 32) + 0x10000000LL - 2208988800LL : -1},
      {"mode 3 (a client)",
       [](auto &q) {
         auto r = good_reply(q);
         r[0] = 0x1B;
         return Dgrams{r};
       },
       0, -1},
      {"mode 0 (reserved)",
       [](auto &q) {
         auto r = good_reply(q);
         r[0] = 0x18;
         return Dgrams{r};
       },
       0, -1},
      {"forged: originate is not our transmit time",
       [](auto &q) {
         auto r = good_reply(q);
         r[31] ^= 0x01;
         return Dgrams{r};
       },
       0, -1},
      {"forged: originate zero", [](auto &q) {
         auto r = good_reply(q);
         memset(&r[24], 0, 8);
         return Dgrams{r};
       }, 0, -1},
      {"leap indicator 3 (not synchronised)",
       [](auto &q) {
         auto r = good_reply(q);
         r[0] = 0xDC;
         return Dgrams{r};
       },
       0, -1},
      {"stratum 0 (kiss of death)",
       [](auto &q) {
         auto r = good_reply(q);
         r[1] = 0;
         return Dgrams{r};
       },
       0, -1},
      {"transmit time zero", [](auto &q) { return Dgrams{good_reply(q, 0)}; }, 0, -1},
      {"only 30 bytes", [](auto &q) {
         auto r = good_reply(q);
         r.resize(30);
         return Dgrams{r};
       }, 0, -1},
      {"silent server", [](auto &) { return Dgrams{}; }, 0, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string before = journal_text();
    FakeNtp srv(c.reply);
    cellular::sntp_set_port_for_tests(srv.port());
    EXPECT_EQ(c.want >= 0 ? 1 : 0, sntp_start("127.0.0.1", c.offset));
    std::string now = journal_text();
    std::string added = now.substr(before.size());
    if (c.want >= 0)
      EXPECT_NE(std::string::npos, added.find(clock_record(c.want))) << added;
    else
      EXPECT_EQ(std::string::npos, added.find("\"act\":\"clock\"")) << added;
    EXPECT_EQ(1u, srv.requests().size()) << "the request is sent once";
  }
}

TEST_F(SntpTest, ReplyFromAnotherSourceIsNotTaken) {
  // The server asked stays silent; a third party answers the client's port with
  // a reply that would pass every other check.
  std::vector<uint8_t> seen;
  std::mutex mu;
  FakeNtp srv([&](const std::vector<uint8_t> &req) {
    std::lock_guard<std::mutex> g(mu);
    seen = req;
    return std::vector<std::vector<uint8_t>>{};
  });
  cellular::sntp_set_port_for_tests(srv.port());
  plat::set_time_scale(10.0 / 3);  // 300 ms: time for the spoofer to answer first
  std::atomic<bool> done{false};
  std::thread spoofer([&] {
    while (!done) {
      std::vector<uint8_t> req;
      {
        std::lock_guard<std::mutex> g(mu);
        req = seen;
      }
      if (!req.empty()) {
        sockaddr_in client = srv.last_client();
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        auto r = good_reply(req);
        sendto(s, r.data(), r.size(), 0, reinterpret_cast<sockaddr *>(&client), sizeof client);
        close(s);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  EXPECT_EQ(0, sntp_start("127.0.0.1", 0));
  done = true;
  spoofer.join();
  EXPECT_EQ(0, count_in_journal("\"act\":\"clock\"")) << journal_text();
}

TEST_F(SntpTest, NamesThatGiveNoUsableAddressAreSkipped) {
  FakeNtp srv([](const std::vector<uint8_t> &req) { return std::vector<std::vector<uint8_t>>{good_reply(req)}; });
  cellular::sntp_set_port_for_tests(srv.port());
  EXPECT_EQ(0, sntp_start("::1", 0));         // IPv6 only
  EXPECT_EQ(0, sntp_start("", 0));
  EXPECT_EQ(0, sntp_start(nullptr, 0));
  EXPECT_EQ(0, sntp_start("192.0.2.1", 0));   // never leaves the sandboxed PC
  EXPECT_EQ(0, sntp_start("pool.ntp.org", 0));  // no name lookups from the PC either
  EXPECT_TRUE(srv.requests().empty());
}

TEST_F(SntpTest, ServerListSettingAndDefault) {
  auto def = cellular::sntp_servers();
  ASSERT_EQ(10u, def.size());
  int names = 0, addrs = 0;
  for (const auto &s : def) {
    in_addr a;
    (inet_pton(AF_INET, s.c_str(), &a) == 1 ? addrs : names)++;
  }
  EXPECT_EQ(5, names);
  EXPECT_EQ(5, addrs);
  in_addr a4;
  EXPECT_EQ(1, inet_pton(AF_INET, def[4].c_str(), &a4)) << "addresses follow the four names";

  settings({"NtpServers= ::1 ,, 127.0.0.1 "});
  EXPECT_EQ((std::vector<std::string>{"::1", "127.0.0.1"}), cellular::sntp_servers());
}

TEST_F(SntpTest, LoopTriesEveryServerAndPausesBetweenPasses) {
  // The first two requests get no answer, the third one does: the first pass
  // fails on both entries, the second pass succeeds on its first.
  std::atomic<int> n{0};
  FakeNtp srv([&](const std::vector<uint8_t> &req) {
    if (++n < 3) return std::vector<std::vector<uint8_t>>{};
    return std::vector<std::vector<uint8_t>>{good_reply(req)};
  });
  cellular::sntp_set_port_for_tests(srv.port());
  settings({"NtpServers=::1,127.0.0.1,127.0.0.1"});
  EXPECT_EQ(nullptr, stnp_handle_loop(nullptr));
  EXPECT_EQ(3, n.load());
  EXPECT_EQ(std::vector<int>{2000}, pauses);
  EXPECT_EQ(1, count_in_journal(clock_record(kUnixGood)));
}

// Unanswered, the loop started at load goes on trying; its stop ends it.
TEST_F(SntpTest, LoadedLoopRetriesUntilStopped) {
  FakeNtp srv([](const std::vector<uint8_t> &) { return std::vector<std::vector<uint8_t>>{}; });
  cellular::sntp_set_port_for_tests(srv.port());
  settings({"NtpServers=127.0.0.1"});
  ASSERT_EQ(1, load_sntp());
  EXPECT_EQ(1, load_sntp());  // one loop at a time
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (srv.requests().size() < 2 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(srv.requests().size(), 2u);
  EXPECT_TRUE(cellular::sntp_stop(2000));
  size_t n = srv.requests().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(n, srv.requests().size());
  EXPECT_EQ(0, count_in_journal("\"act\":\"clock\""));
}

// A real NTP server: chronyd from the distribution, on 127.0.0.1:123 with its
// own configuration and -x, so it never touches the machine's clock.
TEST_F(SntpTest, RealServerChronyd) {
  if (access("/usr/sbin/chronyd", X_OK) != 0) GTEST_SKIP() << "chronyd is not installed";
  {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(123);
    int rc = bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    close(s);
    if (rc != 0) GTEST_SKIP() << "port 123 on 127.0.0.1 is taken (or not ours to bind): " << strerror(errno);
  }
  std::string dir = sb.path("/tmp/chrony");
  mkdir(dir.c_str(), 0777);
  chmod(dir.c_str(), 0777);  // chronyd drops to its own user for the drift file
  std::string conf = dir + "/chrony.conf";
  std::ofstream(conf) << "port 123\nbindaddress 127.0.0.1\nallow 127.0.0.1\nlocal stratum 8\ncmdport 0\n"
                      << "driftfile " << dir << "/drift\npidfile " << dir << "/chronyd.pid\n";
  pid_t pid = fork();
  if (pid == 0) {
    std::string log = dir + "/chronyd.log";
    freopen(log.c_str(), "w", stdout);
    freopen(log.c_str(), "a", stderr);
    execl("/usr/sbin/chronyd", "chronyd", "-x", "-f", conf.c_str(), "-d", (char *)nullptr);
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  cellular::sntp_set_port_for_tests(0);  // the standard port
  plat::set_time_scale(1.0);
  settings({"NtpServers=127.0.0.1"});
  // chronyd needs a moment to bind; the pass is repeated as the loop would.
  int ok = 0;
  for (int i = 0; i < 50 && !ok; i++) {
    ok = cellular::sntp_pass();
    if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(pid, SIGTERM);
  int st = 0;
  waitpid(pid, &st, 0);
  std::ifstream lf(dir + "/chronyd.log");
  std::string log((std::istreambuf_iterator<char>(lf)), std::istreambuf_iterator<char>());
  ASSERT_EQ(1, ok) << log;
  // chronyd serves the machine's own time: the recorded clock is within a few seconds of it.
  long long now = time(nullptr);
  bool near = false;
  for (long long t = now - 5; t <= now + 1; t++) near |= count_in_journal(clock_record(t)) > 0;
  EXPECT_TRUE(near) << journal_text();
}

TEST_F(CellTest, BootCodeFlags) {
  EXPECT_EQ(0, cellular::sysboot_code());
  set_sysboot_code(2);
  set_sysboot_code(-1);
  EXPECT_EQ(0, cellular::sysboot_code());
  set_sysboot_code(1);
  EXPECT_EQ(0x02, cellular::sysboot_code());
  set_sysboot_code(0);
  EXPECT_EQ(0x03, cellular::sysboot_code());
  EXPECT_EQ(1, report_sysboot_code_to_server());
}

TEST_F(CellTest, LineEndCut) {
  char a[] = "abc\r\ndef";
  rtn_2_zero(a);
  EXPECT_STREQ("abc", a);
  char b[] = "x\ny";
  rtn_2_zero(b);
  EXPECT_STREQ("x", b);
  char c[] = "plain";
  rtn_2_zero(c);
  EXPECT_STREQ("plain", c);
  rtn_2_zero(nullptr);
}
