// BLE-MCU link: routing tables (frame in, frames out), the receive pool, the
// key line and caret commands, requests, the MAC cache and the backup battery.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <unistd.h>

#include "platform/platform.h"
#include "peripherals/mcu_bt_handle.h"
#include "peripherals/serial_link.h"
#include "peripherals/usart_frame.h"
#include "peripherals/usart_port.h"
#include "unit/peripherals/ble_fixture.h"

using namespace periph_test;

namespace {

// Hands the frame straight to the receive handler, past the port and the slot pool, so the tables
// built on it test routing alone.
void route(const Bytes &f) { dev_bluetooth_recv_handler(reinterpret_cast<const char *>(f.data()), int(f.size())); }

// The caret frame, built independently: 5E 00 T cmd params CRC-16/ARC high byte first.
Bytes caret(uint8_t cmd, const Bytes &params) {
  // The third byte counts the whole frame: two lead bytes, itself, the command, the parameters and
  // two CRC bytes. One parameter therefore gives 7, and 200 parameters give 206.
  Bytes f = {0x5E, 0x00, uint8_t(params.size() + 6), cmd};
  f.insert(f.end(), params.begin(), params.end());
  uint16_t crc = 0;
  for (uint8_t b : f) {
    crc ^= b;
    // The CRC shifts right with the reflected polynomial 0xA001, starting from 0. It is computed
    // here rather than by the production builder, so that an error there cannot hide in the
    // expected value.
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
  }
  // The high byte goes first here, the reverse of the 02...03 frames, which store 0xF1EA as EA F1.
  f.push_back(uint8_t(crc >> 8));
  f.push_back(uint8_t(crc & 0xFF));
  return f;
}

}  // namespace

TEST_F(BleTest, DownlinkAndRouterTables) {
  // The pseudo-terminal has to stand at the factory device's path before the port is opened below.
  VehiclePty factory(sb_->root(), "/dev/ttyHSL3");
  ASSERT_TRUE(serial::factory_port().open_port());
  struct Case {
    const char *name;
    // Each row gives one incoming frame and everything it may cause on three outputs. An empty
    // list is an expectation too: nothing may appear there, which is how dropped frames are
    // checked.
    Bytes in;
    std::vector<Bytes> ble;      // to dev_send_to_bluetooth
    std::vector<Bytes> vehicle;  // to dev_send_to_GD32
    Bytes factory;               // on the factory port
  } cases[] = {
      {"voltage answer for the app: swapped, re-sourced, wrapped", frame(4, 7, 0xF402, {0x0F, 0xA0}),
       {wrap(frame(4, 6, 0xF402, {0xA0, 0x0F}))}, {}, {}},
      {"battery query for node 5 re-sourced to the vehicle", frame(5, 4, 0xF500, {}), {}, {frame(5, 6, 0xF500, {})}, {}},
      {"light frame for the display sent unchanged", frame(3, 4, 0x0119, {1, 0}), {}, {frame(3, 4, 0x0119, {1, 0})}, {}},
      {"display control becomes 0xF105 for the motor", frame(3, 4, 0xF103, {1, 2, 3}), {},
       {frame(1, 6, 0xF105, {1, 2, 3})}, {}},
      {"display status becomes 0xF106", frame(3, 4, 0xF104, {}), {}, {frame(1, 6, 0xF106, {})}, {}},
      {"other answer for the app re-sourced and wrapped", frame(4, 7, 0xF414, {1, 2, 3, 4, 5, 6}),
       {wrap(frame(4, 6, 0xF414, {1, 2, 3, 4, 5, 6}))}, {}, {}},
      {"forged source 0x03 dropped", frame(6, 3, 0xF418, {}), {}, {}, {}},
      {"forged source 0x06 for the vehicle dropped", frame(1, 6, 0x011A, {1, 0}), {}, {}, {}},
      {"BLE MCU frame for the factory tester, unchanged", frame(9, 7, 0x1234, {9, 8}), {}, {}, frame(9, 7, 0x1234, {9, 8})},
      {"app frame for the factory tester goes the downlink way", frame(9, 4, 0x1234, {9, 8}), {},
       {frame(9, 4, 0x1234, {9, 8})}, {}},
      {"voltage answer of one byte is not rewrapped", frame(4, 7, 0xF402, {0x0F}), {}, {}, {}},
  };
  for (auto &c : cases) {
    // Without this, frames left by the row before would count as output of this one.
    clear_out();
    route(c.in);
    EXPECT_EQ(c.ble, ble_out()) << c.name;
    EXPECT_EQ(c.vehicle, vehicle_out()) << c.name;
    // A row that expects nothing on the factory port waits with 20 instead of 500, so the many
    // silent rows do not slow the table down.
    EXPECT_EQ(c.factory, factory.read_available(c.factory.empty() ? 20 : 500)) << c.name;
    veh_pty_->read_available(5);
  }
  serial::factory_port().close_port();

  // From the vehicle for the app: the unit's own frames stay, 0xF40D is re-sourced.
  struct RCase {
    // This is the other direction. Source 6 is this unit, so its own frame must not come back to
    // the app; 0xF40D from node 8 gets source 6, and 0xF106 from node 3 keeps its source.
    Bytes in;
    std::vector<Bytes> ble;
  } rcases[] = {
      {frame(4, 6, 0xF418, {}), {}},
      {frame(4, 8, 0xF40D, {1, 0, 0, 5}), {wrap(frame(4, 6, 0xF40D, {1, 0, 0, 5}))}},
      {frame(4, 3, 0xF106, {7}), {wrap(frame(4, 3, 0xF106, {7}))}},
  };
  for (auto &c : rcases) {
    clear_out();
    router_ble_data(c.in.data(), int(c.in.size()));
    EXPECT_EQ(c.ble, ble_out()) << to_hex(c.in);
  }
  // The vehicle link hands frames for the app on.
  clear_out();
  Bytes f = frame(4, 3, 0xF106, {7});
  // The same frame as the last row above, now entering through the vehicle link's own handler,
  // must give the same wrapped result.
  dev_GD32_recv_handler(reinterpret_cast<const char *>(f.data()), int(f.size()));
  EXPECT_EQ(std::vector<Bytes>{wrap(f)}, ble_out());
}

TEST_F(BleTest, PackageAndCaretLimits) {
  // The package puts eight bytes around the frame, so 247 bytes give 255 in all, the largest
  // accepted. One byte more gives 256 and must leave the output as it was.
  Bytes big(247, 0x55), bigger(248, 0x55);
  post_BlePackageProtocol(big.data(), int(big.size()));
  ASSERT_EQ(1u, ble_out().size());
  EXPECT_EQ(255u, ble_out()[0].size());
  post_BlePackageProtocol(bigger.data(), int(bigger.size()));
  EXPECT_EQ(1u, ble_out().size());  // refused: the length byte cannot say 248

  // 200 parameter bytes are the most that one caret command 0x09 carries. Both senders return 0
  // for 201, and the empty read below shows that not even part of a frame went out.
  Bytes d200(200, 0xAB), d201(201, 0xAB);
  EXPECT_EQ(1, forward_date_lte2bt(d200.data(), 200));
  EXPECT_EQ(caret(0x09, d200), ble_pty_->read_available(500));
  EXPECT_EQ(0, forward_date_lte2bt(d201.data(), 201));
  EXPECT_EQ(0, sent2bt(d201.data(), 201));
  EXPECT_TRUE(ble_pty_->read_available(50).empty());

  // The argument and the first payload byte run opposite ways: 0 sends 01 00 and 1 sends 00 00,
  // both as message 0xF403 to node 7.
  struct KCase {
    int arg;
    const char *bytes;
  } keys[] = {{0, "02 07 06 03 F4 02 00 01 00 EA F1 03"}, {1, "02 07 06 03 F4 02 00 00 00 DB C2 03"}};
  for (auto &k : keys) {
    EXPECT_EQ(0, set_power_key_line(k.arg));
    EXPECT_EQ(hex(k.bytes), ble_pty_->read_available(500)) << k.arg;
  }
  // A display frame longer than a slot (handed in directly) is refused, not copied.
  clear_out();
  // The frame adds ten bytes to its payload: 255 make 265, while the 246 used below make exactly
  // 256 and still pass.
  Bytes longest = frame(3, 4, 0xF103, Bytes(255, 0x11));
  route(longest);
  EXPECT_TRUE(vehicle_out().empty());
  // The output is not cleared after the refusal, so a count of 1 proves both that the long frame
  // left nothing and that the next one got through.
  EXPECT_EQ(1u, [&] {
    Bytes ok = frame(3, 4, 0xF103, Bytes(246, 0x11));
    route(ok);
    return vehicle_out().size();
  }());
  veh_pty_->read_available(20);

  disconnect_bt_device();
  EXPECT_EQ(caret(0xA2, {0x01}), ble_pty_->read_available(500));
  reboot_bt_device();
  EXPECT_EQ(caret(0x54, {0x02}), ble_pty_->read_available(500));
}

TEST_F(BleTest, MacCacheAndHostOperations) {
  uint8_t mac[6] = {};
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(0, get_bt_mac_info(mac));  // silent: three queries, then 0
  // Three unanswered queries must take at least 150 ms together, about 50 ms each. A shorter time
  // would mean that the call gave up before the MCU had its chance to answer.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150));
  // Seven zero parameters make the query 13 bytes (0x0D), the same length as the answer.
  Bytes q = caret(0x0A, Bytes(7, 0));
  Bytes three;
  for (int i = 0; i < 3; ++i) three.insert(three.end(), q.begin(), q.end());
  EXPECT_EQ(three, ble_pty_->read_available(500));

  // The header announces 0x0D, 13 bytes, but only 10 are there. Reading the address from such a
  // frame would run past its end.
  Bytes short_frame = hex("5E 00 0D 0A 11 22 33 44 55 66");
  EXPECT_EQ(0, handle_bt_mac_info(short_frame.data(), int(short_frame.size())));  // 10 bytes: refused
  Bytes answer = hex("5E 00 0D 0A 00 C1 C2 C3 C4 C5 C6 00 00");
  // The call below blocks, so the answer has to come from a second thread. Its 20 ms delay is well
  // under the 150 ms that a silent call lasts.
  std::thread late([&] {
    usleep(20000);
    handle_bt_mac_info(answer.data(), int(answer.size()));
  });
  EXPECT_EQ(1, get_bt_mac_info(mac));
  late.join();
  EXPECT_EQ(Bytes({0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6}), Bytes(mac, mac + 6));  // frame bytes 5 to 10

  // handle_battery: voltage high byte first and the charging byte, at least 3 payload bytes.
  Bytes two = frame(6, 7, 0xF402, {0x0F, 0xA0});
  // A voltage without the charging byte is refused whole, so the stored voltage stays 0.
  handle_battery(two.data(), int(two.size()));
  EXPECT_EQ(0, ble_link::battery_copy().iot_battery_pack_voltage);
  Bytes full = frame(6, 7, 0xF402, {0x0F, 0xA0, 1});
  // Three payload bytes make a frame of 13. Passing 12 checks that the handler compares the length
  // field with the bytes it was really given.
  handle_battery(full.data(), int(full.size()) - 1);  // one byte short of the frame
  EXPECT_EQ(0, ble_link::battery_copy().iot_battery_pack_voltage);
  handle_battery(full.data(), int(full.size()));
  // 0x0F is the high byte: 0x0F * 256 + 0xA0 = 4000.
  EXPECT_EQ(4000, ble_link::battery_copy().iot_battery_pack_voltage);
  EXPECT_EQ(1, ble_link::battery_copy().iot_battery_pack_charging);
}

TEST_F(BleTest, BackupBatteryHandlers) {
  struct Case {
    const char *name;
    Bytes in;
    // Expected state after the row. The rows share one battery state and must run in order: 4000
    // comes from the first row, and later rows show that ignored frames leave it alone. The app's
    // status byte 0 is likewise answered with the stored 1, since only node 7 changes it.
    int voltage, main;
    std::vector<Bytes> ble;
  } cases[] = {
      {"BLE MCU voltage high byte first", frame(6, 7, 0xF402, {0x0F, 0xA0}), 4000, 0, {}},
      {"app frame with a voltage ignored", frame(6, 4, 0xF402, {0x00, 0x01}), 4000, 0, {}},
      {"voltage of one byte not stored", frame(6, 7, 0xF402, {0x01}), 4000, 0, {}},
      {"app's voltage query forwarded to node 7", frame(6, 4, 0xF402, {}), 4000, 0, {frame(7, 4, 0xF402, {})}},
      {"main battery present from node 7", frame(6, 7, 0xF404, {1}), 4000, 1, {}},
      {"app frame with a status only answered", frame(6, 4, 0xF404, {0}), 4000, 1,
       {wrap(frame(4, 6, 0xF404, {1, 0}))}},
      {"app's query answered", frame(6, 4, 0xF404, {}), 4000, 1, {wrap(frame(4, 6, 0xF404, {1, 0}))}},
      {"main battery lost from node 7", frame(6, 7, 0xF404, {0, 0}), 4000, 0, {}},
      {"power on/off from the app echoed", frame(6, 4, 0xF42A, {1, 0}), 4000, 0, {wrap(frame(4, 6, 0xF42A, {1, 0}))}},
      {"power on/off without payload ignored", frame(6, 4, 0xF42A, {}), 4000, 0, {}},
  };
  for (auto &c : cases) {
    clear_out();
    route(c.in);
    iot_battery_t b = ble_link::battery_copy();
    EXPECT_EQ(c.voltage, b.iot_battery_pack_voltage) << c.name;
    EXPECT_EQ(c.main, b.main_battery_status) << c.name;
    EXPECT_EQ(c.ble, ble_out()) << c.name;
  }
  // The accessor must agree with the copy: the last status from node 7 was 0.
  EXPECT_EQ(0, get_iot_battery_info()->main_battery_status);
}

TEST_F(BleTest, RequestCapturesTheBleMcuReply) {
  Bytes q = frame(7, 6, 0xF413, {});
  // The request blocks until its reply or a timeout, so it runs on its own thread while the test
  // plays the BLE MCU.
  auto fut = std::async(std::launch::async, [&] {
    uint8_t reply[256];
    int n = request_mcu_data(q.data(), int(q.size()), 0, reply);
    return Bytes(reply, reply + n);
  });
  EXPECT_EQ(q, ble_pty_->read_available(500));
  // The query can be on the wire before the request counts as pending. A reply routed too early
  // would not be captured, so this polls for up to about 200 ms.
  for (int i = 0; i < 200 && !ble_link::request_pending(); ++i) usleep(1000);
  route(frame(6, 7, 0xF413, {1, 0, 0, 9}));
  EXPECT_EQ(frame(6, 7, 0xF413, {1, 0, 0, 9}), fut.get());

  // Nothing pending: a reply is not kept for a later request.
  route(frame(6, 7, 0xF413, {1, 0, 0, 1}));
  uint8_t reply[256];
  // The result 0 shows that the reply routed just before was not held back and handed to this
  // request.
  EXPECT_EQ(0, request_mcu_data(q.data(), int(q.size()), 0, reply));
}

TEST_F(BleTest, ReceivePathThroughThePort) {
  struct Case {
    const char *name;
    Bytes wire;
    std::vector<Bytes> ble;
  } cases[] = {
      {"version query answered", frame(6, 4, 0xF418, {}), {wrap(frame(4, 6, 0xF418, {1, 3, 0, 0x0D}))}},
      {"with a payload answered too", frame(6, 4, 0xF418, {5}), {wrap(frame(4, 6, 0xF418, {1, 3, 0, 0x0D}))}},
      {"high length byte ignored", [] {
         // The frame is sealed again after the change, so its CRC is right and only the high
         // length byte is unusual.
         Bytes f = frame(6, 4, 0xF418, {});
         f[6] = 0x01;  // only the low byte counts on this port
         serial::seal_frame(f.data(), int(f.size()));
         return f;
       }(),
       {wrap(frame(4, 6, 0xF418, {1, 3, 0, 0x0D}))}},
      {"bad CRC dropped", [] {
         Bytes f = frame(6, 4, 0xF418, {});
         // With no payload, byte 7 is the first CRC byte. Flipping one bit there spoils the check
         // and nothing else.
         f[7] ^= 1;
         return f;
       }(),
       {}},
      {"garbage then a frame", [] {
         Bytes f = hex("FF 00 13 37");
         Bytes g = frame(6, 4, 0xF418, {});
         f.insert(f.end(), g.begin(), g.end());
         return f;
       }(),
       {wrap(frame(4, 6, 0xF418, {1, 3, 0, 0x0D}))}},
  };
  for (auto &c : cases) {
    clear_out();
    ble_pty_->write(c.wire);
    // A call may end without a frame, for instance after garbage, so there are three before the
    // queued slots are handled.
    for (int i = 0; i < 3; ++i) lte_uart_recv();
    lte_uart_handle();
    EXPECT_EQ(c.ble, ble_out()) << c.name;
    // Dropped frames must give their slot back as handled ones do, or the pool would drain over
    // time.
    EXPECT_EQ(BLE_SLOT_COUNT, ble_link::free_slots()) << c.name;
  }

  // A frame split by more than the byte wait is dropped.
  clear_out();
  Bytes f = frame(6, 4, 0xF418, {});
  // The first four bytes arrive alone and the rest 300 ms later, so the first receive call gives
  // up on them. The join before the second call makes sure that the tail is on the line by then.
  ble_pty_->write(Bytes(f.begin(), f.begin() + 4));
  std::thread late([&] {
    usleep(300000);
    ble_pty_->write(Bytes(f.begin() + 4, f.end()));
  });
  lte_uart_recv();
  late.join();
  lte_uart_recv();
  lte_uart_handle();
  EXPECT_TRUE(ble_out().empty());

  // OTA mode: no frame reaches a handler and every slot stays free.
  g_ota_mode = 1;
  for (int i = 0; i < 5; ++i) ble_pty_->write(frame(6, 4, 0xF418, {}));
  for (int i = 0; i < 5; ++i) lte_uart_recv();
  // Checked before the handler runs: the receive side itself must not keep a slot in OTA mode.
  EXPECT_EQ(BLE_SLOT_COUNT, ble_link::free_slots());
  lte_uart_handle();
  EXPECT_TRUE(ble_out().empty());
  g_ota_mode = 0;
}

TEST_F(BleTest, FullPoolWaitsForAFreedSlot) {
  std::vector<uint8_t *> taken;
  // Empties the pool, so that the receive call below has no slot to read into.
  for (int i = 0; i < BLE_SLOT_COUNT; ++i) {
    uint8_t *s = nullptr;
    ASSERT_EQ(1, get_new_buf(&s));
    taken.push_back(s);
  }
  uint8_t *none = nullptr;
  EXPECT_EQ(0, get_new_buf(&none));
  ble_pty_->write(frame(6, 4, 0xF418, {}));
  auto recv = std::async(std::launch::async, [] {
    int got = 0;
    for (int i = 0; i < 3 && !got; ++i) got = lte_uart_recv();
    return got;
  });
  // Gives the receive thread time to reach the empty pool and wait there before a slot is freed.
  usleep(100000);
  EXPECT_EQ(0, ble_link::free_slots());
  free_new_buf(taken[10]);  // wakes the receive side, which reads the waiting frame
  EXPECT_EQ(1, recv.get());
  for (size_t i = 0; i < taken.size(); ++i)
    if (i != 10) free_new_buf(taken[i]);  // slot 10 now holds the frame
  lte_uart_handle();
  EXPECT_EQ(std::vector<Bytes>{wrap(frame(4, 6, 0xF418, {1, 3, 0, 0x0D}))}, ble_out());
  // A pointer that did not come from the pool must be refused with 0 and not queued.
  uint8 bogus[4];
  EXPECT_EQ(0, ble_push_buf_to_handle(bogus));
}

TEST_F(BleTest, PollAndThreadsStopAndRestart) {
  EXPECT_EQ(1, communication_with_ble());
  EXPECT_EQ(std::vector<Bytes>({hex("02 07 06 02 F4 00 00 2E D9 03"), hex("02 07 06 04 F4 00 00 B7 FE 03")}), ble_out());
  // The first literal is the voltage query, 0xF402 to node 7; the second asks for 0xF404 in the
  // same way.
  EXPECT_EQ(frame(7, 6, 0xF402, {}), ble_out()[0]);
  clear_out();
  g_factory_mode = 1;
  EXPECT_EQ(0, communication_with_ble());
  EXPECT_TRUE(ble_out().empty());
  g_factory_mode = 0;

  // The receive thread leaves at a pause and comes back on request.
  ble_recv_thread_create();
  ble_pty_->write(frame(6, 4, 0xF418, {}));
  // The receive thread runs on its own time, so this polls the handler for up to about half a
  // second until it has handled a frame.
  for (int i = 0; i < 100 && lte_uart_handle() == 0; ++i) usleep(5000);
  EXPECT_EQ(1u, ble_out().size());
  ble_recv_thread_destroy();
  clear_out();
  ble_pty_->write(frame(6, 4, 0xF418, {}));
  // Long enough for a receive thread that was still running to fetch the frame and make the next
  // check fail.
  usleep(300000);
  EXPECT_EQ(0, lte_uart_handle());
  ble_recv_thread_create();
  // The frame written during the pause was still waiting on the line, so the restarted thread
  // delivers it without a second write.
  for (int i = 0; i < 100 && lte_uart_handle() == 0; ++i) usleep(5000);
  EXPECT_EQ(1u, ble_out().size());
  ble_recv_thread_destroy();
}

// Without the BLE MCU's port the link reports failure, so start-up starts no other port.
TEST_F(PeriphTest, StartWithoutTheBlePortFails) {
  // Closes the MCU port first, so that init_mcu_usart has to open it anew and meets the failure.
  CloseMCUCom();
  EXPECT_EQ(0, init_mcu_usart());
  EXPECT_NE(std::string::npos, sb_->console().find("init_mcu_usart open com failed."));
  EXPECT_FALSE(serial::ble_port().is_open());
}

// A stray start byte before good frames costs only itself: its "length" (the
// real frame's id byte, 0xF4) does not swallow the frames behind it.
TEST_F(BleTest, StrayStartByteLosesNoGoodFrame) {
  Bytes q = frame(6, 4, 0xF418, {});
  Bytes answer = wrap(frame(4, 6, 0xF418, {1, 3, 0, 0x0D}));
  const struct {
    const char *name;
    Bytes noise;
    int frames;
    bool paced;  // byte by byte as at 38400 baud: the reader takes a frame's bytes in few reads
  } rows[] = {{"02 + one frame", {0x02}, 1, false},
              {"02 + two frames", {0x02}, 2, false},
              {"02 F4 + one frame", {0x02, 0xF4}, 1, false},
              {"02 + two frames, paced", {0x02}, 2, true}};
  for (const auto &row : rows) {
    clear_out();
    Bytes wire = row.noise;
    for (int i = 0; i < row.frames; ++i) wire.insert(wire.end(), q.begin(), q.end());
    std::thread writer([&] {
      if (!row.paced) return ble_pty_->write(wire);
      for (uint8_t b : wire) {
        ble_pty_->write(Bytes{b});
        usleep(260);
      }
    });
    int stored = 0;
    for (int i = 0; i < 6 && stored < row.frames; ++i) stored += lte_uart_recv();
    writer.join();
    lte_uart_handle();
    EXPECT_EQ(std::vector<Bytes>(size_t(row.frames), answer), ble_out()) << row.name;
    EXPECT_EQ(BLE_SLOT_COUNT, ble_link::free_slots()) << row.name;
  }
}

// A frame cut by a pause: shorter than the byte wait it is still taken; longer,
// it is dropped, and no byte from before the pause starts a frame that swallows
// the bytes after it (the app's interval frame has the start byte 02 as its
// length byte): the good query behind it is stored in the very next cycle.
TEST_F(BleTest, FrameCutByAPause) {
  Bytes q = frame(6, 4, 0xF418, {});
  Bytes answer = wrap(frame(4, 6, 0xF418, {1, 3, 0, 0x0D}));
  plat::set_time_scale(2);  // a byte wait of 1 s: room for a late writer on a loaded machine
  clear_out();
  ble_pty_->write(Bytes(q.begin(), q.begin() + 5));
  std::thread late([&] {
    usleep(100000);  // the pause on the line, well inside the byte wait
    ble_pty_->write(Bytes(q.begin() + 5, q.end()));
  });
  EXPECT_EQ(1, lte_uart_recv()) << "a pause shorter than the byte wait cut the frame";
  late.join();
  lte_uart_handle();
  EXPECT_EQ(std::vector<Bytes>{answer}, ble_out());
  plat::set_time_scale(kLinkScale);

  clear_out();
  Bytes interval = frame(6, 4, 0xF428, {0x1E, 0x00});
  ASSERT_EQ(FRAME_START, interval[5]);
  ble_pty_->write(Bytes(interval.begin(), interval.begin() + 6));
  EXPECT_EQ(0, lte_uart_recv());  // the line stays quiet past the byte wait
  Bytes rest(interval.begin() + 6, interval.end());
  rest.insert(rest.end(), q.begin(), q.end());
  ble_pty_->write(rest);
  EXPECT_EQ(1, lte_uart_recv()) << "the query after the cut frame was held back";
  lte_uart_handle();
  EXPECT_EQ(std::vector<Bytes>{answer}, ble_out());
  EXPECT_EQ(BLE_SLOT_COUNT, ble_link::free_slots());
}

// The port can be lent out (a firmware transfer to the BLE MCU) and taken
// back: release() stops the threads, even the receiver waiting without limit
// for a first byte, and closes the port; reacquire() reopens it and the
// threads that ran before serve it again.
TEST_F(BleTest, PortIsReleasedAndReacquired) {
  serial::Link &link = serial::ble_link();
  link.set_delivery([](const uint8_t *f, int n) { dev_bluetooth_recv_handler(reinterpret_cast<const char *>(f), n); });
  ble_recv_thread_create();
  ASSERT_TRUE(link.start_delivery());
  Bytes q = frame(6, 4, 0xF418, {});
  Bytes answer = wrap(frame(4, 6, 0xF418, {1, 3, 0, 0x0D}));
  auto answered = [&](size_t n) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (ble_out().size() < n && std::chrono::steady_clock::now() < end) usleep(2000);
    return ble_out().size() == n;
  };
  ble_pty_->write(q);
  ASSERT_TRUE(answered(1));

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(link.release());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_FALSE(serial::ble_port().is_open());
  EXPECT_FALSE(link.receiver_running());
  EXPECT_FALSE(link.delivery_running());
  ble_pty_->write(q);  // the transfer's own bytes: nobody of the link reads them

  clear_out();
  ASSERT_TRUE(link.reacquire());  // unread input is discarded at the opening
  EXPECT_TRUE(link.receiver_running());
  EXPECT_TRUE(link.delivery_running());
  ble_pty_->write(q);
  EXPECT_TRUE(answered(1));
  EXPECT_EQ(std::vector<Bytes>{answer}, ble_out());
  EXPECT_TRUE(link.release());
  ASSERT_TRUE(serial::ble_port().open_port());  // the fixture's state
}
