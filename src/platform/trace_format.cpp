#include "platform/trace_format.h"

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace trace {
namespace {

void put16(uint8_t *p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
void put32(uint8_t *p, uint32_t v) { for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i)); }
void put64(uint8_t *p, uint64_t v) { for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i)); }
uint16_t get16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t *p) { uint32_t v = 0; for (int i = 3; i >= 0; --i) v = (v << 8) | p[i]; return v; }
uint64_t get64(const uint8_t *p) { uint64_t v = 0; for (int i = 7; i >= 0; --i) v = (v << 8) | p[i]; return v; }

const char kMagic[8] = {'I', 'O', 'T', 'T', 'R', 'C', '1', 0};

}  // namespace

uint32_t crc32(const uint8_t *p, size_t n, uint32_t crc) {
  // Slicing by 8: eight bytes a step through eight tables, the recorder's
  // largest cost per record after the copy.
  static uint32_t t[8][256];
  static const bool ready = [] {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i)
      for (int k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff];
    return true;
  }();
  (void)ready;
  crc = ~crc;
  while (n >= 8) {
    uint32_t a = crc ^ (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
    uint32_t b = uint32_t(p[4]) | uint32_t(p[5]) << 8 | uint32_t(p[6]) << 16 | uint32_t(p[7]) << 24;
    crc = t[7][a & 0xff] ^ t[6][(a >> 8) & 0xff] ^ t[5][(a >> 16) & 0xff] ^ t[4][a >> 24] ^ t[3][b & 0xff] ^
          t[2][(b >> 8) & 0xff] ^ t[1][(b >> 16) & 0xff] ^ t[0][b >> 24];
    p += 8;
    n -= 8;
  }
  while (n--) crc = t[0][(crc ^ *p++) & 0xff] ^ (crc >> 8);
  return ~crc;
}

void encode_record(const Record &r, std::vector<uint8_t> &out) {
  RecordHead h;
  h.seq = r.seq;
  h.mono_ns = r.mono_ns;
  h.wall_ns = r.wall_ns;
  h.source = r.source;
  h.dir = r.dir;
  h.flags = r.flags;
  encode_record(h, r.note, r.data.data(), r.data.size(), out);
}

size_t record_size(size_t note, size_t data) {
  return kRecordOverhead + std::min(note, kMaxNote) + std::min(data, kMaxData);
}

size_t encode_record(const RecordHead &r, std::string_view note_text, const uint8_t *bytes, size_t n, uint8_t *p) {
  uint16_t flags = r.flags;
  size_t note = note_text.size(), data = bytes ? n : 0;
  if (note > kMaxNote) { note = kMaxNote; flags |= kCut; }
  if (data > kMaxData) { data = kMaxData; flags |= kCut; }
  size_t total = kRecordOverhead + note + data;
  put32(p, kRecordMagic);
  put32(p + 4, uint32_t(total));
  put64(p + 8, r.seq);
  put64(p + 16, uint64_t(r.mono_ns));
  put64(p + 24, uint64_t(r.wall_ns));
  p[32] = uint8_t(r.source);
  p[33] = uint8_t(r.dir);
  put16(p + 34, uint16_t(note));
  put16(p + 36, flags);
  put32(p + 40, uint32_t(data));
  p[38] = p[39] = 0;
  if (note) memcpy(p + kRecordHead, note_text.data(), note);
  if (data) memcpy(p + kRecordHead + note, bytes, data);
  put32(p + total - 4, crc32(p, total - 4));
  return total;
}

void encode_record(const RecordHead &r, std::string_view note_text, const uint8_t *bytes, size_t n,
                   std::vector<uint8_t> &out) {
  out.resize(record_size(note_text.size(), bytes ? n : 0));
  encode_record(r, note_text, bytes, n, out.data());
}

void encode_header(const Header &h, uint8_t out[kHeaderSize]) {
  memset(out, 0, kHeaderSize);
  memcpy(out, kMagic, 8);
  put32(out + 8, kVersion);
  put32(out + 12, uint32_t(kHeaderSize));
  put64(out + 16, h.file_size);
  put64(out + 24, h.write_pos);
  put64(out + 32, h.next_seq);
  put32(out + 40, crc32(out, 40));
}

bool decode_header(const uint8_t *p, size_t n, Header &h) {
  if (n < kHeaderSize || memcmp(p, kMagic, 8) != 0) return false;
  if (get32(p + 8) != kVersion || get32(p + 12) != kHeaderSize) return false;
  if (get32(p + 40) != crc32(p, 40)) return false;
  h.file_size = get64(p + 16);
  h.write_pos = get64(p + 24);
  h.next_seq = get64(p + 32);
  return true;
}

Scan scan(const uint8_t *p, size_t n) {
  Scan s;
  s.header_ok = decode_header(p, n, s.header);
  size_t off = kHeaderSize;
  // An unreadable stretch counts from its first to its last non-zero byte:
  // space never written (or cleared at a wrap) is zero and held nothing.
  size_t junk_from = SIZE_MAX, junk_to = 0;
  auto close_junk = [&] {
    if (junk_from != SIZE_MAX) s.skipped_bytes += junk_to - junk_from;
    junk_from = SIZE_MAX;
  };
  while (off + kRecordOverhead <= n) {
    const uint8_t *r = p + off;
    size_t total = get32(r + 4);
    size_t note = get16(r + 34), data = get32(r + 40);
    bool ok = get32(r) == kRecordMagic && total >= kRecordOverhead && total <= n - off && note <= kMaxNote &&
              data <= kMaxData && kRecordOverhead + note + data == total && r[32] >= 1 && r[32] <= 7 && r[33] <= 2 &&
              get32(r + total - 4) == crc32(r, total - 4);
    if (!ok) {
      if (*r) {
        if (junk_from == SIZE_MAX) junk_from = off;
        junk_to = off + 1;
      }
      ++off;
      continue;
    }
    close_junk();
    Record rec;
    rec.seq = get64(r + 8);
    rec.mono_ns = int64_t(get64(r + 16));
    rec.wall_ns = int64_t(get64(r + 24));
    rec.source = Source(r[32]);
    rec.dir = Dir(r[33]);
    rec.flags = get16(r + 36);
    rec.note.assign(reinterpret_cast<const char *>(r + kRecordHead), note);
    rec.data.assign(r + kRecordHead + note, r + kRecordHead + note + data);
    rec.offset = off;
    rec.length = total;
    s.records.push_back(std::move(rec));
    off += total;
  }
  for (; off < n; ++off)
    if (p[off]) {
      if (junk_from == SIZE_MAX) junk_from = off;
      junk_to = off + 1;
    }
  close_junk();
  std::stable_sort(s.records.begin(), s.records.end(), [](const Record &a, const Record &b) { return a.seq < b.seq; });
  return s;
}

bool scan_file(const std::string &path, Scan &out, std::string &why) {
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) {
    why = "cannot open " + path + ": " + strerror(errno);
    return false;
  }
  std::vector<uint8_t> buf;
  uint8_t chunk[65536];
  size_t k;
  while ((k = fread(chunk, 1, sizeof chunk, f)) > 0) buf.insert(buf.end(), chunk, chunk + k);
  bool err = ferror(f);
  fclose(f);
  if (err) {
    why = "cannot read " + path;
    return false;
  }
  out = scan(buf.data(), buf.size());
  // A damaged header alone costs nothing: the records carry their own checks.
  if (!out.header_ok && out.records.empty()) {
    why = path + " is not a trace ring (no valid header, no record)";
    return false;
  }
  return true;
}

const char *source_name(Source s) {
  switch (s) {
    case Source::kVehicle: return "vehicle";
    case Source::kBle: return "ble";
    case Source::kFactory: return "factory";
    case Source::kCloud: return "cloud";
    case Source::kModem: return "modem";
    case Source::kGnss: return "gnss";
    case Source::kPlatform: return "platform";
  }
  return "?";
}

const char *dir_name(Dir d) {
  switch (d) {
    case Dir::kIn: return "in";
    case Dir::kOut: return "out";
    case Dir::kEvent: return "event";
  }
  return "?";
}

}  // namespace trace
