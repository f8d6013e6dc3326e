// Serial frame: CRCs, the frame check, and the assembler fed byte streams.
#include <gtest/gtest.h>

#include <cstring>

#include "core/kest_common.h"
#include "peripherals/usart_frame.h"
#include "support/sandbox.h"
#include "unit/peripherals/periph_fixture.h"

using periph_test::Bytes;
using periph_test::hex;
using serial::FrameAssembler;
using serial::LengthField;
using R = FrameAssembler::Result;

TEST(Crc, CheckValues) {
  const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(0xFFFF, crc16_ccitt(digits, 0));
  EXPECT_EQ(0x29B1, crc16_ccitt(digits, 9));
  EXPECT_EQ(0x0376E6E7u, CRCCCITT8bit(digits, 9, 0xFFFFFFFFu, 0));
  EXPECT_EQ(0xFFFFFFFFu ^ 0x1234u, CRCCCITT8bit(digits, 0, 0xFFFFFFFFu, 0x1234u));
  EXPECT_EQ(0xFFFFFFFFu, CRCCCITT(nullptr, -1, 0xFFFFFFFFu, 0));
  // The 0xF1EA of the key-line frame, stored EA F1.
  Bytes key = hex("02 07 06 03 F4 02 00 01 00 EA F1 03");
  EXPECT_EQ(0xF1EA, crc16_ccitt(key.data() + 1, 8));
  EXPECT_EQ(0x1021, serial::crc16_ccitt_table[1]);
}

TEST(Crc, WordVariantsFollowTheirByteOrder) {
  // CRCCCITT2 over words equals the byte CRC over the same memory (little-endian);
  // CRCCCITT takes each word high byte first.
  const uint8_t bytes[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  uint16_t words[3];
  memcpy(words, bytes, sizeof(bytes));
  EXPECT_EQ(CRCCCITT8bit(bytes, 6, 0xFFFFFFFFu, 0), CRCCCITT2(words, 3, 0xFFFFFFFFu, 0));
  const uint8_t swapped[] = {0x22, 0x11, 0x44, 0x33, 0x66, 0x55};
  EXPECT_EQ(CRCCCITT8bit(swapped, 6, 0xFFFFFFFFu, 0), CRCCCITT(words, 3, 0xFFFFFFFFu, 0));
  EXPECT_NE(CRCCCITT(words, 3, 0xFFFFFFFFu, 0), CRCCCITT2(words, 3, 0xFFFFFFFFu, 0));
}

TEST(FrameCheck, ValidAndRejectedFrames) {
  testsupport::Sandbox sb;
  struct Case {
    const char *bytes;
    int valid;
    const char *message;  // expected on the console, "" for none
  } cases[] = {
      {"02 07 06 03 F4 02 00 01 00 EA F1 03", 1, ""},
      {"02 08 06 0D F4 00 00 C3 C8 03", 1, ""},                          // a query, 10 bytes
      {"02 07 06 03 F4 02 00 01 00 EA F1 04", 0, "end byte 04 error"},
      {"02 07 06 03 F4 02 00 03 00 EA F1 03", 0, "check_tarlo_msg_valid crc_error"},  // payload bit flipped
      {"05 07 06 03 F4 02 00 01 00 EA F1 03", 0, "start byte 05 error"},
  };
  for (const auto &c : cases) {
    sb.clear_console();
    Bytes f = hex(c.bytes);
    EXPECT_EQ(c.valid, check_tarlo_msg_valid(f.data(), int(f.size()))) << c.bytes;
    if (*c.message) {
      EXPECT_NE(std::string::npos, sb.console().find(c.message)) << c.bytes << sb.console();
    }
  }
  EXPECT_EQ(0, check_tarlo_msg_valid(nullptr, 10));
  Bytes shorty = hex("02 03");
  EXPECT_EQ(0, check_tarlo_msg_valid(shorty.data(), 2));
}

namespace {

struct Feed {
  std::vector<R> results;
  std::vector<Bytes> frames;
};

void take(FrameAssembler &fa, R r, Feed &out) {
  for (;;) {
    if (r != R::kNone) out.results.push_back(r);
    if (r == R::kFrame) out.frames.emplace_back(fa.data(), fa.data() + fa.length());
    if (!fa.has_pending()) return;
    r = fa.next();
  }
}

// The stream in hex; "|" is a quiet line, after which the receiver gives up
// the frame in progress.
Feed run(FrameAssembler &fa, const std::string &stream) {
  Feed out;
  size_t from = 0;
  for (;;) {
    size_t bar = stream.find('|', from);
    for (uint8_t b : hex(stream.substr(from, bar == std::string::npos ? std::string::npos : bar - from)))
      take(fa, fa.feed(b), out);
    if (bar == std::string::npos) return out;
    fa.abandon();
    take(fa, R::kNone, out);
    from = bar + 1;
  }
}

Feed run(FrameAssembler &fa, const Bytes &stream) {
  Feed out;
  for (uint8_t b : stream) take(fa, fa.feed(b), out);
  return out;
}

}  // namespace

TEST(Assembler, ByteStreamTable) {
  testsupport::Sandbox sb;
  const std::string good = "02 07 06 03 F4 02 00 01 00 EA F1 03";
  const std::string query = "02 08 06 0D F4 00 00 C3 C8 03";
  struct Case {
    const char *name;
    LengthField lf;
    int cap;
    std::string stream;
    std::vector<R> results;
    std::vector<std::string> frames;
  } cases[] = {
      {"noise before the start byte is skipped", LengthField::kTwoBytes, 64, "FF 00 13 03 " + good, {R::kFrame}, {good}},
      {"a query of 10 bytes", LengthField::kTwoBytes, 64, query, {R::kFrame}, {query}},
      {"two frames back to back", LengthField::kTwoBytes, 64, query + " " + good, {R::kFrame, R::kFrame}, {query, good}},
      // The bad frame's payload byte 02 is tried as a start byte too.
      {"bad CRC dropped, next frame taken", LengthField::kTwoBytes, 64,
       "02 07 06 03 F4 02 00 01 00 EA F2 03 " + good, {R::kInvalid, R::kOversize, R::kFrame}, {good}},
      {"bad end byte dropped", LengthField::kTwoBytes, 64, "02 07 06 03 F4 02 00 01 00 EA F1 04", {R::kInvalid, R::kOversize}, {}},
      {"declared total larger than the buffer", LengthField::kTwoBytes, 64,
       "02 01 06 10 01 37 00 " + good, {R::kOversize, R::kFrame}, {good}},  // 55 + 10 = 65 > 64
      {"a total equal to the buffer fits", LengthField::kTwoBytes, 20,
       "02 01 06 10 01 0A 00 00 00 00 00 00 00 00 00 00 00 93 8A 03", {R::kFrame},
       {"02 01 06 10 01 0A 00 00 00 00 00 00 00 00 00 00 00 93 8A 03"}},
      {"16-bit total wraps below the stored bytes", LengthField::kTwoBytes, 64,
       "02 01 06 10 01 F7 FF " + good, {R::kOversize, R::kFrame}, {good}},  // 0xFFF7 + 10 wraps to 1
      {"16-bit total wraps to 8", LengthField::kTwoBytes, 2100, "02 01 06 10 01 FE FF 00 03 " + good,
       {R::kOversize, R::kFrame}, {good}},
      {"factory port: length 0x0104 announces 270 bytes", LengthField::kTwoBytes, 2100,
       "02 01 06 10 01 04 01 00 00 00 00 00 00 00", {}, {}},
      {"BLE port: only the low length byte counts", LengthField::kLowByteOnly, 256,
       "02 04 06 03 F4 04 01 AA BB CC DD 65 59 03", {R::kFrame}, {"02 04 06 03 F4 04 01 AA BB CC DD 65 59 03"}},
      {"BLE port: 247 payload bytes cannot be held", LengthField::kLowByteOnly, 256, "02 04 06 03 F4 F7 " + good,
       {R::kOversize, R::kFrame}, {good}},
      // The app's interval frame cut by a quiet longer than the byte wait: its
      // length byte 02 must not start a frame that swallows the bytes after it.
      {"BLE port: a frame cut by a quiet is dropped, the next taken at once", LengthField::kLowByteOnly, 256,
       "02 06 04 28 F4 02 | 00 1E 00 3D 33 03 02 06 04 00 F4 00 00 65 35 03", {R::kFrame},
       {"02 06 04 00 F4 00 00 65 35 03"}},
      {"a frame complete before the quiet is still found", LengthField::kLowByteOnly, 256,
       "02 02 06 04 00 F4 00 00 65 35 03 | " + good, {R::kFrame, R::kFrame}, {"02 06 04 00 F4 00 00 65 35 03", good}},
  };
  for (auto &c : cases) {
    std::vector<uint8_t> buf(size_t(c.cap), 0xEE);
    buf.push_back(0xA5);  // guard byte past the end
    FrameAssembler fa(buf.data(), c.cap, c.lf);
    Feed f = run(fa, c.stream);
    EXPECT_EQ(c.results, f.results) << c.name;
    ASSERT_EQ(c.frames.size(), f.frames.size()) << c.name;
    for (size_t i = 0; i < c.frames.size(); ++i) EXPECT_EQ(hex(c.frames[i]), f.frames[i]) << c.name;
    EXPECT_EQ(0xA5, buf.back()) << c.name << ": wrote past the buffer";
  }
}

// A frame cut anywhere (the rest lost on the line) costs only itself: the
// frame after it is delivered at once when the cut frame's declared length
// ends inside it, else when the line goes quiet and the receiver gives up.
TEST(Assembler, CutFrameLosesOnlyItself) {
  testsupport::Sandbox sb;
  const Bytes announce = hex("02 FF 01 07 F1 01 00 02 40 88 03");  // power 2, to everyone
  const Bytes reply = hex("02 02 01 1A 01 02 00 01 00 77 EE 03");    // the lock reply
  const Bytes longer = periph_test::frame(0x06, 0x01, 0x0004, Bytes(30, 0x11));  // 40 bytes
  for (const Bytes *cut : {&announce, &longer}) {
    for (size_t keep = 1; keep < cut->size(); ++keep) {
      for (int cap : {64, 2100}) {
        std::vector<uint8_t> buf(static_cast<size_t>(cap));
        FrameAssembler fa(buf.data(), cap, LengthField::kTwoBytes);
        Bytes stream(cut->begin(), cut->begin() + std::ptrdiff_t(keep));
        stream.insert(stream.end(), reply.begin(), reply.end());
        Feed f = run(fa, stream);
        // The announcement's 11 bytes end inside the reply; on the vehicle
        // port's buffer so does any length its cut header may seem to give.
        if (cut == &announce && cap == 64) {
          EXPECT_EQ(1u, f.frames.size()) << "kept " << keep << " of " << cut->size() << " before the line went quiet";
        }
        fa.abandon();
        take(fa, R::kNone, f);
        Feed rest = run(fa, announce);  // and the line goes on as before
        f.frames.insert(f.frames.end(), rest.frames.begin(), rest.frames.end());
        ASSERT_EQ(2u, f.frames.size()) << "kept " << keep << " of " << cut->size() << ", buffer " << cap;
        EXPECT_EQ(reply, f.frames[0]) << keep;
        EXPECT_EQ(announce, f.frames[1]) << keep;
      }
    }
  }
}

TEST(Assembler, LowByteFrameOfTheBlePortIsValid) {
  // The BLE case above carries a CRC computed over its bytes as sent.
  Bytes f = hex("02 04 06 03 F4 04 01 AA BB CC DD 00 00 03");
  serial::seal_frame(f.data(), int(f.size()));
  EXPECT_EQ(1, check_tarlo_msg_valid(f.data(), int(f.size())));
  EXPECT_EQ(hex("65 59"), Bytes(f.end() - 3, f.end() - 1));
}

TEST(Assembler, FullBufferFrameIsDelivered) {
  // 54 payload bytes fill the vehicle port's 64-byte buffer exactly.
  Bytes payload(54, 0x5A);
  Bytes f = periph_test::frame(0x06, 0x01, 0x0004, payload);
  uint8_t buf[64];
  FrameAssembler fa(buf, 64, LengthField::kTwoBytes);
  Feed out = run(fa, f);
  ASSERT_EQ(1u, out.frames.size());
  EXPECT_EQ(f, out.frames[0]);
}

TEST(FrameBuilders, PhonePackageAndCaret) {
  Bytes f = hex("02 07 06 03 F4 02 00 01 00 EA F1 03");
  uint8_t out[300];
  int n = serial::wrap_phone_package(out, sizeof(out), f.data(), int(f.size()));
  ASSERT_EQ(20, n);
  EXPECT_EQ(hex("41 54 3E 00 05 0C"), Bytes(out, out + 6));
  EXPECT_EQ(f, Bytes(out + 6, out + 18));
  EXPECT_EQ(hex("0D 0A"), Bytes(out + 18, out + 20));
  Bytes big(248, 0);
  EXPECT_EQ(0, serial::wrap_phone_package(out, sizeof(out), big.data(), 248));  // length byte would wrap

  const uint8_t v[] = {0xA0, 0x00, 0x3C};
  n = serial::build_caret_frame(out, sizeof(out), 0xFF, v, 3);
  ASSERT_EQ(9, n);
  EXPECT_EQ(hex("5E 00 09 FF A0 00 3C"), Bytes(out, out + 7));
  uint16_t crc = crc16_ibm(out, 7);
  EXPECT_EQ(crc >> 8, out[7]);
  EXPECT_EQ(crc & 0xFF, out[8]);

  uint8_t small[11];
  EXPECT_EQ(0, serial::build_frame(small, sizeof(small), 1, 6, 0x10D, v, 2));
  EXPECT_EQ(12, serial::build_frame(out, sizeof(out), 7, 6, 0xF403, hex("01 00").data(), 2));
  EXPECT_EQ(f, Bytes(out, out + 12));
}
