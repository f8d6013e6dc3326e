/*
 * Gives a simulator a pseudo-terminal in place of a serial line, and the ways to write frames to
 * it. open_linked_pty sets up the pair and its link, and remove_own_link takes the link away.
 * write_all and write_paced cope with the non-blocking master by sleeping and retrying until the
 * caller's running flag turns false. send_frame holds no descriptor: it alters or splits a frame
 * and passes the pieces to the caller's write function.
 */
#include "common/simcommon.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace simcommon {
namespace {

// Builds the path one level at a time: "/a//b" makes "/a/" and then "/a/b/". Errors from mkdir are
// ignored because an existing folder is the usual case; a real failure shows up at symlink.
void mkdirs(const std::string &dir) {
  std::string cur = !dir.empty() && dir[0] == '/' ? "/" : "";
  std::stringstream ss(dir);
  for (std::string part; std::getline(ss, part, '/');) {
    if (part.empty()) continue;
    cur += part + "/";
    mkdir(cur.c_str(), 0755);
  }
}

}  // namespace

bool open_linked_pty(const std::string &link, int &master, int &slave, std::string &slave_path,
                     std::string *error) {
  auto fail = [&](const std::string &what) {
    if (error) *error = what + ": " + strerror(errno);
    return false;
  };
  master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) return fail("posix_openpt");
  if (grantpt(master) != 0 || unlockpt(master) != 0) return fail("grantpt");
  char name[128];
  if (ptsname_r(master, name, sizeof(name)) != 0) return fail("ptsname");
  slave_path = name;
  slave = ::open(name, O_RDWR | O_NOCTTY);
  if (slave < 0) return fail("open slave");
  struct termios t;
  // Raw mode stops the terminal layer from echoing bytes, translating newlines or acting on
  // control characters, which would damage binary frames.
  if (tcgetattr(slave, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
  }
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  mkdirs(link.substr(0, link.rfind('/')));
  unlink(link.c_str());
  if (symlink(name, link.c_str()) != 0) return fail("symlink " + link);
  return true;
}

void remove_own_link(const std::string &link, const std::string &slave_path) {
  if (slave_path.empty()) return;
  char target[256];
  ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
  if (n > 0) {
    target[n] = '\0';
    if (slave_path == target) unlink(link.c_str());
  }
}

void write_all(int fd, const uint8_t *p, size_t n, const std::atomic<bool> &running, unsigned retry_us) {
  size_t off = 0;
  while (off < n && running) {
    ssize_t w = ::write(fd, p + off, n - off);
    if (w > 0) off += size_t(w);
    else if (errno == EAGAIN || errno == EINTR) usleep(retry_us);
    else return;
  }
}

void write_paced(int fd, const uint8_t *p, size_t n, long byte_ns, const std::atomic<bool> &running,
                 unsigned retry_us) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  for (size_t i = 0; i < n && running; ++i) {
    while (::write(fd, p + i, 1) != 1) {
      if ((errno != EAGAIN && errno != EINTR) || !running) return;
      usleep(retry_us);
    }
    // Each deadline is counted from the previous deadline, not from now: at 115200 baud byte_ns_at
    // gives 86805 ns, and a late wake-up is made up by shorter sleeps afterwards.
    t.tv_nsec += byte_ns;
    while (t.tv_nsec >= 1000000000L) {
      t.tv_nsec -= 1000000000L;
      ++t.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr);
  }
}

void send_frame(std::vector<uint8_t> f, const LineFaults &faults, unsigned &rng, const std::atomic<bool> &running,
                const std::function<void(const uint8_t *, size_t)> &write) {
  if (faults.garbage) {
    uint8_t junk[8];
    size_t k = 1 + rand_r(&rng) % 8;
    for (size_t i = 0; i < k; ++i) junk[i] = uint8_t(rand_r(&rng));
    write(junk, k);
  }
  // With two CRC bytes and an end byte closing the frame, size - 3 is the first CRC byte; XOR with
  // a non-zero value is sure to change it.
  if (faults.bad_crc && f.size() >= 10) f[f.size() - 3] ^= 0x5A;
  if (faults.split) {
    size_t half = f.size() / 2;
    write(f.data(), half);
    // Sleeps in 10 ms steps so that stopping is noticed; a gap of 25 ms becomes three steps, 30
    // ms.
    for (int waited = 0; waited < faults.split_gap_ms && running; waited += 10) usleep(10000);
    write(f.data() + half, f.size() - half);
    return;
  }
  write(f.data(), f.size());
}

}  // namespace simcommon
