// The vehicle poll: 50 queries, one every 300 ms, and the cooperative stop and
// restart of the polling thread around a vehicle-MCU firmware update.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "core/providers.h"
#include "iot/iotsdk.h"
#include "peripherals/usart_frame.h"
#include "peripherals/usart_lock_handle.h"
#include "peripherals/usart_lock_internal.h"
#include "core/worker.h"
#include "platform/platform.h"

namespace {

// Sends the vehicle a repeating round of query frames built from the rows of ebike_read, with a
// pause after each. A polling thread remembers the generation it was started with and leaves once
// the current one differs. com_uart_read_thread_destroy raises the generation, wakes the thread
// and waits for it to go; a later create starts a new thread for the new generation.
#define Q(dst, id) {FRAME_START, dst, NODE_IOT, uint8(id & 0xFF), uint8(id >> 8), 0, 0, 0, 0, FRAME_END}
// Rows are 10-byte templates without room for payload. SIG and SAT declare n = 1 and n = 2, so
// their built frames take 11 and 12 bytes.
#define SIG {FRAME_START, NODE_BROADCAST, NODE_IOT, 0x0B, 0xF4, 1, 0, 0, 0, FRAME_END}
#define SAT {FRAME_START, NODE_BROADCAST, NODE_IOT, 0x09, 0xF4, 2, 0, 0, 0, FRAME_END}

core::Worker &poller() {
  static core::Worker *w = new core::Worker("vehicle poll");  // never destroyed: its thread runs until exit
  return *w;
}

bool stop_requested() {
  const core::Stop *st = core::this_stop();
  return st && st->requested();
}

// Sleeps ms unless the polling thread is told to stop; false when it should stop.
bool poll_sleep(int ms) { return core::stoppable_sleep_ms(ms); }

int build_row(int row, uint8_t *out, int out_size) {
  const uint8_t *t = ebike_read[row];
  uint16_t id = uint16_t(t[3] | (t[4] << 8));
  int n = t[5] | (t[6] << 8);
  if (n + FRAME_OVERHEAD > out_size) return 0;
  memcpy(out, t, FRAME_HEADER);
  if (id == 0xF40B && n == 1) {
    uint8 csq = providers::cell().csq();
    out[7] = csq;
  } else if (id == 0xF409 && n == 2) {
    alignas(8) uint8_t rec[128];
    memset(rec, 0xFF, sizeof(rec));
    int32_t snr = 0;
    if (providers::position().record(reinterpret_cast<struct gps_info_t *>(rec)) == 1) memcpy(&snr, rec + 4, sizeof(snr));
    out[7] = uint8_t(snr & 0xFF);
    out[8] = uint8_t((snr >> 8) & 0xFF);
  } else {
    memset(out + FRAME_HEADER, 0, size_t(n));
  }
  out[n + FRAME_OVERHEAD - 1] = t[9];
  serial::seal_frame(out, n + FRAME_OVERHEAD);
  return n + FRAME_OVERHEAD;
}

}  // namespace

extern "C" {

// Each group of five holds three queries, then SIG and SAT, so both go out ten times a round. At
// 300 ms a row a round takes about 15 s.
const uint8 ebike_read[EBIKE_READ_ROWS][10] = {
    Q(0x01, 0x010D), Q(0x01, 0x1002), Q(0x01, 0x0117), SIG, SAT,
    Q(0x01, 0x0711), Q(0x01, 0x0710), Q(0x01, 0x0120), SIG, SAT,
    Q(0x01, 0x011A), Q(0x01, 0x0119), Q(0x01, 0xF106), SIG, SAT,
    Q(0x05, 0xF504), Q(0x05, 0xF505), Q(0x05, 0xF506), SIG, SAT,
    Q(0x05, 0xF507), Q(0x05, 0xF508), Q(0x05, 0xF523), SIG, SAT,
    Q(0x05, 0x1002), Q(0x15, 0xF507), Q(0x15, 0xF504), SIG, SAT,
    Q(0x15, 0xF505), Q(0x15, 0xF506), Q(0x15, 0xF508), SIG, SAT,
    Q(0x15, 0xF523), Q(0x15, 0x1002), Q(0x25, 0xF507), SIG, SAT,
    Q(0x25, 0xF504), Q(0x25, 0xF505), Q(0x25, 0xF506), SIG, SAT,
    Q(0x25, 0xF508), Q(0x25, 0xF523), Q(0x25, 0x1002), SIG, SAT,
};

IOT_API int ebike_read_task(void) {
  for (int row = 0; row < EBIKE_READ_ROWS; ++row) {
    if (stop_requested()) return 0;
    if (providers::modes().factory() == 1 || providers::modes().ota() == 1) {
      poll_sleep(lock_link::kIdleMs);
      return 0;
    }
    uint8_t frame[16];
    int n = build_row(row, frame, int(sizeof(frame)));
    if (n > 0) dev_send_to_GD32(reinterpret_cast<const char *>(frame), n);
    if (!poll_sleep(lock_link::kPollGapMs)) return 0;
  }
  return 0;
}

IOT_API void *communication_with_gd32_loop(void *) {
  plat::console_printf("communication_with_gd32_loop \r");
  while (!stop_requested()) ebike_read_task();
  return nullptr;
}

// The thread leaves at its next pause, never in the middle of a write.
IOT_API int com_uart_read_thread_destroy(void) {
  poller().stop();
  return 0;
}

IOT_API int com_uart_read_thread_create(void) {
  poller().start([](const core::Stop &) { communication_with_gd32_loop(nullptr); });  // one at a time
  return 0;
}

}  // extern "C"

namespace lock_link {
int poll_threads_active() { return poller().running() ? 1 : 0; }
}  // namespace lock_link
