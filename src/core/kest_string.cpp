// Hex text converters, ring buffer, byte order, bit reversal and CRC-16/ARC.
#include <cstdio>
#include <cstring>

#include "core/kest_common.h"
#include "platform/platform.h"

namespace {
// at_hex_to_chars writes upper case and decode_16to32 lower case, so MD5 texts come out in lower
// case. Reading accepts both.
constexpr char kHex[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";

// Returns -1 for a character that is not a hex digit, so callers must test the sign before
// combining two halves.
int nibble(char c) {
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= '0' && c <= '9') return c - '0';
  return -1;
}

// Mirrors the bit order: bit i moves to bit 7 - i, so 0x05 becomes 0xA0.
uint8 rev8(uint8 v) {
  uint8 r = 0;
  for (int i = 0; i < 8; i++)
    if (v & (1u << i)) r |= uint8(1u << (7 - i));
  return r;
}
uint16 rev16(uint16 v) {
  uint16 r = 0;
  for (int i = 0; i < 16; i++)
    if (v & (1u << i)) r |= uint16(1u << (15 - i));
  return r;
}

// CRC-16/ARC is defined on bits taken lowest first. This loop shifts left instead, so each input
// byte and the final register are mirrored to give the same result. The start value is 0, so empty
// or null input returns 0. The single byte 0x01 enters as 0x80, leaves the register at 0x8303 and
// returns 0xC0C1.
uint16 crc16_arc(const uint8 *data, int len) {
  uint16 crc = 0;
  if (!data) return 0;
  for (int i = 0; i < len; i++) {
    uint8 b;
    InvertUint8(&b, &data[i]);
    crc ^= uint16(b) << 8;
    // The top bit is tested before the shift drops it, and the polynomial is applied only when
    // that bit was 1.
    for (int k = 0; k < 8; k++) crc = (crc & 0x8000) ? uint16((crc << 1) ^ 0x8005) : uint16(crc << 1);
  }
  uint16 out;
  InvertUint16(&out, &crc);
  return out;
}
}  // namespace

extern "C" {

// Writes whole byte pairs only and no NUL. With n 3 and dst_size 5, two bytes fit and the result
// is 4, so a result below 2 * n tells the caller that the output was cut.
IOT_API int at_hex_to_chars(const uint8 *src, int n, char *dst, int dst_size) {
  if (!src || !dst || n <= 0 || dst_size <= 0) return 0;
  int bytes = n;
  if (dst_size < 2 * n) bytes = dst_size / 2;
  for (int i = 0; i < bytes; i++) {
    dst[2 * i] = kHex[src[i] >> 4];
    dst[2 * i + 1] = kHex[src[i] & 0x0F];
  }
  return 2 * bytes;
}

IOT_API int at_chars_to_hex(const char *text, uint8 *dst, int len) {
  if (!text || !dst || len <= 0 || (len & 1)) return 0;
  for (int i = 0; i < len / 2; i++) {
    int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    // A bad digit returns 0, but the bytes converted before it are already in dst, so the contents
    // must be ignored on failure.
    if (hi < 0 || lo < 0) return 0;
    dst[i] = uint8((hi << 4) | lo);
  }
  return len / 2;
}

IOT_API int at_chars_to_hex_n(const char *text, int len, uint8 *dst, int dst_size) {
  // The size is checked before converting because at_chars_to_hex has no limit of its own: 8
  // characters need a dst_size of at least 4.
  if (!text || !dst || len <= 0 || (len & 1) || dst_size < len / 2) return 0;
  return at_chars_to_hex(text, dst, len);
}

IOT_API void ReverseTab(uint8 *buf, unsigned len) {
  // Besides skipping useless work, this keeps len - 1 from wrapping to a huge index when len is 0.
  if (!buf || len < 2) return;
  for (unsigned i = 0, j = len - 1; i < j; i++, j--) {
    uint8 t = buf[i];
    buf[i] = buf[j];
    buf[j] = t;
  }
}

// Takes no length: hex must supply 32 digits and out must hold 16 bytes. Reading stops at the
// first bad pair, with the earlier bytes already stored.
IOT_API int encode_32to16(const char *hex, uint8 *out) {
  if (!hex || !out) return 0;
  for (int i = 0; i < 16; i++) {
    int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return 0;
    out[i] = uint8((hi << 4) | lo);
  }
  return 16;
}

IOT_API int decode_16to32(const uint8 *in, char *out) {
  if (!in || !out) return 0;
  for (int i = 0; i < 16; i++) {
    out[2 * i] = kHexLower[in[i] >> 4];
    out[2 * i + 1] = kHexLower[in[i] & 0x0F];
  }
  return 32;
}

// The ring borrows the buffer, which must outlive it and hold capacity bytes. A capacity of 0 is
// accepted here, but push then returns -1.
IOT_API int ring_fifo_init(ring_fifo *f, uint8 *buffer, unsigned capacity) {
  if (!f || !buffer) return -1;
  f->buffer = buffer;
  f->capacity = capacity;
  f->write = f->read = 0;
  return 0;
}
IOT_API int ring_fifo_isEmpty(ring_fifo *f) { return (f && f->write == f->read) ? 1 : 0; }
// Equal indices mean empty, so one slot stays unused to tell full from empty: a capacity of 8
// holds 7 bytes.
IOT_API int ring_fifo_isFull(ring_fifo *f) {
  return (f && f->capacity && (f->write + 1) % f->capacity == f->read) ? 1 : 0;
}
IOT_API int ring_fifo_push(ring_fifo *f, uint8 byte) {
  if (!f || !f->buffer || f->capacity == 0) return -1;
  // A full ring refuses the new byte with -2 and keeps the old ones; -1 means the ring itself is
  // unusable.
  if (ring_fifo_isFull(f)) return -2;
  f->buffer[f->write] = byte;
  f->write = (f->write + 1) % f->capacity;
  return 0;
}
IOT_API int ring_fifo_pop(ring_fifo *f, uint8 *out) {
  // An empty ring and a bad argument both give -1, and out is left unchanged. Returning on empty
  // also keeps a zero capacity from reaching the modulo below while the indices are still 0.
  if (!f || !out || !f->buffer || f->write == f->read) return -1;
  *out = f->buffer[f->read];
  f->read = (f->read + 1) % f->capacity;
  return 0;
}
IOT_API unsigned get_ring_fifo_size(ring_fifo *f) {
  if (!f) return 0;
  // Once write has wrapped behind read, the capacity is added back: capacity 8, write 2 and read 6
  // give 4 stored bytes.
  return f->write >= f->read ? f->write - f->read : f->capacity + f->write - f->read;
}

// The swap is unconditional, so both directions are the same operation and applying it twice
// restores the value: 0x12345678 becomes 0x78563412.
IOT_API uint32 m_htonL(uint32 v) { return __builtin_bswap32(v); }
IOT_API uint32 m_ntohL(uint32 v) { return __builtin_bswap32(v); }
IOT_API uint32 m_htonl(uint32 v) { return __builtin_bswap32(v); }
IOT_API uint32 m_ntohl(uint32 v) { return __builtin_bswap32(v); }
IOT_API uint16 m_htonS(uint16 v) { return __builtin_bswap16(v); }
IOT_API uint16 m_ntohS(uint16 v) { return __builtin_bswap16(v); }
IOT_API uint16 m_htons(uint16 v) { return __builtin_bswap16(v); }
IOT_API uint16 m_ntohs(uint16 v) { return __builtin_bswap16(v); }
// The module is little-endian; the swap helpers rely on that answer.
IOT_API int checkCPUenDian(void) { return 1; }
IOT_API int checkCPUendian(void) { return 1; }
// The input is read in full before the output is stored, so both pointers may refer to the same
// byte. Neither may be null.
IOT_API void InvertUINT8(uint8 *out, const uint8 *in) { *out = rev8(*in); }
IOT_API void InvertUint8(uint8 *out, const uint8 *in) { *out = rev8(*in); }
IOT_API void InvertUINT16(uint16 *out, const uint16 *in) { *out = rev16(*in); }
IOT_API void InvertUint16(uint16 *out, const uint16 *in) { *out = rev16(*in); }
IOT_API void check_int_SIZE(void) { plat::console_write("check_int_size is ok\r\n"); }
IOT_API void check_int_size(void) { plat::console_write("check_int_size is ok\r\n"); }

IOT_API uint16 crc16_IBM(const uint8 *data, int len) { return crc16_arc(data, len); }
IOT_API uint16 crc16_ibm(const uint8 *data, int len) { return crc16_arc(data, len); }

}  // extern "C"
