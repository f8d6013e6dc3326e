// The layer's own AT exchanges on the modem's AT port. They take no port lock:
// within the service nothing else talks to the port while they run.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "core/worker.h"
#include "ks_common_api/ks_internal.h"
#include "platform/at_transport.h"

namespace ks {

namespace {

constexpr size_t kChunk = 128;
constexpr int kAtQuietMs = 1000;  // the quiet time that ends an answer

// The end texts of each kind of command.
constexpr std::string_view kDeviceEnd[] = {"OK"};
constexpr std::string_view kSimEnd[] = {"OK", "+CME ERROR"};
constexpr std::string_view kNetworkEnd[] = {"OK", "ERROR"};
const plat::at::EndRule kRules[] = {
    {kDeviceEnd, 1, kChunk},
    {kSimEnd, 2, kChunk},
    {kNetworkEnd, 2, kChunk},
};

}  // namespace

int at_exchange(const char *command, char *answer, size_t answer_size, AtEnd end) {
  if (!answer || answer_size < 2) return -1;
  std::memset(answer, 0, answer_size);
  if (!command) return -1;
  char cmd[kAtCommandSize];
  int n = std::snprintf(cmd, sizeof cmd, "%s\r\n", command);
  if (n < 0 || static_cast<size_t>(n) >= sizeof cmd) return -1;  // refused, never cut
  std::unique_ptr<plat::at::Io> io = plat::at::open_port("/dev/smd7");
  if (!io) return -1;
  plat::at::Result r = plat::at::exchange(*io, std::string_view(cmd, static_cast<size_t>(n)), answer, answer_size,
                                          kRules[static_cast<int>(end)], int(core::scaled_ms(kAtQuietMs)));
  if (r.outcome == plat::at::Outcome::kEnd) return 0;
  if (r.outcome == plat::at::Outcome::kTimeout) return 1;
  return -1;  // failed, or full without the end text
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
