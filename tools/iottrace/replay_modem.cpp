#include "replay_modem.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>

#include "qmi/modem_wire.h"

namespace iottrace {
namespace {

using Bytes = std::vector<uint8_t>;

int64_t clock_ns(clockid_t c) {
  timespec t{};
  clock_gettime(c, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

std::string trimmed(const Bytes &d) {
  std::string s(d.begin(), d.end());
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
  return s;
}

bool write_all(int fd, const std::string &s) {
  const char *p = s.data();
  size_t n = s.size();
  for (int spins = 0; n > 0 && spins < 200;) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && (errno == EINTR || errno == EAGAIN)) {
      ++spins;
      usleep(1000);
      continue;
    }
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return n == 0;
}

// One control command to the simulated modem serving root; its answer ("" when none came).
class Control {
 public:
  ~Control() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connect(const std::string &root, std::string &why) {
    std::string path = root + "/run/modem.sock";
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof(sa.sun_path)) {
      why = "socket path too long: " + path;
      return false;
    }
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
      why = "no simulated modem serves " + root + " (its GNSS epochs go through it)";
      return false;
    }
    timeval tv{2, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return true;
  }
  std::string ask(const std::string &line) {
    modemwire::Msg q('Q', "ctl");
    q.seq = ++seq_;
    q.set("line", line);
    std::string out = modemwire::encode(q);
    if (::send(fd_, out.data(), out.size(), MSG_NOSIGNAL) != ssize_t(out.size())) return "";
    std::string resp;
    char buf[4096];
    for (;;) {
      while (lb_.next(resp)) {
        modemwire::Msg r;
        if (modemwire::decode(resp, r) && r.kind == 'R' && r.seq == q.seq) return r.str("text");
      }
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || lb_.overflow()) return "";
      lb_.feed(buf, size_t(n));
    }
  }

 private:
  int fd_ = -1;
  uint32_t seq_ = 0;
  modemwire::LineBuffer lb_;
};

struct Answer {
  std::string text;
  int delay_ms = 0;
};

class Feed : public ModemFeed {
 public:
  bool start(const std::string &root, const std::vector<trace::Record> &recs, long slack_ms, std::string &why) {
    root_ = root;
    // Each command's answer is the modem's "in" record that follows it.
    std::string cmd;
    bool open = false, masked = false, any_at = false;
    std::vector<const trace::Record *> epochs;
    for (const auto &r : recs) {
      if (r.source == trace::Source::kGnss && r.dir == trace::Dir::kIn && !r.data.empty()) epochs.push_back(&r);
      if (r.source != trace::Source::kModem) continue;
      if (r.dir == trace::Dir::kOut) {
        cmd = trimmed(r.data);
        masked = !r.note.empty();
        open = any_at = true;
      } else if (r.dir == trace::Dir::kIn && open) {
        open = false;
        Answer a;
        int ms = 0;
        char outcome[16] = {};
        if (sscanf(r.note.c_str(), "%15s %d ms", outcome, &ms) == 2 && strcmp(outcome, "end") == 0)
          a.delay_ms = int(std::min<long>(ms, slack_ms));
        // What the modem gave before the wait ran out: at once; the unit's own wait ends the exchange.
        a.text.assign(r.data.begin(), r.data.end());
        // A masked command's answer (its echo) was not kept: a plain OK stands for it.
        if (masked && a.text.empty() && strcmp(outcome, "end") == 0) a.text = "\r\nOK\r\n";
        answers_[cmd].push_back(std::move(a));
      }
    }
    if (any_at && !open_port(root + "/dev/smd7", why)) return false;
    if (!epochs.empty() && !load_epochs(epochs, why)) return false;
    return true;
  }

  ~Feed() override { finish(); }

  int fd() const override { return master_; }

  void readable(int64_t now) override {
    char b[1024];
    ssize_t n = ::read(master_, b, sizeof b);
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; ++i) {
      if (b[i] != '\r' && b[i] != '\n') {
        if (line_.size() < 4096) line_.push_back(b[i]);
        continue;
      }
      if (line_.empty()) continue;
      command(line_, now);
      line_.clear();
    }
  }

  int64_t due(int64_t now) override {
    while (!queue_.empty() && queue_.front().first <= now) {
      write_all(master_, queue_.front().second);
      queue_.pop_front();
    }
    return queue_.empty() ? -1 : queue_.front().first - now;
  }

  bool step_epoch() override {
    if (!ctl_) return true;
    std::string before = epoch_field(ctl_->ask("status"));
    ctl_->ask("nmea step");
    return epoch_field(ctl_->ask("status")) != before;
  }

  size_t commands() const override { return got_.size(); }
  std::vector<trace::Record> take() override { return got_; }
  size_t unanswered() const override { return unanswered_; }
  std::string first_unanswered() const override { return first_unanswered_; }

  std::vector<trace::Record> epochs_taken() override {
    std::vector<trace::Record> out;
    trace::Scan s;
    std::string why;
    if (!trace::scan_file(ring_, s, why)) return out;
    for (auto &r : s.records)
      if (r.seq > baseline_ && r.source == trace::Source::kGnss && r.dir == trace::Dir::kIn) out.push_back(r);
    return out;
  }

  void finish() override {
    if (master_ < 0) return;
    char target[256];
    ssize_t n = ::readlink(link_.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, size_t(n)) == pty_) {
      ::unlink(link_.c_str());
      struct stat st{};
      if (!old_target_.empty() && ::stat(old_target_.c_str(), &st) == 0) {
        if (::symlink(old_target_.c_str(), link_.c_str()) != 0)
          fprintf(stderr, "iottrace: cannot give %s back to the simulated modem\n", link_.c_str());
      }
    }
    ::close(master_);
    if (keep_ >= 0) ::close(keep_);
    master_ = keep_ = -1;
  }

 private:
  bool open_port(const std::string &link, std::string &why) {
    link_ = link;
    int m = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    char name[128] = {};
    if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, name, sizeof name) != 0) {
      why = std::string("no pseudo-terminal for ") + link + ": " + strerror(errno);
      if (m >= 0) ::close(m);
      return false;
    }
    ::fcntl(m, F_SETFD, FD_CLOEXEC);
    keep_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    if (keep_ >= 0 && tcgetattr(keep_, &t) == 0) {
      cfmakeraw(&t);
      tcsetattr(keep_, TCSANOW, &t);
    }
    // The simulated modem's link is taken over and given back at the end.
    char target[256];
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0) old_target_.assign(target, size_t(n));
    struct stat st{};
    if (n <= 0 && ::lstat(link.c_str(), &st) == 0) {
      why = link + " exists and is no simulator's link";
      ::close(m);
      return false;
    }
    std::string dir = link.substr(0, link.rfind('/'));
    ::mkdir(dir.c_str(), 0755);
    ::unlink(link.c_str());
    if (::symlink(name, link.c_str()) != 0) {
      why = "cannot link " + link + ": " + strerror(errno);
      ::close(m);
      return false;
    }
    master_ = m;
    pty_ = name;
    return true;
  }

  bool load_epochs(const std::vector<const trace::Record *> &epochs, std::string &why) {
    ctl_ = std::make_unique<Control>();
    if (!ctl_->connect(root_, why)) return false;
    // The epochs as a receiver log the location service reads at once.
    std::string path = root_ + "/run/iottrace-epochs-" + std::to_string(getpid()) + ".nmea";
    FILE *f = fopen(path.c_str(), "w");
    if (!f) {
      why = "cannot write " + path + ": " + strerror(errno);
      return false;
    }
    for (const auto *r : epochs) {
      std::string text(r->data.begin(), r->data.end());
      for (size_t a = 0; a < text.size();) {
        size_t b = text.find('\n', a);
        if (b == std::string::npos) b = text.size();
        if (b > a) fprintf(f, "%s\r\n", text.substr(a, b - a).c_str());
        a = b + 1;
      }
    }
    bool ok = fclose(f) == 0;
    std::string a = ok ? ctl_->ask("nmea manual") : "", b = ctl_->ask("nmea loop off"),
                c = ctl_->ask("nmea file " + path);
    ::unlink(path.c_str());
    if (a.rfind("OK", 0) != 0 || b.rfind("OK", 0) != 0 || c.rfind("OK", 0) != 0) {
      why = "the simulated modem did not take the recorded epochs: " + (c.empty() ? a : c);
      return false;
    }
    // The unit's ring tells which epochs it took: only records newer than now count.
    ring_ = root_ + "/iot/log/iot.trace";
    trace::Scan s;
    std::string ignored;
    if (trace::scan_file(ring_, s, ignored) && !s.records.empty()) baseline_ = s.records.back().seq;
    return true;
  }

  static std::string epoch_field(const std::string &status) {
    size_t at = status.find(" epoch=");
    return at == std::string::npos ? status : status.substr(at, status.find(' ', at + 1) - at);
  }

  void command(const std::string &line, int64_t now) {
    std::string key = masked_command(line);
    trace::Record r;
    r.seq = got_.size() + 1;
    r.mono_ns = clock_ns(CLOCK_MONOTONIC);
    r.wall_ns = clock_ns(CLOCK_REALTIME);
    r.source = trace::Source::kModem;
    r.dir = trace::Dir::kOut;
    r.data.assign(key.begin(), key.end());
    if (key.size() < line.size()) r.note = "credentials masked";
    got_.push_back(std::move(r));
    auto it = answers_.find(key);
    if (it == answers_.end() || it->second.empty()) {
      // Answered as the modem answers what it does not know, so the unit goes on.
      if (!unanswered_++) first_unanswered_ = key;
      queue_.emplace_back(now, "\r\nERROR\r\n");
      return;
    }
    Answer a = std::move(it->second.front());
    it->second.pop_front();
    queue_.emplace_back(std::max(now + int64_t(a.delay_ms) * 1000000, queue_.empty() ? now : queue_.back().first),
                        std::move(a.text));
  }

  std::string root_, link_, pty_, old_target_, ring_, line_;
  int master_ = -1, keep_ = -1;
  std::map<std::string, std::deque<Answer>> answers_;
  std::deque<std::pair<int64_t, std::string>> queue_;
  std::vector<trace::Record> got_;
  size_t unanswered_ = 0;
  std::string first_unanswered_;
  std::unique_ptr<Control> ctl_;
  uint64_t baseline_ = 0;
};

}  // namespace

std::string masked_command(const std::string &c) {
  auto starts = [&c](const char *p) {
    size_t n = strlen(p);
    if (c.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
      if (toupper(static_cast<unsigned char>(c[i])) != p[i]) return false;
    return true;
  };
  if (starts("AT+QICSGP") || starts("AT+CGAUTH") || starts("AT$QCPDPP")) {
    size_t eq = c.find('=');
    return eq == std::string::npos ? c : c.substr(0, eq + 1);
  }
  return c;
}

std::unique_ptr<ModemFeed> start_modem(const std::string &root, const std::vector<trace::Record> &records,
                                       long slack_ms, std::string &why) {
  auto f = std::make_unique<Feed>();
  if (!f->start(root, records, slack_ms, why)) return nullptr;
  return f;
}

}  // namespace iottrace
