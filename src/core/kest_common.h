/* Shared utilities and the thread toolkit (exported C interface). */
#ifndef KEST_COMMON_H
#define KEST_COMMON_H

#include <stddef.h>
#include "iot/iot_types.h"

IOT_EXTERN_C_BEGIN

/* ---- hex text and byte buffers ---- */
IOT_API int at_hex_to_chars(const uint8 *src, int n, char *dst, int dst_size);
/* Converts len hex characters into len/2 bytes; unbounded form kept for hosts. */
IOT_API int at_chars_to_hex(const char *text, uint8 *dst, int len);
/* Bounded form used everywhere inside the service: returns 0 and writes nothing
 * when len/2 bytes do not fit in dst_size. */
IOT_API int at_chars_to_hex_n(const char *text, int len, uint8 *dst, int dst_size);
IOT_API void ReverseTab(uint8 *buf, unsigned len);
IOT_API int encode_32to16(const char *hex, uint8 *out);
IOT_API int decode_16to32(const uint8 *in, char *out);

/* ---- ring buffer ---- */
typedef struct ring_fifo {
  uint8 *buffer;
  uint32 capacity;
  uint32 write;
  uint32 read;
} ring_fifo;
IOT_API int ring_fifo_init(ring_fifo *f, uint8 *buffer, unsigned capacity);
IOT_API int ring_fifo_isEmpty(ring_fifo *f);
IOT_API int ring_fifo_isFull(ring_fifo *f);
IOT_API int ring_fifo_push(ring_fifo *f, uint8 byte);
IOT_API int ring_fifo_pop(ring_fifo *f, uint8 *out);
IOT_API unsigned get_ring_fifo_size(ring_fifo *f);

/* ---- byte order and bits ---- */
IOT_API uint32 m_htonL(uint32 v);
IOT_API uint32 m_ntohL(uint32 v);
IOT_API uint32 m_htonl(uint32 v);
IOT_API uint32 m_ntohl(uint32 v);
IOT_API uint16 m_htonS(uint16 v);
IOT_API uint16 m_ntohS(uint16 v);
IOT_API uint16 m_htons(uint16 v);
IOT_API uint16 m_ntohs(uint16 v);
IOT_API int checkCPUenDian(void);
IOT_API int checkCPUendian(void);
IOT_API void InvertUINT8(uint8 *out, const uint8 *in);
IOT_API void InvertUint8(uint8 *out, const uint8 *in);
IOT_API void InvertUINT16(uint16 *out, const uint16 *in);
IOT_API void InvertUint16(uint16 *out, const uint16 *in);
IOT_API void check_int_SIZE(void);
IOT_API void check_int_size(void);

/* ---- CRC-16/ARC ---- */
IOT_API uint16 crc16_IBM(const uint8 *data, int len);
IOT_API uint16 crc16_ibm(const uint8 *data, int len);

/* ---- shell commands (exported utilities; the service's own steps never build shell text) ---- */
IOT_API int execute_cmd(const char *cmd, int *status, char *out, int out_len);
IOT_API int execute_cmd_ignore_output(const char *cmd);
IOT_API int execute_cmd_with_output(const char *cmd, char *out, int out_len);
IOT_API int get_process_id(const char *name);
IOT_API int get_system_uptime(int64 *seconds);

/* ---- files ---- */
IOT_API int check_file_exist(const char *path);
IOT_API int check_file_empty(const char *path);
IOT_API int read_file2buf(const char *path, char *buf, int len);
IOT_API int write_buf2file(const char *path, const char *data, int len);
IOT_API int rewrite_buf2file(const char *path, const char *text);
IOT_API int get_file_buf(const char *path, char *buf, int len);
IOT_API int set_file_buf(const char *path, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
IOT_API int get_filesize(const char *path);
IOT_API int remove_file(const char *path);
IOT_API int system_remove_file(const char *path);
IOT_API int get_file_md5(const char *path, uint8 digest[16]);
IOT_API int compute_file_md5(const char *path, char hex[33]);
IOT_API int64 get_rom_size(void);
IOT_API int64 get_free_size(void);
/* out holds at least IOT_BOOTVERSION_LEN / IOT_SBLVERSION_LEN bytes. */
#define IOT_BOOTVERSION_LEN 25
#define IOT_SBLVERSION_LEN 21
IOT_API int get_bootversion(char *out);
IOT_API int get_sblversion(char *out);

/* ---- system control ---- */
IOT_API void reboot_system_now(void);
IOT_API void reboot_system(void);
IOT_API void reboot_sys(void);
IOT_API int reboot_system_immediately(void);
IOT_API void poweroff_system_now(void);
IOT_API void poweroff_system(void);
IOT_API void reload_app(void);
IOT_API int set_reboot_flag(void);
IOT_API int get_reboot_flag(void);

/* ---- thread toolkit ---- */
typedef unsigned long thread_type;
typedef void *mutex_type;
typedef void *cond_type;
typedef void *(*thread_fn)(void *);
IOT_API thread_type Thread_start(thread_fn fn, void *arg);
IOT_API mutex_type Thread_create_mutex(int *rc);
IOT_API int Thread_lock_mutex(mutex_type m);
IOT_API int Thread_unlock_mutex(mutex_type m);
IOT_API void Thread_destroy_mutex(mutex_type m);
IOT_API cond_type Thread_create_cond(int *rc);
IOT_API int Thread_signal_cond(cond_type c);
/* Waits run on the monotonic clock, so a clock set never stretches or cuts them. */
IOT_API int Thread_wait_cond(cond_type c, int seconds);
IOT_API int Thread_wait_ms_cond(cond_type c, int ms);
IOT_API void Thread_destroy_cond(cond_type c);

IOT_EXTERN_C_END

#ifdef __cplusplus
#include <string>
#include <string_view>
namespace core {
/* Power-loss-safe file replacement: a power cut leaves the old or the new file,
 * never a torn one (service path, mapped). */
bool save_file_atomic(std::string_view service_path, std::string_view data, unsigned mode = 0644);
}  // namespace core
#endif

#endif
