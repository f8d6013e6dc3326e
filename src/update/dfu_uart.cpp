// Boot switching over the BLE-MCU port: caret commands to the BLE
// application, a DFU ping to its bootloader, then the DFU transfer. The port
// is taken from the BLE-MCU link and given back afterwards, whatever happened.
#include "update/dfu_uart.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "core/iot_log.h"
#include "peripherals/mcu_bt_handle.h"
#include "peripherals/usart_port.h"
#include "core/worker.h"
#include "platform/platform.h"
#include "update/dfu/dfu.h"

namespace {

constexpr const char *kDfuDevice = "/dev/ttyHSL2";
constexpr int kWrapAt = 63;

const uint8_t kAppVersion[] = {0x5E, 0x00, 0x07, 0x20, 0x01, 0x0C, 0xC0};
const uint8_t kSwitchToBoot[] = {0x5E, 0x00, 0x07, 0x54, 0x01, 0x0C, 0xE7};
const uint8_t kBootPing[] = {0x09, 0x01, 0xC0};
const uint8_t kBootAbort[] = {0x0C, 0xC0};

// The reply buffer is shared by the requester and the receive thread; the lock
// makes the hand-over explicit instead of relying on the order of events.
struct DfuPort {
  std::atomic<int> fd{0};  // hDfuCom
  std::mutex mu;
  std::condition_variable cond;  // request_dfu_cond
  uint8_t buf[DFU_RECVBUF_SIZE] = {};  // dfu_recvbuf
  int len = 0;                         // dfu_recvbuf_len
  bool ready = false;                  // a reply ended with a silent second
  std::atomic<bool> stop{false};
  std::thread rx;
};
DfuPort &port() {
  static DfuPort *p = new DfuPort;  // lives until exit
  return *p;
}

bool start_rx() {
  DfuPort &d = port();
  if (d.rx.joinable()) return true;
  d.stop = false;
  d.rx = std::thread([] { dfu_uart_recv_loop(nullptr); });
  return true;
}

// read_dfu_byte(out, 1) in short slices, so that a close (which joins this
// thread) does not wait out the second.
int read_rx_byte(uint8_t *out) {
  DfuPort &d = port();
  const int64_t end = plat::mono_ms() + core::scaled_ms(1000);
  for (;;) {
    int fd = d.fd.load();
    if (fd <= 0 || d.stop.load()) return 0;
    int64_t left = end - plat::mono_ms();
    if (left <= 0) return 0;
    struct pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, int(left < 20 ? left : 20));
    if (r > 0 && (p.revents & POLLIN)) return ::read(fd, out, 1) == 1 ? 1 : 0;
    if (r > 0) return 0;  // hang-up or error: a silent second for the caller
  }
}

}  // namespace

namespace dfu_boot {
void start_receiver() { start_rx(); }
}  // namespace dfu_boot

extern "C" {

IOT_API int OpenDfuCom(int baud) {
  DfuPort &d = port();
  std::string real = plat::path(kDfuDevice);
  int fd = ::open(real.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd == 0) {  // descriptor 0 means "closed"
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
    ::close(fd);
    fd = moved;
  }
  if (fd < 0) {
    int e = errno;
    d.fd = 0;
    keste_log(MLOG_ERROR, "start open com hCom[%d][%s]------ .\n", e, strerror(e));
    return 0;
  }
  serial::configure_tty(fd, baud);  // 8N1 raw, VTIME 50, VMIN 0, input discarded
  d.fd = fd;
  keste_log(MLOG_DEBUG, "%s open com success :%s.\n", "OpenDfuCom", kDfuDevice);
  return 1;
}

// The receive thread is stopped and joined before the descriptor goes, so it
// never reads a closed (or reused) descriptor.
IOT_API int CloseDfuCom(void) {
  DfuPort &d = port();
  d.stop = true;
  if (d.rx.joinable()) d.rx.join();
  int fd = d.fd.exchange(0);
  if (fd > 0) ::close(fd);
  return 1;
}

// Unread input is discarded before the write only: a discard after it could
// drop the start of a fast reply.
IOT_API int write_dfucom(const uint8 *data, int len) {
  int fd = port().fd.load();
  if (fd <= 0 || !data || len <= 0) return 0;
  tcflush(fd, TCIFLUSH);
  ssize_t n = ::write(fd, data, size_t(len));
  return n > 0 ? int(n) : 0;
}

IOT_API int read_dfu_byte(uint8 *out, int seconds) {
  int fd = port().fd.load();
  if (fd <= 0 || !out) return 0;
  struct pollfd p{fd, POLLIN, 0};
  int r = ::poll(&p, 1, int(core::scaled_ms(int64_t(seconds) * 1000)));
  if (r <= 0 || !(p.revents & POLLIN)) return 0;
  return ::read(fd, out, 1) == 1 ? 1 : 0;
}

IOT_API void *dfu_uart_recv_loop(void *) {
  DfuPort &d = port();
  if (d.fd.load() <= 0) {
    keste_log(MLOG_ERROR, "%d/%s  ---- \r\n", __LINE__, __func__);
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> g(d.mu);
    d.len = 0;
  }
  for (;;) {
    uint8_t b = 0;
    if (read_rx_byte(&b) == 1) {
      std::lock_guard<std::mutex> g(d.mu);
      if (d.len >= kWrapAt) {  // a long reply wraps inside the buffer
        d.buf[kWrapAt] = b;
        d.len = 1;
      } else {
        d.buf[d.len++] = b;
      }
      continue;
    }
    {
      std::lock_guard<std::mutex> g(d.mu);
      if (d.len > 0 && !d.ready) {
        keste_log(MLOG_DEBUG, "%d/%s dfu_recvbuf_len %d.\n", __LINE__, __func__, d.len);
        d.ready = true;
        d.cond.notify_all();
      }
    }
    if (d.stop.load() || d.fd.load() <= 0) break;
  }
  keste_log(MLOG_DEBUG, "%d/%s  break exit ... \r\n", __LINE__, __func__);
  return nullptr;
}

IOT_API int request_dfu_data(const uint8 *request, int len, uint8 *reply) {
  DfuPort &d = port();
  if (!request || !reply) {
    keste_log(MLOG_ERROR, "%d/%s data is NULL.\n", __LINE__, __func__);
    return 0;
  }
  keste_log(MLOG_DEBUG, "%d/%s send data:\n", __LINE__, __func__);
  keste_logHex(MLOG_DEBUG, request, len);
  {
    std::lock_guard<std::mutex> g(d.mu);
    d.len = 0;
    d.ready = false;
  }
  if (write_dfucom(request, len) != len) {
    keste_log(MLOG_ERROR, "%d/%s write_com data .\n", __LINE__, __func__);
    return 0;
  }
  std::unique_lock<std::mutex> lk(d.mu);
  if (!d.cond.wait_for(lk, std::chrono::milliseconds(core::scaled_ms(2000)), [&d] { return d.ready; })) {
    keste_log(MLOG_ERROR, "----%d/%s---wait cond faild----\n", __LINE__, __func__);
    return 0;
  }
  int n = d.len;
  memcpy(reply, d.buf, size_t(n));
  d.ready = false;
  lk.unlock();
  keste_log(MLOG_DEBUG, "%d/%s recv data:\n", __LINE__, __func__);
  keste_logHex(MLOG_DEBUG, reply, n);
  return n;
}

// Each check tests the reply's length before the byte it looks at.
#define DFU_STEP(name, req, pass)                                                   \
  IOT_API int name(void) {                                                          \
    uint8_t reply[DFU_RECVBUF_SIZE] = {};                                           \
    keste_log(MLOG_DEBUG, "%d/%s entry.\n", __LINE__, #name);                        \
    int n = request_dfu_data(req, int(sizeof req), reply);                          \
    keste_log(MLOG_DEBUG, "%d/%s request_dfu_data rtn:.\n", __LINE__, #name);        \
    if (!(pass)) return n > 0 ? 0 : n;                                              \
    keste_log(MLOG_DEBUG, "%d/%s get success.\n", __LINE__, #name);                  \
    return 1;                                                                       \
  }
DFU_STEP(check_mcu_app_version, kAppVersion, n > 3 && reply[3] == 0xB0)
DFU_STEP(call_mcu_switch_to_boot, kSwitchToBoot, n > 3 && reply[3] == 0xD4)
DFU_STEP(check_mcu_boot_mode, kBootPing, n > 1 && reply[1] == 0x09)
#undef DFU_STEP

// Any reply counts; the success line keeps its historical test of byte 1.
IOT_API int reset_dfu_boot_to_app(void) {
  uint8_t reply[DFU_RECVBUF_SIZE] = {};
  keste_log(MLOG_DEBUG, "%d/%s entry.\n", __LINE__, __func__);
  int n = request_dfu_data(kBootAbort, int(sizeof kBootAbort), reply);
  keste_log(MLOG_DEBUG, "%d/%s request_dfu_data rtn:.\n", __LINE__, __func__);
  if (n > 1 && reply[1] == 0x09) keste_log(MLOG_DEBUG, "%d/%s get success.\n", __LINE__, __func__);
  return n > 0 ? 1 : 0;
}

IOT_API int switch_mcu_to_boot(void) {
  mcu_set_dfu_uart_status(1);
  CloseMCUCom();
  plat::sleep_ms(1000);
  if (!OpenDfuCom(mcu_baud)) {
    keste_log(MLOG_ERROR, "%d/%s open com failed.\n", __LINE__, __func__);
    return 0;
  }
  start_rx();
  plat::sleep_ms(1000);
  bool app = false;
  for (int i = 0; i < 3 && !app; ++i) {
    app = check_mcu_app_version() == 1;
    if (!app) keste_log(MLOG_ERROR, "%d/%s check_mcu_app_version %d.\n", __LINE__, __func__, i);
  }
  if (!app) {
    // Taken to be in its bootloader already (an earlier attempt): back to the application.
    CloseDfuCom();
    plat::sleep_ms(3000);
    if (!OpenDfuCom(mcu_baud)) {
      keste_log(MLOG_ERROR, "%d/%s open com failed.\n", __LINE__, __func__);
      return 0;
    }
    start_rx();
    reset_dfu_boot_to_app();
    CloseDfuCom();
    keste_log(MLOG_ERROR, "%d/%s reset_dfu_boot_to_app,try again.\n", __LINE__, __func__);
    return 0;
  }
  keste_log(MLOG_DEBUG, "%d/%s check_mcu_app_version success.\n", __LINE__, __func__);
  for (int i = 0; i < 3; ++i) {
    if (call_mcu_switch_to_boot() == 1) {
      keste_log(MLOG_DEBUG, "%d/%s call_mcu_switch_to_boot success.\n", __LINE__, __func__);
      break;
    }
    keste_log(MLOG_ERROR, "%d/%s call_mcu_switch_to_boot %d.\n", __LINE__, __func__, i);
  }
  CloseDfuCom();
  plat::sleep_ms(3000);  // the chip restarts into its bootloader
  if (!OpenDfuCom(mcu_baud)) {
    keste_log(MLOG_ERROR, "%d/%s open com failed.\n", __LINE__, __func__);
    return 0;
  }
  start_rx();
  for (int i = 0; i < 3; ++i) {
    if (check_mcu_boot_mode() == 1) {
      keste_log(MLOG_DEBUG, "%d/%s check_mcu_boot_mode success.\n", __LINE__, __func__);
      CloseDfuCom();
      return 1;
    }
    keste_log(MLOG_ERROR, "%d/%s check_mcu_boot_mode %d.\n", __LINE__, __func__, i);
  }
  CloseDfuCom();
  keste_log(MLOG_ERROR, "%d/%s check_mcu_boot_mode failed.\n", __LINE__, __func__);
  return 0;
}

IOT_API int uart_mcu_update(const char *port_name, const char *package_path) {
  dfu_clear_last_error();
  // The BLE-MCU link gives the port up for the whole update and gets it back after.
  ble_link::PortHandover handover = ble_link::release_port_for_dfu();
  for (int i = 0; i < 3; ++i) {
    keste_log(MLOG_TRACE, "%d/%s switch_mcu_to_boot try %d.\n", __LINE__, __func__, i);
    if (switch_mcu_to_boot() == 1) {
      keste_log(MLOG_TRACE, "%d/%s switch_mcu_to_boot success.\n", __LINE__, __func__);
      break;
    }
    plat::sleep_ms(1000);
  }
  // Even after three failed switches: a chip already in its bootloader answers.
  uart_drv_t uart{port_name, -1};
  dfu_param_t param{&uart, package_path};
  int err = uart_slip_open(&uart);
  if (err == 0) {
    err = dfu_send_package(&param);
    uart_slip_close(&uart);
  }
  plat::console_printf("%d/%s ___ err_code:%d _____\r\n", __LINE__, __func__, err);
  ble_link::reacquire_port_after_dfu(handover);
  return err;
}

}  // extern "C"
