/* DFU host for the BLE chip's bootloader (Nordic Secure DFU over a serial
 * line, SLIP framed): package and manifest, session steps, framed transport,
 * raw port, CRC-32 and the transfer's own log. Results: 0 success, 1 error,
 * 2 offset or CRC mismatch. */
#ifndef DFU_H
#define DFU_H

#include <stdint.h>

#include "iot/iot_types.h"

IOT_EXTERN_C_BEGIN

#define DFU_PORT_NAME_MAX 14   /* a device name under "/dev/" */
#define DFU_REQUEST_MAX 128    /* request buffer, before SLIP encoding */
#define DFU_REPLY_MAX 128      /* reply buffer */
#define DFU_SLIP_MAX 257       /* a full request escaped plus END */

typedef struct uart_drv_t {
  const char *portName; /* e.g. "ttyHSL2" */
  int tty_fd;           /* -1 while closed */
} uart_drv_t;

typedef struct dfu_param_t {
  uart_drv_t *p_uart;       /* an open port */
  const char *p_pkg_file;   /* zip package path */
} dfu_param_t;

IOT_API int dfu_send_package(dfu_param_t *param);

IOT_API int dfu_serial_open(uart_drv_t *p_uart);
IOT_API int dfu_serial_close(uart_drv_t *p_uart);
IOT_API int dfu_serial_send_init_packet(uart_drv_t *p_uart, const uint8_t *data, uint32_t size);
IOT_API int dfu_serial_send_firmware(uart_drv_t *p_uart, const uint8_t *data, uint32_t size);
IOT_API int dfu_serial_ping(uart_drv_t *p_uart, uint8_t id);
IOT_API int dfu_serial_select_obj(uart_drv_t *p_uart, uint8_t obj_type, uint32_t *max_size, uint32_t *offset,
                                  uint32_t *crc);
IOT_API int dfu_serial_create_obj(uart_drv_t *p_uart, uint8_t obj_type, uint32_t obj_size);
IOT_API int dfu_serial_execute_obj(uart_drv_t *p_uart);
IOT_API int dfu_serial_stream_data_crc(uart_drv_t *p_uart, const uint8_t *data, uint32_t size, uint32_t pos,
                                       uint32_t *crc);

/* SLIP. encode: 0 with *dst_len set, 1 when the frame does not fit dst.
 * decode: 0 = a complete frame (*dst_len is its full length, which may exceed
 * dst_cap: only dst_cap bytes are stored), 1 = no END yet, -1 = broken. */
IOT_API int encode_slip(uint8_t *dst, uint32_t dst_cap, uint32_t *dst_len, const uint8_t *src, uint32_t src_len);
IOT_API int decode_slip(uint8_t *dst, uint32_t dst_cap, uint32_t *dst_len, const uint8_t *src, uint32_t src_len);

IOT_API int uart_slip_open(uart_drv_t *p_uart);
IOT_API int uart_slip_close(uart_drv_t *p_uart);
IOT_API int uart_slip_send(uart_drv_t *p_uart, const uint8_t *data, uint32_t size);
/* *length is the reply's full length; more than capacity means it did not fit. */
IOT_API int uart_slip_receive(uart_drv_t *p_uart, uint8_t *data, uint32_t capacity, uint32_t *length);

IOT_API int uart_drv_open(uart_drv_t *p_uart);
IOT_API int uart_drv_close(uart_drv_t *p_uart);
IOT_API int uart_drv_send(uart_drv_t *p_uart, const uint8_t *data, uint32_t size);
IOT_API int uart_drv_receive(uart_drv_t *p_uart, uint8_t *data, uint32_t capacity, uint32_t *length);

IOT_API uint32_t crc32_compute(const uint8_t *data, uint32_t size, const uint32_t *p_crc);

IOT_API void logger_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
IOT_API void logger_info_1(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
IOT_API void logger_info_2(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
IOT_API void logger_info_3(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
IOT_API void logger_set_info_level(int level);
IOT_API int logger_get_info_level(void);

/* The 5 s pause while the bootloader restarts between two images. */
IOT_API void delay_connect(void);

/* For hosts: progress after each executed object (image kind, 1 for the init
 * packet, firmware bytes done and total of the image, objects so far), and
 * the text of the last error the transfer logged ("" when none). */
typedef void (*dfu_progress_cb)(int image_kind, int init, uint32_t done, uint32_t total, int objects);
IOT_API void dfu_set_progress_cb(dfu_progress_cb cb);
IOT_API int dfu_last_error(char *buf, int capacity);
IOT_API void dfu_clear_last_error(void);

IOT_EXTERN_C_END

#ifdef __cplusplus
#include <cstddef>
#include <functional>
#include <string>

namespace dfu {

enum ImageKind { kNone = 0, kApplication = 1, kBootloader = 2, kSoftdevice = 3, kSoftdeviceBootloader = 4 };

struct Image {
  int kind = kNone;
  std::string bin_file, dat_file;
};

struct Manifest {
  int announced = 0;  // members of the manifest object
  int count = 0;      // images stored
  Image image[3];
};

constexpr size_t kMaxManifest = 4096;
constexpr size_t kMaxInitPacket = 4096;
constexpr size_t kMaxFirmware = 1u << 20;  // the largest nRF52 flash
constexpr int kMaxTokens = 30;

// Matches a manifest text; 0 with m filled, else 1 (the reason is logged).
int parse_manifest(const char *json, size_t len, Manifest &m);
// Order of sending: indexes into m.image, at most 3 (-1 ends the list).
void send_order(const Manifest &m, int out[4]);

// Streaming SLIP reply assembler over the 257-byte buffer.
class SlipReceiver {
 public:
  enum class State { kMore, kFrame, kOverflow };
  // Room left for the next read.
  size_t room() const { return DFU_SLIP_MAX - len_; }
  uint8_t *tail() { return buf_ + len_; }
  // Accounts n bytes read into tail() and decodes from the start.
  State commit(size_t n, uint8_t *out, uint32_t cap, uint32_t *out_len);
  void reset() { len_ = 0; }

 private:
  uint8_t buf_[DFU_SLIP_MAX] = {};
  size_t len_ = 0;
};

// Progress of a transfer: after each executed object.
struct Progress {
  int image_kind = 0;
  bool init = false;        // the object was the init packet
  uint32_t done = 0, total = 0;  // bytes of this image's firmware
  int objects = 0;          // objects executed in this transfer
};
void set_progress(std::function<void(const Progress &)> fn);  // nullptr = none
void begin_transfer();
void begin_image(int kind);

// Tests: a fresh session state (ping id, MTU, progress and its callback).
void reset_for_tests();
// The same in place, for a caller that resets once per run with no other
// thread in the session (a fuzz target): a renewed session keeps the old one.
void reset_in_place();

}  // namespace dfu
#endif

#endif
