// Stand-ins for what the cloud session calls in the cellular, positioning and
// vehicle parts, and a device operation table for the cloud tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace cloudtest {

struct Fakes {
  std::mutex mu;
  std::string imei = "860123456789012";
  std::atomic<int> lte_up{1};
  std::atomic<int> factory_mode{0};
  std::atomic<int> release_lte{0}, airplane_on{0}, airplane_off{0}, dial_success{0}, sysboot{0};
  // Vehicle control: the ok value reported, the commands seen, and a hook run
  // inside the call (a test may block there).
  std::atomic<int> ctrl_ok{1};
  std::vector<std::pair<int, std::vector<uint8_t>>> ctrl_calls;  // (1 power, 2 lock, 3 light), cmd[0..1]
  std::function<void()> ctrl_hook;
};
Fakes &fakes();
// Puts the stand-ins in place of the real calls and resets them.
void reset_fakes();
void use_fakes();  // also installs the identity and modes fakes below
// The fake IMEI (empty and 0 when the fakes make it unreadable).
int fake_imei(char *dst);

struct Pub {
  std::string topic, text;
};
// Registers the test table once: slot 2 opencpu_mqtt_connect, slot 5 either
// captures (capture on: records and returns 1) or forwards to opencpu_mqtt_post.
void install_table();
void set_capture(bool on);
std::vector<Pub> pubs();
void clear_pubs();
bool wait_pubs(size_t n, int timeout_ms);

// Writes "iot/conf/iot.ini" of the current sandbox with section IotCfg and
// these lines (key=value), then loads it.
void write_settings(const std::vector<std::string> &lines);

}  // namespace cloudtest
