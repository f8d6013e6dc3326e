// Intel HEX files into flat images: one shared line reader and record rules,
// one table row per target (window, word handling, CRC placement, verbosity).
#include <array>
#include <cstdio>
#include <cstring>

#include "peripherals/usart_frame.h"
#include "platform/platform.h"
#include "update/tarlo_update.h"

IOT_API uint8_t VHDS18_firmware_bin_image[DC35_IMAGE_SIZE] __attribute__((aligned(4)));
IOT_API uint16_t controller_firmware_bin_image[C20_IMAGE_WORDS];
IOT_API uint8_t CW40_firmware_bin_image[CW40_IMAGE_SIZE] __attribute__((aligned(4)));
IOT_API uint8_t Qubo_GD32_firmware_bin_image[GD32_IMAGE_SIZE] __attribute__((aligned(4)));

namespace {

constexpr int kLineLimit = 200;  // characters before a line must have ended
constexpr int kDataCapacity = 200;

uint8_t g_display_input[DC35_READ_LIMIT];
uint8_t g_mc_input[MC_READ_LIMIT];  // shared by the C20 and CW40 loaders

// Digit values by character, 0xFF for anything that is no hexadecimal digit:
// a file of some hundred thousand digits goes through here.
constexpr std::array<uint8_t, 256> make_digits() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[size_t(c)] = c >= '0' && c <= '9' ? uint8_t(c - '0')
                   : c >= 'a' && c <= 'f' ? uint8_t(c - 'a' + 10)
                   : c >= 'A' && c <= 'F' ? uint8_t(c - 'A' + 10)
                                          : 0xFF;
  return t;
}
constexpr auto kDigits = make_digits();

// One byte from two digits at text[pos]; false when they are missing or invalid.
inline __attribute__((always_inline)) bool read_byte(const char *text, int len, int pos, uint8_t *out) {
  if (pos + 2 > len) return false;
  const uint8_t hi = kDigits[uint8_t(text[pos])], lo = kDigits[uint8_t(text[pos + 1])];
  if ((hi | lo) & 0xF0) return false;
  *out = uint8_t(hi << 4 | lo);
  return true;
}

// The record rules shared by both parsers. type is written once its digits are read.
template <typename TypeT, typename Store>
int parse_record(const char *text, const int *text_length, TypeT *type, uint16_t *address, uint16_t *count,
                 Store store) {
  if (!text || !text_length || !type || !address || !count) return 0;
  const int len = *text_length;
  const int capacity = *count;
  if (len <= 1 || text[0] != ':') return 0;
  uint8_t n = 0, ah = 0, al = 0, t = 0;
  if (!read_byte(text, len, 1, &n) || !read_byte(text, len, 3, &ah) || !read_byte(text, len, 5, &al) ||
      !read_byte(text, len, 7, &t))
    return 0;
  *type = TypeT(t);
  *address = uint16_t(ah << 8 | al);
  unsigned sum = n + ah + al + t;
  for (int i = 0; i < n; ++i) {
    uint8_t b;
    if (!read_byte(text, len, 9 + 2 * i, &b) || i >= capacity) return 0;
    store(i, b);
    sum += b;
  }
  const int cpos = 9 + 2 * n;
  uint8_t c;
  // at least one character (the line end) must follow the checksum
  if (cpos + 2 >= len || !read_byte(text, len, cpos, &c)) return 0;
  *count = n;
  return ((sum + c) & 0xFF) == 0;
}

enum class OutOfWindow { kSkip, kStopLoud, kStop };

struct Loader {
  const char *name;
  const char *file;
  int read_limit;
  uint8_t *input;      // nullptr: a buffer local to the call
  uint8_t *image;      // as bytes
  int image_size;      // whole buffer, filled with 0xFF
  bool words;          // 16-bit word addresses, data packed first byte high
  uint32_t win_lo, win_hi;
  OutOfWindow outside;
  int crc_bytes;       // image bytes covered, CRC stored right after them
  const char *crc_msg;
  bool quiet;          // prints none of the stop messages
  bool pause;          // waits 1 s after reading
};

void say(const Loader &l, const char *msg) {
  if (!l.quiet) plat::console_printf("%s", msg);
}

uint32_t image_crc(const Loader &l) {
  if (l.image == reinterpret_cast<uint8_t *>(controller_firmware_bin_image))
    return CRCCCITT(controller_firmware_bin_image, l.crc_bytes / 2, 0xFFFFFFFFu, 0);
  return CRCCCITT8bit(l.image, l.crc_bytes, 0xFFFFFFFFu, 0);
}

void store_crc(const Loader &l, uint32_t crc) {
  if (l.words) {
    controller_firmware_bin_image[l.crc_bytes / 2] = uint16_t(crc & 0xFFFF);
    controller_firmware_bin_image[l.crc_bytes / 2 + 1] = uint16_t(crc >> 16);
  } else {
    for (int i = 0; i < 4; ++i) l.image[l.crc_bytes + i] = uint8_t(crc >> (8 * i));
  }
}

bool only_line_ends(const uint8_t *p, long n) {
  for (long i = 0; i < n; ++i)
    if (p[i] != '\r' && p[i] != '\n') return false;
  return true;
}

// Parses the loaded text into the image. Returns 1 when complete with at least
// one data record inside the window.
int parse_image(const Loader &l, const uint8_t *data, long size) {
  uint32_t ext = 0;
  long pos = 0;
  bool placed = false;
  for (;;) {
    // The record is read where it lies: its text and the first character of
    // its line end (the parser wants one after the checksum).
    const char *line = reinterpret_cast<const char *>(data + pos);
    int text_len = 0;
    bool at_end = pos >= size;
    if (!at_end) {
      long n = 0;
      while (pos + n < size && data[pos + n] != '\r' && data[pos + n] != '\n') {
        if (++n >= kLineLimit) {
          say(l, "Hex file line exceeds 200 chars \r");
          return 0;
        }
      }
      text_len = int(n);
      pos += n;
      if (pos < size) {
        if (data[pos] == '\r') {
          if (pos + 1 >= size) {
            say(l, "input_file_pos >= file_size \r");
            return 0;
          }
          if (data[pos + 1] != '\n') {
            say(l, "input_file_data[input_file_pos] != 0x0A \r");
            return 0;
          }
          ++text_len;
          pos += 2;
        } else {
          ++text_len;
          pos += 1;
        }
      }
    }
    uint16_t type = 1, addr = 0, count = kDataCapacity;
    uint8_t bytes[kDataCapacity];
    int ok = parse_record(line, &text_len, &type, &addr, &count, [&](int i, uint8_t b) { bytes[i] = b; });
    if (!ok) {
      if (type != 1) {
        say(l, "HEX file parsing error \r");
        return 0;
      }
      // A line unreadable before its type ends the file only when nothing but
      // line ends follows; mid-file it would flash half an image.
      if (!only_line_ends(data + pos, size - pos)) {
        say(l, "HEX file parsing error \r");
        return 0;
      }
      break;
    }
    if (type == 1) break;
    if (type == 4) {
      if (count != 2) {
        say(l, "Unexpected data for extended address in HEX file \r");
        return 0;
      }
      ext = uint32_t(bytes[0] << 8 | bytes[1]);
      continue;
    }
    if (type != 0 || count == 0) continue;
    // 64-bit arithmetic: a record near the top of the address space cannot wrap into the window.
    const uint64_t first = uint64_t(ext) << 16 | addr;
    const uint64_t units = l.words ? (count + 1) / 2 : count;
    const uint64_t last = first + units - 1;
    if (first < l.win_lo || last > l.win_hi) {
      if (l.outside == OutOfWindow::kSkip) continue;
      if (l.outside == OutOfWindow::kStopLoud) say(l, "Unexpected address range in HEX file \r");
      return 0;
    }
    const uint64_t off = first - l.win_lo;
    if (l.words) {
      for (int i = 0; i < count; i += 2) {
        uint16_t w = uint16_t(bytes[i] << 8 | (i + 1 < count ? bytes[i + 1] : 0xFF));
        controller_firmware_bin_image[off + uint64_t(i / 2)] = w;
      }
    } else {
      memcpy(l.image + off, bytes, count);
    }
    placed = true;
  }
  uint32_t crc = image_crc(l);
  plat::console_printf(l.crc_msg, unsigned(crc));
  store_crc(l, crc);
  return placed ? 1 : 0;
}

int load(const Loader &l) {
  FILE *f = fopen(plat::path(l.file).c_str(), "rbe");
  if (!f) {
    plat::console_printf("fp == NULL \r");
    return 0;
  }
  static uint8_t *gd_input = nullptr;  // the call's own buffer, kept off the stack
  uint8_t *input = l.input;
  if (!input) {
    if (!gd_input) gd_input = new uint8_t[GD32_READ_LIMIT];
    input = gd_input;
  }
  // Only the bytes read are parsed: the rest of the buffer needs no clearing.
  memset(l.image, 0xFF, size_t(l.image_size));
  long size = long(fread(input, 1, size_t(l.read_limit), f));
  // A longer file is refused: cutting it would flash a truncated image.
  bool over = size == l.read_limit && fgetc(f) != EOF;
  fclose(f);
  plat::console_printf("file_size = %ld \r\n", size);
  if (over) {
    plat::console_printf("%s: file over %d bytes refused \r\n", l.name, l.read_limit);
    return 0;
  }
  if (l.pause) plat::sleep_ms(1000);
  return parse_image(l, input, size);
}

const Loader kDisplay{"DC35", "/iot/conf/DC35_CAN.hex", DC35_READ_LIMIT, g_display_input,
                      VHDS18_firmware_bin_image, DC35_IMAGE_SIZE, false, 0x08004000u, 0x0803FFFFu,
                      OutOfWindow::kSkip, DC35_IMAGE_SIZE - 4, "crcROM2 = %x", false, true};
const Loader kC20{"C20", "/iot/conf/C20.hex", MC_READ_LIMIT, g_mc_input,
                  reinterpret_cast<uint8_t *>(controller_firmware_bin_image), C20_IMAGE_WORDS * 2, true,
                  0x3E8000u, 0x3F5FFDu, OutOfWindow::kStopLoud, (C20_USED_WORDS - 2) * 2,
                  "MC_firmware_crc -> %x \r\n", false, true};
const Loader kCW40{"CW40", "/iot/conf/CW40.hex", MC_READ_LIMIT, g_mc_input, CW40_firmware_bin_image,
                   CW40_IMAGE_SIZE, false, 0x08005000u, 0x0803BFFFu, OutOfWindow::kStop, CW40_USED_SIZE - 4,
                   "CW40_firmware_crc -> %x \r\n", false, true};
const Loader kGd32{"GD32", "/iot/conf/GD32.hex", GD32_READ_LIMIT, nullptr, Qubo_GD32_firmware_bin_image,
                   GD32_IMAGE_SIZE, false, 0x08004000u, 0x0801FFFFu, OutOfWindow::kStop, GD32_IMAGE_SIZE - 4,
                   "mcu_hex_crc = %x \r\n", true, false};

}  // namespace

IOT_API int OnOpenDisplayFirmwareButtonClick(void) { return load(kDisplay); }
IOT_API int OnOpenControllerFirmwareButtonClick(void) { return load(kC20); }
IOT_API int OnOpenCW40FirmwareButtonClick(void) { return load(kCW40); }
IOT_API int OnOpenGd32FirmwareButtonClick(void) { return load(kGd32); }

IOT_API int hex8bit_parse(const char *text, int *text_length, uint8_t *type, uint16_t *address, uint8_t *data,
                          uint16_t *count) {
  if (!data) return 0;
  return parse_record(text, text_length, type, address, count, [&](int i, uint8_t b) { data[i] = b; });
}

IOT_API int hex_parse(const char *text, int *text_length, uint16_t *type, uint16_t *address, uint16_t *words,
                      uint16_t *count) {
  if (!words || !count) return 0;
  const int word_capacity = *count;
  uint16_t byte_capacity = uint16_t(word_capacity * 2 > 0xFFFF ? 0xFFFF : word_capacity * 2);
  *count = byte_capacity;
  int ok = parse_record(text, text_length, type, address, count, [&](int i, uint8_t b) {
    uint16_t &w = words[i / 2];
    w = (i & 1) ? uint16_t((w & 0xFF00) | b) : uint16_t(b << 8);
  });
  return ok;
}

IOT_API int AsciiHexToNum(const char *digits, uint16_t *digit_count, uint32_t *value) {
  if (!digits || !digit_count || !value) return 0;
  if (*digit_count > 8) return 0;
  uint32_t v = 0;
  for (int i = 0; i < *digit_count; ++i) {
    const uint8_t d = kDigits[uint8_t(digits[i])];
    if (d > 15) return 0;
    v = v << 4 | d;
  }
  *value = v;
  return 1;
}
