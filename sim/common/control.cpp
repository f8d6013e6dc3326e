#include "common/control.h"

#include <chrono>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace simcommon {
namespace {
volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// The strict size test keeps one byte of sun_path free, so the zeroed structure leaves the copied
// path terminated; a path exactly as long as the array is refused.
bool make_addr(const std::string &path, sockaddr_un &a) {
  memset(&a, 0, sizeof(a));
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof(a.sun_path)) return false;
  memcpy(a.sun_path, path.c_str(), path.size());
  return true;
}
}  // namespace

void install_stop_signals() {
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // With SIGPIPE ignored, a write to a peer that has gone returns an error, which write_text and
  // exchange handle, instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
}

bool stop_requested() { return g_stop != 0; }

int listen_control(const std::string &path, int backlog, bool *bind_failed) {
  if (bind_failed) *bind_failed = false;
  std::string dir = path.substr(0, path.rfind('/'));
  if (!dir.empty()) mkdir(dir.c_str(), 0755);
  sockaddr_un a;
  if (!make_addr(path, a)) return -1;
  // bind fails on a path that already exists, even when nobody listens there any more.
  unlink(path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(fd, backlog) != 0) {
    // close may change errno, which the caller needs for the reason.
    int e = errno;
    close(fd);
    errno = e;
    if (bind_failed) *bind_failed = true;
    return -1;
  }
  return fd;
}

std::string read_request(int fd, size_t max_bytes) {
  std::string line;
  char buf[512];
  struct pollfd p{fd, POLLIN, 0};
  while (line.find('\n') == std::string::npos && (max_bytes == 0 || line.size() < max_bytes) &&
         poll(&p, 1, 1000) > 0) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    line.append(buf, size_t(n));
  }
  return line.substr(0, line.find('\n'));
}

void write_text(int fd, const std::string &s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += size_t(n);
  }
}

void serve_control(int listen_fd, const std::function<void(int)> &on_conn,
                   const std::function<std::string(const std::string &)> &command) {
  bool stdin_open = true;
  std::string stdin_buf;
  while (!g_stop) {
    struct pollfd p[2];
    int np = 0;
    if (listen_fd >= 0) p[np++] = {listen_fd, POLLIN, 0};
    int stdin_idx = -1;
    if (stdin_open) {
      stdin_idx = np;
      p[np++] = {0, POLLIN, 0};
    }
    // The 200 ms limit bounds how long a stop signal that lands just before poll can go unnoticed;
    // on a timeout or EINTR the loop simply tests g_stop again.
    if (poll(p, nfds_t(np), 200) <= 0) continue;
    if (listen_fd >= 0 && (p[0].revents & POLLIN)) {
      int c = accept(listen_fd, nullptr, nullptr);
      if (c >= 0) on_conn(c);
    }
    // A closed pipe may report POLLHUP without POLLIN. The read then returns 0 and standard input
    // leaves the poll set; otherwise poll would return at once on every pass.
    if (stdin_idx >= 0 && (p[stdin_idx].revents & (POLLIN | POLLHUP))) {
      char buf[256];
      ssize_t n = read(0, buf, sizeof(buf));
      if (n <= 0) {
        stdin_open = false;
        continue;
      }
      stdin_buf.append(buf, size_t(n));
      for (size_t nl; (nl = stdin_buf.find('\n')) != std::string::npos;) {
        std::string reply = command(stdin_buf.substr(0, nl));
        stdin_buf.erase(0, nl + 1);
        printf("%s\n", reply.c_str());
        fflush(stdout);
      }
    }
  }
}

Reach exchange(const std::string &path, const std::string &cmd, int wait_ms, std::string &reply) {
  reply.clear();
  sockaddr_un a;
  if (!make_addr(path, a)) return Reach::bad_path;
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return Reach::no_connect;
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return Reach::no_connect;
  }
  std::string line = cmd + "\n";
  if (write(fd, line.data(), line.size()) != ssize_t(line.size())) {
    close(fd);
    return Reach::no_write;
  }
  // One deadline for the whole reply: a peer that trickles bytes cannot hold
  // the client past it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms >= 0 ? wait_ms : kSendWaitMs);
  char buf[4096];
  Reach result = Reach::ok;
  while (reply.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      result = Reach::timed_out;
      break;
    }
    struct pollfd p{fd, POLLIN, 0};
    int pr = poll(&p, 1, int(left));
    if (pr < 0 && errno == EINTR) continue;
    if (pr == 0) {
      result = Reach::timed_out;
      break;
    }
    if (pr < 0) break;
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) break;  // closed: what came is the reply
    reply.append(buf, size_t(n));
  }
  close(fd);
  return result;
}

std::string reach_text(Reach r, const std::string &path, int wait_ms) {
  switch (r) {
    case Reach::ok: return "";
    case Reach::bad_path: return "control socket path too long: " + path;
    case Reach::no_connect: return "cannot reach " + path + ": " + strerror(errno);
    case Reach::no_write: return "cannot send to " + path;
    case Reach::timed_out:
      return "no reply from " + path + " within " + std::to_string(wait_ms >= 0 ? wait_ms : kSendWaitMs) + " ms";
  }
  return "";
}

std::vector<std::string> words(const std::string &line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string x; in >> x;) w.push_back(x);
  return w;
}

bool parse_onoff(const std::string &v, bool &out) {
  if (v == "on" || v == "1") out = true;
  else if (v == "off" || v == "0") out = false;
  else return false;
  return true;
}

void close_control(int listen_fd, const std::string &path) {
  if (listen_fd < 0) return;
  close(listen_fd);
  unlink(path.c_str());
}

}  // namespace simcommon
