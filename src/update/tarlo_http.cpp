// Download addresses and the HTTP(S) download of firmware files.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "config/iot_config.h"
#include "core/kest_common.h"
#include "platform/platform.h"
#include "update/ota_reason.h"
#include "update/tarlo_update.h"

namespace ota {
namespace {

constexpr int kUrlMax = 255;
constexpr int kRestMax = 127;
constexpr int kHostMax = 63;
constexpr int kPathMax = 127;
constexpr int kConnectWaitMs = 5000;
constexpr int kRecvWaitMs = 2000;
constexpr int64_t kHeaderDeadlineMs = 20000;
constexpr size_t kChunk = 16 * 1024;
constexpr size_t kHeaderMax = 16 * 1024;
constexpr int64_t kMinLength = 10240;
constexpr int64_t kMinRateDefault = 1024;   // bytes per second
constexpr int64_t kMinDeadlineMs = 60000;

// The whole download must average at least "OtaMinRate" bytes per second
// (never less than a minute): a server that trickles would otherwise hold the
// receive thread and the OTA mode without end.
int64_t body_deadline_ms(int64_t length) {
  char buf[32] = {};
  iniGetString("IotCfg", "OtaMinRate", buf, int(sizeof buf), "");
  int64_t rate = 0;
  for (const char *p = buf; *p >= '0' && *p <= '9' && rate < (int64_t(1) << 40); ++p) rate = rate * 10 + (*p - '0');
  if (rate <= 0) rate = kMinRateDefault;
  int64_t ms = length / rate * 1000 + (length % rate) * 1000 / rate;
  if (ms < kMinDeadlineMs) ms = kMinDeadlineMs;
  return int64_t(double(ms) / plat::time_scale());
}

// Refuses control characters, '*' and everything above 'z', such as '{' or '~'. The terminating
// zero is refused as well, which is what ends scan_to() at the end of a string.
bool valid_char(char c) { return c >= 0x20 && c <= 0x7A && c != '*'; }

// Index of the first `stop` in s, or -1 when an invalid character (or the end) comes first.
int scan_to(const char *s, char stop) {
  // The stop is tested before validity. For "a.b:80/x" and '/' the result is 6; what follows the
  // stop is not looked at.
  for (int i = 0;; ++i) {
    if (s[i] == stop) return i;
    if (!valid_char(s[i])) return -1;
  }
}

bool parse_port(const char *s, int n, uint16_t *port) {
  // Five digits at most keep v within 99999, so the range test below sees the real value. Leading
  // zeros count as digits: "00080" is 80.
  if (n <= 0 || n > 5) return false;
  unsigned v = 0;
  for (int i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + unsigned(s[i] - '0');
  }
  if (v < 1 || v > 65535) return false;
  *port = uint16_t(v);
  return true;
}

// max leaves out the terminator, so dst needs max + 1 bytes. Text that is too long is refused, not
// cut.
bool copy_part(char *dst, int max, const char *src, int n) {
  if (n < 0 || n > max) return false;
  memcpy(dst, src, size_t(n));
  dst[n] = 0;
  return true;
}

// Guards g_ca_override, which set_ca_file_for_tests() may change while a connection reads it.
std::mutex g_ca_mu;
std::string g_ca_override;

// The override wins and is used as given; otherwise the configured name goes through plat::path.
// An empty result tells start_tls() to use the system's trust store.
std::string ca_file() {
  {
    std::lock_guard<std::mutex> g(g_ca_mu);
    if (!g_ca_override.empty()) return g_ca_override;
  }
  char buf[256] = {};
  iniGetString("IotCfg", "OtaCaFile", buf, int(sizeof buf), "");
  return buf[0] ? plat::path(buf) : std::string();
}

// One connection, plain or TLS; closes itself.
class Conn {
 public:
  // The order matters: SSL_shutdown still writes to the socket, so the descriptor is closed last.
  // SSL_set_fd does not pass ownership of it, which is why it needs its own close. A failed open()
  // relies on this cleanup too.
  ~Conn() {
    if (ssl_) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }

  bool open(const Url &u, const char *name) {
    // Close-on-exec: a tool the unit runs must not inherit the connection.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      plat::console_printf("---socket error!");
      return false;
    }
    struct sockaddr_in sa{};
    sa.sin_family = AF_INET;
    if (!plat::resolve_ipv4(u.host, &sa.sin_addr)) {
      plat::console_printf("%d:%s - getaddrinfo %s  failed\n", __LINE__, name, u.host);
      return false;
    }
    sa.sin_port = htons(u.port);
    int fl = fcntl(fd_, F_GETFL);
    fcntl(fd_, F_SETFL, fl | O_NONBLOCK);
    int rc = ::connect(fd_, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa);
    plat::console_printf("connect success");
    if (rc != 0 && errno != EINPROGRESS) {
      plat::console_printf("%d:%s - connect %s failed\n", __LINE__, name, u.host);
      return false;
    }
    struct pollfd p{fd_, POLLOUT, 0};
    int h = rc == 0 ? 1 : ::poll(&p, 1, kConnectWaitMs);
    plat::console_printf("connect select h:%d\n", h);
    int err = 0;
    socklen_t el = sizeof err;
    if (h > 0) getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &el);
    if (h <= 0 || err != 0) {
      plat::console_printf("%d:%s - connect %s failed\n", __LINE__, name, u.host);
      return false;
    }
    fcntl(fd_, F_SETFL, fl & ~O_NONBLOCK);
    // Blocking from here; no single call may hang past the receive wait.
    struct timeval tv{kRecvWaitMs / 1000, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    plat::console_printf("%s - connect %s:%d success\n", name, u.host, u.port);
    return !u.tls || start_tls(u, name);
  }

  bool send_all(const char *p, size_t n) {
    while (n > 0) {
      // One call may take only part of the data, hence the loop. MSG_NOSIGNAL turns a connection
      // closed by the peer into an error return instead of a SIGPIPE.
      long k = ssl_ ? SSL_write(ssl_, p, int(n)) : ::send(fd_, p, n, MSG_NOSIGNAL);
      if (k <= 0) return false;
      p += k;
      n -= size_t(k);
    }
    return true;
  }

  // > 0 when data can be read within ms.
  int wait(int ms) {
    // OpenSSL may hold decrypted bytes while the socket itself is empty; poll alone would then
    // time out with data at hand.
    if (ssl_ && SSL_pending(ssl_) > 0) return 1;
    struct pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, ms);
  }

  // What has arrived, waiting up to ms when nothing has: > 0 bytes, 0 closed,
  // -1 error, kNoData when the wait ran out. A plain socket is read before it
  // is polled: during a download data is nearly always waiting, and a poll per
  // chunk would double the system calls.
  static constexpr long kNoData = -2;
  long read_some(uint8_t *buf, size_t n, int ms) {
    if (!ssl_) {
      long k;
      do k = ::recv(fd_, buf, n, MSG_DONTWAIT);
      while (k < 0 && errno == EINTR);
      if (k >= 0) return k;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    }
    if (wait(ms) <= 0) return kNoData;
    return recv(buf, n);
  }

  // > 0 bytes, 0 closed, < 0 error.
  long recv(uint8_t *buf, size_t n) {
    if (ssl_) {
      int k = SSL_read(ssl_, buf, int(n));
      if (k > 0) return k;
      // A proper TLS close is mapped to 0 to match what the plain socket returns; other failures
      // become -1.
      return SSL_get_error(ssl_, k) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }
    return ::recv(fd_, buf, n, 0);
  }

 private:
  // The settings on ctx_ must come before SSL_new, which copies them into the new object, and the
  // name checks before SSL_connect, which applies them.
  bool start_tls(const Url &u, const char *name) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) return false;
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    // With this mode the handshake itself fails when the server's certificate does not verify.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    std::string ca = ca_file();
    // A named CA file is loaded instead of the system's store, so only its authorities count. If
    // it cannot be loaded the connection is refused; there is no fallback to the system's store.
    int ok = ca.empty() ? SSL_CTX_set_default_verify_paths(ctx_)
                        : SSL_CTX_load_verify_locations(ctx_, ca.c_str(), nullptr);
    if (ok != 1) {
      plat::console_printf("%d:%s - trust store %s unusable\n", __LINE__, name, ca.empty() ? "(system)" : ca.c_str());
      return false;
    }
    ssl_ = SSL_new(ctx_);
    if (!ssl_) return false;
    struct in_addr a;
    X509_VERIFY_PARAM *param = SSL_get0_param(ssl_);
    // A numeric host is matched against the addresses in the certificate and sends no server name,
    // as that extension carries only DNS names. Other hosts are sent by name and matched by name.
    if (inet_pton(AF_INET, u.host, &a) == 1) {
      X509_VERIFY_PARAM_set1_ip_asc(param, u.host);
    } else {
      SSL_set_tlsext_host_name(ssl_, u.host);
      X509_VERIFY_PARAM_set1_host(param, u.host, 0);
    }
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1 || SSL_get_verify_result(ssl_) != X509_V_OK) {
      unsigned long e = ERR_get_error();
      char msg[256] = {};
      ERR_error_string_n(e, msg, sizeof msg);
      plat::console_printf("%d:%s - TLS with %s failed: %s\n", __LINE__, name, u.host, msg);
      // Empties the thread's error queue; leftovers could distort a later SSL_get_error.
      ERR_clear_error();
      SSL_free(ssl_);
      // With ssl_ back at null the destructor neither shuts down a session that was never set up
      // nor frees it twice.
      ssl_ = nullptr;
      return false;
    }
    return true;
  }

  int fd_ = -1;
  SSL_CTX *ctx_ = nullptr;
  SSL *ssl_ = nullptr;
};

int build_request(const Url &u, char *out, int size) {
  int n = snprintf(out, size_t(size),
                   "GET %s HTTP/1.1\nHost: %s\nContent-Type: application/x-www-form-urlencoded\n\n\n", u.path, u.host);
  // snprintf reports the length it wanted, so n >= size means a cut request. Callers treat 0 as
  // failure and send nothing.
  return n > 0 && n < size ? n : 0;
}

// Status line "HTTP/1.x 200".
bool status_ok(const std::string &head) {
  if (head.size() < 12 || head.compare(0, 7, "HTTP/1.") != 0 || !isdigit(uint8_t(head[7])) ||
      head.compare(8, 4, " 200") != 0)
    return false;
  // The character after the code must end it: "HTTP/1.1 2000" is refused, while a header that
  // stops right after 200 passes.
  return head.size() == 12 || head[12] == ' ' || head[12] == '\r' || head[12] == '\n';
}

// Value of "Content-Length: " anywhere in the header; -1 when missing or not a number.
int64_t content_length(const std::string &head) {
  size_t p = head.find("Content-Length: ");
  if (p == std::string::npos) return -1;
  p += 16;
  int64_t v = 0;
  size_t digits = 0;
  while (p < head.size() && isdigit(uint8_t(head[p]))) {
    // Checked before the multiplication, which keeps v far from overflowing however many digits
    // follow.
    if (v > (int64_t(1) << 40)) return -1;
    v = v * 10 + (head[p++] - '0');
    ++digits;
  }
  // "Content-Length: 20480" gives 20480; a value that does not start with a digit gives -1.
  return digits ? v : -1;
}

// Earliest end of header: offset of the separator and its length.
bool find_separator(const std::string &h, size_t from, size_t *at, size_t *len) {
  size_t a = h.find("\n\n", from), b = h.find("\r\n\r\n", from);
  if (a == std::string::npos && b == std::string::npos) return false;
  // npos is the largest size_t, so a separator that was not found loses this comparison by itself.
  if (b < a) {
    *at = b;
    *len = 4;
  } else {
    *at = a;
    *len = 2;
  }
  return true;
}

class Progress {
 public:
  Progress(const char *what, int64_t total) : what_(what), total_(total), start_(plat::mono_ms()) {}
  void advance(int64_t done) {
    // download() starts with a total of 0 until the length is known; this also avoids a division
    // by zero.
    if (total_ <= 0) return;
    // One line per tenth, also when a receive crosses several.
    for (int tenth = int(done * 10 / total_); shown_ < tenth;)
      plat::console_printf("%s %d%% (%lld/%lld)\r\n", what_, ++shown_ * 10, (long long)done, (long long)total_);
  }
  // Counts from the construction of this object, which download() replaces once the header is
  // complete.
  void finish() { plat::console_printf("%s time %lld ms\r\n", what_, (long long)(plat::mono_ms() - start_)); }

 private:
  const char *what_;
  int64_t total_;
  int64_t start_;
  int shown_ = 0;
};

}  // namespace

// The state is final, as feed() ignores further data in it. The swap gives the header's memory
// back, which clear() would not have to do.
HttpAnswer::State HttpAnswer::fail(const char *why) {
  why_ = why;
  std::string().swap(head_);
  return state_ = State::kFailed;
}

HttpAnswer::State HttpAnswer::feed(const uint8_t *data, size_t n) {
  if (state_ == State::kBody) {
    size_t take = size_t(std::min<int64_t>(int64_t(n), remaining_));
    if (take && !sink_(ctx_, data, take)) return fail("write failed");
    remaining_ -= int64_t(take);
    if (remaining_ == 0) state_ = State::kDone;
    return state_;
  }
  if (state_ != State::kHeader) return state_;
  // The separator may straddle two receives: search from just before the new bytes.
  size_t from = head_.size() > 3 ? head_.size() - 3 : 0;
  head_.append(reinterpret_cast<const char *>(data), n);
  size_t sep = 0, sep_len = 0;
  if (!find_separator(head_, from, &sep, &sep_len)) {
    if (head_.size() > kHeaderMax) return fail("header too long");
    return state_;
  }
  std::string header = head_.substr(0, sep);
  if (!status_ok(header)) return fail("status not 200");
  length_ = content_length(header);
  if (length_ < 0) return fail("no Content-Length");
  if (length_ < min_length_ || length_ == 0) return fail(min_length_ == kMinLength ? "shorter than 10240 bytes" : "too short");
  if (length_ > limit_) return fail("over the limit");
  remaining_ = length_;
  state_ = State::kBody;
  std::string rest = head_.substr(sep + sep_len);
  std::string().swap(head_);
  return feed(reinterpret_cast<const uint8_t *>(rest.data()), rest.size());
}

// Returns true only for a complete address. After false, out may hold some parts already, so it
// must not be used.
bool parse_url(const char *url, Url &out) {
  out = Url{};
  if (!url) return false;
  if (strnlen(url, kUrlMax + 1) > size_t(kUrlMax)) {
    plat::console_printf("url over %d characters \r\n", kUrlMax);
    return false;
  }
  const char *plain = strstr(url, "http://");
  const char *secure = strstr(url, "https://");
  bool tls = secure && (!plain || secure < plain);
  if (!tls && !plain) {
    plat::console_printf("Invalid url\r");
    return false;
  }
  const char *start = tls ? secure + 8 : plain + 7;
  if (tls) plat::console_printf("pos :%s \r\n", secure);
  int n = 0;
  while (start[n] && !isspace(uint8_t(start[n]))) ++n;
  char rest[kRestMax + 1];
  if (!copy_part(rest, kRestMax, start, n)) return false;
  plat::console_printf(tls ? "url_info: %s\r\n" : "url_link: %s\r\n", rest);
  // The slash is required: an address that ends after host or port is refused.
  int slash = scan_to(rest, '/');
  if (slash < 0) return false;
  // Searched only before the slash, so a colon in the path is not taken for a port. "h:8080/a.hex"
  // has slash 6 and colon 1, hence a host of 1 character and a port of 4.
  const char *colon = static_cast<const char *>(memchr(rest, ':', size_t(slash)));
  if (!tls && !colon) return false;  // the plain scheme needs its port
  int host_len = colon ? int(colon - rest) : slash;
  if (host_len == 0 || !copy_part(out.host, kHostMax, rest, host_len)) return false;
  if (colon) {
    if (!parse_port(colon + 1, int(rest + slash - colon - 1), &out.port)) return false;
  } else {
    out.port = 443;
  }
  // The path keeps its leading slash and any query.
  if (!copy_part(out.path, kPathMax, rest + slash, n - slash)) return false;
  out.tls = tls;
  plat::console_printf(tls ? "query: %s\r\n" : "querybuf: %s\r\n", out.path);
  return true;
}

bool download(const Url &u, const char *save_path, int64_t limit, uint8_t *digest) {
  static const char *kName = "http_get";
  plat::console_printf("%s download from http%s ://%s:%d%s save to %s\n", kName, u.tls ? "s" : "", u.host, u.port,
                       u.path, save_path);
  if (!save_path) return false;
  Conn c;
  if (!c.open(u, kName)) {
    set_reason("cannot connect to %s:%d", u.host, u.port);
    return false;
  }
  char req[512];
  int rn = build_request(u, req, int(sizeof req));
  plat::console_printf("%s", req);
  if (rn == 0 || !c.send_all(req, size_t(rn))) {
    plat::console_printf("%d:%s - send data to %s failed\n", __LINE__, kName, u.host);
    set_reason("request to %s not sent", u.host);
    return false;
  }
  const std::string real = plat::path(save_path);
  const std::string tmp = real + ".part";
  ::unlink(tmp.c_str());
  // Written straight to the descriptor: the chunks are large already, and a
  // stdio buffer would only cut each one into more writes.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    plat::console_printf("%d:%s - open %s failed\n", __LINE__, kName, save_path);
    set_reason("cannot write %s", save_path);
    return false;
  }
  EVP_MD_CTX *md = digest ? EVP_MD_CTX_new() : nullptr;
  if (md) EVP_DigestInit_ex(md, EVP_md5(), nullptr);
  struct Out {
    int fd;
    EVP_MD_CTX *md;
    Progress progress;
    int64_t done;
    int64_t total;
  } out{fd, md, Progress("download", 0), 0, 0};
  const int64_t cap = limit >= 0 ? limit : get_free_size();
  HttpAnswer answer(cap, [](void *ctx, const uint8_t *p, size_t n) {
    Out &o = *static_cast<Out *>(ctx);
    for (size_t off = 0; off < n;) {
      ssize_t w = ::write(o.fd, p + off, n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      off += size_t(w);
    }
    if (o.md) EVP_DigestUpdate(o.md, p, n);
    o.done += int64_t(n);
    o.progress.advance(o.done);
    return true;
  }, &out);
  bool ok = false;
  const int64_t start = plat::mono_ms();
  int64_t deadline = -1;     // set from the announced length
  std::string status_line;  // the start of the answer, for the reason of a refusal
  uint8_t *buf = new uint8_t[kChunk];
  for (;;) {
    if (deadline >= 0 && plat::mono_ms() > deadline) {
      plat::console_printf("%d:%s - download from %s too slow: not complete within %lld ms\n", __LINE__, kName, u.host,
                           (long long)(deadline - start));
      set_reason("http: %s too slow: not complete within %lld ms", u.host, (long long)(deadline - start));
      break;
    }
    long got = c.read_some(buf, kChunk, kRecvWaitMs);
    if (got == Conn::kNoData) {
      plat::console_printf("%d:%s - recv data from %s failed\n", __LINE__, kName, u.host);
      set_reason("http: no data from %s (%lld of %lld bytes)", u.host, (long long)out.done,
                 (long long)answer.length());
      break;
    }
    if (got <= 0) {
      plat::console_printf("%d:%s - recv data from %s  failed\n", __LINE__, kName, u.host);
      set_reason("http: %s closed the connection (%lld of %lld bytes)", u.host, (long long)out.done,
                 (long long)answer.length());
      break;
    }
    const bool in_header = answer.state() == HttpAnswer::State::kHeader;
    if (in_header && status_line.size() < 12)
      status_line.append(reinterpret_cast<const char *>(buf), std::min<size_t>(size_t(got), 12 - status_line.size()));
    HttpAnswer::State st = answer.feed(buf, size_t(got));
    if (in_header && st != HttpAnswer::State::kHeader && answer.length() >= 0) {
      plat::console_printf("%d:%s --Content-Length::%lld \n", __LINE__, kName, (long long)answer.length());
      deadline = start + body_deadline_ms(answer.length());
      out.progress = Progress("download", answer.length());
      out.progress.advance(out.done);
    }
    if (st == HttpAnswer::State::kFailed) {
      plat::console_printf("%d:%s - answer of %s refused: %s\n", __LINE__, kName, u.host, answer.why());
      if (status_line.size() == 12 && status_line.compare(0, 5, "HTTP/") == 0 && status_line.compare(9, 3, "200") != 0)
        set_reason("http status %s", status_line.substr(9, 3).c_str());
      else
        set_reason("http answer refused: %s", answer.why());
      break;
    }
    if (st == HttpAnswer::State::kDone) {
      out.progress.finish();
      ok = true;
      break;
    }
    if (st == HttpAnswer::State::kHeader && plat::mono_ms() - start > kHeaderDeadlineMs) {
      plat::console_printf("%d:%s - recv data from %s  timeout\n", __LINE__, kName, u.host);
      set_reason("http: no header from %s in time", u.host);
      break;
    }
  }
  delete[] buf;
  if (fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(tmp.c_str(), real.c_str()) != 0) ok = false;
  if (!ok) ::unlink(tmp.c_str());
  if (md) {
    if (ok) EVP_DigestFinal_ex(md, digest, nullptr);
    EVP_MD_CTX_free(md);
  }
  if (ok) {
    plat::console_printf("%d:%s --rt:%lld- \n", __LINE__, kName, (long long)(plat::mono_ms() - start) / 1000);
    plat::console_printf("Download ok ...");
  }
  return ok;
}

bool fetch_small(const Url &u, std::string &out, size_t max) {
  static const char *kName = "fetch_small";
  out.clear();
  Conn c;
  if (!c.open(u, kName)) return false;
  char req[512];
  int rn = build_request(u, req, int(sizeof req));
  if (rn == 0 || !c.send_all(req, size_t(rn))) return false;
  HttpAnswer answer(int64_t(max), [](void *ctx, const uint8_t *p, size_t n) {
    static_cast<std::string *>(ctx)->append(reinterpret_cast<const char *>(p), n);
    return true;
  }, &out, 1);
  const int64_t start = plat::mono_ms();
  uint8_t buf[1024];
  while (plat::mono_ms() - start <= kHeaderDeadlineMs && c.wait(kRecvWaitMs) > 0) {
    long got = c.recv(buf, sizeof buf);
    if (got <= 0) break;
    HttpAnswer::State st = answer.feed(buf, size_t(got));
    if (st == HttpAnswer::State::kDone) return true;
    if (st == HttpAnswer::State::kFailed) {
      plat::console_printf("%d:%s - answer of %s refused: %s\n", __LINE__, kName, u.host, answer.why());
      break;
    }
  }
  out.clear();
  return false;
}

// An empty path removes the override and brings the configured file back into use.
void set_ca_file_for_tests(const std::string &real_path) {
  std::lock_guard<std::mutex> g(g_ca_mu);
  g_ca_override = real_path;
}

}  // namespace ota

IOT_API int get_url_info(const char *url, char *host, uint16_t *port, char *path) {
  if (!host || !port || !path) return 0;
  // The caller provides 64 bytes for host and 128 for path. They are cleared before parsing, so a
  // refused address leaves empty strings and port 0.
  memset(host, 0, 64);
  memset(path, 0, 128);
  *port = 0;
  ota::Url u;
  if (!ota::parse_url(url, u)) return 0;
  memcpy(host, u.host, sizeof u.host);
  memcpy(path, u.path, sizeof u.path);
  *port = u.port;
  return 1;
}

namespace {
bool plain_url(const char *host, unsigned port, const char *path, ota::Url &u) {
  // The port arrives as unsigned so that 70000 is refused here; cast first, it would wrap to 4464.
  if (!host || !path || port < 1 || port > 65535) return false;
  size_t hn = strnlen(host, sizeof u.host), pn = strnlen(path, sizeof u.path);
  if (hn == 0 || hn >= sizeof u.host || pn >= sizeof u.path) return false;
  // Only the characters are copied, without a terminator, so u must arrive zeroed.
  memcpy(u.host, host, hn);
  memcpy(u.path, path, pn);
  u.port = uint16_t(port);
  return true;
}
}  // namespace

IOT_API int http_get(const char *host, unsigned port, const char *path, const char *save_path, uint8_t digest[16]) {
  ota::Url u;
  if (!plain_url(host, port, path, u)) return 0;
  // The -1 makes the free space the limit.
  return ota::download(u, save_path, -1, digest) ? 1 : 0;
}

IOT_API int http_get_lib_info(const char *host, unsigned port, const char *path, char *out) {
  static const char *kName = "http_get_lib_info";
  ota::Url u;
  if (!out || !plain_url(host, port, path, u)) return 0;
  memset(out, 0, 512);
  ota::Conn c;
  if (!c.open(u, kName)) return 0;
  char req[512];
  int rn = ota::build_request(u, req, int(sizeof req));
  if (rn == 0 || !c.send_all(req, size_t(rn))) return 0;
  plat::console_printf("send ok,send_len = %d \r\n", rn);
  if (c.wait(ota::kRecvWaitMs) <= 0) {
    plat::console_printf("%d:%s - recv data from %s failed\n", __LINE__, kName, host);
    return 0;
  }
  // Takes a single receive of at most 511 bytes and keeps it as it came, header included; the
  // status is not examined. The cleared 512th byte ends the text.
  long got = c.recv(reinterpret_cast<uint8_t *>(out), 511);
  plat::console_printf(" i = %ld \r\n", got);
  if (got <= 0) {
    plat::console_printf("%d:%s - recv data from %s  failed\n", __LINE__, kName, host);
    memset(out, 0, 512);
    return 0;
  }
  return 1;
}
