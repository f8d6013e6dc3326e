// The AT exchange shared by exec_at and the module API's own AT commands.
#include "platform/at_transport.h"

#include <cctype>

#include "platform/trace.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/platform.h"

namespace plat::at {

namespace {

constexpr std::string_view kFinals[] = {"OK", "ERROR", "+CME ERROR", "+CMS ERROR"};

// A descriptor of the device, closed with the object.
class FdIo final : public Io {
 public:
  explicit FdIo(int fd) : fd_(fd) {}
  ~FdIo() override { ::close(fd_); }
  void drain() override {
    // Bounded: a port that never stops talking must not hold the exchange.
    char sink[512];
    for (int i = 0; i < 64; ++i) {
      ssize_t r = ::read(fd_, sink, sizeof sink);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return;
    }
  }
  bool write_all(const char *data, size_t n, int wait_ms) override { return write_all_fd(fd_, data, n, wait_ms); }
  int wait_readable(int wait_ms) override {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      int pr = ::poll(&p, 1, wait_ms);
      if (pr < 0 && errno == EINTR) continue;
      if (pr == 0) return 0;
      if (pr < 0 || !(p.revents & POLLIN)) return -1;  // failed, or hung up with nothing to read
      return 1;
    }
  }
  ssize_t read_some(char *dst, size_t n) override {
    ssize_t r = ::read(fd_, dst, n);
    if (r > 0) return r;
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    return -1;
  }

 private:
  int fd_;
};

std::mutex g_factory_mu;
IoFactory g_factory;

bool is_line_break(char c) { return c == '\r' || c == '\n'; }

// Length of the command's echo at the start of text: the common prefix of the
// two without the command's own line end.
size_t echo_length(std::string_view text, std::string_view command) {
  while (!command.empty() && is_line_break(command.back())) command.remove_suffix(1);
  size_t n = 0;
  while (n < text.size() && n < command.size() && text[n] == command[n]) ++n;
  return n;
}

}  // namespace

const EndRule kFinalResult{kFinals, sizeof kFinals / sizeof kFinals[0], 0};

bool answer_complete(std::string_view text, std::string_view command, const EndRule &rule) {
  size_t start = echo_length(text, command);
  for (size_t i = start; i < text.size(); ++i) {
    if (i > start && !is_line_break(text[i - 1])) continue;  // not the start of a line
    std::string_view rest = text.substr(i);
    for (size_t k = 0; k < rule.count; ++k) {
      std::string_view f = rule.finals[k];
      if (rest.substr(0, f.size()) != f) continue;
      // "+CME ERROR: 10" carries its detail; "OK" and "ERROR" are the whole line.
      if (f[0] == '+' || rest.size() == f.size() || is_line_break(rest[f.size()])) return true;
    }
  }
  return false;
}

namespace {

Result exchange_once(Io &io, std::string_view command, char *buf, size_t size, const EndRule &rule, int wait_ms) {
  Result res{Outcome::kFailed, 0};
  if (!buf || size < 2) return res;
  buf[0] = '\0';
  // What an earlier exchange left unread (an answer that came late, the rest
  // of a chunked one) would otherwise be taken for this command's answer.
  io.drain();
  if (!io.write_all(command.data(), command.size(), wait_ms)) return res;
  const size_t limit = size - 1;
  for (;;) {
    if (res.collected >= limit) {
      res.outcome = Outcome::kFull;
      return res;
    }
    int w = io.wait_readable(wait_ms);
    if (w == 0) {
      res.outcome = Outcome::kTimeout;
      return res;
    }
    if (w < 0) {
      res.outcome = Outcome::kFailed;
      return res;
    }
    size_t room = limit - res.collected;
    if (rule.chunk > 0 && room > rule.chunk) room = rule.chunk;
    ssize_t r = io.read_some(buf + res.collected, room);
    if (r < 0) {
      res.outcome = Outcome::kFailed;
      return res;
    }
    if (r == 0) continue;
    res.collected += static_cast<size_t>(r) < room ? static_cast<size_t>(r) : room;
    buf[res.collected] = '\0';
    // The whole text so far is searched: an end text may be split over chunks.
    if (answer_complete(std::string_view(buf, res.collected), command, rule)) {
      res.outcome = Outcome::kEnd;
      return res;
    }
  }
}

// Commands that carry the data call's credentials are recorded up to "=".
std::string_view recorded_command(std::string_view c) {
  auto starts = [c](std::string_view p) {
    if (c.size() < p.size()) return false;
    for (size_t i = 0; i < p.size(); ++i)
      if (toupper(static_cast<unsigned char>(c[i])) != p[i]) return false;
    return true;
  };
  if (starts("AT+QICSGP") || starts("AT+CGAUTH") || starts("AT$QCPDPP")) {
    size_t eq = c.find('=');
    return c.substr(0, eq == std::string_view::npos ? c.size() : eq + 1);
  }
  return c;
}

const char *outcome_name(Outcome o) {
  switch (o) {
    case Outcome::kEnd: return "end";
    case Outcome::kTimeout: return "timeout";
    case Outcome::kFull: return "full";
    case Outcome::kFailed: return "failed";
  }
  return "?";
}

}  // namespace

Result exchange(Io &io, std::string_view command, char *buf, size_t size, const EndRule &rule, int wait_ms) {
  if (!trace::enabled()) return exchange_once(io, command, buf, size, rule, wait_ms);
  std::string_view shown = recorded_command(command);
  trace::record(trace::Source::kModem, trace::Dir::kOut, shown, shown.size() < command.size() ? "credentials masked" : "");
  int64_t t0 = mono_ms();
  Result r = exchange_once(io, command, buf, size, rule, wait_ms);
  std::string note = std::string(outcome_name(r.outcome)) + " " + std::to_string(mono_ms() - t0) + " ms";
  // The answer echoes the command: a masked one is not recorded a second time.
  std::string_view answer(buf ? buf : "", buf ? r.collected : 0);
  if (shown.size() < command.size()) answer = {};
  trace::record(trace::Source::kModem, trace::Dir::kIn, answer, note);
  return r;
}

std::unique_ptr<Io> open_port(const char *device) {
  {
    std::lock_guard<std::mutex> g(g_factory_mu);
    if (g_factory) return g_factory(device);
  }
  int fd = ::open(path(device).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::make_unique<FdIo>(fd);
}

void set_io_factory_for_tests(IoFactory f) {
  std::lock_guard<std::mutex> g(g_factory_mu);
  g_factory = std::move(f);
}

}  // namespace plat::at
