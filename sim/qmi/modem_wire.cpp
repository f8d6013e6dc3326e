/*
 * Turns messages into single text lines and back, and cuts a received byte stream into such lines.
 * On the way out encode() runs each value through escape(); on the way in LineBuffer::feed()
 * collects bytes, next() is called until it returns false, and decode() parses each line it
 * yields. Only values are escaped: encode() writes verbs and keys as they stand, so a caller must
 * keep them to letters, digits, '_', '.' and '-' or decode() refuses the line. The functions share
 * no changing state, and LineBuffer takes no lock.
 */
#include "qmi/modem_wire.h"

#include <cctype>
#include <cstdlib>

namespace modemwire {

namespace {
constexpr char kHex[] = "0123456789ABCDEF";

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool valid_key(std::string_view k) {
  if (k.empty()) return false;
  for (char c : k) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-')) return false;
  }
  return true;
}
}  // namespace

// The first match wins when decode() has kept a repeated key. The pointer refers into kv, so it is
// good only until kv changes.
const std::string *Msg::find(std::string_view key) const {
  for (const auto &p : kv)
    if (p.first == key) return &p.second;
  return nullptr;
}

std::string Msg::str(std::string_view key, std::string_view def) const {
  const std::string *v = find(key);
  return v ? *v : std::string(def);
}

long long Msg::num(std::string_view key, long long def) const {
  const std::string *v = find(key);
  long long out = 0;
  if (!v || !parse_int(*v, out)) return def;
  return out;
}

Msg &Msg::set(std::string_view key, std::string_view value) {
  for (auto &p : kv) {
    if (p.first == key) {
      p.second = std::string(value);
      return *this;
    }
  }
  kv.emplace_back(std::string(key), std::string(value));
  return *this;
}

Msg &Msg::setn(std::string_view key, long long value) { return set(key, std::to_string(value)); }

// Takes no '+' and no spaces, and leaves out untouched on failure. The sign comes before the base
// prefix, so "-0x10" gives -16.
bool parse_int(std::string_view s, long long &out) {
  if (s.empty() || s.size() > 24) return false;
  bool neg = false;
  size_t i = 0;
  if (s[0] == '-') {
    neg = true;
    i = 1;
  }
  int base = 10;
  // Needs a digit after the prefix: a bare "0x" stays decimal and then fails on the 'x'.
  if (s.size() > i + 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  if (i >= s.size()) return false;
  unsigned long long v = 0;
  for (; i < s.size(); ++i) {
    int d = hexval(s[i]);
    if (d < 0 || d >= base) return false;
    // Tests before multiplying, so v never passes 9223372036854775807 and the negation below
    // cannot overflow. With v = 922337203685477580 a next digit 7 passes and 8 is refused; the
    // lowest long long value is refused too.
    if (v > (0x7fffffffffffffffULL - d) / base) return false;  // overflow
    v = v * base + d;
  }
  out = neg ? -static_cast<long long>(v) : static_cast<long long>(v);
  return true;
}

std::string escape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  // Unsigned, so that bytes from 0x80 up stay positive in the range test and as kHex indexes. "a
  // b" becomes "a%20b".
  for (unsigned char c : raw) {
    if (c <= 0x20 || c >= 0x7f || c == '%' || c == '=') {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

bool unescape(std::string_view text, std::string &out) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return false;
      int h = hexval(text[i + 1]), l = hexval(text[i + 2]);
      if (h < 0 || l < 0) return false;
      out.push_back(static_cast<char>((h << 4) | l));
      i += 2;
    } else if (static_cast<unsigned char>(c) <= 0x20 || c == '=') {
      return false;
    } else {
      out.push_back(c);
    }
  }
  return true;
}

std::string encode(const Msg &m) {
  std::string out;
  out.push_back(m.kind);
  out.push_back(' ');
  out += std::to_string(m.seq);
  out.push_back(' ');
  out += m.verb;
  for (const auto &p : m.kv) {
    out.push_back(' ');
    out += p.first;
    out.push_back('=');
    out += escape(p.second);
  }
  out.push_back('\n');
  return out;
}

// m may be partly filled when this returns false.
bool decode(std::string_view line, Msg &m) {
  m = Msg();
  if (line.size() > kMaxLine) return false;
  std::vector<std::string_view> words;
  size_t pos = 0;
  while (pos < line.size()) {
    size_t sp = line.find(' ', pos);
    if (sp == std::string_view::npos) sp = line.size();
    if (sp == pos) return false;  // double space
    words.push_back(line.substr(pos, sp - pos));
    pos = sp + 1;
  }
  if (words.size() < 3 || words[0].size() != 1) return false;
  m.kind = words[0][0];
  if (m.kind != 'Q' && m.kind != 'R' && m.kind != 'I') return false;
  long long seq = 0;
  if (!parse_int(words[1], seq) || seq < 0 || seq > 0xffffffffLL) return false;
  m.seq = static_cast<uint32_t>(seq);
  if (!valid_key(words[2])) return false;
  m.verb = std::string(words[2]);
  for (size_t i = 3; i < words.size(); ++i) {
    // Splits at the first '='; a second one lands in the value, where unescape() refuses it.
    size_t eq = words[i].find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view k = words[i].substr(0, eq);
    if (!valid_key(k)) return false;
    std::string v;
    if (!unescape(words[i].substr(eq + 1), v)) return false;
    m.kv.emplace_back(std::string(k), std::move(v));
  }
  return true;
}

void LineBuffer::feed(const char *data, size_t n) {
  if (overflow_) return;
  buf_.append(data, n);
  size_t nl = buf_.find('\n');
  // A long tail behind a complete line is left for next() to catch, so the lines ahead of it still
  // get delivered.
  if (nl == std::string::npos && buf_.size() > kMaxLine) overflow_ = true;
}

bool LineBuffer::next(std::string &line) {
  if (overflow_) return false;
  size_t nl = buf_.find('\n');
  if (nl == std::string::npos) {
    if (buf_.size() > kMaxLine) overflow_ = true;
    return false;
  }
  if (nl > kMaxLine) {
    overflow_ = true;
    return false;
  }
  line.assign(buf_, 0, nl);
  buf_.erase(0, nl + 1);
  return true;
}

std::string to_hex(const uint8_t *data, size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[data[i] >> 4]);
    out.push_back(kHex[data[i] & 15]);
  }
  return out;
}

bool from_hex(std::string_view text, std::vector<uint8_t> &out) {
  out.clear();
  if (text.size() % 2) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    int h = hexval(text[i]), l = hexval(text[i + 1]);
    if (h < 0 || l < 0) return false;
    out.push_back(static_cast<uint8_t>((h << 4) | l));
  }
  return true;
}

}  // namespace modemwire
