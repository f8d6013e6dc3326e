// SNTP time sync: one client exchange per server (RFC 4330), the start-up
// thread that walks the server list until one answer sets the clock.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "cellular/lte_handle.h"
#include "cellular/lte_handle_internal.h"
#include "config/iot_config.h"
#include "core/instance.h"
#include "core/iot_log.h"
#include "core/kest_common.h"
#include "core/worker.h"
#include "platform/platform.h"

namespace cellular {
namespace {

// Four host names, five addresses, one more host name.
constexpr const char *kDefaultNtpServers =
    "ntp.aliyun.com,ntp.tencent.com,cn.pool.ntp.org,time.windows.com,"
    "216.239.35.0,216.239.35.4,162.159.200.1,162.159.200.123,129.6.15.28,"
    "pool.ntp.org";

constexpr size_t kPacket = 48;      // NTP header without extension fields
constexpr size_t kRecvSize = 128;
constexpr int kReplyWaitMs = 1000;  // per reply, through the time scale
constexpr size_t kMaxHostName = 253;

struct SntpState {
  std::atomic<uint16_t> port{kSntpPort};
};

core::Instance<SntpState> &ss_instance() {
  static auto *i = new core::Instance<SntpState>;  // never destroyed, as every module's state
  return *i;
}
SntpState &ss() { return ss_instance().get(); }

// A descriptor closed when the exchange ends, whatever the way out.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
};

uint32_t get_be32(const uint8_t *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

void put_be32(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// The unit talks only to the loopback peer when it runs on a PC: no name
// lookups and no datagrams leave the machine from tests or the bench.
bool resolve_ipv4(const char *server, sockaddr_in &out) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  if (plat::is_host_backend()) hints.ai_flags = AI_NUMERICHOST;
  addrinfo *res = nullptr;
  if (getaddrinfo(server, nullptr, &hints, &res) != 0 || !res) return false;
  bool ok = false;
  for (addrinfo *ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      memcpy(&out, ai->ai_addr, sizeof out);
      ok = true;
      break;
    }
  }
  freeaddrinfo(res);
  if (ok && plat::is_host_backend() && out.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) {
    mlog(MLOG_TRACE, "%d:%s   host:%s not reachable from the sandbox \n", __LINE__, "sntp_start", server);
    return false;
  }
  return ok;
}

// 1 readable, 0 time-out, -1 error.
int wait_readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  int64_t end = plat::mono_ms() + ms;
  for (;;) {
    int left = int(end - plat::mono_ms());
    if (left < 0) left = 0;
    int r = ::poll(&p, 1, left);
    if (r > 0) return 1;
    if (r == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

void log_mode_error(const char *server, const uint8_t *reply) {
  mlog(MLOG_ERROR, "%d:%s   host:%s mode error \n", __LINE__, "sntp_start", server);
  char hex[kPacket * 3 + (kPacket / 16) * 2 + 1];
  size_t at = 0;
  for (size_t i = 0; i < kPacket; i++) {
    at += size_t(snprintf(hex + at, sizeof hex - at, "%02x ", reply[i]));
    if (i % 16 == 15) at += size_t(snprintf(hex + at, sizeof hex - at, "\r\n"));
  }
  mlog(MLOG_ERROR, "%s", hex);
}

void refuse(const char *server, const char *why) {
  mlog(MLOG_ERROR, "%d:%s   host:%s reply refused: %s \n", __LINE__, "sntp_start", server, why);
}

// Transmit time of the request: whole seconds since 1900 and a random
// fraction, which the server echoes as the originate time of its reply.
void fill_request(uint8_t *req) {
  memset(req, 0, kPacket);
  req[0] = 0x0B;  // leap indicator 0, version 1, mode 3 (client)
  uint32_t secs = uint32_t(uint64_t(plat::wall_time()) + kNtpUnixOffset);
  uint32_t frac = 0;
  if (getrandom(&frac, sizeof frac, GRND_NONBLOCK) != ssize_t(sizeof frac))
    frac = uint32_t(plat::mono_now().tv_nsec) ^ uint32_t(getpid()) << 16;
  put_be32(req + 40, secs);
  put_be32(req + 44, frac);
}

// Seconds since 1970 of an NTP seconds field; values with the top bit clear
// belong to the era that starts in 2036.
int64_t ntp_to_unix(uint32_t secs) {
  int64_t s = secs;
  if ((secs & 0x80000000u) == 0) s += int64_t(1) << 32;
  return s - int64_t(kNtpUnixOffset);
}

}  // namespace

#ifndef IOT_BUILD_DAY
#error "IOT_BUILD_DAY: the build's day, set by the build"
#endif
int64_t sntp_earliest_time() { return int64_t(IOT_BUILD_DAY); }

void sntp_set_port_for_tests(uint16_t port) { ss().port = port ? port : kSntpPort; }
// The SNTP loop's thread: it runs until a pass sets the clock.
core::Worker &sntp_worker() {
  static auto *w = new core::Worker("sntp");  // never destroyed: the loop may run at exit
  return *w;
}

bool sntp_stop(int bound_ms) { return sntp_worker().stop(bound_ms); }

void sntp_reset_state() {
  if (!sntp_stop()) plat::console_printf("the SNTP loop did not stop in time\n");
  ss_instance().renew();
}

std::vector<std::string> sntp_servers() {
  std::array<char, 1024> buf{};
  iniGetString("IotCfg", "NtpServers", buf.data(), int(buf.size()), kDefaultNtpServers);
  std::vector<std::string> out;
  std::string_view all(buf.data());
  while (!all.empty()) {
    size_t comma = all.find(',');
    std::string_view item = all.substr(0, comma);
    all = comma == std::string_view::npos ? std::string_view() : all.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.empty() || item.size() > kMaxHostName) continue;
    out.emplace_back(item);
  }
  return out;
}

SntpVerdict sntp_check_reply(const uint8_t *reply, size_t n, const uint8_t *req, int offset) {
  SntpVerdict v;
  auto refused = [&v](const char *why) {
    v.kind = SntpVerdict::kRefused;
    v.why = why;
    return v;
  };
  if (!reply || !req || n < kPacket) return v;
  const int mode = reply[0] & 0x07;
  if (mode != 4 && mode != 5) {
    v.kind = SntpVerdict::kMode;
    return v;
  }
  if ((reply[0] >> 6) == 3) return refused("server not synchronised");
  if (reply[1] == 0) return refused("stratum 0");
  if (memcmp(reply + 24, req + 40, 8) != 0) return refused("originate time differs from the request");
  const uint32_t tx = get_be32(reply + 40);
  if (tx == 0) return refused("no transmit time");
  // Seconds stay in 64 bits: a reply that passes every check may still name
  // any second from 1968 to 2106. A time before the build cannot be now, and
  // one the platform clock cannot hold (32-bit time_t on the module) would wrap.
  const int64_t t = ntp_to_unix(tx) + int64_t(offset) * 3600;
  if (t < sntp_earliest_time()) return refused("time before the build");
  if (t > int64_t(std::numeric_limits<time_t>::max())) return refused("time beyond the platform clock");
  v.kind = SntpVerdict::kOk;
  v.t = t;
  return v;
}

int sntp_pass() {
  for (const std::string &server : sntp_servers())
    if (sntp_start(server.c_str(), 0) == 1) return 1;
  return 0;
}

}  // namespace cellular

using namespace cellular;

IOT_API int sntp_start(const char *server, int offset) {
  if (!server || !*server) return 0;
  sockaddr_in addr{};
  if (!resolve_ipv4(server, addr)) return 0;
  addr.sin_port = htons(ss().port.load());

  Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.fd < 0) return 0;
  // Connected: the kernel delivers datagrams of the server asked only.
  if (::connect(sock.fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) return 0;

  uint8_t req[kPacket];
  fill_request(req);
  if (::send(sock.fd, req, sizeof req, 0) != ssize_t(sizeof req)) return 0;

  const int wait_ms = int(core::scaled_ms(kReplyWaitMs));
  int ready = 0;
  for (int i = 0; i < 3 && ready == 0; i++) ready = wait_readable(sock.fd, wait_ms);
  if (ready != 1) return 0;

  uint8_t reply[kRecvSize] = {};
  ssize_t n = ::recv(sock.fd, reply, sizeof reply, 0);
  if (n < 0) return 0;
  if (size_t(n) < kPacket) {
    if (wait_readable(sock.fd, wait_ms) == 1) {
      ssize_t m = ::recv(sock.fd, reply + n, sizeof reply - size_t(n), 0);
      if (m > 0) n += m;
    }
    if (size_t(n) < kPacket) return 0;
  }

  const SntpVerdict v = sntp_check_reply(reply, size_t(n), req, offset);
  if (v.kind == SntpVerdict::kShort) return 0;
  if (v.kind == SntpVerdict::kMode) {
    log_mode_error(server, reply);
    return 0;
  }
  if (v.kind == SntpVerdict::kRefused) {
    refuse(server, v.why);
    return 0;
  }
  const int64_t t = v.t;
  if (plat::set_clock(time_t(t), 0) != 0) {
    mlog(MLOG_ERROR, "%d:%s   host:%s settimeofday \n", __LINE__, __func__, server);
    return 0;
  }
  mlog(MLOG_DEBUG, "%d:%s   host:%s get time ok \n", __LINE__, __func__, server);
  return 1;
}

// Until a pass sets the clock; on the SNTP worker, until it is stopped.
IOT_API void *stnp_handle_loop(void *) {
  while (sntp_pass() != 1) {
    pause_ms(2000);
    const core::Stop *stop = core::this_stop();
    if (stop && stop->requested()) break;
  }
  return nullptr;
}

// One loop at a time (a worker, not Thread_start, which the MQTT client
// library exports too): a second call while it runs adds none.
IOT_API int load_sntp(void) {
  core::Worker &w = cellular::sntp_worker();
  return w.start([](const core::Stop &) { stnp_handle_loop(nullptr); }) || w.running() ? 1 : 0;
}
