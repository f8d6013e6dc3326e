// State of the vehicle-data module (one object for the module).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "peripherals/tarlo_ecu.h"
#include "peripherals/usart_frame.h"

namespace vehicle {

constexpr int lock_link_max_frame = 64;  // the vehicle port's assembly buffer

struct EcuState {
  std::mutex mc_mu;  // mc_info, held only for a copy
  mc_info_t mc;
  std::mutex bits_mu;  // Bits_Field8 writers; readers load it without waiting
  std::atomic<uint8_t> bits{0};
  std::atomic<int> ctl_system_power{3};
  std::atomic<uint32_t> sys_status_count{0};
  std::array<uint8_t, 28> vehicle_info{};  // cleared by init_tarlo_ecu
  std::mutex ble_mu;
  BleSide ble{nullptr, nullptr};
  EcuState();
};

EcuState &ecu();
bool ota_mode();
int send_vehicle(const uint8_t *frame, int len);
void set_bits(uint8_t mask, bool on);
void set_bits_masked(uint8_t mask, uint8_t value);
int resend_with(const serial::FrameView &v, uint8_t dst, uint8_t src, bool keep_payload);

}  // namespace vehicle
