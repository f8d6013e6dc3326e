// Shell command helpers (exported utilities for hosts and tools) and the
// process and uptime queries, which read procfs directly instead of building
// shell text from the caller's input.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>

#include "core/iot_log.h"
#include "core/kest_common.h"
#include "core/kest_common_internal.h"
#include "platform/platform.h"

namespace {

// The kernel cuts command names to this length, so a longer wanted name must be cut the same way
// before it can match.
constexpr size_t kCommSize = 15;  // TASK_COMM_LEN - 1

// Reads a small procfs file; false when it cannot be opened or read.
bool read_small(const std::string &real, char *buf, size_t size, size_t *len) {
  int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n;
  do {
    // A single read is enough for the short nodes used here; one byte is held back for the NUL.
    // Longer content is cut without an error.
    n = ::read(fd, buf, size - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n < 0) return false;
  buf[n] = '\0';
  *len = size_t(n);
  return true;
}

// Decodes a wait status: the low seven bits hold a terminating signal and the next byte the exit
// code. Exit code 1 arrives as 0x0100 and a kill by signal 9 as 9; both fail, and 0 passes.
bool status_ok(int status) { return (status & 0x7F) == 0 && (status & 0xFF00) == 0; }

// Shared body of the two checked runners.
int run_checked(const char *func, int line, const char *cmd, char *out, int out_len) {
  int status = 0;
  int ret = execute_cmd(cmd, &status, out, out_len);
  if (ret != 0) {
    // A null cmd makes execute_cmd return -1 and ends up here, so it is printed as an empty text.
    // Past this branch cmd is known to be non-null.
    plat::console_printf("%d/%s exec_cmd fail, cmd:%s,ret:%d\n", line, func, cmd ? cmd : "", ret);
    return 0;
  }
  if (!status_ok(status)) {
    plat::console_printf("%d/%s shell cmd fail, cmd:%s,status:%d\n", line, func, cmd, status);
    return 0;
  }
  return 1;
}

}  // namespace

namespace core {

int find_process_id(std::string_view name) {
  if (name.empty()) return -1;
  std::string_view want = name.substr(0, kCommSize);
  std::string proc = plat::path("/proc");
  struct DirCloser {
    void operator()(DIR *d) const { closedir(d); }
  };
  std::unique_ptr<DIR, DirCloser> d(opendir(proc.c_str()));
  if (!d) return -1;
  while (struct dirent *e = readdir(d.get())) {
    const char *n = e->d_name;
    // Only all-digit entries of /proc are processes; this skips ".", "self" and the other nodes.
    if (!*n || strspn(n, "0123456789") != strlen(n)) continue;
    char comm[64];
    size_t len = 0;
    // A process may end between the directory listing and this read, so a failure skips the entry
    // and the search goes on.
    if (!read_small(proc + "/" + n + "/comm", comm, sizeof comm, &len)) continue;
    while (len > 0 && (comm[len - 1] == '\n' || comm[len - 1] == '\r')) len--;
    if (std::string_view(comm, len) == want) {
      long pid = strtol(n, nullptr, 10);
      if (pid > 0 && pid <= 0x3FFFFFFF) return int(pid);
    }
  }
  return -1;
}

}  // namespace core

extern "C" {

// Returns 0 once the shell has run, even if the command failed; that outcome is only in the raw
// wait status. The two checked runners turn it into 1 or 0.
IOT_API int execute_cmd(const char *cmd, int *status, char *out, int out_len) {
  if (!cmd) return -1;
  std::string output;
  int ws = plat::run_shell(cmd, output);
  if (ws == -1) {
    plat::console_printf("%d/%s popen fail!\n", __LINE__, __func__);
    return -1;
  }
  if (out && out_len > 0) {
    memset(out, 0, size_t(out_len));
    // Output is cut to leave a terminating zero from the memset: with out_len 8, ten bytes of
    // output keep the first seven.
    size_t n = output.size() < size_t(out_len) - 1 ? output.size() : size_t(out_len) - 1;
    memcpy(out, output.data(), n);
  }
  if (status) *status = ws;
  return 0;
}

IOT_API int execute_cmd_ignore_output(const char *cmd) { return run_checked(__func__, __LINE__, cmd, nullptr, 0); }

IOT_API int execute_cmd_with_output(const char *cmd, char *out, int out_len) {
  return run_checked(__func__, __LINE__, cmd, out, out_len);
}

// Returns 1 when such a process exists and 0 otherwise, not the id itself; core::find_process_id
// gives the id.
IOT_API int get_process_id(const char *name) {
  plat::console_printf("%s %d cmd:%s\n", __func__, __LINE__, name ? name : "");
  if (!name || core::find_process_id(name) < 0) {
    mlog(MLOG_ERROR, "%d/%s get process id error\r\n", __LINE__, __func__);
    return 0;
  }
  return 1;
}

IOT_API int get_system_uptime(int64 *seconds) {
  char buf[64];
  size_t len = 0;
  // A null seconds skips the read and falls through to the shared error path.
  bool ok = seconds && read_small(plat::path("/proc/uptime"), buf, sizeof buf, &len);
  if (ok) {
    // "<seconds>.<fraction> <idle>": the whole seconds of the first field.
    ok = len > 0 && isdigit(static_cast<unsigned char>(buf[0]));
    // The digit test above rejects leading blanks and signs, which strtoll would accept. errno is
    // cleared first because strtoll sets it on overflow but does not reset it on success. "1234.56
    // 900.10" stops at the point and stores 1234.
    char *end = nullptr;
    errno = 0;
    long long v = ok ? strtoll(buf, &end, 10) : 0;
    // ok is tested first because end stays null when strtoll was not called.
    ok = ok && errno == 0 && (*end == '.' || *end == ' ' || *end == '\n' || *end == '\0');
    if (ok) *seconds = int64(v);
  }
  if (!ok) {
    mlog(MLOG_ERROR, "%d/%s get system uptime error\r\n", __LINE__, __func__);
    return 0;
  }
  return 1;
}

}  // extern "C"
