/* The three serial ports (vehicle MCU, BLE MCU, factory): open with the
 * service's terminal settings, one-byte reads with a wait, locked writes. */
#ifndef USART_PORT_H
#define USART_PORT_H

#include "iot/iot_types.h"

IOT_EXTERN_C_BEGIN

/* Speed of the BLE-MCU port, read by the DFU code that reopens the device. */
IOT_API extern int mcu_baud;

/* Vehicle MCU ("/dev/ttyHSL1"; opened by init_lock_usart). */
IOT_API int lock_usart_CloseCom(void);
IOT_API int lock_read_com_byte(uint8 *out, int seconds);
IOT_API int lock_write_com(const uint8 *data, int len);
IOT_API int write_data_to_GD(const char *data, int len);
IOT_API int write_data_to_lock(const uint8 *data, int len);

/* BLE MCU ("/dev/ttyHSL2"). */
IOT_API int OpenMCUCom(void);
IOT_API int CloseMCUCom(void);
IOT_API int read_com_byte(uint8 *out, int seconds);
IOT_API int write_com(const uint8 *data, int len);
IOT_API int write_data_to_bluetooth(const char *data, int len);
IOT_API int write_data_to_mcu(const uint8 *data, int len);

/* Factory port ("/dev/ttyHSL3"; opened by init_factory_usart). */
IOT_API int ecu_usart_CloseCom(void);
IOT_API int ecu_write_com(const uint8 *data, int len);
IOT_API int write_data_to_ecu(const char *data, int len);

IOT_EXTERN_C_END

#ifdef __cplusplus
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "platform/trace.h"

namespace serial {

// One serial port: its descriptor (0 while closed) and its writer lock.
class Port {
 public:
  Port(const char *device, int baud, const char *fd_name, trace::Source src = trace::Source::kVehicle)
      : device_(device), baud_(baud), fd_name_(fd_name), src_(src) {}
  // Opens the device (mapped through plat::path) and applies the terminal
  // settings; prints the open messages. Returns true when open.
  bool open_port(const char *device_override = nullptr);
  int close_port();
  // Waits up to wait_ms for a byte (< 0: no limit): 1 with a byte, 0 on
  // time-out or closed, kInterrupted when interrupt() ended the wait, -1 on error.
  static constexpr int kInterrupted = -2;
  int read_byte_ms(uint8_t *out, int wait_ms);
  // Like read_byte_ms, but takes up to cap bytes that are there once one is:
  // the count, 0, kInterrupted or -1. wait_ms 0 only looks.
  int read_ms(uint8_t *out, int cap, int wait_ms);
  // The time one byte takes on the line at the port's speed (8N1), in µs.
  int byte_us() const { return 10000000 / (baud_ > 0 ? baud_ : 38400); }
  // Ends every read's wait, and makes reads return kInterrupted at once,
  // until the matching end_interrupt(). A close interrupts the reads itself.
  void interrupt();
  void end_interrupt();
  // Waits until the port is open and not interrupted, or give_up() holds
  // (checked whenever the port changes and on wake()). True when usable.
  bool wait_usable(const std::function<bool()> &give_up);
  void wake();  // re-checks the give_up of wait_usable
  // Writes all bytes in one write under the writer lock (unread input is
  // discarded once, when the port is opened).
  int write_raw(const uint8_t *data, int len);
  int fd() const { return fd_.load(); }
  bool is_open() const { return fd_.load() > 0; }
  const char *device() const { return device_; }
  int baud() const { return baud_; }
  std::mutex &writer_lock() { return writer_; }
  trace::Source trace_source() const { return src_; }

 private:
  const char *device_;
  int baud_;
  const char *fd_name_;
  trace::Source src_;  // where the recorder files its frames
  std::atomic<int> fd_{0};
  std::mutex writer_;           // lock_com_mutex / mcu_com_mutex / ecu_com_mutex
  std::shared_mutex io_;        // reads and writes share it; open and close take it alone
  std::mutex state_mu_;         // guards interrupts_ and the wake pipe's level
  std::condition_variable state_cv_;
  int interrupts_ = 0;
  int wake_[2] = {-1, -1};      // readable while interrupted
  bool wake_pipe();
};

Port &vehicle_port();  // usart_lock_fd, lock_com_mutex
Port &ble_port();      // hCom, mcu_com_mutex
Port &factory_port();  // usart_ecu_fd, ecu_com_mutex

// The terminal settings shared by the three ports (8N1, raw, VTIME 50, VMIN 0).
bool configure_tty(int fd, int baud);

}  // namespace serial
#endif

#endif
