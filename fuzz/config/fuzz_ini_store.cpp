// Arbitrary bytes as the settings file, then sets and lookups. Checks that a
// stored value reads back, that a plain value is never refused, that every
// line the write did not touch survives byte for byte, that every other
// setting reads as before, and that the store and the file agree.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/iot_config.h"
#include "config/iot_config_internal.h"
#include "platform/platform.h"
#include "../fuzz_sandbox.h"

namespace {

using config::ini::Line;

std::string g_context;  // the write being checked, printed with a failure

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    char b[8];
    if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"') {
      out += char(c);
    } else {
      snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    }
  }
  return out + "\"";
}

void check(bool ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "check failed: %s\n%s\n", what, g_context.c_str());
    abort();
  }
}

const char *kSections[] = {"IotCfg", "iotcfg", "Other", "S"};
const char *kKeys[] = {"MqttHost", "mqtthost", "A", "a", "Counter", "K", "BleAuth"};

// The section each key line belongs to, as the lookup sees it ("" = before any).
struct KeyRef {
  std::string section;
  bool in_preamble;
  std::string key;
};

std::vector<KeyRef> keys_of(std::string_view buf) {
  std::vector<KeyRef> out;
  std::string section;
  bool pre = true;
  for (size_t pos = 0; pos < buf.size() && out.size() < 32;) {
    Line l = config::ini::read_line(buf, pos);
    pos = l.next;
    if (l.kind == INI_LINE_SECTION) {
      section = std::string(config::ini::section_name(buf, l));
      pre = false;
    } else if (l.kind == INI_LINE_KEY) {
      std::string k(config::ini::key_of(buf, l));
      if (k.find_first_of(std::string_view("\0", 1)) == std::string::npos) out.push_back({section, pre, k});
    }
  }
  return out;
}

bool plain(std::string_view s) {
  for (char c : s)
    if (!(isalnum((unsigned char)c) || c == '.' || c == '-' || c == '_' || c == ':' || c == '/')) return false;
  return !s.empty();
}

size_t writer_end(std::string_view buf, const Line &l) {
  if (l.end < buf.size() && buf[l.end] == '\r' && l.next < buf.size() && buf[l.next] == '\n') return l.next + 1;
  return l.next;
}

bool one_line_change(std::string_view before, const std::string &after, const char *section, const std::string &key,
                     const char *value) {
  std::string_view b = before;
  std::vector<size_t> bounds{0};
  for (size_t pos = 0; pos < b.size();) {
    Line l = config::ini::read_line(b, pos);
    if (l.kind == INI_LINE_KEY && config::ini::icompare(config::ini::key_of(b, l), key) == 0) {
      std::string head(b.substr(0, l.begin));
      if (!value && after == head + std::string(b.substr(writer_end(b, l)))) return true;
      if (value && after == head + key + "=" + value + std::string(b.substr(l.comment))) return true;
    }
    pos = l.next;
    bounds.push_back(l.next);
    bounds.push_back(writer_end(b, l));
  }
  if (!value) return false;
  for (const char *eol : {"\n", "\r\n"}) {
    for (size_t p : bounds) {
      if (p > b.size()) continue;
      for (const char *sep : {"", "\n", "\r\n"}) {
        if (*sep && (p == 0 || p != b.size())) continue;  // a break only after an unterminated last line
        std::string x = std::string(b.substr(0, p)) + sep + key + "=" + value + eol + std::string(b.substr(p));
        if (after == x) return true;
      }
    }
  }
  return section && after == std::string(b) + "\n[" + section + "]\n" + key + " = " + value + "\n";
}

void check_set(std::string_view before, const char *section, const std::string &key, const char *value) {
  auto after = config::ini::apply_set(before, section, key, value);
  g_context = "section " + (section ? quoted(section) : std::string("NULL")) + " key " + quoted(key) + " value " +
              (value ? quoted(value) : std::string("NULL")) + "\nbefore " + quoted(before) + "\nafter  " +
              (after ? quoted(*after) : std::string("refused"));
  if (value && plain(value) && plain(key) && key.size() + 3 + strlen(value) <= INI_MAX_LINE &&
      (section == nullptr || plain(section)))
    check(after.has_value(), "a plain value was refused");
  if (!after) return;
  const std::string &a = *after;

  if (value && *value) {
    auto back = config::ini::lookup(a, section, key);
    check(back && *back == value, "a stored value does not read back");
  } else if (value) {
    check(!config::ini::lookup(a, section, key), "an empty value reads as set");
  }

  // The new file is the old one with exactly one line replaced, deleted or
  // inserted, or with the section appended: every other byte survives.
  check(one_line_change(before, a, section, key, value), "a write changed more than its line");

  // Every other setting reads as before.
  for (const auto &r : keys_of(before)) {
    if (config::ini::icompare(r.key, key) == 0) continue;
    const char *sec = r.in_preamble ? nullptr : r.section.c_str();
    auto x = config::ini::lookup(before, sec, r.key);
    auto y = config::ini::lookup(a, sec, r.key);
    check(x.has_value() == y.has_value() && (!x || *x == *y), "another setting changed");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (fuzzsupport::sandbox_dir().empty()) {
    fuzzsupport::make_sandbox("iot-fuzz");
    plat::set_console_sink([](std::string_view) {});
    ::mkdir(plat::path("/iot/conf").c_str(), 0700);
  }
  FuzzedDataProvider fdp(data, size);
  int ops = fdp.ConsumeIntegralInRange<int>(1, 6);
  struct Op {
    const char *section;
    std::string section_text;
    std::string key;
    bool del;
    std::string value;
  };
  std::vector<Op> list;
  for (int i = 0; i < ops; ++i) {
    Op op;
    int s = fdp.ConsumeIntegralInRange<int>(0, 5);
    if (s == 5) op.section_text = fdp.ConsumeRandomLengthString(12);
    op.section = s == 4 ? nullptr : s == 5 ? nullptr : kSections[s];
    op.key = fdp.ConsumeBool() ? kKeys[fdp.ConsumeIntegralInRange<size_t>(0, 6)] : fdp.ConsumeRandomLengthString(10);
    op.del = fdp.ConsumeIntegralInRange<int>(0, 7) == 0;
    op.value = fdp.ConsumeRandomLengthString(70);
    // The interface takes C texts: nothing past a NUL reaches it.
    op.key = op.key.c_str();
    op.section_text = op.section_text.c_str();
    list.push_back(std::move(op));
  }
  std::string file = fdp.ConsumeRemainingBytesAsString();

  // Pure operations in sequence, each checked against the one before.
  std::string cur = file;
  for (auto &op : list) {
    const char *sec = op.section ? op.section : (op.section_text.empty() ? nullptr : op.section_text.c_str());
    const char *val = op.del ? nullptr : op.value.c_str();
    check_set(cur, sec, op.key, val);
    if (auto next = config::ini::apply_set(cur, sec, op.key, val)) cur = *next;
  }

  // The same through the store and the file.
  std::string real = plat::path("iot/conf/iot.ini");
  FILE *f = fopen(real.c_str(), "wb");
  if (!f) return 0;
  fwrite(file.data(), 1, file.size(), f);
  fclose(f);
  check(iniFileLoad("iot/conf/iot.ini") == 1, "load failed");
  std::string expect = file;
  for (auto &op : list) {
    const char *sec = op.section ? op.section : (op.section_text.empty() ? nullptr : op.section_text.c_str());
    const char *val = op.del ? nullptr : op.value.c_str();
    auto next = config::ini::apply_set(expect, sec, op.key, val);
    int r = iniSetString(sec, op.key.c_str(), val);
    check(r == (next ? 1 : 0), "store and text disagree on a write");
    if (next) expect = *next;
    char out[64];
    char small[5];
    iniGetValue(sec, op.key.c_str(), out, sizeof out, "d");
    iniGetString(sec, op.key.c_str(), small, sizeof small, "default");
    iniGetInt(sec, op.key.c_str(), 0);
    iniGetDouble(sec, op.key.c_str(), 0);
  }
  check(config::store_snapshot().value_or("") == expect, "store differs from the expected text");
  // The file on disk is the store, byte for byte.
  std::string disk;
  f = fopen(real.c_str(), "rb");
  check(f != nullptr, "file vanished");
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) disk.append(buf, n);
  fclose(f);
  check(disk == expect, "file differs from the store");
  // A short reader through the line parser of the exported interface.
  int pos = 0;
  while (pos < int(disk.size())) {
    int next = 0;
    if (GetLine(disk.data(), int(disk.size()), pos, nullptr, nullptr, nullptr, &next) == 0) break;
    check(next > pos, "line reader did not advance");
    pos = next;
  }
  config::to_int(file.substr(0, 40));
  return 0;
}
