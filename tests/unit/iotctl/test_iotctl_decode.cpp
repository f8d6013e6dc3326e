// iotctl's decoding of the unit's frames: the fields where the watch test
// through the broker does not go (fix columns, replies), and what stays raw.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "iotctl_decode.h"

namespace {

using iotctl::Bytes;
const std::string kImei = "860123456789012";
// Built from kImei, which must therefore stay defined above it: globals of one file are
// initialised in order.
const std::string kDev = "tl/ebike/devices/" + kImei + "/";

// Lays the fields over n bytes of fill, each at its offset; where two overlap, the later one wins.
// The copy has no bounds check, so offset plus length must stay within n.
Bytes frame(size_t n, std::initializer_list<std::pair<size_t, Bytes>> fields, uint8_t fill = 0) {
  Bytes f(n, fill);
  for (auto &[at, b] : fields) std::copy(b.begin(), b.end(), f.begin() + long(at));
  return f;
}
Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// Each row gives only the bytes that matter and the pieces of output they must produce. In the
// tidy row -36745989 reads as -36.745989, and B0 FF is 0xFFB0, a signed -80. A 0xFF fill shows up
// as 255, 65535 or -1, depending on the field's width and sign. A wrong size, a wrong header or
// another unit's topic leaves the frame raw.
TEST(IotctlDecode, Layouts) {
  const Bytes head = {0x01, 0x03, 0x00, 0x0D};
  struct Case {
    const char *name;
    std::string topic;
    Bytes frame;
    std::vector<std::string> expect;
  } cases[] = {
      {"tidy with a fix", kDev + "tidy/data/",
       frame(34, {{0, {0x01, 0x00}}, {6, le32(uint32_t(-36745989))}, {10, le32(133093585)}, {14, {0xB0, 0xFF}}}),
       {"\"fix\":true,\"lat\":-36.745989,\"lon\":133.093585,\"alt\":-80,"}},
      {"common with a fix", kDev + "common/data/",
       frame(108, {{0, head}, {8, {0x62}}, {10, le32(30500000)}, {14, le32(114250000)}, {59, {0x05}},
                   {60, Bytes(16, 0xFF)}, {77, {2}}}),
       {"\"type\":\"common\",\"fix\":true,\"lat\":30.500000,\"lon\":114.250000,", "\"alarm\":5,\"battery_number\":2,"}},
      {"extra-data reply, vehicle off", kDev + "extra_data/response/x1",
       frame(204, {{0, head}, {4, le32(77)}, {8, {0xC2}}, {10, Bytes(8, 0xFF)}, {18, {0x89, 0x86, 0x01}},
                   {28, Bytes(24, 0xFF)}, {52, {'Q', 'u', 'b', 'o', '2', '0'}}, {170, {'O', 'R', 'D'}},
                   {201, {0x28, 0x0A}}, {203, {2}}}),
       {"\"id\":\"x1\",\"type\":\"extra_data\",\"msg_id\":77,\"mc_software\":\"FFFFFFFF\",",
        "\"iccid\":\"89860100000000000000\",\"mc_serial\":\"\",\"model\":\"Qubo20\",",
        "\"order_number\":\"ORD\",\"backup_model\":\"\",\"backup_capacity\":2600,\"variant\":2}"}},
      {"battery reply, silent battery", kDev + "battery/response/b1",
       frame(84, {{0, {0x01, 0x00}}, {2, le32(9)}, {6, {0x15}}}, 0xFF),
       {"\"type\":\"battery_response\",\"msg_id\":9,\"node\":21,\"manufacturer\":\"\",",
        "\"health\":255,\"full_capacity\":65535,", "\"current\":-1,\"temperature\":-1}"}},
      {"event of an unknown code", kDev + "evt/data/", frame(11, {{6, {9}}}),
       {"\"type\":\"event\",\"code\":9,\"arg_len\":0,\"arg\":0}"}},
      {"common of a wrong size", kDev + "common/data/", frame(107, {{0, head}, {8, {0x62}}}), {"\"raw\":\""}},
      {"extra-data reply with a wrong header", kDev + "extra_data/response/x", frame(204, {}), {"\"raw\":\""}},
      {"another unit", "tl/ebike/devices/999/tidy/data/", frame(34, {}), {"\"raw\":\""}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string line = iotctl::decode(c.topic, iotctl::to_hex(c.frame), kImei);
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(line.rfind("{\"topic\":\"" + c.topic + "\"", 0), 0u) << line;
    // The pieces are looked for one by one, so their order and whatever lies between them are not
    // checked.
    for (auto &e : c.expect) EXPECT_NE(line.find(e), std::string::npos) << e << "\n" << line;
  }
  // Text that is not hex stays raw, escaped.
  EXPECT_EQ(iotctl::decode(kDev + "evt/data/", "\"x\n", kImei),
            "{\"topic\":\"" + kDev + "evt/data/\",\"raw\":\"\\\"x\\u000a\"}");
}

}  // namespace
