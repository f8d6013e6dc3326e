// The DFU host against the simulated bootloader on a real pseudo-terminal:
// whole packages, resume, the injected faults and the real vendor packages.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/platform.h"
#include "unit/dfu/dfu_fixture.h"
#include "update/dfu/dfu.h"

using namespace dfu_test;
using Fault = blesim::DfuTarget::Fault;

namespace {

Fault fault(uint8_t op, Fault::Kind k, int count = -1) {
  Fault f;
  f.op = op;
  f.kind = k;
  f.count = count;
  return f;
}

}  // namespace

class DfuSession : public DfuSimTest {
 protected:
  std::string pkg(const Bytes &dat, const Bytes &bin) {
    return write_zip(sb_->root() + "/tmp/pkg.zip",
                     {{"manifest.json", app_manifest()}, {"app.dat", text(dat)}, {"app.bin", text(bin)}});
  }
  Bytes dat_ = pattern(141, 1);
  Bytes bin_ = pattern(10000, 2);  // two full objects and a short last one
};

TEST_F(DfuSession, TransfersAPackageAndTheChipRunsIt) {
  std::vector<dfu::Progress> seen;
  dfu::set_progress([&seen](const dfu::Progress &p) { seen.push_back(p); });
  ASSERT_EQ(send(pkg(dat_, bin_)), 0) << sb_->errors();
  EXPECT_EQ(sim_->dfu().init_packet(), dat_);
  EXPECT_EQ(sim_->dfu().image(), bin_);
  EXPECT_EQ(sim_->dfu().images_run(), 1);
  EXPECT_EQ(sim_->mode(), blesim::BleSim::Mode::kApplication);
  EXPECT_EQ(sim_->dfu().max_write(), 64u);  // default MTU 131: (131 - 1) / 2 - 1
  ASSERT_EQ(seen.size(), 4u);  // init, two objects, the last
  EXPECT_TRUE(seen[0].init);
  EXPECT_EQ(seen[1].done, 4096u);
  EXPECT_EQ(seen.back().done, 10000u);
  EXPECT_EQ(seen.back().total, 10000u);
  EXPECT_EQ(sb_->errors(), "");
}

// A callback set by one test points into that test: the reset drops it with
// the rest of the session.
TEST_F(DfuSession, AResetDropsTheProgressCallback) {
  int calls = 0;
  dfu::set_progress([&calls](const dfu::Progress &) { ++calls; });
  dfu::reset_for_tests();
  ASSERT_EQ(send(pkg(dat_, bin_)), 0) << sb_->errors();
  EXPECT_EQ(calls, 0);
}

TEST_F(DfuSession, WritePayloadFollowsTheMtuCappedByTheRequestBuffer) {
  struct Case {
    uint16_t mtu;
    int result;
    size_t payload;
    const char *error;
  } cases[] = {
      {129, 0, 63, nullptr},
      {5, 0, 1, nullptr},
      {1000, 0, 127, nullptr},  // whatever the MTU, a request fits its 128 bytes
      {4, 1, 0, "MTU is too small to send data!"},
  };
  for (const auto &c : cases) {
    sim_->dfu().reset();
    sim_->dfu().set_mtu(c.mtu);
    sim_->set_mode(blesim::BleSim::Mode::kBootloader);
    sb_->clear_console();
    dfu::reset_for_tests();
    EXPECT_EQ(send(pkg(dat_, pattern(300, 3))), c.result) << c.mtu;
    EXPECT_EQ(sim_->dfu().max_write(), c.payload) << c.mtu;
    if (c.error) {
      EXPECT_NE(sb_->errors().find(c.error), std::string::npos) << c.mtu;
    } else {
      EXPECT_EQ(sim_->dfu().image(), pattern(300, 3)) << c.mtu;
    }
  }
}

// Firmware bytes the bootloader already holds: 8192 with objects of 4096.
TEST_F(DfuSession, ResumesFirmwareFromWhatTheBootloaderHolds) {
  struct Case {
    const char *name;
    size_t held;
    bool corrupt_second;   // a byte of the second object differs
    size_t resume_at;      // where the firmware writes start again
  } cases[] = {
      {"matching CRC resumes at 8192", 8192, false, 8192},
      {"wrong CRC restarts at 4096", 8192, true, 4096},
      {"inside an object the rest of it is sent", 5000, false, 5000},
      {"inside an object with a wrong CRC from its start", 5000, true, 4096},
  };
  for (const auto &c : cases) {
    sim_->dfu().reset();
    sim_->set_mode(blesim::BleSim::Mode::kBootloader);
    Bytes held(bin_.begin(), bin_.begin() + long(c.held));
    if (c.corrupt_second) held[4500] ^= 0xFF;
    sim_->dfu().preset_init(dat_, uint32_t(dat_.size()));  // the init packet is held too
    sim_->dfu().preset_firmware(held);
    sim_->clear_records();
    dfu::reset_for_tests();
    sb_->clear_console();
    std::vector<dfu::Progress> seen;
    dfu::set_progress([&seen](const dfu::Progress &p) { seen.push_back(p); });
    ASSERT_EQ(send(pkg(dat_, bin_)), 0) << c.name << ": " << sb_->errors();
    EXPECT_EQ(sim_->dfu().image(), bin_) << c.name;
    // The init packet was executed without being sent again.
    int creates_init = 0;
    for (auto &r : sim_->records())
      if (r.kind == "dfu" && r.cmd == 0x01 && r.bytes.size() > 1 && r.bytes[1] == 1) ++creates_init;
    EXPECT_EQ(creates_init, 0) << c.name;
    EXPECT_EQ(sim_->dfu().firmware_written(), bin_.size() - c.resume_at) << c.name;
    ASSERT_GE(seen.size(), 2u) << c.name;
    EXPECT_EQ(seen[1].done, 8192u) << c.name;  // the object ending at 8192 was executed first
  }
}

TEST_F(DfuSession, ResumesAPartialInitPacket) {
  sim_->dfu().preset_init(Bytes(dat_.begin(), dat_.begin() + 50), uint32_t(dat_.size()));
  ASSERT_EQ(send(pkg(dat_, bin_)), 0) << sb_->errors();
  EXPECT_EQ(sim_->dfu().init_packet(), dat_);
  EXPECT_EQ(sim_->dfu().image(), bin_);
}

TEST_F(DfuSession, ReportsEachFaultWithItsReason) {
  struct Case {
    const char *name;
    Fault f;
    int result;
    const char *error;
  } cases[] = {
      {"CRC reply with a wrong offset", fault(0x03, Fault::kOffset), 2, "Invalid offset ("},
      {"CRC reply with a wrong CRC", fault(0x03, Fault::kCrc), 2, "Invalid CRC (0x"},
      {"create with an extended error", [] {
         Fault f = fault(0x01, Fault::kResult);
         f.result = 0x0B;
         f.ext = 0x05;
         f.ext_set = true;
         return f;
       }(), 1, "Bad result code (0xB05)!"},
      {"plain bad result", [] {
         Fault f = fault(0x04, Fault::kResult);
         f.result = 0x08;
         return f;
       }(), 1, "Bad result code (0x8)!"},
      {"silent bootloader", fault(0x09, Fault::kSilence), 1, "Read no data from UART!"},
      {"reply over 128 bytes", fault(0x07, Fault::kLong), 1, "Invalid response!"},
      {"select with maximum 0", fault(0x06, Fault::kMax0), 1, "Invalid object response!"},
      {"two escapes in a row", fault(0x09, Fault::kDoubleEsc), 1, "Read no data from UART!"},
      {"escape open at the END", fault(0x02, Fault::kOpenEsc), 1, "Read no data from UART!"},
      {"257 bytes without a frame", fault(0x07, Fault::kFlood), 1, "UART buffer overflow!"},
      {"short ping reply", fault(0x09, Fault::kShort), 1, "Bad ping id!"},
      {"short MTU reply", fault(0x07, Fault::kShort), 1, "Invalid MTU!"},
      {"short select reply", fault(0x06, Fault::kShort), 1, "Invalid object response!"},
      {"short CRC reply", fault(0x03, Fault::kShort), 1, "Invalid CRC response!"},
  };
  for (const auto &c : cases) {
    sim_->dfu().reset();
    sim_->set_mode(blesim::BleSim::Mode::kBootloader);
    sim_->dfu().add_fault(c.f);
    sb_->clear_console();
    dfu::reset_for_tests();
    EXPECT_EQ(send(pkg(dat_, bin_)), c.result) << c.name;
    EXPECT_NE(sb_->errors().find(c.error), std::string::npos) << c.name << ": " << sb_->errors();
    uart_slip_close(&uart_);  // reopening discards what a broken reply left on the line
  }
}

TEST_F(DfuSession, SizesTheBootloaderRefuses) {
  sim_->dfu().set_max_sizes(100, 4096);  // the init packet is 141 bytes
  EXPECT_EQ(send(pkg(dat_, bin_)), 1);
  EXPECT_NE(sb_->errors().find("Init packet too big!"), std::string::npos) << sb_->errors();
  sim_->dfu().reset();
  sim_->dfu().preset_firmware(pattern(12000, 9));  // more than the 10000 of the package
  sb_->clear_console();
  EXPECT_EQ(send(pkg(dat_, bin_)), 1);
  EXPECT_NE(sb_->errors().find("Invalid firmware offset reported!"), std::string::npos) << sb_->errors();
  // A request over the 128-byte buffer never goes out.
  Bytes big(129, 0x08);
  sb_->clear_console();
  EXPECT_EQ(uart_slip_send(&uart_, big.data(), uint32_t(big.size())), 1);
  EXPECT_NE(sb_->errors().find("Cannot encode SLIP!"), std::string::npos);
}

TEST_F(DfuSession, PingIdCountsUpAndMustBeEchoed) {
  ASSERT_EQ(open_port(), 0);
  logger_set_info_level(3);
  EXPECT_EQ(dfu_serial_open(&uart_), 0);
  logger_set_info_level(0);
  EXPECT_NE(sb_->console().find("SLIP: --> [9, 1]\n"), std::string::npos) << sb_->console();
  EXPECT_NE(sb_->console().find("SLIP: <-- [96, 9, 1, 1]\n"), std::string::npos);
  EXPECT_NE(sb_->console().find("Set Packet Receipt Notification 0\n"), std::string::npos);
  EXPECT_EQ(dfu_serial_open(&uart_), 0);
  int pings = 0;
  for (auto &r : sim_->records()) {
    if (r.kind == "dfu" && r.cmd == 0x09) {
      EXPECT_EQ(r.bytes.at(1), ++pings);
    }
  }
  EXPECT_EQ(pings, 2);
}

TEST_F(DfuSession, RefusesBadPackagesBeforeAnyTraffic) {
  const std::string dir = sb_->root() + "/tmp/";
  struct Case {
    const char *name;
    std::string path;
    const char *error;
  } cases[] = {
      {"missing archive", dir + "none.zip", "Cannot open ZIP package file!"},
      {"no manifest", write_zip(dir + "a.zip", {{"app.bin", "x"}}), "Cannot open package manifest file!"},
      {"manifest over 4 KiB", write_zip(dir + "b.zip", {{"manifest.json", std::string(4097, ' ')}}),
       "Cannot read package manifest file!"},
      {"no DAT", write_zip(dir + "c.zip", {{"manifest.json", app_manifest()}, {"app.bin", "x"}}),
       "Cannot open package DAT file!"},
      {"init packet over 4 KiB",
       write_zip(dir + "d.zip", {{"manifest.json", app_manifest()}, {"app.dat", std::string(4097, 'd')}, {"app.bin", "x"}}),
       "Cannot read package DAT file!"},
      {"firmware over 1 MiB",
       write_zip(dir + "e.zip",
                 {{"manifest.json", app_manifest()}, {"app.dat", "d"}, {"app.bin", std::string((1u << 20) + 1, 'b')}}),
       "Cannot read package BIN file!"},
  };
  for (const auto &c : cases) {
    sb_->clear_console();
    EXPECT_EQ(send(c.path), 1) << c.name;
    EXPECT_NE(sb_->errors().find(c.error), std::string::npos) << c.name << ": " << sb_->errors();
  }
  EXPECT_EQ(sim_->dfu_bytes_in(), 0u);
}

TEST_F(DfuSession, SendsSoftdeviceBootloaderFirstWithThePauseBetween) {
  const Bytes sd_dat = pattern(60, 7), sd_bin = pattern(5000, 8);
  std::string manifest =
      R"({"manifest":{"application":{"bin_file":"app.bin","dat_file":"app.dat"},)"
      R"("softdevice_bootloader":{"bin_file":"sd_bl.bin","dat_file":"sd_bl.dat",)"
      R"("info_read_only_metadata":{"bl_size":1,"sd_size":2}}}})";
  std::string p = write_zip(sb_->root() + "/tmp/two.zip", {{"manifest.json", manifest},
                                                           {"app.dat", text(dat_)},
                                                           {"app.bin", text(bin_)},
                                                           {"sd_bl.dat", text(sd_dat)},
                                                           {"sd_bl.bin", text(sd_bin)}});
  sim_->dfu().stay_in_bootloader(1);  // the new bootloader starts, not an application
  logger_set_info_level(1);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(send(p), 0) << sb_->errors();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(sim_->dfu().images_run(), 2);
  EXPECT_EQ(sim_->dfu().image(), bin_);
  std::string out = sb_->console();
  size_t a = out.find("Sending SoftDevice+Bootloader image."), b = out.find("Sending Application image.");
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  EXPECT_LT(a, b);
  // The 5 s pause, at the tests' time scale of 20.
  EXPECT_GE(took, std::chrono::milliseconds(250));
  int64_t image_t = -1, ping2_t = -1;
  int pings = 0;
  for (auto &r : sim_->records()) {
    if (r.kind == "image" && image_t < 0) image_t = r.t_ms;
    if (r.kind == "dfu" && r.cmd == 0x09 && ++pings == 2) ping2_t = r.t_ms;
  }
  EXPECT_GE(ping2_t - image_t, 240);
}

// The vendor's own packages, read in place.
TEST_F(DfuSession, RealPackagesTransferCompletely) {
  std::string dir = testsupport::shared_testdata();
  if (dir.empty()) GTEST_SKIP() << "no shared test data";
  dir += "/nordic_dfu/";
  struct Real {
    const char *zip, *dat, *bin;
  } packages[] = {
      {"iosdfu_nrf52832_sdk_12.2_app.zip", "app.dat", "app.bin"},
      {"iosdfu_nrf52840_sdk_17.1_app.zip", "app.dat", "app.bin"},
      {"nrfutil_test_package.zip", "dfu_test_app_hrm_s130.dat", "dfu_test_app_hrm_s130.bin"},
  };
  for (const auto &r : packages) {
    std::string path = dir + r.zip;
    std::string dat = read_zip_entry(path, r.dat), bin = read_zip_entry(path, r.bin);
    if (bin.empty()) GTEST_SKIP() << "missing " << r.zip;
    sim_->dfu().reset();
    sim_->dfu().set_image_size(uint32_t(bin.size()));
    sim_->set_mode(blesim::BleSim::Mode::kBootloader);
    dfu::reset_for_tests();
    ASSERT_EQ(send(path), 0) << r.zip << ": " << sb_->errors();
    EXPECT_EQ(text(sim_->dfu().init_packet()), dat) << r.zip;
    EXPECT_EQ(text(sim_->dfu().image()), bin) << r.zip;
    EXPECT_EQ(sim_->dfu().images_run(), 1) << r.zip;
  }
  // The legacy nRF51 package is refused before a byte goes out.
  sim_->dfu().reset();
  sim_->clear_dfu_counts();
  sim_->set_mode(blesim::BleSim::Mode::kBootloader);
  sb_->clear_console();
  EXPECT_EQ(send(dir + "iosdfu_nrf51422_sdk_11_app.zip"), 1);
  EXPECT_NE(sb_->errors().find("Cannot find json DFU image object!"), std::string::npos);
  EXPECT_EQ(sim_->dfu_bytes_in(), 0u);
}
