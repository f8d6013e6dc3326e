// What every file of the cellular module shares: the pause hook and the reset.
#include <mutex>

#include "cellular/lte_handle_internal.h"
#include "core/instance.h"
#include "core/worker.h"
#include "platform/platform.h"

namespace cellular {
namespace {

struct CommonState {
  std::mutex mu;
  std::function<void(int)> sleeper;
};

core::Instance<CommonState> &cs_instance() {
  static auto *i = new core::Instance<CommonState>;  // never destroyed, as every module's state
  return *i;
}
CommonState &cs() { return cs_instance().get(); }

}  // namespace

void pause_ms(int ms) {
  std::function<void(int)> fn;
  {
    CommonState &c = cs();
    std::lock_guard<std::mutex> g(c.mu);
    fn = c.sleeper;
  }
  if (fn)
    fn(ms);
  else
    core::stoppable_sleep_ms(ms);  // ends early when this thread's worker stops
}

void set_sleep_for_tests(std::function<void(int ms)> fn) {
  CommonState &c = cs();
  std::lock_guard<std::mutex> g(c.mu);
  c.sleeper = std::move(fn);
}

void reset_for_tests() {
  cs_instance().renew();
  lte_reset_state();
  sntp_reset_state();
  online_reset_state();
  info_reset_state();
  nv_reset_state();
}

}  // namespace cellular
