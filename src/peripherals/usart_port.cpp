// The three serial ports and the port operations the links use.
#include "peripherals/usart_port.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include "core/iot_log.h"
#include "platform/platform.h"

namespace serial {

// Opens, configures, reads and writes the three serial ports, each a lasting object with a fixed
// device and speed. A port keeps its descriptor in fd_, where 0 means closed. Writers queue on
// writer_, while a read and a write can share io_; opening and closing take both locks
// exclusively, so a descriptor is never swapped while in use. The C functions below each forward
// to one port.
bool configure_tty(int fd, int baud) {
  struct termios t;
  if (tcgetattr(fd, &t) != 0) return false;
  t.c_cflag &= ~tcflag_t(PARENB | CSTOPB | CSIZE);
  t.c_cflag |= CS8 | CREAD | CLOCAL;
  // Frames are binary. With ISIG on, the end byte 03 would by default count as the interrupt
  // character, and ICANON would hold input back until a line end.
  t.c_lflag &= ~tcflag_t(ICANON | ECHO | ECHOE | ISIG);
  t.c_oflag &= ~tcflag_t(OPOST);
  // ICRNL would turn 0D into 0A, ISTRIP would cut the top bit, and IXON would take 11 and 13 as
  // flow control.
  t.c_iflag &= ~tcflag_t(BRKINT | INPCK | ISTRIP | ICRNL | IXON);
  t.c_cc[VTIME] = 50;
  t.c_cc[VMIN] = 0;
  // Any speed other than 115200 is set as 38400.
  cfsetospeed(&t, baud == 115200 ? B115200 : B38400);
  tcflush(fd, TCIFLUSH);
  return tcsetattr(fd, TCSANOW, &t) == 0;
}

bool Port::open_port(const char *device_override) {
  const char *dev = device_override ? device_override : device_;
  std::string real = plat::path(dev);
  int fd = ::open(real.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  bool ble = this == &ble_port();
  if (fd < 0) {
    int e = errno;
    close_port();  // the descriptor reads 0 after a failed open
    if (ble)
      keste_log(0, "start open com %s[%d][%s]------ .\n", fd_name_, e, strerror(e));
    else
      plat::console_printf("start open com %s[%d][%s]---------------------- .\n", fd_name_, e, strerror(e));
    return false;
  }
  if (fd == 0) {  // descriptor 0 means "closed" to every caller: move it
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
    ::close(fd);
    fd = moved;
    if (fd < 0) {
      close_port();
      return false;
    }
  }
  configure_tty(fd, baud_);
  int old;
  interrupt();  // a read waiting on the old descriptor lets go of it
  {
    std::lock_guard<std::mutex> w(writer_);
    std::unique_lock<std::shared_mutex> g(io_);  // no read or write is using the old descriptor
    old = fd_.exchange(fd);
    if (old > 0) ::close(old);
  }
  end_interrupt();  // and a receiver waiting for the port to open goes on
  if (ble)
    keste_log(1, "%s open com success :%s.\n", "OpenMCUCom", dev);
  else
    plat::console_printf("open com success :%s.\n", dev);
  return true;
}

int Port::close_port() {
  interrupt();  // a read waiting without limit lets go of the descriptor
  {
    std::lock_guard<std::mutex> w(writer_);  // never close under a write
    std::unique_lock<std::shared_mutex> g(io_);  // nor under a read's wait
    int fd = fd_.exchange(0);
    if (fd > 0) ::close(fd);
  }
  end_interrupt();
  return 1;
}

bool Port::wake_pipe() {
  if (wake_[0] >= 0) return true;
  return pipe2(wake_, O_CLOEXEC | O_NONBLOCK) == 0;
}

void Port::interrupt() {
  std::lock_guard<std::mutex> g(state_mu_);
  if (interrupts_++ == 0 && wake_pipe()) {
    const char b = 1;
    (void)!::write(wake_[1], &b, 1);
  }
  state_cv_.notify_all();
}

void Port::end_interrupt() {
  std::lock_guard<std::mutex> g(state_mu_);
  if (interrupts_ > 0 && --interrupts_ == 0 && wake_[0] >= 0) {
    char b[16];
    while (::read(wake_[0], b, sizeof b) > 0) {
    }
  }
  state_cv_.notify_all();
}

void Port::wake() {
  { std::lock_guard<std::mutex> g(state_mu_); }
  state_cv_.notify_all();
}

bool Port::wait_usable(const std::function<bool()> &give_up) {
  std::unique_lock<std::mutex> lk(state_mu_);
  state_cv_.wait(lk, [&] { return (fd_.load() > 0 && interrupts_ == 0) || give_up(); });
  return fd_.load() > 0 && interrupts_ == 0;
}

int Port::read_byte_ms(uint8_t *out, int wait_ms) { return read_ms(out, 1, wait_ms); }

int Port::read_ms(uint8_t *out, int cap, int wait_ms) {
  int wake_fd;
  {
    std::lock_guard<std::mutex> s(state_mu_);
    if (interrupts_ > 0) return kInterrupted;
    wake_fd = wake_pipe() ? wake_[0] : -1;
  }
  std::shared_lock<std::shared_mutex> g(io_);
  int fd = fd_.load();
  if (fd <= 0 || !out || cap <= 0) return 0;
  if (wait_ms == 0) {
    // Only a look: the port is non-blocking, so one read answers it without
    // a select first (a link inside a frame looks twice per frame part).
    ssize_t n = ::read(fd, out, size_t(cap));
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    return int(n);
  }
  fd_set set;
  FD_ZERO(&set);
  FD_SET(fd, &set);
  if (wake_fd >= 0) FD_SET(wake_fd, &set);
  struct timeval tv;
  tv.tv_sec = wait_ms / 1000;
  tv.tv_usec = (wait_ms % 1000) * 1000;
  int r = select((fd > wake_fd ? fd : wake_fd) + 1, &set, nullptr, nullptr, wait_ms < 0 ? nullptr : &tv);
  if (r <= 0) return r < 0 && errno != EINTR ? -1 : 0;
  if (wake_fd >= 0 && FD_ISSET(wake_fd, &set)) return kInterrupted;
  if (!FD_ISSET(fd, &set)) return 0;
  ssize_t n = ::read(fd, out, size_t(cap));
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
  return int(n);
}

int Port::write_raw(const uint8_t *data, int len) {
  if (!data || len <= 0) return 0;
  std::lock_guard<std::mutex> g(writer_);
  std::shared_lock<std::shared_mutex> io(io_);
  int fd = fd_.load();
  if (fd <= 0) return 0;
  // No discard of unread input here (only when the port is opened): the
  // receive thread may be inside a frame, and the rest of it, or the reply
  // to this very write, must not be cut.
  ssize_t n = ::write(fd, data, size_t(len));
  if (n > 0) trace::record(src_, trace::Dir::kOut, data, size_t(n), n < len ? "short write" : "");
  return n > 0 ? int(n) : 0;
}

Port &vehicle_port() {
  static Port *p = new Port("/dev/ttyHSL1", 38400, "usart_lock_fd", trace::Source::kVehicle);  // lives until exit
  return *p;
}
Port &ble_port() {
  static Port *p = new Port("/dev/ttyHSL2", 38400, "hCom", trace::Source::kBle);  // lives until exit
  return *p;
}
Port &factory_port() {
  static Port *p = new Port("/dev/ttyHSL3", 115200, "usart_ecu_fd", trace::Source::kFactory);  // lives until exit
  return *p;
}

}  // namespace serial

using serial::ble_port;
using serial::factory_port;
using serial::vehicle_port;

extern "C" {

IOT_API int mcu_baud = 38400;

IOT_API int lock_usart_CloseCom(void) { return vehicle_port().close_port(); }
// Whole seconds become milliseconds: 2 gives 2000.
IOT_API int lock_read_com_byte(uint8 *out, int seconds) { return vehicle_port().read_byte_ms(out, seconds * 1000); }
IOT_API int lock_write_com(const uint8 *data, int len) { return vehicle_port().write_raw(data, len); }
IOT_API int write_data_to_GD(const char *data, int len) {
  const auto *d = reinterpret_cast<const uint8 *>(data);
  display_hex("write_data_to_GD:", d, len);
  return vehicle_port().write_raw(d, len);
}
IOT_API int write_data_to_lock(const uint8 *data, int len) {
  display_hex("write_data_to_lock req:", data, len);
  return vehicle_port().write_raw(data, len);
}

IOT_API int OpenMCUCom(void) { return ble_port().open_port() ? 1 : 0; }
IOT_API int CloseMCUCom(void) { return ble_port().close_port(); }
IOT_API int read_com_byte(uint8 *out, int seconds) { return ble_port().read_byte_ms(out, seconds * 1000); }
IOT_API int write_com(const uint8 *data, int len) { return ble_port().write_raw(data, len); }
// The result is 1 whatever was written; a short write shows only in the console message.
IOT_API int write_data_to_bluetooth(const char *data, int len) {
  const auto *d = reinterpret_cast<const uint8 *>(data);
  dhex("--->>> write_data_to_bluetooth <<<---", d, len);
  int n = ble_port().write_raw(d, len);
  if (n != len) plat::console_printf("%d/%s -----write to com failed---%d---%d---\n", __LINE__, "write_data_to_bluetooth", len, n);
  return 1;
}
IOT_API int write_data_to_mcu(const uint8 *data, int len) {
  int n = ble_port().write_raw(data, len);
  if (n != len) plat::console_printf("%d/%s -----write to com failed---%d---%d---\n", __LINE__, "write_data_to_mcu", len, n);
  return 1;
}

IOT_API int ecu_usart_CloseCom(void) { return factory_port().close_port(); }
IOT_API int ecu_write_com(const uint8 *data, int len) { return factory_port().write_raw(data, len); }
// dev_GD32_recv_handler sends vehicle answers addressed to NODE_FACTORY through here. Returns the
// bytes written, 0 when the port is closed.
IOT_API int write_data_to_ecu(const char *data, int len) {
  const auto *d = reinterpret_cast<const uint8 *>(data);
  display_hex("write_data_to_DealerTool:", d, len);
  return factory_port().write_raw(d, len);
}

}  // extern "C"
