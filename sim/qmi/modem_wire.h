// Line protocol between our stand-in for the modem service libraries (inside
// the service process) and the simulated modem (its own process or a thread of
// a test). One message per line:
//
//   <kind> <seq> <verb> [key=value ...]\n
//
// kind: Q request, R response (verb "ok" or "err"), I indication (seq 0).
// Values are percent-escaped so that they never hold a space, '=', '%' or a
// control byte. docs/modem-sim.md lists every verb and key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace modemwire {

constexpr size_t kMaxLine = 16384;

struct Msg {
  char kind = 'Q';
  uint32_t seq = 0;
  std::string verb;
  std::vector<std::pair<std::string, std::string>> kv;

  Msg() = default;
  Msg(char k, std::string v) : kind(k), verb(std::move(v)) {}

  const std::string *find(std::string_view key) const;
  bool has(std::string_view key) const { return find(key) != nullptr; }
  std::string str(std::string_view key, std::string_view def = {}) const;
  // Decimal, "0x" hexadecimal or negative decimal; def when absent or malformed.
  long long num(std::string_view key, long long def = 0) const;
  Msg &set(std::string_view key, std::string_view value);
  Msg &set(std::string_view key, const char *value) { return set(key, std::string_view(value ? value : "")); }
  Msg &set(std::string_view key, const std::string &value) { return set(key, std::string_view(value)); }
  Msg &setn(std::string_view key, long long value);
};

std::string escape(std::string_view raw);
bool unescape(std::string_view text, std::string &out);
bool parse_int(std::string_view s, long long &out);

// Whole line including the trailing '\n'.
std::string encode(const Msg &m);
// One line without its '\n'. false for anything malformed.
bool decode(std::string_view line, Msg &m);

// Splits a byte stream into lines; a line longer than kMaxLine poisons the
// stream (the peer is then dropped rather than resynchronised on a guess).
class LineBuffer {
 public:
  void feed(const char *data, size_t n);
  bool next(std::string &line);
  bool overflow() const { return overflow_; }
  void clear() { buf_.clear(); overflow_ = false; }

 private:
  std::string buf_;
  bool overflow_ = false;
};

// Hex text of bytes ("0A1B") and back; false on odd length or a non-hex digit.
std::string to_hex(const uint8_t *data, size_t n);
bool from_hex(std::string_view text, std::vector<uint8_t> &out);

}  // namespace modemwire
