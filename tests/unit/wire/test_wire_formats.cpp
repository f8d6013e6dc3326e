// Every worked example of docs/wire-formats.md against the code: the bytes
// rebuilt by the code's builders from the example's fields, and the fields
// read back by its parsers. A kind of example missing from the page fails too,
// so the page can neither drift nor lose a format.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cloud/tarlo_handle.h"
#include "core/kest_common.h"
#include "peripherals/usart_frame.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Example {
  std::string kind;
  int line = 0;
  std::map<std::string, std::string> fields;
};

std::vector<Example> read_examples() {
  std::ifstream in(std::string(IOT_SOURCE_DIR) + "/docs/wire-formats.md");
  std::vector<Example> out;
  std::string line;
  bool inside = false;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    if (!inside && line.rfind("```wire ", 0) == 0) {
      inside = true;
      out.push_back({line.substr(8), n, {}});
    } else if (inside && line == "```") {
      inside = false;
    } else if (inside) {
      size_t c = line.find(':');
      if (c != std::string::npos) {
        std::string v = line.substr(c + 1);
        while (!v.empty() && v[0] == ' ') v.erase(0, 1);
        out.back().fields[line.substr(0, c)] = v;
      }
    }
  }
  return out;
}

Bytes bytes(const std::string &spaced) {
  Bytes b;
  std::istringstream s(spaced);
  for (std::string w; s >> w;) b.push_back(uint8_t(std::stoul(w, nullptr, 16)));
  return b;
}
unsigned num(const std::string &hex) { return unsigned(std::stoul(hex, nullptr, 16)); }
uint16_t le16(const Bytes &b, size_t o) { return uint16_t(b[o] | b[o + 1] << 8); }
uint32_t le32(const Bytes &b, size_t o) { return uint32_t(b[o]) | uint32_t(b[o + 1]) << 8 | uint32_t(b[o + 2]) << 16 | uint32_t(b[o + 3]) << 24; }

// The text the unit publishes for these bytes reads back as the same bytes.
void text_round_trip(const Bytes &b) {
  std::vector<char> text(b.size() * 2 + 1);
  ASSERT_GT(at_hex_to_chars(b.data(), int(b.size()), text.data(), int(text.size())), 0);
  Bytes back(b.size());
  ASSERT_GT(at_chars_to_hex_n(text.data(), int(b.size() * 2), back.data(), int(back.size())), 0);
  EXPECT_EQ(back, b);
}

Bytes body_at(const Bytes &frame, size_t len_offset) {
  uint8_t *body = nullptr;
  uint16_t n = 0;
  get_request_cmdValue(frame.data() + len_offset, int(frame.size() - len_offset), &body, &n);
  return Bytes(body, body + n);
}

void check(const Example &e) {
  SCOPED_TRACE("docs/wire-formats.md:" + std::to_string(e.line) + " (" + e.kind + ")");
  auto f = [&](const char *k) {
    auto it = e.fields.find(k);
    EXPECT_NE(it, e.fields.end()) << "field " << k << " missing";
    return it == e.fields.end() ? std::string() : it->second;
  };
  const Bytes hex = bytes(f("hex"));
  ASSERT_FALSE(hex.empty());
  if (e.kind == "cloud-request") {
    ASSERT_GE(hex.size(), 13u);
    EXPECT_EQ(le32(hex, 4), num(f("msg_id")));
    EXPECT_EQ(hex[8], num(f("target")));
    EXPECT_EQ(le16(hex, 9), num(f("cmd")));
    EXPECT_EQ(body_at(hex, 11), bytes(f("body")));
    EXPECT_EQ(size_t(le16(hex, 11)) + 13, hex.size());
    text_round_trip(hex);
  } else if (e.kind == "cloud-response") {
    const Bytes req = bytes(f("request")), body = bytes(f("body"));
    Bytes out(13 + body.size());
    uint16_t n = 0;
    ASSERT_EQ(build_cmd_response(req.data(), body.data(), int(body.size()), out.data(), &n), 1);
    out.resize(n);
    EXPECT_EQ(out, hex);
  } else if (e.kind == "ota-request") {
    ASSERT_GE(hex.size(), 11u);
    EXPECT_EQ(le32(hex, 4), num(f("msg_id")));
    EXPECT_EQ(hex[8], num(f("target")));
    Bytes url = body_at(hex, 9);
    ReverseTab(url.data(), unsigned(url.size()));
    EXPECT_EQ(std::string(url.begin(), url.end()), f("url"));
  } else if (e.kind == "serial-frame") {
    const Bytes payload = bytes(f("payload"));
    uint8_t out[300];
    int n = serial::build_frame(out, sizeof out, uint8_t(num(f("dst"))), uint8_t(num(f("src"))),
                                uint16_t(num(f("id"))), payload.data(), int(payload.size()));
    EXPECT_EQ(Bytes(out, out + n), hex);
    EXPECT_EQ(check_tarlo_msg_valid(hex.data(), int(hex.size())), 1);
    auto v = serial::view_frame(hex.data(), int(hex.size()));
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->dst(), num(f("dst")));
    EXPECT_EQ(v->src(), num(f("src")));
    EXPECT_EQ(v->msg_id(), num(f("id")));
    EXPECT_EQ(Bytes(v->payload(), v->payload() + v->payload_len()), payload);
  } else if (e.kind == "phone-package") {
    const Bytes frame = bytes(f("frame"));
    uint8_t out[300];
    int n = serial::wrap_phone_package(out, sizeof out, frame.data(), int(frame.size()));
    EXPECT_EQ(Bytes(out, out + n), hex);
  } else if (e.kind == "caret-frame") {
    const Bytes params = bytes(f("params"));
    uint8_t out[300];
    int n = serial::build_caret_frame(out, sizeof out, uint8_t(num(f("cmd"))), params.data(), int(params.size()));
    EXPECT_EQ(Bytes(out, out + n), hex);
  } else {
    ADD_FAILURE() << "no check for this kind of example";
  }
}

TEST(WireFormats, EveryExampleMatchesTheCode) {
  const auto examples = read_examples();
  std::set<std::string> kinds;
  for (const auto &e : examples) {
    kinds.insert(e.kind);
    check(e);
  }
  for (const char *k : {"cloud-request", "cloud-response", "ota-request", "serial-frame", "phone-package", "caret-frame"})
    EXPECT_TRUE(kinds.count(k)) << "docs/wire-formats.md has no " << k << " example";
}

}  // namespace
