// The serial ports on real pseudo-terminals: terminal settings, waits, the
// discard-before-write and the closed-port behaviour.
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "peripherals/usart_port.h"
#include "platform/platform.h"
#include "unit/peripherals/periph_fixture.h"

using namespace periph_test;

// Opens the ports on a pty linked under the sandbox root and checks both ends: settings and reads
// through the port object, written bytes through the pty. A port must be opened before use; a
// closed one has descriptor 0 and its reads and writes return 0 at once.
class PortTest : public PeriphTest {};

TEST_F(PortTest, OpensThroughTheSandboxWithRawSettings) {
  VehiclePty pty(sb_->root());
  ASSERT_TRUE(serial::vehicle_port().open_port());
  EXPECT_NE(std::string::npos, sb_->console().find("open com success :/dev/ttyHSL1."));
  struct termios t;
  ASSERT_EQ(0, tcgetattr(serial::vehicle_port().fd(), &t));
  EXPECT_EQ(tcflag_t(CS8), t.c_cflag & CSIZE);
  EXPECT_EQ(0u, t.c_cflag & (PARENB | CSTOPB));
  EXPECT_TRUE(t.c_cflag & CREAD);
  EXPECT_TRUE(t.c_cflag & CLOCAL);
  EXPECT_EQ(0u, t.c_lflag & (ICANON | ECHO | ECHOE | ISIG));
  EXPECT_EQ(0u, t.c_oflag & OPOST);
  // Frames are binary, so input must pass unchanged: ICRNL would turn the 0x0D of id 0x010D into
  // 0x0A, and IXON would swallow 0x11 and 0x13.
  EXPECT_EQ(0u, t.c_iflag & (BRKINT | INPCK | ISTRIP | ICRNL | IXON));
  // VTIME counts tenths of a second, so 50 is 5 s. With VMIN 0 a read on a silent line returns 0
  // after that time instead of blocking for good.
  EXPECT_EQ(50, t.c_cc[VTIME]);
  EXPECT_EQ(0, t.c_cc[VMIN]);
  EXPECT_EQ(speed_t(B38400), cfgetospeed(&t));
}

TEST_F(PortTest, FactoryPortRunsAt115200) {
  // The factory port is a second pty linked at /dev/ttyHSL3.
  VehiclePty pty(sb_->root());
  std::string link = sb_->root() + "/dev/ttyHSL3";
  char target[128];
  // readlink adds no terminator, hence the spare byte and the explicit '\0' below.
  ssize_t n = readlink((sb_->root() + "/dev/ttyHSL1").c_str(), target, sizeof(target) - 1);
  ASSERT_GT(n, 0);
  target[n] = '\0';
  ASSERT_EQ(0, symlink(target, link.c_str()));
  ASSERT_TRUE(serial::factory_port().open_port());
  struct termios t;
  ASSERT_EQ(0, tcgetattr(serial::factory_port().fd(), &t));
  EXPECT_EQ(speed_t(B115200), cfgetospeed(&t));
  ecu_usart_CloseCom();
  // Closed is descriptor 0 here, not -1.
  EXPECT_EQ(0, serial::factory_port().fd());
}

TEST_F(PortTest, ReadWaitsThenReturnsTheByte) {
  VehiclePty pty(sb_->root());
  ASSERT_TRUE(serial::vehicle_port().open_port());
  uint8_t b = 0;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(0, serial::vehicle_port().read_byte_ms(&b, 150));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(140));
  pty.write({0x02, 0x7E});
  EXPECT_EQ(1, lock_read_com_byte(&b, 1));
  EXPECT_EQ(0x02, b);
  // Both bytes came in one write; the first call took one and left the other queued.
  EXPECT_EQ(1, lock_read_com_byte(&b, 1));
  EXPECT_EQ(0x7E, b);
}

// Input is discarded once, when the port opens: a write never cuts what the
// receive side has still to read (the rest of a frame, the reply itself).
TEST_F(PortTest, UnreadInputIsDiscardedOnOpenNotOnWrite) {
  VehiclePty pty(sb_->root());
  pty.write({0x44, 0x55});  // before the port is opened: stale
  // Gives the stale bytes time to reach the input queue before open discards it.
  usleep(50000);
  ASSERT_TRUE(serial::vehicle_port().open_port());
  pty.write({0x11, 0x22, 0x33});
  usleep(50000);
  Bytes f = hex("02 08 06 0D F4 00 00 C3 C8 03");
  EXPECT_EQ(10, write_data_to_GD(reinterpret_cast<const char *>(f.data()), int(f.size())));
  EXPECT_EQ(f, pty.read_available(500));
  uint8_t b = 0;
  for (uint8_t expect : {0x11, 0x22, 0x33}) {
    ASSERT_EQ(1, serial::vehicle_port().read_byte_ms(&b, 200));
    EXPECT_EQ(expect, b);
  }
  // Nothing follows the three bytes, so 0x44 and 0x55 went at open and the write in between
  // removed nothing.
  EXPECT_EQ(0, serial::vehicle_port().read_byte_ms(&b, 50));
  EXPECT_NE(std::string::npos, sb_->console().find("write_data_to_GD:"));
}

TEST_F(PortTest, ClosedOrMissingPortReadsAndWritesNothing) {
  // No device at /dev/ttyHSL1 in this sandbox.
  EXPECT_FALSE(serial::vehicle_port().open_port());
  EXPECT_NE(std::string::npos, sb_->console().find("start open com usart_lock_fd[2][No such file or directory]"));
  EXPECT_EQ(0, serial::vehicle_port().fd());
  uint8_t b = 0;
  auto t0 = std::chrono::steady_clock::now();
  // Descriptor 0 is normally standard input, so the closed state has to be caught before any read;
  // the call returns without using its wait.
  EXPECT_EQ(0, lock_read_com_byte(&b, 2));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));  // at once
  const uint8_t f[3] = {1, 2, 3};
  EXPECT_EQ(0, lock_write_com(f, 3));
  EXPECT_EQ(0, write_data_to_GD(reinterpret_cast<const char *>(f), 3));
  EXPECT_EQ(1, lock_usart_CloseCom());

  EXPECT_EQ(0, OpenMCUCom());
  sb_->clear_console();
  // The return value is 1 although nothing was sent; only the console line shows it, with 3 bytes
  // asked and 0 written.
  EXPECT_EQ(1, write_data_to_mcu(f, 3));
  EXPECT_NE(std::string::npos, sb_->console().find("write_data_to_mcu -----write to com failed---3---0---"));
  EXPECT_EQ(0, ecu_write_com(f, 3));
  EXPECT_EQ(38400, mcu_baud);
}
