// HEX files into images: line ends, line and read limits, record errors,
// windows, word targets, CRC placement, and real files against srec_cat.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "platform/platform.h"
#include "support/sandbox.h"
#include "unit/update/update_fixture.h"
#include "update/tarlo_update.h"

using namespace update_test;

namespace {

// Picks one of the four loaders under test. ref() maps a value to its input file, loader function
// and image buffer, so the helpers below take a T instead of one copy per target.
enum class T { kDC35, kC20, kCW40, kGD32 };

struct LoaderRef {
  const char *file;
  int (*load)(void);
  // Typed as bytes for every target. The C20 buffer really holds 16-bit words, so this pointer
  // gives its bytes in host order; stored_crc() and file_order() index the word array itself for
  // that target.
  uint8_t *image;
  size_t crc_at;  // bytes covered by the CRC, which follows them
};

// Each crc_at is the image size less the four CRC bytes: DC35 covers 0x08004000 to 0x08040000,
// which is 245760 bytes, so its CRC starts at 245756. A change to a window has to be carried into
// these numbers.
LoaderRef ref(T t) {
  switch (t) {
    case T::kDC35: return {"/iot/conf/DC35_CAN.hex", OnOpenDisplayFirmwareButtonClick, VHDS18_firmware_bin_image, 245756};
    case T::kC20:
      return {"/iot/conf/C20.hex", OnOpenControllerFirmwareButtonClick,
              reinterpret_cast<uint8_t *>(controller_firmware_bin_image), 114684};
    case T::kCW40: return {"/iot/conf/CW40.hex", OnOpenCW40FirmwareButtonClick, CW40_firmware_bin_image, 225276};
    // Leaves the switch for the return below it, so control reaches a return statement on every
    // path through the function.
    case T::kGD32: break;
  }
  return {"/iot/conf/GD32.hex", OnOpenGd32FirmwareButtonClick, Qubo_GD32_firmware_bin_image, 114684};
}

uint32_t stored_crc(T t) {
  LoaderRef r = ref(t);
  // crc_at counts bytes while the C20 image is indexed in words, hence the halving: 114684 / 2 =
  // 57342 holds the low half of the CRC and word 57343 the high half.
  if (t == T::kC20)
    return uint32_t(controller_firmware_bin_image[r.crc_at / 2]) | uint32_t(controller_firmware_bin_image[r.crc_at / 2 + 1]) << 16;
  uint32_t v = 0;
  // The byte images keep the CRC least significant byte first, so byte i is shifted up by 8 * i
  // bits.
  for (int i = 0; i < 4; ++i) v |= uint32_t(r.image[r.crc_at + size_t(i)]) << (8 * i);
  return v;
}

// The image bytes in HEX file order (C20 words high byte first).
Bytes file_order(T t, size_t n) {
  Bytes out(n);
  if (t == T::kC20) {
    // Takes two bytes per word, so n must be even for C20; with an odd n the last out[i + 1] would
    // land past the end of the vector.
    for (size_t i = 0; i < n; i += 2) {
      out[i] = uint8_t(controller_firmware_bin_image[i / 2] >> 8);
      out[i + 1] = uint8_t(controller_firmware_bin_image[i / 2]);
    }
  } else {
    memcpy(out.data(), ref(t).image, n);
  }
  return out;
}

// Gives each test a fresh sandbox and a fast clock. The usual order is load(), then a look at the
// image or console, because the image buffers are globals that the next load for the same target
// reuses.
class HexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sb_ = std::make_unique<testsupport::Sandbox>();
    plat::set_time_scale(1000);  // the loaders' 1 s pause
  }
  // The time scale is set through a free function and outlives the fixture, so it goes back to
  // real time for the tests that run afterwards.
  void TearDown() override { plat::set_time_scale(1.0); }
  // The loaders take no arguments: the text has to be in the sandbox at the path they open. The
  // console is cleared first, so a later search sees just the output of this load.
  int load(T t, const std::string &text) {
    sb_->write(ref(t).file, text);
    sb_->clear_console();
    return ref(t).load();
  }
  // Loaded completely: the CRC over the covered bytes sits after them.
  bool crc_matches(T t) {
    // Runs the CRC over file order rather than the raw buffer. For C20 the two differ, since each
    // word counts high byte first.
    Bytes img = file_order(t, ref(t).crc_at);
    return stored_crc(t) == crc32_mpeg2(img.data(), img.size());
  }
  std::unique_ptr<testsupport::Sandbox> sb_;
};

const Bytes kData = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

// Puts 0x0800 into the upper address half, so a record at offset 0x4000 lands at 0x08004000, the
// first byte of both the DC35 and the GD32 window. The body must bring its own line ends.
std::string gd(const std::string &body) { return ext_linear(0x0800) + "\n" + body; }

}  // namespace

TEST_F(HexTest, LineRulesAndCompletion) {
  const std::string rec = record(0, 0x4000, kData);
  // 94 data bytes make the longest accepted line: 1 colon, 8 digits of count, address and type,
  // 188 data digits and 2 checksum digits give 199. One more character, as in the "200 characters"
  // row, stops the load.
  std::string line199 = record(0, 0x4000, Bytes(94, 0x5A));
  ASSERT_EQ(199u, line199.size());
  // A row with result 0 and no message expects failure without a particular text. In the "199
  // characters" row the long record fills the start of the image with 0x5A and rec then overwrites
  // the first 8 bytes, so the shared check against kData still holds.
  struct Case {
    const char *name;
    std::string text;
    int result;
    const char *message;  // printed when loading stops, or nullptr
  } cases[] = {
      {"LF", gd(rec + "\n" + eof_record() + "\n"), 1, nullptr},
      {"CR LF", ext_linear(0x0800) + "\r\n" + rec + "\r\n" + eof_record() + "\r\n", 1, nullptr},
      {"bare CR", ext_linear(0x0800) + "\r" + rec + "\r" + eof_record() + "\r", 0, "!= 0x0A"},
      {"CR at the very end", gd(rec + "\n" + eof_record() + "\r"), 0, "input_file_pos >= file_size"},
      {"199 characters", gd(line199 + "\n" + rec + "\n" + eof_record() + "\n"), 1, nullptr},
      {"200 characters", gd(line199 + "0\n" + eof_record() + "\n"), 0, "exceeds 200"},
      {"bad data checksum", gd(record(0, 0x4000, kData, 1) + "\n" + eof_record() + "\n"), 0, "parsing error"},
      {"bad end-record checksum", gd(rec + "\n:00000001FE\n"), 1, nullptr},
      {"empty line mid-file", gd(rec + "\n\n" + record(0, 0x4100, kData) + "\n" + eof_record() + "\n"), 0,
       "parsing error"},
      {"text line mid-file", gd(rec + "\nhello\n" + eof_record() + "\n"), 0, "parsing error"},
      {"trailing empty lines", gd(rec + "\n\r\n\n\n"), 1, nullptr},
      {"no end record", gd(rec + "\n"), 1, nullptr},
      {"last record without line end", gd(rec), 0, "parsing error"},
      {"bad hex digit", gd(":08400000112233445566778G00\n" + eof_record() + "\n"), 0, "parsing error"},
      {"extended address with 3 bytes", record(4, 0, {8, 0, 0}) + "\n" + eof_record() + "\n", 0,
       "Unexpected data for extended address"},
      {"only an end record", eof_record() + "\n", 0, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.result, load(T::kDC35, c.text));
    if (c.message) {
      EXPECT_NE(std::string::npos, sb_->console().find(c.message)) << sb_->console();
    }
    if (c.result) {
      EXPECT_TRUE(crc_matches(T::kDC35));
      EXPECT_EQ(0, memcmp(VHDS18_firmware_bin_image, kData.data(), kData.size()));
    } else {
      // Limited to rows that name a message, so the row with nothing but an end record makes no
      // statement about CRC output.
      if (c.message) {
        EXPECT_EQ(std::string::npos, sb_->console().find("crcROM2")) << "no CRC after a stop";
      }
    }
  }
  // The same CR LF and LF files give the same image.
  ASSERT_EQ(1, load(T::kGD32, gd(rec + "\n" + eof_record() + "\n")));
  // Copies the image out, because the next load writes into the same global buffer and the
  // comparison would otherwise test the buffer against itself.
  Bytes lf(Qubo_GD32_firmware_bin_image, Qubo_GD32_firmware_bin_image + GD32_IMAGE_SIZE);
  ASSERT_EQ(1, load(T::kGD32, ext_linear(0x0800) + "\r\n" + rec + "\r\n" + eof_record() + "\r\n"));
  EXPECT_EQ(0, memcmp(lf.data(), Qubo_GD32_firmware_bin_image, GD32_IMAGE_SIZE));
}

TEST_F(HexTest, WindowsPerTarget) {
  const std::string eof = eof_record() + "\n";
  // Rows sit on the edges of the windows. CW40 ends at 0x0803C000: 8 bytes from 0x0803BFF8 end
  // exactly there, while 8 bytes from 0x0803BFFC run 4 bytes over. In the wrapping rows 0xFFFFFFF8
  // + 16 becomes 8 in 32 bits, so an end address alone could not tell that the record is outside.
  struct Case {
    const char *name;
    T target;
    std::string text;
    int result;
    // Looks at the image after the load. Rows that expect a refusal pass nullptr, which makes an
    // empty function that the loop skips.
    std::function<void()> check;
  } cases[] = {
      {"GD32 ext 0800 + 0x4000 at image 0", T::kGD32, gd(record(0, 0x4000, kData) + "\n" + eof), 1,
       [] {
         EXPECT_EQ(0, memcmp(Qubo_GD32_firmware_bin_image, kData.data(), kData.size()));
         EXPECT_EQ(0xFF, Qubo_GD32_firmware_bin_image[8]);
       }},
      {"DC35 ext 0800 + 0x4000 at image 0", T::kDC35, gd(record(0, 0x4000, kData) + "\n" + eof), 1,
       [] { EXPECT_EQ(0, memcmp(VHDS18_firmware_bin_image, kData.data(), kData.size())); }},
      {"DC35 skips a record below its window", T::kDC35,
       gd(record(0, 0x3FF0, kData) + "\n" + record(0, 0x4010, kData) + "\n" + eof), 1,
       [] { EXPECT_EQ(0, memcmp(VHDS18_firmware_bin_image + 0x10, kData.data(), kData.size())); }},
      {"GD32 stops at a record below its window", T::kGD32,
       gd(record(0, 0x3FF0, kData) + "\n" + record(0, 0x4010, kData) + "\n" + eof), 0, nullptr},
      {"CW40 record past the window", T::kCW40,
       ext_linear(0x0803) + "\n" + record(0, 0xBFFC, kData) + "\n" + eof, 0, nullptr},
      {"CW40 record ending at the window's end", T::kCW40,
       ext_linear(0x0803) + "\n" + record(0, 0xBFF8, kData) + "\n" + eof, 1,
       [] { EXPECT_EQ(0x11, CW40_firmware_bin_image[0x36FF8]); }},  // its last 4 bytes hold the CRC
      {"wrapping address: GD32 stops", T::kGD32, ext_linear(0xFFFF) + "\n" + record(0, 0xFFF8, Bytes(16, 0xAB)) + "\n" + eof,
       0, nullptr},
      {"wrapping address: DC35 skips it", T::kDC35,
       ext_linear(0xFFFF) + "\n" + record(0, 0xFFF8, Bytes(16, 0xAB)) + "\n" + gd(record(0, 0x4000, kData) + "\n" + eof),
       1, [] { EXPECT_EQ(0x11, VHDS18_firmware_bin_image[0]); }},
      {"C20 word 0x1234", T::kC20, ext_linear(0x003E) + "\n" + record(0, 0x8000, {0x12, 0x34}) + "\n" + eof, 1,
       [] {
         EXPECT_EQ(0x1234, controller_firmware_bin_image[0]);
         EXPECT_EQ(0xFFFF, controller_firmware_bin_image[1]);
       }},
      {"C20 word record past the window", T::kC20,
       ext_linear(0x003F) + "\n" + record(0, 0x5FFC, Bytes(8, 0)) + "\n" + eof, 0, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.result, load(c.target, c.text));
    if (c.check) c.check();
    if (c.result) {
      EXPECT_TRUE(crc_matches(c.target));
    }
  }
  // The C20 CRC covers the word bytes in file order: 12 34 then the blank words.
  ASSERT_EQ(1, load(T::kC20, ext_linear(0x003E) + "\n" + record(0, 0x8000, {0x12, 0x34}) + "\n" + eof));
  // Builds the covered bytes by hand instead of through file_order(), so a wrong byte order in
  // that helper could not cancel itself out here. The length equals crc_at for C20.
  Bytes expect(114684, 0xFF);
  expect[0] = 0x12;
  expect[1] = 0x34;
  EXPECT_EQ(crc32_mpeg2(expect.data(), expect.size()), stored_crc(T::kC20));
  EXPECT_NE(std::string::npos, sb_->console().find("MC_firmware_crc -> "));
  // Address 0x00300000 lies below the first C20 word at 0x003E8000. Just the message is checked
  // here, not the return value.
  load(T::kC20, ext_linear(0x0030) + "\n" + record(0, 0, {1, 2}) + "\n" + eof);
  EXPECT_NE(std::string::npos, sb_->console().find("Unexpected address range in HEX file"));
}

TEST_F(HexTest, ReadLimitRefusesLongerFiles) {
  std::string base = gd(record(0, 0x4000, kData) + "\n" + eof_record() + "\n");
  // Pads with line feeds up to exactly the limit. Trailing empty lines do not make a load fail, so
  // the size alone decides between this file and the one that is a single byte longer. The base
  // text must be shorter than the limit, or the subtraction would wrap.
  std::string at_limit = base + std::string(GD32_READ_LIMIT - base.size(), '\n');
  EXPECT_EQ(1, load(T::kGD32, at_limit));
  EXPECT_EQ(0, load(T::kGD32, at_limit + "\n"));
  EXPECT_NE(std::string::npos, sb_->console().find("refused"));
  sb_->clear_console();
  ::unlink(sb_->path("/iot/conf/GD32.hex").c_str());
  // Calls the loader directly, since load() would create the file again and hide the missing-file
  // path.
  EXPECT_EQ(0, OnOpenGd32FirmwareButtonClick());
  EXPECT_NE(std::string::npos, sb_->console().find("fp == NULL"));
}

TEST(HexParse, ParsersAndDigits) {
  // The type is preset to 1 and data records carry 0, so its value afterwards shows how far
  // parsing got: still 1 if it stopped before the type field, 0 if it failed later. The checksum
  // is the two's complement of the byte sum: 04 + 10 + 01 + 02 + 03 + 04 = 1E, which gives E2.
  struct Case {
    std::string text;
    int ok;
    int type;  // after the call (preset 1)
    int count;
  } cases[] = {
      {":0400100001020304E2\n", 1, 0, 4},
      {":0400100001020304E2", 0, 0, 4},   // nothing after the checksum
      {":0400100001020304E3\n", 0, 0, 4},  // checksum
      {"\n", 0, 1, 0},
      {"0400100001020304E2\n", 0, 1, 0},   // no colon
      {":04001\n", 0, 1, 0},              // cut before the type
      {":040010000102\n", 0, 0, 0},       // cut in the data
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    int len = int(c.text.size());
    uint8_t type = 1, data[200];
    // count works both ways: it goes in as the capacity of the data buffer and comes back as the
    // number of data bytes in the record.
    uint16_t addr = 0, count = 200;
    EXPECT_EQ(c.ok, hex8bit_parse(c.text.c_str(), &len, &type, &addr, data, &count));
    EXPECT_EQ(c.type, type);
    if (c.ok) {
      EXPECT_EQ(0x0010, addr);
      EXPECT_EQ(c.count, count);
      EXPECT_EQ(0x04, data[3]);
    }
  }
  std::string w = ":0400100012345678D8\n";
  int len = int(w.size());
  uint16_t type = 1, addr = 0, words[200], count = 200;
  ASSERT_EQ(1, hex_parse(w.c_str(), &len, &type, &addr, words, &count));
  // The count stays in bytes even though the output is words: 4 bytes fill two words, the first
  // byte of each pair being the high one.
  EXPECT_EQ(4, count);
  EXPECT_EQ(0x1234, words[0]);
  EXPECT_EQ(0x5678, words[1]);
  uint8_t small[2];
  uint16_t cap = 2;
  uint8_t t8 = 1;
  // The record carries 4 bytes and the buffer holds 2, so the parser has to refuse it instead of
  // writing past the end. len is not set again, as both lines are 20 characters long.
  EXPECT_EQ(0, hex8bit_parse(":0400100001020304E2\n", &len, &t8, &addr, small, &cap)) << "over the capacity";

  uint32_t v = 7;
  // n is the number of digits to convert. Eight fill the 32-bit result, so nine are refused; zero
  // digits count as success and give the value 0.
  uint16_t n = 8;
  EXPECT_EQ(1, AsciiHexToNum("DEADbeef", &n, &v));
  EXPECT_EQ(0xDEADBEEFu, v);
  n = 9;
  EXPECT_EQ(0, AsciiHexToNum("123456789", &n, &v));
  n = 2;
  EXPECT_EQ(0, AsciiHexToNum("1x", &n, &v));
  n = 0;
  EXPECT_EQ(1, AsciiHexToNum("", &n, &v));
  EXPECT_EQ(0u, v);
}

// Real toolchain files: the images equal srec_cat's for the same window and fill.
class RealHexTest : public HexTest {
 protected:
  void SetUp() override {
    // Runs first because the tests and reference() need the sandbox. A skip below leaves out the
    // test body, but TearDown() still runs and resets the time scale.
    HexTest::SetUp();
    data_ = testsupport::shared_testdata();
    if (data_.empty()) GTEST_SKIP() << "no shared test data";
    if (!have_program("srec_cat")) GTEST_SKIP() << "srec_cat not installed";
    // Must follow the empty check: once the suffix is added the string can no longer be empty.
    data_ += "/ihex/";
  }
  // srec_cat's image of in for [lo, hi), moved to 0 and filled to n bytes.
  Bytes reference(const std::string &in, uint32_t lo, uint32_t hi, size_t n) {
    std::string out = sb_->path("/tmp/ref.bin");
    char a[16], b[16], off[16], len[16];
    // The filters act from left to right, so the crop uses the addresses of the input file, and
    // the shift to 0 and the fill come after it. Filling before the shift would cover the wrong
    // range.
    snprintf(a, sizeof a, "0x%08X", lo);
    snprintf(b, sizeof b, "0x%08X", hi);
    snprintf(off, sizeof off, "-0x%08X", lo);
    snprintf(len, sizeof len, "%zu", n);
    EXPECT_EQ(0, run({"srec_cat", in, "-Intel", "-crop", a, b, "-offset", off, "-fill", "0xFF", "0", len, "-o", out,
                      "-Binary"}));
    std::string s = read_file(out);
    return Bytes(s.begin(), s.end());
  }
  std::string data_;
};

TEST_F(RealHexTest, VendorImageEqualsSrecCat) {
  const std::string src = data_ + "gd32f10x_usbd_LCD.hex";
  const std::string text = read_file(src);
  struct Case {
    T target;
    uint32_t lo, hi;
  } cases[] = {{T::kGD32, 0x08004000, 0x08020000}, {T::kDC35, 0x08004000, 0x08040000}, {T::kCW40, 0x08005000, 0x0803C000}};
  for (const Case &c : cases) {
    SCOPED_TRACE(ref(c.target).file);
    Bytes expect = reference(src, c.lo, c.hi, ref(c.target).crc_at);
    // The fill extends the output to crc_at but does not cut it, so input data in the last 4 bytes
    // of the window would make it longer. Stopping here keeps the comparisons below to equal
    // lengths.
    ASSERT_EQ(ref(c.target).crc_at, expect.size());
    ASSERT_EQ(1, load(c.target, text));
    EXPECT_EQ(expect, file_order(c.target, expect.size()));
    EXPECT_EQ(crc32_mpeg2(expect.data(), expect.size()), stored_crc(c.target));
  }
  // Moved down to 0x08000000: the display skips what lies below its window,
  // the vehicle MCU and CW40 refuse the file.
  const std::string shifted = sb_->path("/tmp/shifted.hex");
  ASSERT_EQ(0, run({"srec_cat", src, "-Intel", "-offset", "-0x8000", "-o", shifted, "-Intel"}));
  const std::string low = read_file(shifted);
  // 245756 is crc_at for DC35, so the reference ends where the stored CRC begins.
  Bytes expect = reference(shifted, 0x08004000, 0x08040000, 245756);
  ASSERT_EQ(1, load(T::kDC35, low));
  EXPECT_EQ(expect, file_order(T::kDC35, expect.size()));
  EXPECT_EQ(0, load(T::kGD32, low));
  EXPECT_EQ(0, load(T::kCW40, low));
}

TEST_F(RealHexTest, WordAddressedAndForeignFiles) {
  // TI C2000 flash at word 0x300000: below the C20 window.
  EXPECT_EQ(0, load(T::kC20, read_file(data_ + "f28335_adc_oku_hex2000.hex")));
  EXPECT_NE(std::string::npos, sb_->console().find("Unexpected address range in HEX file"));
  // Words at 0x3F2132, first byte high.
  ASSERT_EQ(1, load(T::kC20, read_file(data_ + "intelhex_test_16bit_wordaddr.hex")));
  // A difference of word addresses, so it indexes the word array without halving: 0x3F2132 -
  // 0x3E8000 = 0xA132.
  const size_t w = 0x3F2132 - 0x3E8000;
  EXPECT_EQ(0x835E, controller_firmware_bin_image[w]);
  EXPECT_EQ(0x3F6C, controller_firmware_bin_image[w + 1]);
  EXPECT_EQ(0x0000, controller_firmware_bin_image[w + 16]);
  EXPECT_EQ(0x3F80, controller_firmware_bin_image[w + 17]);
  EXPECT_EQ(0xAAAB, controller_firmware_bin_image[w + 32]);
  EXPECT_EQ(0xBC08, controller_firmware_bin_image[w + 37]);
  // The word after the last nonblank one checked reads 0xFFFF, the value blank words have.
  EXPECT_EQ(0xFFFF, controller_firmware_bin_image[w + 38]);
  EXPECT_TRUE(crc_matches(T::kC20));
  // An ELF executable named .hex.
  const std::string elf = read_file(data_ + "gd32f407_usbh_msc_is_ELF_not_ihex.hex");
  // An ELF file starts with byte 0x7F, not a colon, so its first line cannot be a record,
  // whichever loader reads it.
  EXPECT_EQ(0, load(T::kDC35, elf));
  EXPECT_EQ(0, load(T::kGD32, elf));
  EXPECT_EQ(0, load(T::kC20, elf));
}

// The bench's generated files (an independent writer) load to the images it
// expects, CRC included.
TEST_F(HexTest, GeneratedFilesLoadToTheirImages) {
  if (!have_program("python3")) GTEST_SKIP() << "python3 not installed";
  const std::string dir = sb_->path("/tmp");
  ASSERT_EQ(0, run({"python3", std::string(IOT_SOURCE_DIR) + "/scripts/gen_ota_hex.py", dir}));
  struct Case {
    T target;
    const char *name;
    // Sizes include the four CRC bytes, so they are 4 above crc_at, and the loop compares the CRC
    // written by the loader as well.
    size_t bytes;
  } cases[] = {{T::kGD32, "GD32", 114688}, {T::kDC35, "DC35_CAN", 245760}, {T::kCW40, "CW40", 225280},
               {T::kC20, "C20", 114688}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(1, load(c.target, read_file(dir + "/" + c.name + ".hex")));
    const std::string text = read_file(dir + "/" + c.name + ".image");
    const Bytes want(text.begin(), text.end());
    ASSERT_EQ(c.bytes, want.size());
    Bytes got = file_order(c.target, c.bytes);
    // This form of std::mismatch takes no end for the second range and relies on want being at
    // least as long as got, which the size assertion above ensures.
    auto diff = std::mismatch(got.begin(), got.end(), want.begin());
    EXPECT_TRUE(diff.first == got.end()) << "first difference at " << (diff.first - got.begin());
  }
}
