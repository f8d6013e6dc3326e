// The layer's own AT exchanges on the modem's AT port. They take no port lock:
// within the service nothing else talks to the port while they run.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ks_common_api/ks_internal.h"
#include "platform/platform.h"

namespace ks {

namespace {

constexpr size_t kChunk = 128;

bool has_end(const char *answer, AtEnd end) {
  if (std::strstr(answer, "OK")) return true;
  if (end == AtEnd::Sim) return std::strstr(answer, "+CME ERROR") != nullptr;
  if (end == AtEnd::Network) return std::strstr(answer, "ERROR") != nullptr;
  return false;
}

}  // namespace

int at_exchange(const char *command, char *answer, size_t answer_size, AtEnd end) {
  if (!answer || answer_size < 2) return -1;
  std::memset(answer, 0, answer_size);
  if (!command) return -1;
  char cmd[kAtCommandSize];
  int n = std::snprintf(cmd, sizeof cmd, "%s\r\n", command);
  if (n < 0 || static_cast<size_t>(n) >= sizeof cmd) return -1;  // refused, never cut
  int fd = ::open(plat::path("/dev/smd7").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  int wait_ms = state().at_wait_ms;
  int rc = -1;
  if (plat::write_all_fd(fd, cmd, static_cast<size_t>(n), wait_ms)) {
    size_t len = 0;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      int pr = ::poll(&p, 1, wait_ms);
      if (pr < 0 && errno == EINTR) continue;
      if (pr == 0) {
        rc = 1;
        break;
      }
      if (pr < 0 || !(p.revents & POLLIN)) break;  // failed wait or hang-up
      if (len + 1 >= answer_size) break;           // full without the end text
      size_t room = std::min(kChunk, answer_size - 1 - len);
      ssize_t r = ::read(fd, answer + len, room);
      if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (r <= 0) break;
      len += static_cast<size_t>(r);
      answer[len] = '\0';
      // The whole answer so far is searched: an end text may come in a chunk of its own.
      if (has_end(answer, end)) {
        rc = 0;
        break;
      }
    }
  }
  ::close(fd);
  return rc;
}

int ks_dev_at_send(const char *command, char *answer, size_t answer_size) {
  return at_exchange(command, answer, answer_size, AtEnd::Device);
}
int ks_sim_at_send(const char *command, char *answer, size_t answer_size) {
  return at_exchange(command, answer, answer_size, AtEnd::Sim);
}
int ks_nw_at_send(const char *command, char *answer, size_t answer_size) {
  return at_exchange(command, answer, answer_size, AtEnd::Network);
}

}  // namespace ks
