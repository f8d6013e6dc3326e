// The AT port exchange: open, drain, write, collect until the final result, close.
#include "cellular/at_port.h"

#include <atomic>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>

#include "core/iot_log.h"
#include "core/worker.h"
#include "platform/at_transport.h"
#include "platform/platform.h"

namespace {

// Runs single AT exchanges with the modem and builds the NV and EFS commands that go out through
// them. Both exec functions share the file-local exchange, which opens the port afresh for each
// command; exec_at wraps it in the port lock, while exec_at_timeout does not. The builders blank
// dst, check the caller's texts and only then assemble, so a refusal cannot leave an earlier
// command behind.
constexpr const char *kDevice = "/dev/smd7";
constexpr int kWaitMs = 2000;

mutex_type at_smd7_mutex = nullptr;
std::once_flag g_mutex_once;
// Every exchange's wait follows the platform's time scale.
int wait_ms(int real_ms) { return int(core::scaled_ms(real_ms)); }

// One exchange; the bytes collected (0 when nothing came).
int exchange(const char *command, char *response, int size, int wait, bool log_timeout, const char *func) {
  if (!command || !response || size < 2) {
    mlog(MLOG_ERROR, "%d/%s --\n", __LINE__, func);
    return 0;
  }
  // The port object lives for this one exchange and is destroyed on each return path.
  std::unique_ptr<plat::at::Io> io = plat::at::open_port(kDevice);
  if (!io) {
    mlog(MLOG_ERROR, "%d/%s -- open[%s] failed\n", __LINE__, func, kDevice);
    return 0;
  }
  plat::at::Result r =
      plat::at::exchange(*io, command, response, static_cast<size_t>(size), plat::at::kFinalResult, wait);
  // A timeout has no return value of its own: the bytes collected so far are still returned.
  if (r.outcome == plat::at::Outcome::kTimeout && log_timeout)
    mlog(MLOG_ERROR, "%d/%s --%s---\n", __LINE__, func, command);
  return static_cast<int>(r.collected);
}

}  // namespace

namespace cellular::at {

mutex_type port_mutex() {
  at_port_init();
  return at_smd7_mutex;
}

namespace {

// An empty text fails, so no command is built with a blank argument.
bool all_of(std::string_view s, bool (*ok)(char)) {
  if (s.empty()) return false;
  for (char c : s)
    if (!ok(c)) return false;
  return true;
}

// Joins the parts into dst; refuses what does not fit.
bool build(char *dst, size_t size, std::initializer_list<std::string_view> parts) {
  if (!dst || size == 0) return false;
  size_t n = 0;
  for (std::string_view p : parts) n += p.size();
  dst[0] = '\0';
  // n leaves out the terminator: a dst of 16 bytes takes at most 15 characters.
  if (n + 1 > size) return false;
  size_t off = 0;
  for (std::string_view p : parts) {
    std::memcpy(dst + off, p.data(), p.size());
    off += p.size();
  }
  dst[off] = '\0';
  return true;
}

}  // namespace

bool nv_item_ok(std::string_view item) {
  return all_of(item, [](char c) { return c >= '0' && c <= '9'; });
}

bool hex_value_ok(std::string_view value) {
  return all_of(value, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

bool efs_path_ok(std::string_view path) {
  // NUL is refused too, because a string_view can carry one and the C string would end there.
  return all_of(path, [](char c) { return c != '"' && c != '\r' && c != '\n' && c != '\0'; });
}

bool nv_read_command(std::string_view item, char *dst, size_t size) {
  if (dst && size) dst[0] = '\0';
  return nv_item_ok(item) && build(dst, size, {"at+nvrw=0,", item, "\r\n"});
}

bool nv_write_command(std::string_view item, std::string_view value, char *dst, size_t size) {
  if (dst && size) dst[0] = '\0';
  return nv_item_ok(item) && hex_value_ok(value) && build(dst, size, {"at+nvrw=1,", item, ",\"", value, "\"\r\n"});
}

bool efs_read_command(std::string_view path, char *dst, size_t size) {
  if (dst && size) dst[0] = '\0';
  return efs_path_ok(path) && build(dst, size, {"at+efsrw=0,0,\"", path, "\"\r\n"});
}

bool efs_write_command(std::string_view path, std::string_view value, char *dst, size_t size) {
  if (dst && size) dst[0] = '\0';
  return efs_path_ok(path) && hex_value_ok(value) &&
         build(dst, size, {"at+efsrw=1,0,\"", path, "\",\"", value, "\"\r\n"});
}

}  // namespace cellular::at

extern "C" {

IOT_API int at_port_init(void) {
  // Concurrent first callers wait here until the creation has run, so port_mutex does not read the
  // handle too early.
  std::call_once(g_mutex_once, [] {
    int rc = 0;
    at_smd7_mutex = Thread_create_mutex(&rc);
  });
  return 0;
}

IOT_API int exec_at(const char *command, char *response, int size) {
  mutex_type m = cellular::at::port_mutex();
  Thread_lock_mutex(m);
  int n = exchange(command, response, size, wait_ms(kWaitMs), false, __func__);
  Thread_unlock_mutex(m);
  return n;
}

IOT_API int exec_at_timeout(const char *command, char *response, int size, int seconds) {
  // 3 seconds become 3000 ms; zero or negative seconds become a wait of 0 ms, unless the override
  // is set.
  return exchange(command, response, size, wait_ms(seconds > 0 ? seconds * 1000 : 0), true, __func__);
}

}  // extern "C"
