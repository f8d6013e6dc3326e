// Package rules without a peer: manifest matching, send order, SLIP both
// ways, the reply assembler, CRC-32 and the port name.
#include <gtest/gtest.h>

#include <dirent.h>
#include <string>

#include "unit/dfu/dfu_fixture.h"
#include "update/dfu/dfu.h"

using namespace dfu_test;

namespace {

const char *kImage = R"("bin_file":"a.bin","dat_file":"a.dat")";
std::string img(const char *kind) { return std::string("\"") + kind + "\":{" + kImage + "}"; }
const std::string kSdBl =
    R"("softdevice_bootloader":{"bin_file":"s.bin","dat_file":"s.dat","info_read_only_metadata":{"bl_size":1,"sd_size":2}})";

struct ManifestCase {
  const char *name;
  std::string json;
  const char *error;  // nullptr: accepted
  int count;
};

}  // namespace

TEST(DfuManifest, MatchesTheAcceptedFormsAndRefusesTheRest) {
  const ManifestCase cases[] = {
      {"application", app_manifest(), nullptr, 1},
      {"bin before dat accepted", R"({"manifest":{"bootloader":{"bin_file":"b","dat_file":"d"}}})", nullptr, 1},
      {"dat first refused", R"({"manifest":{"application":{"dat_file":"d","bin_file":"b"}}})",
       "Cannot find json DFU image object!", 0},
      {"softdevice_bootloader with metadata", "{\"manifest\":{" + kSdBl + "}}", nullptr, 1},
      {"two images", "{\"manifest\":{" + img("application") + "," + kSdBl + "}}", nullptr, 2},
      {"unknown kind", "{\"manifest\":{" + img("firmware") + "}}", "Cannot find json DFU image object!", 0},
      {"three members", "{\"manifest\":{" + img("application") + "," + img("bootloader") + "," + img("softdevice") + "}}",
       "Cannot get json number of DFU images!", 0},
      // Images past the root object are still counted: the third has no room.
      {"third image", "{\"manifest\":{" + img("application") + "," + img("bootloader") + "}}," + img("softdevice"),
       "No data storage for json DFU image object!", 0},
      {"more images than announced", "{\"manifest\":{" + img("application") + "}}," + img("bootloader"),
       "Incoherent json object structure detected!", 0},
      {"no manifest key", "{\"manifesto\":{" + img("application") + "}}", "Cannot get json manifest object!", 0},
      {"root of two", "{\"manifest\":{" + img("application") + "},\"x\":1}", "Cannot get json manifest object!", 0},
      {"not json", "{\"manifest\":", "Cannot parse package manifest json (-3)!", 0},
      {"number as file name", R"({"manifest":{"application":{"bin_file":1,"dat_file":"d"}}})",
       "Cannot find json DFU image object!", 0},
      {"empty", "", "Cannot get json manifest object!", 0},
  };
  for (const auto &c : cases) {
    testsupport::Sandbox sb;
    dfu::Manifest m;
    int r = dfu::parse_manifest(c.json.data(), c.json.size(), m);
    if (!c.error) {
      EXPECT_EQ(r, 0) << c.name << ": " << sb.errors();
      EXPECT_EQ(m.count, c.count) << c.name;
    } else {
      EXPECT_EQ(r, 1) << c.name;
      EXPECT_NE(sb.errors().find(c.error), std::string::npos) << c.name << ": " << sb.errors();
    }
  }
}

TEST(DfuManifest, SendsSoftdeviceBootloaderBeforeApplicationWhateverTheOrder) {
  testsupport::Sandbox sb;
  std::string j = "{\"manifest\":{" + img("application") + "," + kSdBl + "}}";
  dfu::Manifest m;
  ASSERT_EQ(dfu::parse_manifest(j.data(), j.size(), m), 0);
  int order[4];
  dfu::send_order(m, order);
  EXPECT_EQ(m.image[order[0]].kind, dfu::kSoftdeviceBootloader);
  EXPECT_EQ(m.image[order[1]].kind, dfu::kApplication);
  EXPECT_EQ(order[2], -1);
  EXPECT_EQ(m.image[order[0]].bin_file, "s.bin");
}

// The manifests of the vendor's package tool, each with its verdict.
TEST(DfuManifest, RealManifestsGetTheirVerdicts) {
  std::string dir = testsupport::shared_testdata();
  if (dir.empty()) GTEST_SKIP() << "no shared test data";
  dir += "/nordic_dfu/manifests/";
  struct Verdict {
    const char *file;
    const char *error;
    int first_kind;
  } verdicts[] = {
      {"manifest_application.json", nullptr, dfu::kApplication},
      {"manifest_bootloader.json", nullptr, dfu::kBootloader},
      {"manifest_softdevice.json", nullptr, dfu::kSoftdevice},
      {"manifest_softdevice_named_files.json", nullptr, dfu::kSoftdevice},
      {"manifest_softdevice_bootloader_info_read_only_metadata.json", nullptr, dfu::kSoftdeviceBootloader},
      {"manifest_softdevice_bootloader_plus_application.json", nullptr, dfu::kSoftdeviceBootloader},
      {"manifest_legacy_application_init_packet_data.json", "Cannot find json DFU image object!", 0},
      {"manifest_legacy_softdevice_bootloader_plus_application.json", "Cannot parse package manifest json (-1)!", 0},
  };
  for (const auto &v : verdicts) {
    std::string json = read_file(dir + v.file);
    if (json.empty()) GTEST_SKIP() << "missing " << v.file;
    testsupport::Sandbox sb;
    dfu::Manifest m;
    int r = dfu::parse_manifest(json.data(), json.size(), m);
    if (v.error) {
      EXPECT_EQ(r, 1) << v.file;
      EXPECT_NE(sb.errors().find(v.error), std::string::npos) << v.file << ": " << sb.errors();
      continue;
    }
    ASSERT_EQ(r, 0) << v.file << ": " << sb.errors();
    int order[4];
    dfu::send_order(m, order);
    EXPECT_EQ(m.image[order[0]].kind, v.first_kind) << v.file;
  }
  dfu::Manifest m;
  std::string named = read_file(dir + "manifest_softdevice_named_files.json");
  ASSERT_EQ(dfu::parse_manifest(named.data(), named.size(), m), 0);
  EXPECT_EQ(m.image[0].bin_file, "s140_nrf52_6.1.0_softdevice.bin");
}

TEST(DfuSlip, EncodesAndDecodesEscapes) {
  const Bytes raw = {0x01, 0xC0, 0xDB, 0xDC, 0xDD, 0x02};
  const Bytes wire = {0x01, 0xDB, 0xDC, 0xDB, 0xDD, 0xDC, 0xDD, 0x02, 0xC0};
  uint8_t out[32];
  uint32_t n = 0;
  ASSERT_EQ(encode_slip(out, sizeof out, &n, raw.data(), uint32_t(raw.size())), 0);
  EXPECT_EQ(Bytes(out, out + n), wire);  // no leading END
  EXPECT_EQ(encode_slip(out, 8, &n, raw.data(), uint32_t(raw.size())), 1);  // does not fit
  ASSERT_EQ(decode_slip(out, sizeof out, &n, wire.data(), uint32_t(wire.size())), 0);
  EXPECT_EQ(Bytes(out, out + n), raw);

  struct Case {
    const char *name;
    Bytes in;
    int result;
    Bytes out;
  } cases[] = {
      {"lone escape codes are data", {0xDC, 0xDD, 0xC0}, 0, {0xDC, 0xDD}},
      {"leading END is an empty frame", {0xC0, 0x60, 0xC0}, 0, {}},
      {"no END yet", {0x60, 0x09}, 1, {0x60, 0x09}},
      {"two escapes in a row", {0x60, 0xDB, 0xDB, 0xDC, 0xC0}, -1, {}},
      {"escape open at the END", {0x60, 0xDB, 0xC0}, -1, {}},
      {"escape of another byte", {0x60, 0xDB, 0x01, 0xC0}, 0, {0x60, 0x01}},
  };
  for (const auto &c : cases) {
    uint32_t len = 0;
    int r = decode_slip(out, sizeof out, &len, c.in.data(), uint32_t(c.in.size()));
    EXPECT_EQ(r, c.result) << c.name;
    if (r == 0) {
      EXPECT_EQ(Bytes(out, out + len), c.out) << c.name;
    }
  }
  // A frame longer than the destination gives its full length, stored cut to the capacity.
  Bytes longer(140, 0x11);
  longer.push_back(0xC0);
  uint32_t len = 0;
  EXPECT_EQ(decode_slip(out, 16, &len, longer.data(), uint32_t(longer.size())), 0);
  EXPECT_EQ(len, 140u);
}

TEST(DfuSlip, ReceiverAssemblesAcrossReadsAndOverflowsAt257) {
  uint8_t out[DFU_REPLY_MAX];
  uint32_t len = 0;
  dfu::SlipReceiver rx;
  const Bytes part1 = {0x60, 0x09, 0xDB}, part2 = {0xDC, 0x01, 0xC0};
  memcpy(rx.tail(), part1.data(), part1.size());
  EXPECT_EQ(rx.commit(part1.size(), out, sizeof out, &len), dfu::SlipReceiver::State::kMore);
  memcpy(rx.tail(), part2.data(), part2.size());
  ASSERT_EQ(rx.commit(part2.size(), out, sizeof out, &len), dfu::SlipReceiver::State::kFrame);
  EXPECT_EQ(Bytes(out, out + len), (Bytes{0x60, 0x09, 0xC0, 0x01}));

  dfu::SlipReceiver full;
  size_t fed = 0;
  dfu::SlipReceiver::State s = dfu::SlipReceiver::State::kMore;
  while (s == dfu::SlipReceiver::State::kMore) {
    size_t n = full.room() < 100 ? full.room() : 100;
    memset(full.tail(), 0x55, n);
    fed += n;
    s = full.commit(n, out, sizeof out, &len);
  }
  EXPECT_EQ(s, dfu::SlipReceiver::State::kOverflow);
  EXPECT_EQ(fed, size_t(DFU_SLIP_MAX));
}

TEST(DfuCrc, IeeeCheckValueAndContinuation) {
  const char *s = "123456789";
  const auto *d = reinterpret_cast<const uint8_t *>(s);
  EXPECT_EQ(crc32_compute(d, 9, nullptr), 0xCBF43926u);
  uint32_t head = crc32_compute(d, 4, nullptr);
  EXPECT_EQ(crc32_compute(d + 4, 5, &head), 0xCBF43926u);
  EXPECT_EQ(crc32_compute(d, 0, nullptr), 0u);
}

TEST(DfuPort, RefusesLongNamesAndSeparatorsBeforeOpening) {
  testsupport::Sandbox sb;
  sb.write("/dev/ttyHSL2_abcdefg", "");  // 15 characters: would open if the name were not checked
  for (const char *name : {"ttyHSL2_abcdefg", "../etc/passwd", "", "pts/0"}) {
    uart_drv_t u{name, -1};
    sb.clear_console();
    EXPECT_EQ(uart_slip_open(&u), 1) << name;
    EXPECT_EQ(u.tty_fd, -1) << name;
    EXPECT_NE(sb.errors().find("Invalid TTY port!"), std::string::npos) << name;
  }
  uart_drv_t missing{"ttyHSL9", -1};
  EXPECT_EQ(uart_slip_open(&missing), 1);
  EXPECT_NE(sb.errors().find("Cannot open TTY port!"), std::string::npos);
}

TEST(DfuLog, ErrorsAlwaysInfoByLevel) {
  testsupport::Sandbox sb;
  logger_set_info_level(1);
  logger_info_1("one %d", 1);
  logger_info_2("two");
  logger_error("bad %s", "thing");
  EXPECT_NE(sb.console().find("one 1\n"), std::string::npos);
  EXPECT_EQ(sb.console().find("two"), std::string::npos);
  EXPECT_EQ(sb.errors(), "bad thing\n");
  EXPECT_EQ(logger_get_info_level(), 1);
  logger_set_info_level(0);
}
