// iottrace: the flight recorder's ring, read from a copied file.
//
//   iottrace dump FILE            every record, oldest first, one JSON object a line
//   iottrace pcap FILE OUT.pcapng  the records as pcapng, one interface per source
//
// Exit codes: 0 done; 1 the file cannot be read or is not a ring, or the output cannot be written; 2 usage.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "iotctl_decode.h"
#include "platform/trace_format.h"
#include "replay.h"

namespace {

int usage(FILE *to) {
  fprintf(to,
          "usage: iottrace dump FILE\n"
          "       iottrace pcap FILE OUT.pcapng\n"
          "       iottrace diff RECORDED REPLAYED\n"
          "       iottrace replay FILE --root DIR [--broker URL] [--out RING] [--wait S] [--settle MS]\n"
          "                        [--slack MS] [--modem]\n"
          "  dump FILE   prints the records of a flight-recorder ring (\"/iot/log/iot.trace\"\n"
          "              on the module, <root>/iot/log/iot.trace on the bench), oldest first,\n"
          "              as JSON lines; serial frames decoded by node and message id, phone\n"
          "              packages and caret frames by their wrappers, cloud frames by command.\n"
          "              Torn or damaged records are skipped; their bytes are counted on stderr\n"
          "              (space not yet written is not).\n"
          "  pcap FILE OUT.pcapng\n"
          "              writes the records as pcapng for Wireshark: one interface per source\n"
          "              (link type USER0, each packet led by a 6-byte record head), the\n"
          "              recorded wall time as time stamp, the direction in the packet flags.\n"
          "              Decoded with tools/wireshark/iot.lua:\n"
          "                tshark -X lua_script:tools/wireshark/iot.lua -r OUT.pcapng\n"
          "  diff RECORDED REPLAYED\n"
          "              compares the unit's outbound frames of two recordings, per source in\n"
          "              order; one JSON line a source, the first difference decoded.\n"
          "  replay FILE --root DIR\n"
          "              takes the place of the vehicle, BLE MCU and factory tester on the\n"
          "              bench root DIR (its dev/ttyHSL1..3, which must be free: start the\n"
          "              unit without those simulators), plays their recorded frames to the\n"
          "              unit with the recorded timing, each one no earlier than the unit's\n"
          "              frame it answered (as often as that had been sent; waiting at most\n"
          "              --slack MS, 5000, once it is due and next), and compares what the\n"
          "              unit sends with the recording as diff does. --broker URL (the\n"
          "              bench's broker, e.g. tcp://127.0.0.1:1883): the recorded cloud\n"
          "              requests are published there the same way, and what the unit\n"
          "              publishes on the topics of the recording is compared too.\n"
          "              --modem: stands in for the modem too: takes DIR/dev/smd7 (given back\n"
          "              to the simulated modem at the end) and answers each AT command with\n"
          "              the answer recorded for it (in turn when repeated; ERROR and a\n"
          "              difference when none is left), and hands the recorded GNSS epochs\n"
          "              to the unit at their times through the simulated modem serving DIR;\n"
          "              compares the commands and the epochs the unit took (its own ring).\n"
          "              --out RING keeps what the unit sent;\n"
          "              --wait S for the unit's first frame (30); --settle MS after the\n"
          "              last one (1000).\n"
          "exit codes: 0 done (diff, replay: no difference), 1 a file cannot be read or is not a ring,\n"
          "            OUT cannot be written, or a port cannot be set up, 2 usage, 3 a difference\n"
          "            (diff, replay), 4 the unit sent nothing (replay)\n");
  return to == stdout ? 0 : 2;
}

using iotctl::json_str;
using iotctl::to_hex;

uint16_t crc16_ccitt_false(const uint8_t *p, size_t n) {
  uint16_t c = 0xFFFF;
  for (size_t i = 0; i < n; ++i) {
    c ^= uint16_t(p[i] << 8);
    for (int k = 0; k < 8; ++k) c = (c & 0x8000) ? uint16_t((c << 1) ^ 0x1021) : uint16_t(c << 1);
  }
  return c;
}

uint16_t crc16_arc(const uint8_t *p, size_t n) {
  uint16_t c = 0;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c & 1) ? uint16_t((c >> 1) ^ 0xA001) : uint16_t(c >> 1);
  }
  return c;
}

std::string printable(const std::vector<uint8_t> &b, size_t from, size_t to) {
  std::string t;
  for (size_t i = from; i < to && i < b.size(); ++i) t += char(b[i]);
  return t;
}

// Serial link bytes: a frame (0x02 ... 0x03), a phone package ("AT>" ... CR LF)
// or a caret frame (0x5E ... CRC-16/ARC).
std::string decode_serial(const std::vector<uint8_t> &b) {
  const size_t n = b.size();
  char h[160];
  if (n >= 10 && b[0] == 0x02) {
    size_t len = size_t(b[5] | b[6] << 8);
    if (n == len + 10 && b[n - 1] == 0x03) {
      uint16_t crc = uint16_t(b[7 + len] | b[8 + len] << 8);
      bool ok = crc == crc16_ccitt_false(b.data() + 1, 6 + len);
      snprintf(h, sizeof h, "{\"kind\":\"frame\",\"dst\":%u,\"src\":%u,\"id\":\"%04X\",\"len\":%zu,\"crc_ok\":%s,", b[1], b[2],
               unsigned(b[3] | b[4] << 8), len, ok ? "true" : "false");
      std::vector<uint8_t> payload(b.begin() + 7, b.begin() + 7 + long(len));
      return h + std::string("\"payload\":") + json_str(to_hex(payload)) + "}";
    }
  }
  if (n >= 5 && memcmp(b.data(), "AT>", 3) == 0 && b[n - 2] == '\r' && b[n - 1] == '\n')
    return "{\"kind\":\"phone\",\"body\":" + json_str(printable(b, 3, n - 2)) + "}";
  if (n >= 3 && b[0] == 0x5E) {
    uint16_t crc = uint16_t(b[n - 2] << 8 | b[n - 1]);  // high byte first
    bool ok = crc == crc16_arc(b.data(), n - 2);
    std::vector<uint8_t> body(b.begin() + 1, b.end() - 2);
    return std::string("{\"kind\":\"caret\",\"crc_ok\":") + (ok ? "true" : "false") + ",\"body\":" + json_str(to_hex(body)) +
           "}";
  }
  return "";
}

// The IMEI the cloud topic names (".../devices/<imei>/...").
std::string topic_imei(const std::string &topic) {
  size_t at = topic.find("/devices/");
  if (at == std::string::npos) return "";
  at += 9;
  size_t end = topic.find('/', at);
  return topic.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

std::string wall_text(int64_t ns) {
  time_t s = time_t(ns / 1000000000);
  struct tm tm{};
  gmtime_r(&s, &tm);
  char b[48];
  snprintf(b, sizeof b, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
           tm.tm_min, tm.tm_sec, int((ns / 1000000) % 1000));
  return b;
}

bool is_text(trace::Source s) {
  return s == trace::Source::kModem || s == trace::Source::kGnss || s == trace::Source::kPlatform;
}

}  // namespace

std::string iottrace::record_line(const trace::Record &r) {
  char h[200];
  snprintf(h, sizeof h, "{\"seq\":%llu,\"mono\":%lld.%09lld,\"wall\":\"%s\",\"source\":\"%s\",\"dir\":\"%s\"",
           (unsigned long long)r.seq, (long long)(r.mono_ns / 1000000000), (long long)(r.mono_ns % 1000000000),
           wall_text(r.wall_ns).c_str(), trace::source_name(r.source), trace::dir_name(r.dir));
  std::string o = h;
  bool cloud_msg = r.source == trace::Source::kCloud && r.dir != trace::Dir::kEvent;
  if (!r.note.empty()) o += std::string(",\"") + (cloud_msg ? "topic" : "note") + "\":" + json_str(r.note);
  if (cloud_msg) o += ",\"qos\":" + std::to_string((r.flags & trace::kQosMask) >> 2);
  if (r.flags & trace::kRefused) o += ",\"refused\":true";
  if (r.flags & trace::kCut) o += ",\"cut\":true";
  if (r.flags & trace::kMasked) o += ",\"masked\":true";
  o += ",\"len\":" + std::to_string(r.data.size());
  std::string text(r.data.begin(), r.data.end());
  if (is_text(r.source) || (r.source == trace::Source::kCloud && r.dir == trace::Dir::kEvent)) {
    o += ",\"text\":" + json_str(text);
  } else if (r.source == trace::Source::kCloud) {
    o += ",\"payload\":" + json_str(text);
    o += ",\"decoded\":" + iotctl::decode(r.note, text, topic_imei(r.note));
  } else if (!r.data.empty()) {
    o += ",\"hex\":" + json_str(to_hex(r.data));
    std::string d = decode_serial(r.data);
    if (!d.empty()) o += ",\"decoded\":" + d;
  }
  return o + "}";
}

namespace {
using iottrace::record_line;

int dump(const char *file) {
  trace::Scan s;
  std::string why;
  if (!trace::scan_file(file, s, why)) {
    fprintf(stderr, "iottrace: %s\n", why.c_str());
    return 1;
  }
  for (const auto &r : s.records) printf("%s\n", record_line(r).c_str());
  fprintf(stderr, "iottrace: %zu records, %zu bytes skipped\n", s.records.size(), s.skipped_bytes);
  return 0;
}

// pcapng (the public capture format): a section header, one interface
// description per source seen, then one enhanced packet block per record.
// Packet data: u8 source, u8 direction, u16 flags, u16 note length (all
// little-endian), the note (topic, reason), the recorded bytes.
constexpr uint32_t kLinkUser0 = 147;

class Pcapng {
 public:
  explicit Pcapng(FILE *f) : f_(f) {}
  void section() {
    Block b(0x0A0D0D0A);
    b.u32(0x1A2B3C4D);
    b.u16(1);
    b.u16(0);
    b.u64(~uint64_t(0));  // section length not given
    option(b, 4, "iottrace");  // shb_userappl
    b.u16(0);
    b.u16(0);
    put(b);
  }
  // The interface id of a source, described on first use.
  uint32_t iface(trace::Source s) {
    auto &id = ids_[uint8_t(s)];
    if (id) return id - 1;
    Block b(1);
    b.u16(uint16_t(kLinkUser0));
    b.u16(0);
    b.u32(0);  // no snap length
    option(b, 2, trace::source_name(s));  // if_name
    std::string ts(1, char(9));  // if_tsresol: nanoseconds
    option(b, 9, ts);
    b.u16(0);
    b.u16(0);
    put(b);
    id = ++count_;
    return id - 1;
  }
  void packet(const trace::Record &r) {
    uint32_t ifc = iface(r.source);
    std::string d;
    d += char(uint8_t(r.source));
    d += char(uint8_t(r.dir));
    d += char(r.flags & 0xff);
    d += char(r.flags >> 8);
    d += char(r.note.size() & 0xff);
    d += char(r.note.size() >> 8);
    d += r.note;
    d.append(r.data.begin(), r.data.end());
    Block b(6);
    b.u32(ifc);
    uint64_t ts = r.wall_ns > 0 ? uint64_t(r.wall_ns) : 0;
    b.u32(uint32_t(ts >> 32));
    b.u32(uint32_t(ts));
    b.u32(uint32_t(d.size()));
    b.u32(uint32_t(d.size()));
    b.bytes(d);
    if (r.dir != trace::Dir::kEvent) {
      b.u16(2);  // epb_flags: bits 0-1 the direction, 1 inbound, 2 outbound
      b.u16(4);
      b.u32(r.dir == trace::Dir::kIn ? 1 : 2);
    }
    b.u16(0);
    b.u16(0);
    put(b);
  }
  bool ok() const { return !ferror(f_); }

 private:
  struct Block {
    explicit Block(uint32_t type) { u32(type); u32(0); }
    void u16(uint16_t v) { s += char(v & 0xff); s += char(v >> 8); }
    void u32(uint32_t v) { for (int i = 0; i < 4; ++i) s += char((v >> (8 * i)) & 0xff); }
    void u64(uint64_t v) { u32(uint32_t(v)); u32(uint32_t(v >> 32)); }
    void bytes(const std::string &b) { s += b; while (s.size() % 4) s += char(0); }
    std::string s;
  };
  static void option(Block &b, uint16_t code, const std::string &v) {
    b.u16(code);
    b.u16(uint16_t(v.size()));
    b.bytes(v);
  }
  void put(Block &b) {
    uint32_t total = uint32_t(b.s.size() + 4);
    for (int i = 0; i < 4; ++i) b.s[4 + size_t(i)] = char((total >> (8 * i)) & 0xff);
    b.u32(total);
    fwrite(b.s.data(), 1, b.s.size(), f_);
  }
  FILE *f_;
  uint32_t ids_[256] = {};
  uint32_t count_ = 0;
};

int pcap(const char *file, const char *out) {
  trace::Scan s;
  std::string why;
  if (!trace::scan_file(file, s, why)) {
    fprintf(stderr, "iottrace: %s\n", why.c_str());
    return 1;
  }
  FILE *f = fopen(out, "wb");
  if (!f) {
    fprintf(stderr, "iottrace: cannot write %s: %s\n", out, strerror(errno));
    return 1;
  }
  Pcapng p(f);
  p.section();
  for (const auto &r : s.records) p.packet(r);
  bool ok = p.ok();
  if (fclose(f) != 0) ok = false;
  if (!ok) {
    fprintf(stderr, "iottrace: cannot write %s\n", out);
    return 1;
  }
  fprintf(stderr, "iottrace: %zu records, %zu bytes skipped\n", s.records.size(), s.skipped_bytes);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc >= 2 && (!strcmp(argv[1], "--help") || !strcmp(argv[1], "-h"))) return usage(stdout);
  if (argc < 2) {
    fprintf(stderr, "iottrace: no command given\n");
    return usage(stderr);
  }
  std::string cmd = argv[1];
  if (cmd == "dump") {
    if (argc != 3) {
      fprintf(stderr, "iottrace: dump takes one FILE\n");
      return usage(stderr);
    }
    return dump(argv[2]);
  }
  if (cmd == "pcap") {
    if (argc != 4) {
      fprintf(stderr, "iottrace: pcap takes FILE and OUT.pcapng\n");
      return usage(stderr);
    }
    return pcap(argv[2], argv[3]);
  }
  if (cmd == "diff") return iottrace::diff_main(argc - 2, argv + 2);
  if (cmd == "replay") return iottrace::replay_main(argc - 2, argv + 2);
  fprintf(stderr, "iottrace: unknown command \"%s\"\n", cmd.c_str());
  return usage(stderr);
}
