// The INI file store: one copy of "iot/conf/iot.ini" in memory, lookups from
// that copy, and writes that rebuild the file from it, keeping every line the
// write does not touch byte for byte.
//
// Every write is a whole-file replacement through the platform's atomic write
// (temporary file, checked writes, fsync, rename), so a power loss leaves the
// old or the new file, never a part of one. A single lock serialises lookups
// and writes: no lookup scans a copy that a write is replacing, and two writers
// never lose each other's change.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <mutex>
#include <new>
#include <string>

#include "config/iot_config.h"
#include "config/iot_config_internal.h"
#include "core/instance.h"
#include "core/iot_log.h"
#include "platform/platform.h"

namespace config {
namespace ini {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_eol(char c) { return c == '\n' || c == '\r' || c == '\0'; }
char fold(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// End of a line for the writer: a CR directly followed by LF is one terminator,
// so inserting or deleting lines never splits the pair of a CRLF file.
size_t writer_next(std::string_view buf, const Line &l) {
  if (l.end < buf.size() && buf[l.end] == '\r' && l.next < buf.size() && buf[l.next] == '\n') return l.next + 1;
  return l.next;
}

bool crlf_line(std::string_view buf, const Line &l) { return writer_next(buf, l) == l.next + 1; }

bool valid_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    if (c == '=' || c == '[' || c == ']' || c == ';' || c == '#' || c == '\0' || is_space(c)) return false;
  }
  return true;
}

bool has_line_break(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

int icompare(std::string_view a, std::string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    int d = int((unsigned char)fold(a[i])) - int((unsigned char)fold(b[i]));
    if (d != 0) return d;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -int((unsigned char)fold(b[n])) : int((unsigned char)fold(a[n]));
}

std::string_view strip(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

Line read_line(std::string_view buf, size_t pos) {
  Line l;
  l.begin = pos;
  const size_t n = buf.size();
  bool dq = false, sq = false;
  size_t hash = std::string_view::npos;
  size_t i = pos;
  for (; i < n; ++i) {
    char c = buf[i];
    if (is_eol(c)) break;
    if (hash != std::string_view::npos) continue;
    if (c == '"') {
      if (!sq) dq = !dq;
    } else if (c == '\'') {
      if (!dq) sq = !sq;
    } else if ((c == '#' || c == ';') && !dq && !sq) {
      hash = i;
    }
  }
  l.end = i;
  l.next = i < n ? i + 1 : i;
  size_t limit = hash == std::string_view::npos ? i : hash;
  if (hash == std::string_view::npos) {
    l.comment = i;
  } else {
    size_t c = hash;
    while (c > pos && is_blank(buf[c - 1])) --c;
    l.comment = c;
  }
  size_t b = pos;
  while (b < limit && is_space(buf[b])) ++b;
  size_t e = limit;
  while (e > b && is_space(buf[e - 1])) --e;
  l.content_begin = b;
  l.content_end = e;
  size_t len = e - b;
  if (len == 0) {
    l.kind = INI_LINE_EMPTY;
  } else if (len > INI_MAX_LINE) {
    l.kind = INI_LINE_OTHER;
  } else if (buf[b] == '[' && buf[e - 1] == ']' && len >= 2) {
    l.kind = INI_LINE_SECTION;
  } else if (buf.substr(b, len).find('=') != std::string_view::npos) {
    l.kind = INI_LINE_KEY;
  } else {
    l.kind = INI_LINE_OTHER;
  }
  return l;
}

std::string_view section_name(std::string_view buf, const Line &l) {
  return strip(buf.substr(l.content_begin + 1, l.content_end - l.content_begin - 2));
}

std::string_view key_of(std::string_view buf, const Line &l) {
  std::string_view c = buf.substr(l.content_begin, l.content_end - l.content_begin);
  return strip(c.substr(0, c.find('=')));
}

std::string_view value_of(std::string_view buf, const Line &l) {
  std::string_view c = buf.substr(l.content_begin, l.content_end - l.content_begin);
  return strip(c.substr(c.find('=') + 1));
}

std::optional<std::string_view> lookup(std::string_view buf, const char *section, std::string_view key) {
  bool inside = section == nullptr;
  for (size_t pos = 0; pos < buf.size();) {
    Line l = read_line(buf, pos);
    pos = l.next;
    if (l.kind == INI_LINE_SECTION) {
      if (inside) break;  // the next section (or, without a section, the first) ends the search
      if (icompare(section_name(buf, l), section) == 0) inside = true;
    } else if (l.kind == INI_LINE_KEY && inside && icompare(key_of(buf, l), key) == 0) {
      std::string_view v = value_of(buf, l);
      if (v.empty()) return std::nullopt;
      return v;
    }
  }
  return std::nullopt;
}

std::string_view unquote(std::string_view v) {
  if (v.empty()) return v;
  if ((v.front() == '\'' && v.back() == '\'') || (v.front() == '"' && v.back() == '"'))
    return v.size() == 1 ? std::string_view() : v.substr(1, v.size() - 2);
  return v;
}

std::optional<std::string> apply_set(std::string_view buf, const char *section, std::string_view key,
                                     const char *value) {
  if (!valid_key(key)) return std::nullopt;
  if (section && has_line_break(section)) return std::nullopt;
  std::string_view val = value ? std::string_view(value) : std::string_view();
  if (value && has_line_break(val)) return std::nullopt;
  if (value && key.size() + 1 + val.size() > size_t(INI_MAX_LINE)) return std::nullopt;

  // Find the section's body: from its header to the end of its last key line.
  bool found = section == nullptr;
  size_t body_end = std::string_view::npos;
  bool crlf = false;
  std::optional<Line> match;
  for (size_t pos = 0; pos < buf.size();) {
    Line l = read_line(buf, pos);
    pos = l.next;
    if (l.kind == INI_LINE_SECTION) {
      if (found) {
        if (!section && body_end == std::string_view::npos) body_end = l.begin;  // no key before it
        break;
      }
      if (icompare(section_name(buf, l), section) == 0) {
        found = true;
        body_end = writer_next(buf, l);
        crlf = crlf_line(buf, l);
      }
    } else if (l.kind == INI_LINE_KEY && found) {
      body_end = writer_next(buf, l);
      crlf = crlf_line(buf, l);
      if (!match && icompare(key_of(buf, l), key) == 0) match = l;
    }
  }
  if (found && body_end == std::string_view::npos) body_end = buf.size();  // no section, no key line

  std::string out;
  if (match) {
    out.append(buf.substr(0, match->begin));
    if (value) {
      out.append(key).append("=").append(val);
      out.append(buf.substr(match->comment));
    } else {
      out.append(buf.substr(writer_next(buf, *match)));
    }
  } else if (!value) {
    return std::nullopt;  // nothing to delete
  } else if (found) {
    const char *eol = crlf ? "\r\n" : "\n";
    out.append(buf.substr(0, body_end));
    if (body_end > 0 && !is_eol(buf[body_end - 1])) out.append(eol);  // last line had no terminator
    out.append(key).append("=").append(val).append(eol);
    out.append(buf.substr(body_end));
  } else {
    if (key.size() + 3 + val.size() > size_t(INI_MAX_LINE)) return std::nullopt;
    out.append(buf).append("\n[").append(section).append("]\n");
    out.append(key).append(" = ").append(val).append("\n");
  }

  // Store only what the reader gives back exactly (a comment character or
  // blanks at either end of the value, a section name it cannot match again).
  if (value && !val.empty()) {
    auto back = lookup(out, section, key);
    if (!back || *back != val) return std::nullopt;
  }
  return out;
}

}  // namespace ini

namespace {

// Two locks: `mu` guards the copy and is held only to look up or to swap in a
// new copy; `write_mu` serialises writers (and loads) through the slow part, the
// flushed file write, so lookups from the one-second loops never wait on flash.
struct Store {
  std::mutex write_mu;
  std::mutex mu;
  std::optional<std::string> buf;
};

core::Instance<Store> &store_instance() {
  static auto *i = new core::Instance<Store>;  // never destroyed, as every module's state
  return *i;
}
Store &store() { return store_instance().get(); }

std::atomic<void (*)()> g_write_hook{nullptr};

void copy_cut(char *out, int size, std::string_view v) {
  if (!out || size <= 0) return;
  size_t n = v.size() < size_t(size - 1) ? v.size() : size_t(size - 1);
  if (n) memcpy(out, v.data(), n);
  out[n] = 0;
}

// Reads a whole file; false when it cannot be opened or the copy cannot be held.
bool read_whole(const std::string &real, std::string &out, bool &opened) {
  opened = false;
  int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  opened = true;
  bool ok = true;
  try {
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      out.append(chunk, size_t(n));
    }
  } catch (const std::bad_alloc &) {
    ok = false;
  }
  ::close(fd);
  return ok;
}

long long parse_prefixed(const char *s, bool &ok) {
  // Base detection as strtol(…, 0). A hexadecimal or octal text that fits 32
  // bits is a bit pattern (iniSetInt writes negative numbers that way).
  errno = 0;
  char *end = nullptr;
  const char *p = s;
  while (*p == ' ' || *p == '\t') ++p;
  bool neg = *p == '-';
  const char *digits = (*p == '-' || *p == '+') ? p + 1 : p;
  bool prefixed = digits[0] == '0' && digits[1] != 0;
  long long v = strtoll(s, &end, 0);
  ok = end != s;
  if (errno == ERANGE) return v;
  if (prefixed && !neg && v > INT_MAX && v <= (long long)UINT32_MAX) return (long long)(int32_t)(uint32_t)v;
  return v;
}

int clamp_int(long long v) {
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return int(v);
}

}  // namespace

std::optional<std::string> store_snapshot() {
  Store &st = store();
  std::lock_guard<std::mutex> g(st.mu);
  return st.buf;
}

int to_int(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && ini::strip(text.substr(i, 1)).empty()) ++i;  // white space, as atoi
  bool neg = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) neg = text[i++] == '-';
  long long v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (v <= (long long)INT_MAX + 1) v = v * 10 + (text[i] - '0');
  }
  return clamp_int(neg ? -v : v);
}

void set_write_hook_for_tests(void (*hook)()) { g_write_hook.store(hook); }

void ini_reset_for_tests() {
  // The old store is emptied before it is replaced: a writer of an earlier
  // test still waiting on its lock then finds nothing to write back.
  Store &old = store();
  {
    std::lock_guard<std::mutex> w(old.write_mu);
    std::lock_guard<std::mutex> g(old.mu);
    old.buf.reset();
  }
  store_instance().renew();
}

}  // namespace config

using namespace config;

extern "C" {

IOT_API int StriCmp(const char *a, const char *b) {
  if (!a || !b) return (a ? 1 : 0) - (b ? 1 : 0);
  return ini::icompare(a, b);
}

IOT_API char *StrStrip(char *s) {
  if (!s) return s;
  std::string_view v = ini::strip(s);
  size_t n = v.size();
  if (n && v.data() != s) memmove(s, v.data(), n);
  s[n] = 0;
  return s;
}

IOT_API int GetLine(const char *buf, int buflen, int start, int *content_start, int *content_end,
                    int *comment_start, int *next_line) {
  if (!buf || buflen <= 0 || start < 0 || start >= buflen) return 0;
  ini::Line l = ini::read_line(std::string_view(buf, size_t(buflen)), size_t(start));
  if (content_start) *content_start = int(l.content_begin);
  if (content_end) *content_end = int(l.content_end);
  if (comment_start) *comment_start = int(l.comment);
  if (next_line) *next_line = int(l.next);
  return l.kind;
}

IOT_API int iniFileLoad(const char *path) {
  std::string data;
  bool opened = false;
  bool ok = path && read_whole(plat::path(path), data, opened);
  size_t len = data.size();
  {
    Store &st = store();
    std::lock_guard<std::mutex> w(st.write_mu);
    // A writer killed between its temporary file and the rename left it for good.
    if (path) {
      const std::string real = plat::path(path);
      const size_t slash = real.rfind('/');
      if (slash != std::string::npos) plat::remove_stale_temporaries(real.substr(0, slash), real.substr(slash + 1));
    }
    std::lock_guard<std::mutex> g(st.mu);
    st.buf.reset();
    if (ok) st.buf = std::move(data);
  }
  if (ok) {
    plat::console_printf(" ini_file_len: %d\n", int(len));
    return 1;
  }
  if (!opened) plat::console_write(" no_ini_file \n");
  return 0;
}

IOT_API void iniFileFree(void) {
  Store &st = store();
  std::lock_guard<std::mutex> w(st.write_mu);
  std::lock_guard<std::mutex> g(st.mu);
  st.buf.reset();
}

IOT_API int iniGetValue(const char *section, const char *key, char *out, int size, const char *dflt) {
  Store &st = store();
  std::lock_guard<std::mutex> g(st.mu);
  if (!st.buf || !key) {
    copy_cut(out, size, "");
    return 0;
  }
  auto v = ini::lookup(*st.buf, section, key);
  if (!v) {
    copy_cut(out, size, dflt ? dflt : "");
    return 0;
  }
  copy_cut(out, size, *v);
  return 1;
}

IOT_API int iniGetString(const char *section, const char *key, char *out, int size, const char *dflt) {
  Store &st = store();
  std::lock_guard<std::mutex> g(st.mu);
  std::optional<std::string_view> v;
  if (st.buf && key) v = ini::lookup(*st.buf, section, key);
  if (!v) {
    copy_cut(out, size, dflt ? dflt : "");
    return 0;
  }
  copy_cut(out, size, ini::unquote(*v));
  return 1;
}

IOT_API int iniGetInt(const char *section, const char *key, int dflt) {
  char buf[64];
  if (!iniGetValue(section, key, buf, sizeof buf, nullptr)) return dflt;
  bool ok = false;
  long long v = parse_prefixed(buf, ok);
  return ok ? clamp_int(v) : 0;
}

IOT_API double iniGetDouble(const char *section, const char *key, double dflt) {
  char buf[64];
  if (!iniGetValue(section, key, buf, sizeof buf, nullptr)) return dflt;
  // Decimal only, whatever locale the host process set.
  const char *p = buf;
  if (*p == '+' || *p == '-') ++p;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) return 0.0;
  static locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", (locale_t)0);
  double v = c_locale ? strtod_l(buf, nullptr, c_locale) : strtod(buf, nullptr);
  return std::trunc(v);
}

IOT_API int iniSetString(const char *section, const char *key, const char *value) {
  if (!key) return 0;
  return iniSetStrings(section, &key, &value, 1);
}

IOT_API int iniSetStrings(const char *section, const char *const *keys, const char *const *values, int n) {
  if (!keys || !values || n <= 0) return 0;
  for (int i = 0; i < n; ++i)
    if (!keys[i]) return 0;
  auto &st = store();
  std::lock_guard<std::mutex> w(st.write_mu);
  std::optional<std::string> next;
  {
    std::lock_guard<std::mutex> g(st.mu);
    if (!st.buf) return 0;
    next = *st.buf;
  }
  // Every change applies to the result of the one before; one refused change
  // refuses them all.
  for (int i = 0; i < n; ++i) {
    auto changed = ini::apply_set(*next, section, keys[i], values[i]);
    if (!changed) return 0;
    next = std::move(changed);
  }
  if (auto hook = g_write_hook.load()) hook();
  // The file holds the server credentials: owner only. On failure the file
  // and the copy both stay as they were. Writers hold write_mu, so the copy
  // read above is still the current one when the new one is swapped in.
  if (!plat::atomic_write_file(kIniPath, *next, 0600)) {
    mlog(MLOG_ERROR, "%d/%s write of %s failed.\n", __LINE__, __func__, kIniPath);
    return 0;
  }
  size_t len = next->size();
  {
    std::lock_guard<std::mutex> g(st.mu);
    st.buf = std::move(next);
  }
  plat::console_printf(" ini_file_len: %d\n", int(len));
  return 1;
}

IOT_API int iniSetInt(const char *section, const char *key, int value, int radix) {
  char buf[32];
  if (radix == 8)
    snprintf(buf, sizeof buf, "0%o", unsigned(value));
  else if (radix == 16)
    snprintf(buf, sizeof buf, "0x%x", unsigned(value));
  else
    snprintf(buf, sizeof buf, "%d", value);
  return iniSetString(section, key, buf);
}

}  // extern "C"
