// The flight recorder's ring file: what it holds and how it is read back.
// Kept free of the rest of the platform so that iottrace reads a copied file
// with exactly the reader the service uses when it reopens its ring.
//
// File: a 64-byte header, then records back to back. A record that does not
// fit before the end starts again right after the header; the records it
// overwrites are lost whole (their remains fail their check).
//   header: "IOTTRC1\0", u32 version, u32 header size, u64 file size,
//           u64 write position, u64 next sequence number, u32 CRC-32 of the
//           40 bytes before it
//   record: u32 magic "IOTR", u32 total length, u64 sequence, i64 monotonic
//           ns, i64 wall ns, u8 source, u8 direction, u16 note length,
//           u16 flags, u16 0, u32 data length, note, data, u32 CRC-32 of
//           everything before it
// The header's write position is a hint only, written at a wrap, a flush and
// a close (one write per record is all a record costs): the reader takes
// every record whose length and CRC hold, in sequence order, so a crash
// loses at most the record being written, and a torn record is skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace trace {

enum class Source : uint8_t { kVehicle = 1, kBle = 2, kFactory = 3, kCloud = 4, kModem = 5, kGnss = 6, kPlatform = 7 };
enum class Dir : uint8_t { kIn = 0, kOut = 1, kEvent = 2 };

// Record flags.
constexpr uint16_t kRefused = 1;    // a received frame the link did not take (note: why)
constexpr uint16_t kCut = 2;        // data longer than kMaxData: only its start is kept
constexpr uint16_t kQosMask = 0x0c; // cloud messages: QoS << 2
constexpr uint16_t kMasked = 0x10;  // only the head kept: the rest carries credentials

constexpr size_t kHeaderSize = 64;
constexpr size_t kRecordHead = 44;  // fixed part before the note
constexpr size_t kRecordOverhead = kRecordHead + 4;
constexpr size_t kMaxData = 8192;
constexpr size_t kMaxNote = 255;
constexpr size_t kMinFile = 4096;
constexpr uint32_t kRecordMagic = 0x52544f49;  // "IOTR" little-endian
constexpr uint32_t kVersion = 1;

struct Record {
  uint64_t seq = 0;
  int64_t mono_ns = 0;
  int64_t wall_ns = 0;
  Source source = Source::kPlatform;
  Dir dir = Dir::kEvent;
  uint16_t flags = 0;
  std::string note;
  std::vector<uint8_t> data;
  size_t offset = 0;  // where it starts in the file
  size_t length = 0;  // its bytes in the file
};

struct Header {
  uint64_t file_size = 0;
  uint64_t write_pos = 0;
  uint64_t next_seq = 0;
};

uint32_t crc32(const uint8_t *p, size_t n, uint32_t crc = 0);

struct RecordHead {
  uint64_t seq = 0;
  int64_t mono_ns = 0;
  int64_t wall_ns = 0;
  Source source = Source::kPlatform;
  Dir dir = Dir::kEvent;
  uint16_t flags = 0;
};
// Encodes one record into out (replaced). Data beyond kMaxData and a note
// beyond kMaxNote are cut and the record flagged kCut.
void encode_record(const RecordHead &h, std::string_view note, const uint8_t *data, size_t n, std::vector<uint8_t> &out);
// The bytes a record of a note and data of these lengths takes (cut as above).
size_t record_size(size_t note, size_t data);
// Encodes in place: out holds record_size() bytes; returns their number.
size_t encode_record(const RecordHead &h, std::string_view note, const uint8_t *data, size_t n, uint8_t *out);
void encode_record(const Record &r, std::vector<uint8_t> &out);
void encode_header(const Header &h, uint8_t out[kHeaderSize]);
bool decode_header(const uint8_t *p, size_t n, Header &h);

struct Scan {
  std::vector<Record> records;  // in sequence order: the oldest first
  bool header_ok = false;
  Header header;
  size_t skipped_bytes = 0;     // bytes that held something but no valid record (never-written space not counted)
};
// Reads an image of a ring file (all of it).
Scan scan(const uint8_t *p, size_t n);
// Reads a file; false with why when it cannot be read or is not a ring.
bool scan_file(const std::string &path, Scan &out, std::string &why);

const char *source_name(Source s);
const char *dir_name(Dir d);

}  // namespace trace
