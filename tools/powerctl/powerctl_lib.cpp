/*
 * Acts on a unit through files under its root directory and through its control socket. Wake-up
 * events go as decimal text into a named pipe, the cable and wake-source settings are rewritten as
 * whole files, and the timer and status commands share one request-and-answer helper. No state is
 * kept between calls: each opens what it needs, closes it again and returns "" or one line of
 * error text.
 */
#include "powerctl_lib.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "common/control.h"

namespace powerctl {
namespace {

constexpr const char *kOnline = "/sys/devices/78d9000.usb/power_supply/usb/online";
constexpr const char *kSources = "/sys/kernel/debug/wakeup_sources";

// Without O_CREAT a missing file is an error, so a wrong root does not grow new files. O_NOFOLLOW
// refuses a symbolic link as the last part of the path.
std::string write_whole(const std::string &path, const std::string &data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "cannot open " + path + ": " + strerror(errno);
  ssize_t n = ::write(fd, data.data(), data.size());
  // Saved before close, which may change errno.
  int e = errno;
  ::close(fd);
  if (n != ssize_t(data.size())) return "cannot write " + path + ": " + strerror(e);
  return "";
}

// The 10000 ms limit is the 10 s named in the timeout message, so change both together. *reply is
// written only on success, without trailing line ends, and reply may be null.
std::string ask(const std::string &root, const std::string &cmd, std::string *reply) {
  std::string r;
  switch (simcommon::exchange(socket_path(root), cmd, 10000, r)) {
    case simcommon::Reach::ok:
      break;
    case simcommon::Reach::bad_path:
      return "socket path too long: " + socket_path(root);
    case simcommon::Reach::no_connect:
      return "no unit listens on " + socket_path(root) + " (started with iotsvr --lpm?): " + strerror(errno);
    case simcommon::Reach::no_write:
      return "the unit did not take the command";
    case simcommon::Reach::timed_out:
      return "the unit did not answer within 10 s";
  }
  while (!r.empty() && (r.back() == '\n' || r.back() == '\r')) r.pop_back();
  if (r.empty()) return "the unit did not answer";
  if (reply) *reply = r;
  return "";
}

}  // namespace

std::string socket_path(const std::string &root) { return root + "/run/lpm.sock"; }

std::string send_event(const std::string &root, int event) {
  // 9999 is the largest number that fits in four characters; 10000 would need five.
  if (event < 0 || event > 9999) return "event " + std::to_string(event) + " does not fit one read of 4 bytes";
  const std::string path = root + "/tmp/wakemsgid_fifo";
  struct stat st{};
  // lstat looks at the path itself, so a symbolic link to a pipe fails the FIFO test below.
  if (::lstat(path.c_str(), &st) != 0) return "no wake-up pipe at " + path + " (the machine is not started)";
  if (!S_ISFIFO(st.st_mode)) return path + " is not a named pipe";
  // Non-blocking: with no reader the open fails at once instead of hanging.
  int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  // ENXIO is how a non-blocking, write-only open says that no process has the FIFO open for
  // reading.
  if (fd < 0) return errno == ENXIO ? "no unit reads " + path : "cannot open " + path + ": " + strerror(errno);
  std::string text = std::to_string(event);
  ssize_t n = ::write(fd, text.data(), text.size());
  int e = errno;
  ::close(fd);
  if (n != ssize_t(text.size())) return "cannot write " + path + ": " + strerror(e);
  return "";
}

std::string set_usb(const std::string &root, bool present) {
  return write_whole(root + kOnline, present ? "1\n" : "0\n");
}

std::string set_otg_count(const std::string &root, int count) {
  if (count < 0) return "a count is not negative";
  const std::string path = root + kSources;
  std::ifstream in(path);
  if (!in) return "cannot read " + path;
  std::string out, line;
  bool found = false;
  while (std::getline(in, line)) {
    // Only the first matching line is changed; later ones are copied as they are.
    if (!found && line.find("msm_otg") != std::string::npos) {
      std::istringstream f(line);
      std::string w;
      std::string rebuilt;
      int i = 0;
      while (f >> w) {
        // Fields count from 1 with the name first: in "msm_otg 5 5 0 0 0 9" a count of 1 turns the
        // last 0 into 1. Rejoining puts two tabs between fields, whatever separated them before.
        if (++i == 6) w = std::to_string(count);
        rebuilt += (i > 1 ? "\t\t" : "") + w;
      }
      // Returns before write_whole runs, so the file stays as it was.
      if (i < 6) return "the msm_otg line of " + path + " has no sixth field";
      line = rebuilt;
      found = true;
    }
    out += line + "\n";
  }
  if (!found) return "no msm_otg line in " + path;
  return write_whole(path, out);
}

std::string fire_timers(const std::string &root, std::string *reply) { return ask(root, "fire", reply); }
std::string lpm_status(const std::string &root, std::string *reply) { return ask(root, "status", reply); }

}  // namespace powerctl
