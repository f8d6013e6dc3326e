// Serial frame: CRCs, the frame check, builders and the one frame assembler
// that the vehicle-MCU, BLE-MCU and factory links all run.
#include "peripherals/usart_frame.h"

#include <array>
#include <cstring>

#include "core/iot_log.h"
#include "core/kest_common.h"

namespace serial {
namespace {

// Builds, checks and reassembles serial frames: start byte, destination, source, id, length,
// payload, CRC and end byte. The tables are computed at compile time and serve the CRC functions;
// build_frame fills in a frame and seal_frame adds the CRC that check_tarlo_msg_valid later
// compares. FrameAssembler takes bytes one at a time and, when a candidate fails, searches its
// bytes again from the second one through a backlog. One call reports at most one result, so after
// each result next() has to be called until it returns kNone.
constexpr std::array<uint16_t, 256> make_crc16_table() {
  std::array<uint16_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    uint16_t c = uint16_t(i << 8);
    for (int b = 0; b < 8; ++b) c = (c & 0x8000) ? uint16_t((c << 1) ^ 0x1021) : uint16_t(c << 1);
    t[size_t(i)] = c;
  }
  return t;
}

constexpr std::array<uint32_t, 256> make_crc32_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i << 24;
    for (int b = 0; b < 8; ++b) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
    t[i] = c;
  }
  return t;
}

constexpr auto kCrc16 = make_crc16_table();
constexpr auto kCrc32 = make_crc32_table();
// For index 1 the single set bit is shifted out on the eighth step, leaving the polynomial itself.
// A changed polynomial or shift direction therefore stops the build.
static_assert(kCrc16[1] == 0x1021 && kCrc16[255] == 0x1EF0);
static_assert(kCrc32[1] == 0x04C11DB7u);

// Works from the top bit down, so the next byte is combined with the high byte of the CRC.
inline uint32_t crc32_step(uint32_t crc, uint8_t byte) {
  return (crc << 8) ^ kCrc32[((crc >> 24) ^ byte) & 0xFF];
}

}  // namespace

// Filled from the compile-time table, so the exported array and the internal one cannot differ. 32
// groups of 8 make the 256 entries.
const uint16_t crc16_ccitt_table[256] = {
#define R(i) kCrc16[i], kCrc16[i + 1], kCrc16[i + 2], kCrc16[i + 3], kCrc16[i + 4], kCrc16[i + 5], kCrc16[i + 6], kCrc16[i + 7]
    R(0),   R(8),   R(16),  R(24),  R(32),  R(40),  R(48),  R(56),  R(64),  R(72),  R(80),
    R(88),  R(96),  R(104), R(112), R(120), R(128), R(136), R(144), R(152), R(160), R(168),
    R(176), R(184), R(192), R(200), R(208), R(216), R(224), R(232), R(240), R(248)};
#undef R

const uint32_t crc32_table[256] = {
#define R(i) kCrc32[i], kCrc32[i + 1], kCrc32[i + 2], kCrc32[i + 3], kCrc32[i + 4], kCrc32[i + 5], kCrc32[i + 6], kCrc32[i + 7]
    R(0),   R(8),   R(16),  R(24),  R(32),  R(40),  R(48),  R(56),  R(64),  R(72),  R(80),
    R(88),  R(96),  R(104), R(112), R(120), R(128), R(136), R(144), R(152), R(160), R(168),
    R(176), R(184), R(192), R(200), R(208), R(216), R(224), R(232), R(240), R(248)};
#undef R

std::optional<FrameView> view_frame(const uint8_t *frame, int len, LengthField lf) {
  if (!frame || len < FRAME_OVERHEAD) return std::nullopt;
  // Length bytes 2C 01 mean 300 with two bytes but 44 with the low byte only.
  int declared = lf == LengthField::kTwoBytes ? (frame[5] | (frame[6] << 8)) : frame[5];
  // Needs an exact match, so cut frames and trailing bytes are refused. Markers and CRC are not
  // looked at here.
  if (declared != len - FRAME_OVERHEAD) return std::nullopt;
  return FrameView{frame, len};
}

void seal_frame(uint8_t *frame, int len) {
  if (!frame || len < FRAME_OVERHEAD) return;
  // The start byte is left out. In a 12-byte frame the CRC covers bytes 1 to 8 and is stored in 9
  // and 10, before the end byte at 11.
  uint16_t crc = crc16_ccitt(frame + 1, unsigned(len - 4));
  frame[len - 3] = uint8_t(crc & 0xFF);
  frame[len - 2] = uint8_t(crc >> 8);
}

int build_frame(uint8_t *out, int out_size, uint8_t dst, uint8_t src, uint16_t msg_id,
                const uint8_t *payload, int payload_len) {
  if (!out || payload_len < 0 || payload_len > 0xFFFF) return 0;
  int total = payload_len + FRAME_OVERHEAD;
  // A null payload is accepted only with length 0. Every refusal comes before the first write, so
  // out is untouched when 0 is returned.
  if (total > out_size || (payload_len > 0 && !payload)) return 0;
  out[0] = FRAME_START;
  out[1] = dst;
  out[2] = src;
  out[3] = uint8_t(msg_id & 0xFF);
  out[4] = uint8_t(msg_id >> 8);
  out[5] = uint8_t(payload_len & 0xFF);
  out[6] = uint8_t(payload_len >> 8);
  if (payload_len > 0) memcpy(out + FRAME_HEADER, payload, size_t(payload_len));
  out[total - 1] = FRAME_END;
  seal_frame(out, total);
  return total;
}

int wrap_phone_package(uint8_t *out, int out_size, const uint8_t *frame, int len) {
  // 247 bytes plus the 8 added ones make 255. Byte 5 carries the inner length, not the total: 12
  // for a package of 20.
  if (!out || !frame || len < 0 || len > 247 || len + 8 > out_size) return 0;
  out[0] = 'A';
  out[1] = 'T';
  out[2] = '>';
  out[3] = 0x00;
  out[4] = 0x05;
  out[5] = uint8_t(len);
  memcpy(out + 6, frame, size_t(len));
  out[6 + len] = 0x0D;
  out[7 + len] = 0x0A;
  return len + 8;
}

int build_caret_frame(uint8_t *out, int out_size, uint8_t cmd, const uint8_t *params, int nparams) {
  if (!out || nparams < 0 || (nparams > 0 && !params)) return 0;
  int total = nparams + 6;
  // The total, CRC included, has to fit the single length byte, which allows at most 249
  // parameters.
  if (total > 0xFF || total > out_size) return 0;
  out[0] = 0x5E;
  out[1] = 0x00;
  out[2] = uint8_t(total);
  out[3] = cmd;
  if (nparams > 0) memcpy(out + 4, params, size_t(nparams));
  // Unlike in seal_frame, this CRC includes the first byte and is stored high byte first.
  uint16_t crc = crc16_ibm(out, total - 2);
  out[total - 2] = uint8_t(crc >> 8);
  out[total - 1] = uint8_t(crc & 0xFF);
  return total;
}

FrameAssembler::Result FrameAssembler::feed(uint8_t byte) {
  if (!has_pending()) return step(byte);
  // Bytes still waiting are older, so the new one queues behind them to keep the stream in order.
  backlog_.push_back(byte);
  return next();
}

FrameAssembler::Result FrameAssembler::next() {
  while (has_pending()) {
    uint8_t b = backlog_[head_++];
    stale_byte_ = stale_left_ > 0;
    if (stale_byte_) --stale_left_;
    if (!has_pending()) {
      backlog_.clear();
      head_ = 0;
    }
    Result r = step(b);
    // The bytes from before the quiet have run out inside a frame that began
    // among them: the quiet lies inside it, so it is given up as well.
    if (stale_byte_ && stale_left_ == 0 && stored_ > 0) rehunt();
    stale_byte_ = false;
    if (r != Result::kNone) return r;
  }
  return Result::kNone;
}

void FrameAssembler::abandon() {
  if (stored_ == 0) return;
  stale_byte_ = false;
  rehunt();
  stale_left_ = backlog_.size() - head_;  // everything received so far came before the quiet
}

void FrameAssembler::rehunt() {
  std::vector<uint8_t> again(buf_ + 1, buf_ + stored_);
  // A frame begun among the bytes from before the quiet holds only such bytes.
  if (stale_byte_) stale_left_ += again.size();
  again.insert(again.end(), backlog_.begin() + std::ptrdiff_t(head_), backlog_.end());
  backlog_ = std::move(again);
  head_ = 0;
  stored_ = 0;
  expected_ = 0;
}

FrameAssembler::Result FrameAssembler::step(uint8_t byte) {
  if (stored_ == 0) {
    if (byte != FRAME_START) return Result::kNone;
    buf_[0] = byte;
    stored_ = 1;
    expected_ = 0;
    return Result::kNone;
  }
  if (stored_ >= cap_) {  // cannot happen with the checks below; never write past the buffer
    rehunt();
    return Result::kOversize;
  }
  buf_[stored_++] = byte;
  // The count of stored bytes at which the length field is complete.
  const int length_end = lf_ == LengthField::kTwoBytes ? 7 : 6;
  if (stored_ == length_end) {
    // A length of 0xFFFF wraps to FRAME_OVERHEAD - 1, which the test below rejects.
    int total = lf_ == LengthField::kTwoBytes ? ((buf_[5] + 256 * buf_[6] + FRAME_OVERHEAD) & 0xFFFF)
                                              : buf_[5] + FRAME_OVERHEAD;
    // A frame that cannot be held, or whose 16-bit total wrapped, is dropped.
    if (total > cap_ || total < FRAME_OVERHEAD || total < stored_) {
      rehunt();
      return Result::kOversize;
    }
    expected_ = total;
  }
  if (expected_ != 0 && stored_ == expected_) {
    frame_len_ = stored_;
    if (check_tarlo_msg_valid(buf_, frame_len_)) {
      // The bytes stay in buf_ with their count in frame_len_, but the next start byte overwrites
      // them, so the frame has to be used before more input is processed.
      stored_ = 0;
      expected_ = 0;
      return Result::kFrame;
    }
    rehunt();
    return Result::kInvalid;
  }
  return Result::kNone;
}

}  // namespace serial

extern "C" {

IOT_API uint16 crc16_ccitt(const uint8 *data, unsigned len) {
  uint16_t crc = 0xFFFF;
  if (!data) return crc;
  for (unsigned i = 0; i < len; ++i) crc = uint16_t((crc << 8) ^ serial::kCrc16[((crc >> 8) ^ data[i]) & 0xFF]);
  return crc;
}

IOT_API uint32 CRCCCITT8bit(const uint8 *data, int count, uint32 init, uint32 xorout) {
  uint32_t crc = init;
  if (!data || count <= 0) return init ^ xorout;
  for (int i = 0; i < count; ++i) crc = serial::crc32_step(crc, data[i]);
  return crc ^ xorout;
}

// Counts words, not bytes, and takes the high byte first: 0x1234 goes in as 12, 34.
IOT_API uint32 CRCCCITT(const uint16 *words, int count, uint32 init, uint32 xorout) {
  uint32_t crc = init;
  if (!words || count <= 0) return init ^ xorout;
  for (int i = 0; i < count; ++i) {
    crc = serial::crc32_step(crc, uint8_t(words[i] >> 8));
    crc = serial::crc32_step(crc, uint8_t(words[i] & 0xFF));
  }
  return crc ^ xorout;
}

// As CRCCCITT but low byte first, so 0x1234 goes in as 34, 12 and the two results generally
// differ.
IOT_API uint32 CRCCCITT2(const uint16 *words, int count, uint32 init, uint32 xorout) {
  uint32_t crc = init;
  if (!words || count <= 0) return init ^ xorout;
  for (int i = 0; i < count; ++i) {
    crc = serial::crc32_step(crc, uint8_t(words[i] & 0xFF));
    crc = serial::crc32_step(crc, uint8_t(words[i] >> 8));
  }
  return crc ^ xorout;
}

IOT_API int check_tarlo_msg_valid(const uint8 *frame, int len) {
  if (!frame) return 0;
  if (len < FRAME_OVERHEAD) return 0;  // too short to hold a frame's fixed bytes
  if (frame[0] != FRAME_START) {
    display_msg("%d/%s start byte %02x error\n", __LINE__, "check_tarlo_msg_valid", frame[0]);
    return 0;
  }
  if (frame[len - 1] != FRAME_END) {
    display_msg("%d/%s end byte %02x error\n", __LINE__, "check_tarlo_msg_valid", frame[len - 1]);
    return 0;
  }
  // Low byte first, as seal_frame writes it. The length test above must come earlier, since these
  // indexes count back from the end.
  uint16_t stored = uint16_t(frame[len - 3] | (frame[len - 2] << 8));
  if (stored != crc16_ccitt(frame + 1, unsigned(len - 4))) {
    display_hex("check_tarlo_msg_valid crc_error ", frame, len);
    return 0;
  }
  return 1;
}

}  // extern "C"
