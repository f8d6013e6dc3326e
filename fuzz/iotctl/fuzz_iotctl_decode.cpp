// iotctl's decoder: the first byte picks one of the unit's topics (or takes
// the input as the topic), the rest is the payload, as hex text of the bytes
// (so the layouts are reached) or as it is. The output must be one valid
// JSON object on one line.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "iotctl_decode.h"

namespace {

// Each run turns the input into a topic and a payload, decodes them, and aborts if the result
// holds a newline or the checker rejects it. The checker is a recursive descent parser whose
// methods share the cursor i: a step that succeeds leaves it just past what it read. A failed step
// may leave it mid-text, which is harmless because failure ends the whole check; only lit must
// restore nothing, as alternatives follow it.
const std::string kImei = "860123456789012";
const char *const kKinds[] = {"tidy/data/",           "battery/data/",       "evt/data/",
                              "common/data/",         "cmd/response/r1",     "ota/response/r1",
                              "extra_data/response/x", "battery/response/b", "battery/response/"};

// A small strict JSON checker (objects, arrays, strings, numbers, true/false/null).
struct Checker {
  const std::string &s;
  size_t i = 0;
  void ws() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) i++;
  }
  bool lit(const char *w) {
    size_t n = std::char_traits<char>::length(w);
    if (s.compare(i, n, w) != 0) return false;
    i += n;
    return true;
  }
  bool str() {
    if (i >= s.size() || s[i] != '"') return false;
    for (i++; i < s.size(); i++) {
      // Unsigned, so bytes from 0x80 up pass instead of comparing as negative and failing the
      // control-character test.
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == '"') return ++i, true;
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++i >= s.size()) return false;
        if (s[i] == 'u') {
          // Stops on the fourth hex digit; the outer loop's increment then steps past it.
          for (int k = 0; k < 4; k++)
            if (++i >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
        } else if (std::string("\"\\/bfnrt").find(s[i]) == std::string::npos) {
          return false;
        }
      }
    }
    return false;
  }
  // Takes no exponent: for "1e5" it stops at the e, and the caller then fails for want of a comma
  // or closing bracket. "01" fails, "0.1" passes.
  bool num() {
    size_t start = i;
    if (i < s.size() && s[i] == '-') i++;
    size_t digits = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) i++;
    if (i == digits) return false;
    if (s[digits] == '0' && i - digits > 1) return false;
    if (i < s.size() && s[i] == '.') {
      size_t f = ++i;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) i++;
      if (i == f) return false;
    }
    return i > start;
  }
  bool value(int depth) {
    // The outer object is depth 0, so a value at depth 9 is refused, which also bounds the
    // recursion.
    if (depth > 8) return false;
    ws();
    if (i >= s.size()) return false;
    char c = s[i];
    if (c == '{' || c == '[') {
      char close = c == '{' ? '}' : ']';
      i++;
      ws();
      // Empty containers are accepted only here, so a trailing comma as in "[1,]" fails in the
      // loop.
      if (i < s.size() && s[i] == close) return ++i, true;
      for (;;) {
        ws();
        if (c == '{') {
          if (!str()) return false;
          ws();
          if (i >= s.size() || s[i++] != ':') return false;
        }
        if (!value(depth + 1)) return false;
        ws();
        if (i >= s.size()) return false;
        if (s[i] == close) return ++i, true;
        if (s[i++] != ',') return false;
      }
    }
    if (c == '"') return str();
    if (lit("true") || lit("false") || lit("null")) return true;
    return num();
  }
  // Text before the brace or after its match fails, trailing blanks included.
  bool object_line() { return !s.empty() && s[0] == '{' && value(0) && i == s.size(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const uint8_t pick = data[0];
  std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
  std::string topic, payload;
  size_t nk = sizeof kKinds / sizeof kKinds[0];
  // The top bit selects the raw payload: 0x03 gives "common/data/" with hex text, 0x83 the same
  // topic with the bytes unchanged.
  if ((pick & 0x7F) < nk) {
    topic = "tl/ebike/devices/" + kImei + "/" + kKinds[pick & 0x7F];
    payload = (pick & 0x80) ? rest : iotctl::to_hex(iotctl::Bytes(rest.begin(), rest.end()));
  } else {
    size_t nl = rest.find('\n');
    topic = rest.substr(0, nl);
    payload = nl == std::string::npos ? std::string() : rest.substr(nl + 1);
  }
  std::string line = iotctl::decode(topic, payload, kImei);
  Checker c{line};
  if (line.find('\n') != std::string::npos || !c.object_line()) std::abort();
  return 0;
}
