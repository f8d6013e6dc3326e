/* Serial frame shared by the three serial links: layout, node numbers, CRCs,
 * the frame check, the frame assembler and the two BLE-side byte formats. */
#ifndef USART_FRAME_H
#define USART_FRAME_H

#include "iot/iot_types.h"

/* Frame layout: 02 dst src id(2) n(2) payload(n) crc(2) 03, little-endian. */
#define FRAME_START 0x02
#define FRAME_END 0x03
#define FRAME_OVERHEAD 10
#define FRAME_HEADER 7

/* Node numbers. */
#define NODE_MOTOR 0x01
#define NODE_REMOTE 0x02
#define NODE_DISPLAY 0x03
#define NODE_APP 0x04
#define NODE_BMS1 0x05
#define NODE_BMS2 0x15
#define NODE_BMS3 0x25
#define NODE_IOT 0x06
#define NODE_BLE 0x07
#define NODE_GD32 0x08
#define NODE_FACTORY 0x09 /* the factory tester on the factory port */
#define NODE_FLASHER 0xAA
#define NODE_BROADCAST 0xFF

IOT_EXTERN_C_BEGIN

/* CRC-16/CCITT-FALSE over the frame bytes 1 .. 6+n. */
IOT_API uint16 crc16_ccitt(const uint8 *data, unsigned len);
/* CRC-32 (0x04C11DB7, MSB first, not reflected) for firmware images. */
IOT_API uint32 CRCCCITT8bit(const uint8 *data, int count, uint32 init, uint32 xorout);
IOT_API uint32 CRCCCITT(const uint16 *words, int count, uint32 init, uint32 xorout);
IOT_API uint32 CRCCCITT2(const uint16 *words, int count, uint32 init, uint32 xorout);

/* 1 when the len bytes are one valid frame (start, end, CRC), else 0. */
IOT_API int check_tarlo_msg_valid(const uint8 *frame, int len);

IOT_EXTERN_C_END

#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace serial {

extern const uint16_t crc16_ccitt_table[256];
extern const uint32_t crc32_table[256];

// A frame whose length field agrees with the bytes delivered.
struct FrameView {
  const uint8_t *bytes;
  int len;  // total bytes, n + 10
  uint8_t dst() const { return bytes[1]; }
  uint8_t src() const { return bytes[2]; }
  uint16_t msg_id() const { return uint16_t(bytes[3] | (bytes[4] << 8)); }
  int payload_len() const { return len - FRAME_OVERHEAD; }
  const uint8_t *payload() const { return bytes + FRAME_HEADER; }
  uint8_t end_byte() const { return bytes[len - 1]; }
  uint16_t u16(int off) const { return uint16_t(payload()[off] | (payload()[off + 1] << 8)); }
  uint32_t u32(int off) const {
    const uint8_t *p = payload() + off;
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  }
};

// How a port reads the length field.
enum class LengthField { kTwoBytes, kLowByteOnly };

// Takes the payload length from the bytes delivered; on ports with a 16-bit
// length the field must agree, on the BLE port only its low byte counts.
std::optional<FrameView> view_frame(const uint8_t *frame, int len,
                                    LengthField lf = LengthField::kTwoBytes);

// Writes the CRC of bytes 1 .. len-4 into bytes len-3, len-2 (low byte first).
void seal_frame(uint8_t *frame, int len);

// Builds a complete frame (start, nodes, id, payload, CRC, end) into out.
// Returns the frame length, or 0 when it does not fit in out_size.
int build_frame(uint8_t *out, int out_size, uint8_t dst, uint8_t src, uint16_t msg_id,
                const uint8_t *payload, int payload_len);

// The phone package wrapper: "AT>" 00 05 L frame 0D 0A. Returns the wrapped
// length (L + 8), or 0 when the frame is longer than 247 bytes or out is too small.
int wrap_phone_package(uint8_t *out, int out_size, const uint8_t *frame, int len);

// The caret command frame: 5E 00 T cmd params CRC-16/ARC (high byte first).
// Returns T, or 0 when it does not fit (T is one byte) or out is too small.
int build_caret_frame(uint8_t *out, int out_size, uint8_t cmd, const uint8_t *params, int nparams);

// The frame assembler, one per port and receive side; state lives in the object.
// A frame that turns out invalid (bad end byte or CRC, impossible length, or
// given up by the caller) loses only its start byte: the bytes after it are
// searched again, so a cut frame does not swallow the intact one behind it.
// feed() reports one result; while has_pending(), next() reports the rest
// found in those bytes (a caller that only feeds gets them with later bytes).
class FrameAssembler {
 public:
  enum class Result {
    kNone,      // byte consumed, nothing complete yet
    kFrame,     // a valid frame of length() bytes is in data()
    kInvalid,   // a complete frame failed the check and was dropped
    kOversize,  // the declared total cannot be held: dropped, hunting again
  };
  FrameAssembler(uint8_t *buffer, int capacity, LengthField lf) : buf_(buffer), cap_(capacity), lf_(lf) {}
  Result feed(uint8_t byte);
  // The next result among the bytes searched again; kNone when none is left.
  Result next();
  bool has_pending() const { return head_ < backlog_.size(); }
  // The frame in progress is given up (e.g. the line went quiet inside it):
  // the bytes after its start byte are searched again by next(). They all
  // came before the quiet, so only frames complete among them are taken; a
  // start byte among them whose frame is still open when they run out is
  // given up too (its frame would span the quiet), and the bytes after the
  // quiet are hunted afresh.
  void abandon();
  void reset() {
    stored_ = 0;
    expected_ = 0;
    backlog_.clear();
    head_ = 0;
    stale_left_ = 0;
    stale_byte_ = false;
  }
  bool hunting() const { return stored_ == 0 && !has_pending(); }
  // With nothing pending: how many bytes the next feeds can take before one
  // of them completes a step (the start byte, the length field, the frame's
  // end). Feeding that many returns kNone for all but perhaps the last, so a
  // reader may take them in one read and never holds a byte past the frame.
  int needed() const {
    if (stored_ == 0) return 1;
    if (expected_ == 0) return (lf_ == LengthField::kTwoBytes ? 7 : 6) - stored_;
    return expected_ - stored_;
  }
  const uint8_t *data() const { return buf_; }
  int length() const { return frame_len_; }
  int capacity() const { return cap_; }

 private:
  Result step(uint8_t byte);
  void rehunt();  // the stored bytes after the start byte go back in front of the backlog

  uint8_t *buf_;
  int cap_;
  LengthField lf_;
  int stored_ = 0;
  int expected_ = 0;  // 0: not known yet for the current frame
  int frame_len_ = 0;
  std::vector<uint8_t> backlog_;  // bytes still to be searched, from head_
  size_t head_ = 0;
  size_t stale_left_ = 0;    // backlog bytes from head_ received before the last quiet
  bool stale_byte_ = false;  // the byte being stepped is one of them
};

}  // namespace serial
#endif

#endif
