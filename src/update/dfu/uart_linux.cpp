// Raw serial port of the DFU transport: "/dev/<name>" through the platform
// layer, 8N1 raw, reads that give up after 5 s of silence.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>

#include "peripherals/usart_port.h"
#include "core/worker.h"
#include "platform/platform.h"
#include "update/dfu/dfu.h"

namespace {
constexpr int kReadWaitMs = 5000;

// A device name directly under "/dev/": no separator, so it cannot leave it.
bool valid_name(const char *name) {
  if (!name || !*name) return false;
  size_t n = strnlen(name, DFU_PORT_NAME_MAX + 1);
  return n <= DFU_PORT_NAME_MAX && !memchr(name, '/', n);
}
}  // namespace

extern "C" {

IOT_API int uart_drv_open(uart_drv_t *p_uart) {
  if (!p_uart || !valid_name(p_uart->portName)) {
    logger_error("Invalid TTY port!");
    return 1;
  }
  std::string real = plat::path(std::string("/dev/") + p_uart->portName);
  int fd = ::open(real.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    p_uart->tty_fd = -1;
    logger_error("Cannot open TTY port!");
    return 1;
  }
  struct termios t;
  memset(&t, 0, sizeof t);
  if (tcgetattr(fd, &t) == 0) {
    t.c_cflag &= ~tcflag_t(PARENB | CSTOPB | CSIZE | CRTSCTS);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    t.c_lflag &= ~tcflag_t(ICANON | ECHO | ECHOE | ECHONL | ISIG | IEXTEN);
    t.c_iflag &= ~tcflag_t(IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | BRKINT | INPCK | ISTRIP | PARMRK);
    t.c_oflag &= ~tcflag_t(OPOST);
    t.c_cc[VTIME] = 50;
    t.c_cc[VMIN] = 0;
    speed_t sp = mcu_baud == 115200 ? B115200 : B38400;
    cfsetispeed(&t, sp);
    cfsetospeed(&t, sp);
    tcflush(fd, TCIFLUSH);
    tcsetattr(fd, TCSANOW, &t);
  }
  p_uart->tty_fd = fd;
  return 0;
}

IOT_API int uart_drv_close(uart_drv_t *p_uart) {
  if (!p_uart) return 1;
  int fd = p_uart->tty_fd;
  p_uart->tty_fd = -1;
  if (fd >= 0 && ::close(fd) != 0) {
    logger_error("Cannot close TTY port!");
    return 1;
  }
  return 0;
}

IOT_API int uart_drv_send(uart_drv_t *p_uart, const uint8_t *data, uint32_t size) {
  if (!p_uart || p_uart->tty_fd < 0) {
    logger_error("Cannot write TTY port!");
    return 1;
  }
  uint32_t off = 0;
  while (off < size) {
    ssize_t n = ::write(p_uart->tty_fd, data + off, size - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      logger_error("Cannot write TTY port!");
      return 1;
    }
    off += uint32_t(n);
  }
  if (tcdrain(p_uart->tty_fd) != 0) {
    logger_error("Cannot drain TTY TX buffer!");
    return 1;
  }
  return 0;
}

// What has arrived, or nothing after the read wait (shortened in tests).
IOT_API int uart_drv_receive(uart_drv_t *p_uart, uint8_t *data, uint32_t capacity, uint32_t *length) {
  if (!length) return 1;
  *length = 0;
  if (!p_uart || p_uart->tty_fd < 0 || !data) {
    logger_error("Cannot read TTY port!");
    return 1;
  }
  if (capacity == 0) return 0;
  struct pollfd p{p_uart->tty_fd, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, int(core::scaled_ms(kReadWaitMs)));
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    logger_error("Cannot read TTY port!");
    return 1;
  }
  if (r == 0) return 0;
  ssize_t n = ::read(p_uart->tty_fd, data, capacity);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
  if (n < 0) {
    logger_error("Cannot read TTY port!");
    return 1;
  }
  *length = uint32_t(n);
  return 0;
}

}  // extern "C"
