// The whole service killed (SIGKILL) at random moments while it records a
// flood of frames on its BLE and vehicle links: its ring must read back with
// every record sound and no gap in the sequence across the restarts, so at
// most the record being written was lost. The long version (200 kills on the
// bench stack under the cloud's traffic) is scripts/trace-crash-trials.sh.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "modem/modem_sim.h"
#include "platform/trace_format.h"
#include "support/spawn.h"

namespace {

struct TempDir {
  std::string path;
  TempDir() {
    char t[] = "/tmp/iot-kills-XXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// The peer on both links: frames with a wrong check, as fast as the unit reads
// them (each is recorded, refused with its reason); what the unit writes is read away.
struct Flood {
  std::vector<int> masters, slaves;
  std::atomic<bool> stop{false};
  std::thread t;
  explicit Flood(const std::string &root) {
    mkdir((root + "/dev").c_str(), 0755);
    for (const char *port : {"/dev/ttyHSL1", "/dev/ttyHSL2"}) {
      int m = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
      char name[128] = {};
      if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, name, sizeof name) != 0) continue;
      int s = open(name, O_RDWR | O_NOCTTY);  // held open: the unit's close is no hang-up
      termios tio{};
      if (s >= 0 && tcgetattr(s, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(s, TCSANOW, &tio);
      }
      if (symlink(name, (root + port).c_str()) != 0) continue;
      masters.push_back(m);
      slaves.push_back(s);
    }
    t = std::thread([this] {
      const uint8_t frame[] = {0x02, 0x02, 0x01, 0x0D, 0x01, 0x04, 0x00, 0x11, 0x22, 0x33, 0x44, 0x00, 0x00, 0x03};
      while (!stop) {
        std::vector<pollfd> q;
        for (int m : masters) q.push_back(pollfd{m, POLLIN | POLLOUT, 0});
        if (poll(q.data(), q.size(), 20) <= 0) continue;
        for (auto &p : q) {
          uint8_t b[4096];
          if (p.revents & POLLIN) (void)!read(p.fd, b, sizeof b);
          if (p.revents & POLLOUT) (void)!write(p.fd, frame, sizeof frame);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    });
  }
  ~Flood() {
    stop = true;
    t.join();
    for (int fd : masters) close(fd);
    for (int fd : slaves) close(fd);
  }
};

// The service process the launcher started.
pid_t service_pid(pid_t launcher) {
  FILE *f = fopen(("/proc/" + std::to_string(launcher) + "/task/" + std::to_string(launcher) + "/children").c_str(), "r");
  int child = -1;
  if (f) {
    if (fscanf(f, "%d", &child) != 1) child = -1;
    fclose(f);
  }
  return child;
}

trace::Scan read_ring(const std::string &ring) {
  trace::Scan s;
  std::string why;
  if (!trace::scan_file(ring, s, why)) s = trace::Scan{};
  return s;
}

TEST(ServiceKills, RingReadsSoundAfterEveryKill) {
  TempDir d;
  const std::string root = d.path + "/root", ring = root + "/iot/log/iot.trace";
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  modemsim::Options o;
  o.root = root;
  modemsim::ModemSim modem(o);
  std::string err;
  ASSERT_TRUE(modem.start(&err)) << err;
  Flood flood(root);
  ASSERT_EQ(flood.masters.size(), 2u);

  std::mt19937 rng(std::random_device{}());
#if defined(__SANITIZE_THREAD__)
  constexpr int kKills = 4;  // a start under the thread checker takes about 2 s
#else
  constexpr int kKills = 10;
#endif
  size_t torn = 0, records = 0;
  for (int k = 1; k <= kKills; ++k) {
    SCOPED_TRACE("kill " + std::to_string(k));
    const uint64_t before = [&] {
      trace::Scan s = read_ring(ring);
      return s.records.empty() ? 0 : s.records.back().seq;
    }();
    int launcher = testsupport::spawn_program(IOTSVR_BIN, {"--root", root, "--once"}, d.path + "/console");
    ASSERT_GT(launcher, 0);
    // Killed once it records again, at a random moment of the flood.
    pid_t svc = -1;
    for (int i = 0; i < 1000; ++i) {
      svc = service_pid(launcher);
      trace::Scan s = read_ring(ring);
      if (svc > 0 && !s.records.empty() && s.records.back().seq > before + 50) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(svc, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 400));
    ASSERT_EQ(kill(svc, SIGKILL), 0);
    testsupport::wait_program(launcher);

    trace::Scan s = read_ring(ring);
    ASSERT_FALSE(s.records.empty());
    EXPECT_GT(s.records.back().seq, before + 50);
    // Sound and without a gap, across every start before: a restarted
    // service goes on after its newest record, so any record lost but the
    // one being written would show as one.
    for (size_t i = 1; i < s.records.size(); ++i)
      ASSERT_EQ(s.records[i].seq, s.records[i - 1].seq + 1) << "a record other than the last one is lost";
    // The flood's frames come back as what the links made of them, nothing else.
    for (const auto &r : s.records)
      if ((r.source == trace::Source::kBle || r.source == trace::Source::kVehicle) && r.dir == trace::Dir::kIn &&
          (r.flags & trace::kRefused)) {
        ASSERT_TRUE(r.note == "check failed" || r.note == "too long for the port") << "seq " << r.seq << ": " << r.note;
      }
    torn += s.skipped_bytes > 0;
    records = s.records.size();
  }
  modem.stop();
  std::printf("%d kills, %zu records read back, %zu left a torn record (skipped)\n", kKills, records, torn);
}

}  // namespace
