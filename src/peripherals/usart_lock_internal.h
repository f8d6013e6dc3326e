// State of the vehicle-MCU link (one object for the module).
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "core/kest_common.h"
#include "iot/iotsdk.h"
#include "peripherals/usart_frame.h"
#include "peripherals/usart_request.h"

namespace lock_link {

constexpr int kRecvBuffer = 64;     // assembly buffer of this port
constexpr int kRingSize = 2048;     // gd32_uart_msg: 2047 usable bytes
constexpr int kErrorQueueSize = 32; // error_msg: 15 codes

struct LinkState {
  // Delivery ring buffer and error queue, both under buf_mu (usart_lock_buf_mutex).
  std::mutex buf_mu;
  std::condition_variable buf_cv;  // usart_lock_buf_cond
  std::array<uint8_t, kRingSize> gd32_uart_msg{};
  ring_fifo lock_com_fifo{};
  std::array<uint8_t, kErrorQueueSize> error_msg{};
  ring_fifo error_fifo{};

  std::atomic<serial_recv_cb> gd32_cb{nullptr};  // GD32_recv_cb

};

// Waits of the poll cycle; like every wait of the link they pass through the
// platform's time scale (plat::set_time_scale), the one knob tests turn.
constexpr int kPollGapMs = 300;  // after each poll row
constexpr int kIdleMs = 1000;    // the cycle's sleep while OTA or factory mode is on

LinkState &state();
bool push_frame(const uint8_t *frame, int len);

}  // namespace lock_link

namespace lock_link {
int poll_threads_active();
}  // namespace lock_link
