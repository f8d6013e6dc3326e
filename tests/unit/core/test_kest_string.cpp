/*
 * Pins down the hex, FIFO, checksum and byte-order helpers with small inputs whose results can be
 * checked by hand. The tests share no state. Where a helper must respect a length, the destination
 * is filled with marker bytes first, so a write too far shows up.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "core/kest_common.h"

TEST(Hex, BytesToTextAndBoundedDestination) {
  const uint8 in[] = {0x00, 0xAB, 0x5F};
  char out[8];
  memset(out, '#', sizeof out);
  EXPECT_EQ(6, at_hex_to_chars(in, 3, out, sizeof out));
  EXPECT_EQ(0, memcmp(out, "00AB5F", 6));
  EXPECT_EQ('#', out[6]);  // no terminator
  memset(out, '#', sizeof out);
  // Only whole pairs are written: five places take "00AB", and the fifth stays '#' rather than
  // holding half of 5F.
  EXPECT_EQ(4, at_hex_to_chars(in, 3, out, 5));
  EXPECT_EQ(0, memcmp(out, "00AB#", 5));
  EXPECT_EQ(0, at_hex_to_chars(in, 0, out, 5));
}

TEST(Hex, TextToBytesCases) {
  struct Case {
    const char *text;
    int ret;
    std::vector<uint8> bytes;
  } cases[] = {
      {"0aBf", 2, {0x0A, 0xBF}},
      {"0aB", 0, {}},
      {"0G12", 0, {}},
      {"FFff00", 3, {0xFF, 0xFF, 0x00}},
  };
  for (const auto &c : cases) {
    uint8 out[8] = {};
    EXPECT_EQ(c.ret, at_chars_to_hex(c.text, out, int(strlen(c.text)))) << c.text;
    for (size_t i = 0; i < c.bytes.size(); i++) EXPECT_EQ(c.bytes[i], out[i]) << c.text;
  }
}

TEST(Hex, BoundedTextToBytesRefusesWhatDoesNotFit) {
  uint8 out[3] = {0x11, 0x22, 0x33};
  // Eight digits need four bytes and only three are there, so the call refuses as a whole instead
  // of converting the part that fits.
  EXPECT_EQ(0, at_chars_to_hex_n("A1B2C3D4", 8, out, 3));
  EXPECT_EQ(0x11, out[0]);  // nothing written
  EXPECT_EQ(3, at_chars_to_hex_n("A1B2C3", 6, out, 3));
  EXPECT_EQ(0xC3, out[2]);
}

TEST(Hex, Md5TextHelpersRoundTrip) {
  uint8 bin[16];
  // Zeroed with one place more than the 32 digits, so the text ends properly even if the helper
  // writes no terminator.
  char txt[33] = {};
  ASSERT_EQ(16, encode_32to16("00112233445566778899aabbccddeeff", bin));
  ASSERT_EQ(32, decode_16to32(bin, txt));
  EXPECT_STREQ("00112233445566778899aabbccddeeff", txt);
}

TEST(RingFifo, CapacityFourHoldsThree) {
  uint8 buf[4];
  ring_fifo f;
  EXPECT_EQ(-1, ring_fifo_init(nullptr, buf, 4));
  EXPECT_EQ(-1, ring_fifo_init(&f, nullptr, 4));
  ASSERT_EQ(0, ring_fifo_init(&f, buf, 4));
  EXPECT_EQ(1, ring_fifo_isEmpty(&f));
  for (int i = 0; i < 3; i++) EXPECT_EQ(0, ring_fifo_push(&f, uint8(i)));
  EXPECT_EQ(1, ring_fifo_isFull(&f));
  EXPECT_EQ(-2, ring_fifo_push(&f, 9));
  uint8 b;
  EXPECT_EQ(0, ring_fifo_pop(&f, &b));
  EXPECT_EQ(0, b);
  EXPECT_EQ(0, ring_fifo_push(&f, 7));
  EXPECT_EQ(3u, get_ring_fifo_size(&f));  // write has wrapped below read
  for (int want : {1, 2, 7}) {
    ASSERT_EQ(0, ring_fifo_pop(&f, &b));
    EXPECT_EQ(want, b);
  }
  // An empty FIFO gives -1 on pop, whereas a full one gives -2 on push.
  EXPECT_EQ(-1, ring_fifo_pop(&f, &b));
}

TEST(Crc16Arc, CheckValues) {
  // The array also holds the literal's terminator, so the length 9 is given by hand. 0xBB3D is the
  // published check value of this CRC for these digits.
  const uint8 digits[] = "123456789";
  EXPECT_EQ(0xBB3D, crc16_IBM(digits, 9));
  EXPECT_EQ(0xBB3D, crc16_ibm(digits, 9));
  EXPECT_EQ(0, crc16_ibm(digits, 0));
}

TEST(ByteOrder, SwapsAndBitReversal) {
  EXPECT_EQ(0x78563412u, m_htonl(0x12345678u));
  EXPECT_EQ(0x3412, m_htons(0x1234));
  uint8 b = 0x01;
  // Source and destination are the same variable, so the reversal must also work in place.
  InvertUint8(&b, &b);
  EXPECT_EQ(0x80, b);
  uint16 w = 0x0001;
  InvertUint16(&w, &w);
  EXPECT_EQ(0x8000, w);
  uint8 t[] = {1, 2, 3};
  ReverseTab(t, 3);
  EXPECT_EQ(3, t[0]);
  EXPECT_EQ(1, t[2]);
}
