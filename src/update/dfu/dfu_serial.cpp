// Session with the bootloader: ping, receipt notifications off, MTU, then per
// object select, create, write, CRC and execute, resuming what it holds.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/instance.h"
#include "update/dfu/dfu.h"

namespace {

enum : uint8_t {
  kOpCreate = 0x01,
  kOpPrn = 0x02,
  kOpCrc = 0x03,
  kOpExecute = 0x04,
  kOpSelect = 0x06,
  kOpMtu = 0x07,
  kOpWrite = 0x08,
  kOpPing = 0x09,
  kOpResponse = 0x60,
};
enum : uint8_t { kObjInit = 0x01, kObjData = 0x02 };
constexpr uint8_t kResSuccess = 0x01;

struct Session {
  uint8_t ping_id = 0;
  uint16_t mtu = 0;
  uint8_t send_data[DFU_REQUEST_MAX] = {};
  uint8_t receive_data[DFU_REPLY_MAX] = {};
  std::function<void(const dfu::Progress &)> progress;
  dfu::Progress now;
};
// Never destroyed, as every module's state.
core::Instance<Session> &session_instance() {
  static auto *i = new core::Instance<Session>;
  return *i;
}
Session &session() { return session_instance().get(); }

void put_u32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t get_u32(const uint8_t *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }

void log_bytes(const char *dir, const uint8_t *d, uint32_t n) {
  if (logger_get_info_level() < 3) return;
  char text[1024];
  size_t used = 0;
  text[0] = '\0';
  for (uint32_t i = 0; i < n; ++i) {
    int w = snprintf(text + used, sizeof text - used, i ? ", %u" : "%u", d[i]);
    if (w < 0 || size_t(w) >= sizeof text - used) break;  // at most 1023 characters
    used += size_t(w);
  }
  logger_info_3("SLIP: %s [%s]", dir, text);
}

int dfu_serial_send(uart_drv_t *p, const uint8_t *data, uint32_t n) {
  log_bytes("-->", data, n);
  return uart_slip_send(p, data, n);
}

// A reply is 0x60, the request's opcode, the result; longer than the reply
// buffer it is refused whole rather than read cut.
int dfu_serial_get_rsp(uart_drv_t *p, uint8_t op, uint32_t *len) {
  Session &s = session();
  int err = uart_slip_receive(p, s.receive_data, sizeof s.receive_data, len);
  if (err) return err;
  if (*len > sizeof s.receive_data) {
    logger_error("Invalid response!");
    return 1;
  }
  log_bytes("<--", s.receive_data, *len);
  if (*len <= 2 || s.receive_data[0] != kOpResponse || s.receive_data[1] != op) {
    logger_error("Invalid response!");
    return 1;
  }
  if (s.receive_data[2] != kResSuccess) {
    unsigned code = *len == 3 ? s.receive_data[2] : s.receive_data[2] * 256u + s.receive_data[3];
    logger_error("Bad result code (0x%X)!", code);
    return 1;
  }
  return 0;
}

int request(uart_drv_t *p, uint32_t n, uint32_t *rsp_len) {
  Session &s = session();
  int err = dfu_serial_send(p, s.send_data, n);
  if (err) return err;
  return dfu_serial_get_rsp(p, s.send_data[0], rsp_len);
}

int set_prn(uart_drv_t *p, uint16_t prn) {
  Session &s = session();
  logger_info_2("Set Packet Receipt Notification %u", prn);
  s.send_data[0] = kOpPrn;
  s.send_data[1] = uint8_t(prn);
  s.send_data[2] = uint8_t(prn >> 8);
  uint32_t n = 0;
  return request(p, 3, &n);
}

int get_mtu(uart_drv_t *p) {
  Session &s = session();
  s.send_data[0] = kOpMtu;
  uint32_t n = 0;
  int err = request(p, 1, &n);
  if (err) return err;
  if (n != 5) {
    logger_error("Invalid MTU!");
    return 1;
  }
  s.mtu = uint16_t(s.receive_data[3] | (s.receive_data[4] << 8));
  return 0;
}

int dfu_serial_get_crc(uart_drv_t *p, uint32_t *offset, uint32_t *crc) {
  Session &s = session();
  s.send_data[0] = kOpCrc;
  uint32_t n = 0;
  int err = request(p, 1, &n);
  if (err) return err;
  if (n != 11) {
    logger_error("Invalid CRC response!");
    return 1;
  }
  *offset = get_u32(s.receive_data + 3);
  *crc = get_u32(s.receive_data + 7);
  return 0;
}

void report(bool init, uint32_t done, uint32_t total) {
  Session &s = session();
  ++s.now.objects;
  s.now.init = init;
  s.now.done = done;
  s.now.total = total;
  if (s.progress) s.progress(s.now);
}

int execute_reported(uart_drv_t *p, bool init, uint32_t done, uint32_t total) {
  int err = dfu_serial_execute_obj(p);
  if (!err) report(init, done, total);
  return err;
}

}  // namespace

namespace dfu {
void set_progress(std::function<void(const Progress &)> fn) { session().progress = std::move(fn); }
void begin_image(int kind) { session().now.image_kind = kind; }
void begin_transfer() { session().now = Progress{}; }
void reset_for_tests() { session_instance().renew(); }
void reset_in_place() { session() = Session{}; }
}  // namespace dfu

extern "C" {

IOT_API void dfu_set_progress_cb(dfu_progress_cb cb) {
  if (!cb) return dfu::set_progress(nullptr);
  dfu::set_progress([cb](const dfu::Progress &p) { cb(p.image_kind, p.init ? 1 : 0, p.done, p.total, p.objects); });
}

IOT_API int dfu_serial_ping(uart_drv_t *p, uint8_t id) {
  Session &s = session();
  s.send_data[0] = kOpPing;
  s.send_data[1] = id;
  uint32_t n = 0;
  int err = request(p, 2, &n);
  if (err) return err;
  if (n != 4 || s.receive_data[3] != id) {
    logger_error("Bad ping id!");
    return 1;
  }
  return 0;
}

IOT_API int dfu_serial_open(uart_drv_t *p) {
  Session &s = session();
  int err = dfu_serial_ping(p, ++s.ping_id);
  if (!err) err = set_prn(p, 0);
  if (!err) err = get_mtu(p);
  return err;
}

IOT_API int dfu_serial_close(uart_drv_t *) { return 0; }

IOT_API int dfu_serial_select_obj(uart_drv_t *p, uint8_t type, uint32_t *max_size, uint32_t *offset, uint32_t *crc) {
  Session &s = session();
  logger_info_2("Selecting Object: type:%u", type);
  s.send_data[0] = kOpSelect;
  s.send_data[1] = type;
  uint32_t n = 0;
  int err = request(p, 2, &n);
  if (err) return err;
  // A maximum of 0 would make every later object empty and the loop endless.
  if (n != 15 || get_u32(s.receive_data + 3) == 0) {
    logger_error("Invalid object response!");
    return 1;
  }
  *max_size = get_u32(s.receive_data + 3);
  *offset = get_u32(s.receive_data + 7);
  *crc = get_u32(s.receive_data + 11);
  logger_info_2("Object selected:  max_size:%u offset:%u crc:0x%08X", *max_size, *offset, *crc);
  return 0;
}

IOT_API int dfu_serial_create_obj(uart_drv_t *p, uint8_t type, uint32_t size) {
  Session &s = session();
  s.send_data[0] = kOpCreate;
  s.send_data[1] = type;
  put_u32(s.send_data + 2, size);
  uint32_t n = 0;
  return request(p, 6, &n);
}

IOT_API int dfu_serial_execute_obj(uart_drv_t *p) {
  Session &s = session();
  s.send_data[0] = kOpExecute;
  uint32_t n = 0;
  return request(p, 1, &n);
}

IOT_API int dfu_serial_stream_data_crc(uart_drv_t *p, const uint8_t *data, uint32_t size, uint32_t pos, uint32_t *crc) {
  Session &s = session();
  logger_info_2("Streaming Data: len:%u offset:%u crc:0x%08X", size, pos, crc ? *crc : 0u);
  if (!data || size == 0 || !crc) return 1;
  if (s.mtu < 5) {
    logger_error("MTU is too small to send data!");
    return 1;
  }
  // A fully escaped write request must fit the MTU, and the request its buffer.
  uint32_t payload = (uint32_t(s.mtu) - 1) / 2 - 1;
  if (payload > DFU_REQUEST_MAX - 1) payload = DFU_REQUEST_MAX - 1;
  for (uint32_t off = 0; off < size;) {
    uint32_t n = size - off < payload ? size - off : payload;
    s.send_data[0] = kOpWrite;
    memcpy(s.send_data + 1, data + off, n);
    int err = dfu_serial_send(p, s.send_data, n + 1);
    if (err) return err;
    off += n;
  }
  *crc = crc32_compute(data, size, crc);
  uint32_t got_off = 0, got_crc = 0;
  int err = dfu_serial_get_crc(p, &got_off, &got_crc);
  if (err) return err;
  int result = 0;
  if (got_off != pos + size) {
    logger_error("Invalid offset (%u -> %u)!", pos + size, got_off);
    result = 2;
  }
  if (got_crc != *crc) {
    logger_error("Invalid CRC (0x%08X -> 0x%08X)!", *crc, got_crc);
    result = 2;
  }
  return result;
}

IOT_API int dfu_serial_send_init_packet(uart_drv_t *p, const uint8_t *data, uint32_t size) {
  logger_info_1("Sending init packet...");
  if (!data || size == 0) {
    logger_error("Invalid init packet!");
    return 1;
  }
  uint32_t max_size = 0, offset = 0, crc = 0;
  int err = dfu_serial_select_obj(p, kObjInit, &max_size, &offset, &crc);
  if (err) return err;
  if (offset != 0 && offset <= size && crc32_compute(data, offset, nullptr) == crc) {
    if (offset == size) return execute_reported(p, true, 0, 0);
    uint32_t c = crc;
    err = dfu_serial_stream_data_crc(p, data + offset, size - offset, offset, &c);
    if (err == 0) return execute_reported(p, true, 0, 0);
    if (err != 2) return err;
  }
  if (size > max_size) {
    logger_error("Init packet too big!");
    return 1;
  }
  err = dfu_serial_create_obj(p, kObjInit, size);
  if (err) return err;
  uint32_t c = 0;  // continuing from 0 is a fresh CRC-32
  err = dfu_serial_stream_data_crc(p, data, size, 0, &c);
  if (err) return err;
  return execute_reported(p, true, 0, 0);
}

IOT_API int dfu_serial_send_firmware(uart_drv_t *p, const uint8_t *data, uint32_t size) {
  logger_info_1("Sending firmware file...");
  if (!data || size == 0) {
    logger_error("Invalid firmware data!");
    return 1;
  }
  uint32_t max_size = 0, offset = 0, crc = 0;
  int err = dfu_serial_select_obj(p, kObjData, &max_size, &offset, &crc);
  if (err) return err;
  if (offset > size) {
    logger_error("Invalid firmware offset reported!");
    return 1;
  }
  if (offset != 0) {
    uint32_t in_obj = offset % max_size;
    uint32_t local = crc32_compute(data, offset, nullptr);
    if (local == crc) {
      if (in_obj != 0) {
        uint32_t start = offset - in_obj;
        uint32_t end = start + max_size < size ? start + max_size : size;
        uint32_t c = local;
        err = dfu_serial_stream_data_crc(p, data + offset, end - offset, offset, &c);
        if (err == 0) {
          err = execute_reported(p, false, end, size);
          if (err) return err;
          offset = end;
        } else if (err == 2) {
          offset = start;
        } else {
          return err;
        }
      } else {
        err = execute_reported(p, false, offset, size);
        if (err) return err;
      }
    } else {
      offset = in_obj != 0 ? offset - in_obj : offset - max_size;
    }
  }
  crc = crc32_compute(data, offset, nullptr);
  if (offset >= size) return 0;
  for (;;) {
    uint32_t chunk = size - offset < max_size ? size - offset : max_size;
    err = dfu_serial_create_obj(p, kObjData, chunk);
    if (err) return err;
    err = dfu_serial_stream_data_crc(p, data + offset, chunk, offset, &crc);
    if (err) return err;
    offset += chunk;
    if (offset >= size) break;
    err = execute_reported(p, false, offset, size);
    if (err) return err;
  }
  // The bootloader activates the image on this execute and may reset before
  // it answers: its result is not evaluated.
  if (dfu_serial_execute_obj(p) == 0) report(false, size, size);
  return 0;
}

}  // extern "C"
