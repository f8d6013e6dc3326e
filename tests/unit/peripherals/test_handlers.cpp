// Vehicle data and control: handlers as frame-in / state-and-frames-out
// tables, the control operations and the extra-information queries.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>
#include <unistd.h>

#include "peripherals/tarlo_ecu.h"
#include "peripherals/usart_frame.h"
#include "peripherals/usart_lock_handle.h"
#include "peripherals/usart_port.h"
#include "unit/peripherals/periph_fixture.h"

using namespace periph_test;

namespace {

// Passes the real byte count, so a row's frame is always complete; tests of a wrong length call
// the handler directly.
int call(frame_handler h, const Bytes &f) { return h(f.data(), int(f.size())); }

// Runs fn while a request waits for its reply; returns the captured reply (empty: none).
// Runs fn while a request for message id is pending; the reply it got.
Bytes while_pending(uint16_t id, const std::function<void()> &fn) {
  // request_lock_com blocks until it captures a reply or gives up, so it needs its own thread. The
  // handlers then run on the test's thread, as they would beside a waiting request.
  auto fut = std::async(std::launch::async, [id] {
    Bytes q = frame(0x08, 0x06, id, {});
    uint8_t reply[256];
    // A request that gets no reply returns 0, which makes the result an empty Bytes; callers read
    // that as "not captured".
    int n = request_lock_com(q.data(), int(q.size()), 2, reply);
    return Bytes(reply, reply + n);
  });
  // Waits up to about 200 ms for the request to register. If fn ran earlier, its frames would be
  // handled as if nobody were waiting.
  for (int i = 0; i < 200 && !lock_link::request_pending(); ++i) usleep(1000);
  EXPECT_TRUE(lock_link::request_pending());
  fn();
  // Returns at once after a capture, but otherwise only when the request has given up, so each
  // case without a capture costs the full wait.
  return fut.get();
}

}  // namespace

// Gives each test a pseudo-terminal as the vehicle's end of the line and an open vehicle port, so
// that requests really go out and can be answered.
class HandlerTest : public PeriphTest {
 protected:
  void SetUp() override {
    PeriphTest::SetUp();
    // The port can be opened only once its device exists under the sandbox root, hence the
    // pseudo-terminal comes first.
    pty_ = std::make_unique<VehiclePty>(sb_->root());
    ASSERT_TRUE(serial::vehicle_port().open_port());
  }
  void TearDown() override {
    // Undoes SetUp in reverse: the pseudo-terminal lives under the sandbox root that the base
    // class looks after, so it goes first.
    pty_.reset();
    PeriphTest::TearDown();
  }
  std::unique_ptr<VehiclePty> pty_;
};

TEST_F(HandlerTest, ValueHandlersTable) {
  struct Case {
    const char *name;
    frame_handler h;
    Bytes in;
    int result;
    // Gets the state after the handler has run. In bits, 0x01 is bike on, 0x02 the motor lock and
    // 0x08 the light. Rows share one state and depend on their order: a refused frame is proved
    // harmless by the value of an earlier row still being there, as with 0x12345678 for the
    // odometer. The speed 23 is 3 | (5 << 2), where 3 is the top two bits of 0xC4 and 5 the byte
    // after it.
    std::function<bool(const mc_info_t &, uint8_t bits)> check;
  } cases[] = {
      {"range 10000 gives 1", handle_odoRange, frame(6, 1, 0x0120, {0x10, 0x27, 0, 0}), 0,
       [](const mc_info_t &m, uint8_t) { return m.odorange == 1; }},
      {"range 9999 gives 0", handle_odoRange, frame(6, 1, 0x0120, {0x0F, 0x27, 0, 0}), 0,
       [](const mc_info_t &m, uint8_t) { return m.odorange == 0; }},
      {"odometer", handle_odo, frame(6, 1, 0x010D, {0x78, 0x56, 0x34, 0x12}), 0,
       [](const mc_info_t &m, uint8_t) { return m.odo == 0x12345678u; }},
      {"odometer of two bytes is refused", handle_odo, frame(6, 1, 0x010D, {0x11, 0x22}), -1,
       [](const mc_info_t &m, uint8_t) { return m.odo == 0x12345678u; }},
      {"empty range is refused", handle_odoRange, frame(6, 1, 0x0120, {}), -1,
       [](const mc_info_t &m, uint8_t) { return m.odorange == 0; }},
      {"assist level", handle_supportLevel, frame(6, 1, 0x0117, {4}), 0,
       [](const mc_info_t &m, uint8_t) { return m.CurrentSupportLevel == 4; }},
      {"motor power", handle_motor_pwr_out, frame(6, 1, 0x0711, {0x2C, 0x01}), 0,
       [](const mc_info_t &m, uint8_t) { return m.MotorPowerOut == 300; }},
      {"motor power of one byte is refused", handle_motor_pwr_out, frame(6, 1, 0x0711, {0x01}), -1,
       [](const mc_info_t &m, uint8_t) { return m.MotorPowerOut == 300; }},
      {"rider power", handle_human_pwr, frame(6, 1, 0x0710, {0x64, 0x00}), 0,
       [](const mc_info_t &m, uint8_t) { return m.HumanPower == 100; }},
      {"motor error", handle_error, frame(6, 1, 0x1002, {0x34, 0x12}), 0,
       [](const mc_info_t &m, uint8_t) { return m.ErrorStatus == 0x00001234u; }},
      {"error from another node", handle_error, frame(6, 3, 0x1002, {0x99, 0x99}), 0,
       [](const mc_info_t &m, uint8_t) { return m.ErrorStatus == 0x00001234u; }},
      {"lock bit from byte 0 bit 0", handle_cmd_motor_lock, frame(6, 1, 0x011A, {0x01}), 0,
       [](const mc_info_t &, uint8_t b) { return (b & 0x02) != 0; }},
      {"02 clears the lock bit", handle_cmd_motor_lock, frame(6, 1, 0x011A, {0x02}), 0,
       [](const mc_info_t &, uint8_t b) { return (b & 0x02) == 0; }},
      {"light bit", handle_cmd_motor_light, frame(6, 1, 0x0119, {0x03, 0x00}), 0,
       [](const mc_info_t &, uint8_t b) { return (b & 0x08) != 0; }},
      {"power status 2 sets bike on", handle_sys_status, frame(0xFF, 3, 0xF107, {2, 0, 0, 0}), 0,
       [](const mc_info_t &, uint8_t b) { return (b & 0x01) != 0; }},
      {"power status 0 clears it", handle_sys_status, frame(0xFF, 3, 0xF107, {0, 0, 0, 0}), 0,
       [](const mc_info_t &, uint8_t b) { return (b & 0x01) == 0; }},
      {"display status to this unit", handle_disp_status, frame(6, 3, 0xF106, {0x81, 0, 0xC4, 0x05, 0, 0x10, 0x20, 3, 0x7F, 0}),
       0, [](const mc_info_t &m, uint8_t) { return m.BikeSpeed == (3 | (5 << 2)) && m.Candence == 0x10; }},
      {"display status too short to read", handle_disp_status, frame(6, 3, 0xF106, {0x81, 0, 0xC4}), -1,
       [](const mc_info_t &m, uint8_t) { return m.BikeSpeed == 23; }},
      {"software version of the motor", handle_softWareVersion, frame(6, 1, 0x0002, {1, 2, 3, 4}), 0,
       [](const mc_info_t &m, uint8_t) { return m.SoftwareVersion[3] == 4; }},
      {"software version of two bytes is refused", handle_softWareVersion, frame(6, 1, 0x0002, {9, 9}), -1,
       [](const mc_info_t &m, uint8_t) { return m.SoftwareVersion[0] == 1; }},
      {"serial number shorter than 24 is refused", handle_serialnumber, frame(6, 1, 0x0004, Bytes(10, 'x')), -1,
       [](const mc_info_t &m, uint8_t) { return m.SerialNumber[0] == 0xFF; }},
      {"serial number", handle_serialnumber, frame(6, 1, 0x0004, Bytes(24, 'S')), 0,
       [](const mc_info_t &m, uint8_t) { return m.SerialNumber[0] == 'S' && m.SerialNumber[23] == 'S'; }},
  };
  for (auto &c : cases) {
    EXPECT_EQ(c.result, call(c.h, c.in)) << c.name;
    EXPECT_TRUE(c.check(vehicle::mc_info_copy(), vehicle::bits_field8())) << c.name;
  }
  int16_t code = 0;
  // Reading takes the code off the queue. The motor's error gives 0x1234 once, and the second read
  // finds nothing although the row from node 3 also returned 0.
  errorCode_read(&code);
  EXPECT_EQ(0x1234, code);
  errorCode_read(&code);
  EXPECT_EQ(0, code);  // the error from node 3 queued nothing
}

TEST_F(HandlerTest, LengthFieldMustAgreeWithTheBytes) {
  Bytes f = frame(6, 1, 0x010D, {1, 0, 0, 0});
  // Four payload bytes make a frame of 14, and 13 are passed.
  EXPECT_EQ(-1, handle_odo(f.data(), int(f.size()) - 1));  // one byte short of what the field says
  Bytes lie = f;
  // Byte 5 is the low length byte. With 8 it announces 18 bytes where 14 exist.
  lie[5] = 8;  // claims more than delivered
  // The CRC is made right again, so the refusal can only come from the length.
  serial::seal_frame(lie.data(), int(lie.size()));
  EXPECT_EQ(-1, handle_odo(lie.data(), int(lie.size())));
  // The odometer still has its starting value, so none of the refused frames was stored even in
  // part.
  EXPECT_EQ(0xFFFFFFFFu, vehicle::mc_info_copy().odo);
  EXPECT_EQ(-1, handle_odo(nullptr, 12));
}

TEST_F(HandlerTest, OtaModeRefusesStateAndDisplayFrames) {
  // Apart from the mode, these frames are of kinds that the handlers accept, so each -1 below is
  // due to the update in progress.
  g_ota_mode = 1;
  EXPECT_EQ(-1, call(handle_cmd_motor_lock, frame(2, 1, 0x011A, {1, 0})));
  EXPECT_EQ(-1, call(handle_cmd_motor_light, frame(6, 3, 0x0119, {1, 0})));
  EXPECT_EQ(-1, call(handle_disp_status, frame(6, 3, 0xF106, Bytes(10, 0xFF))));
  EXPECT_EQ(-1, call(handle_softWareVersion, frame(6, 1, 0x0002, {1, 2, 3, 4})));
  // The starting values, 0 for the bits and 0xFFFF for the speed, show that refusing also means
  // storing nothing.
  EXPECT_EQ(0, vehicle::bits_field8());
  EXPECT_EQ(0xFFFF, vehicle::mc_info_copy().BikeSpeed);
}

TEST_F(HandlerTest, SystemStatusCapturesOnlyTheExpectedBroadcast) {
  // No power command running (3): nothing captured even with a request pending.
  Bytes got = while_pending(0xF107, [] { call(handle_sys_status, frame(0xFF, 3, 0xF107, {2, 0, 0, 0})); });
  EXPECT_TRUE(got.empty());
  // Not being captured does not mean being ignored: the broadcast still switched the bike-on
  // state.
  EXPECT_EQ(1, get_BikeOnStatus());
  // Names state 2 as the one a power command waits for. From here on, a broadcast with that state
  // may end the request.
  set_system_power(2);
  // Each frame misses just one condition: the first has the right state but goes to node 6, the
  // second is a broadcast with state 0.
  got = while_pending(0xF107, [] {
    call(handle_sys_status, frame(0x06, 3, 0xF107, {2, 0, 0, 0}));  // not a broadcast
    call(handle_sys_status, frame(0xFF, 3, 0xF107, {0, 0, 0, 0}));  // not the expected state
  });
  EXPECT_TRUE(got.empty());
  got = while_pending(0xF107, [] { call(handle_sys_status, frame(0xFF, 3, 0xF107, {2, 0, 0, 0})); });
  EXPECT_EQ(frame(0xFF, 3, 0xF107, {2, 0, 0, 0}), got);
  // Back to 3, the value for no power command running.
  set_system_power(3);
}

TEST_F(HandlerTest, SoftwareVersionIsCapturedWhilePendingAndNotStored) {
  Bytes f = frame(6, 1, 0x0002, {5, 6, 7, 8});
  Bytes got = while_pending(0x0002, [&] { call(handle_softWareVersion, f); });
  EXPECT_EQ(f, got);
  // A captured frame belongs to the requester alone, so the stored version keeps its initial 0xFF.
  // The same frame without a request is stored, as the next call shows.
  EXPECT_EQ(0xFF, vehicle::mc_info_copy().SoftwareVersion[0]);
  call(handle_softWareVersion, f);
  EXPECT_EQ(5, vehicle::mc_info_copy().SoftwareVersion[0]);
}

// A request waits for its own message id: frames of other ids that arrive
// meanwhile do not end it and are handled as they would be without it.
TEST_F(HandlerTest, RequestWaitsForItsOwnMessageId) {
  Bytes lock = frame(2, 1, 0x011A, {1, 0});
  Bytes got = while_pending(0x011A, [&] {
    call(handle_softWareVersion, frame(6, 1, 0x0002, {9, 6, 7, 8}));
    call(handle_sys_status, frame(0xFF, 3, 0xF107, {2, 0, 0, 0}));
    call(handle_cmd_motor_light, frame(6, 3, 0x0119, {1, 0}));
    // Leaves the waiting thread time to wake up and end wrongly on one of the three frames above,
    // before the real reply arrives.
    usleep(20000);
    call(handle_cmd_motor_lock, lock);
  });
  EXPECT_EQ(lock, got);
  EXPECT_EQ(9, vehicle::mc_info_copy().SoftwareVersion[0]);  // stored, not taken for the reply
}

TEST_F(HandlerTest, CaptureRulesByNode) {
  struct Case {
    const char *name;
    frame_handler h;
    Bytes in;
    // Whether a waiting request takes the frame. The message id always matches, so only the
    // sending and receiving nodes decide: the lock answer counts for node 2 but not for node 6.
    bool captured;
  } cases[] = {
      {"lock answer to node 2", handle_cmd_motor_lock, frame(2, 1, 0x011A, {1, 0}), true},
      {"lock answer to node 6", handle_cmd_motor_lock, frame(6, 1, 0x011A, {1, 0}), false},
      {"light from the display", handle_cmd_motor_light, frame(6, 3, 0x0119, {1, 0}), true},
      {"light from the motor", handle_cmd_motor_light, frame(6, 1, 0x0119, {1, 0}), false},
      {"model from the display", handle_cmd_model_msg, frame(6, 3, 0xF41B, {'D'}), true},
      {"model from a battery", handle_cmd_model_msg, frame(6, 5, 0xF41B, {'B'}), false},
      {"branch for this unit", handle_cmd_branch, frame(6, 3, 0xF41C, {'b'}), true},
      {"hardware version elsewhere", handle_hardwareVersion, frame(3, 5, 0x0005, {1}), false},
      {"protocol version", handle_configHmiUartProtocol, frame(6, 5, 0x0006, {1, 0, 0, 0}), true},
      {"slave/master for the flasher", handle_slave_master_mode, frame(0xAA, 1, 0xFF12, {1}), true},
      {"slave/master for this unit", handle_slave_master_mode, frame(6, 1, 0xFF12, {1}), false},
      {"boot version for this unit", handle_bootVersion, frame(6, 1, 0x0003, {1, 0, 0, 2}), true},
      {"boot message from the vehicle MCU", handle_bootMessage, frame(6, 8, 0x0007, {1, 0}), true},
      {"vehicle MCU version", handle_cmd_gd_app_version, frame(6, 8, 0xF40D, {1, 0, 0, 5}), true},
  };
  for (auto &c : cases) {
    // The id is taken from the frame itself, low byte first in bytes 3 and 4, so that a row cannot
    // fail to match because of a wrong id.
    Bytes got = while_pending(uint16_t(c.in[3] | (c.in[4] << 8)), [&] { call(c.h, c.in); });
    EXPECT_EQ(c.captured, !got.empty()) << c.name;
    if (c.captured) {
      EXPECT_EQ(c.in, got) << c.name;
    }
  }
}

TEST_F(HandlerTest, DisplayTranslationsForThePhoneApp) {
  Bytes status = frame(4, 3, 0xF106, hex("81 00 C4 05 00 10 20 03 7F 00"));
  EXPECT_EQ(0, call(handle_disp_status, status));
  auto app = outbox().app_frames();
  ASSERT_EQ(1u, app.size());
  EXPECT_EQ(20u, app[0].size());
  // Byte 8 of the status (7F) moves to the front, while bytes 2, 3 and 5 to 7 keep their places.
  // The id changes from 0xF106 to 0xF104.
  EXPECT_EQ(frame(4, 3, 0xF104, hex("7F 00 C4 05 01 10 20 03 00 00")), app[0]);

  // Control: bits 0-3 of byte 0, bit 5 to bit 4, bit 0 of byte 1 to bit 5.
  Bytes ctrl = frame(1, 6, 0xF105, hex("FF 01 AA BB"));
  // Worked through for FF 01: bits 0-3 give 0F, bit 5 gives 10 and bit 0 of the second byte gives
  // 20, together 3F. AA and BB are not passed on.
  EXPECT_EQ(0, call(handle_disp_ctrl, ctrl));
  app = outbox().app_frames();
  // The outbox is not cleared between the two halves, so the control frame is the second entry.
  ASSERT_EQ(2u, app.size());
  EXPECT_EQ(frame(4, 3, 0xF103, hex("3F 00 00 00")), app[1]);
  EXPECT_EQ(14u, app[1].size());

  // Only the payload lengths the translations are built for.
  EXPECT_EQ(-1, call(handle_disp_status, frame(4, 3, 0xF106, Bytes(9, 0))));
  // One length below and one above the ten status bytes; the control frame is tried with 3 and 20
  // in the same way. The unchanged count of 2 at the end shows that no partial translation went
  // out.
  EXPECT_EQ(-1, call(handle_disp_status, frame(4, 3, 0xF106, Bytes(12, 0))));
  EXPECT_EQ(-1, call(handle_disp_ctrl, frame(4, 3, 0xF105, Bytes(3, 0))));
  EXPECT_EQ(-1, call(handle_disp_ctrl, frame(4, 3, 0xF105, Bytes(20, 0))));
  EXPECT_EQ(2u, outbox().app_frames().size());
}

TEST_F(HandlerTest, RelaysAndAnswersOnTheVehiclePort) {
  struct Case {
    const char *name;
    frame_handler h;
    Bytes in;
    // Value of g_ota_mode while the row runs. An update changes the outcome: the version query
    // that is otherwise forwarded to node 8 sends nothing, and the boot state answer turns from 01
    // 00 into 00 00.
    int ota;
    std::vector<Bytes> out;
  } cases[] = {
      {"boot version for the display is re-sourced", handle_bootVersion, frame(3, 1, 0x0003, {1, 2, 3, 4}), 0,
       {frame(3, 6, 0x0003, {1, 2, 3, 4})}},
      {"boot version for the app is left", handle_bootVersion, frame(4, 1, 0x0003, {1, 2, 3, 4}), 0, {}},
      {"boot version query to this unit goes to node 8", handle_bootVersion, frame(6, 3, 0x0003, {}), 0,
       {frame(8, 3, 0x0003, {})}},
      {"vehicle MCU version query is forwarded, source kept", handle_cmd_gd_app_version, frame(6, 3, 0xF40D, {}), 0,
       {frame(8, 3, 0xF40D, {})}},
      {"vehicle MCU version for the display is re-sourced", handle_cmd_gd_boot_version,
       frame(3, 8, 0xF40E, {1, 0, 0, 1}), 0, {frame(3, 6, 0xF40E, {1, 0, 0, 1})}},
      {"vehicle MCU version during an update", handle_cmd_gd_app_version, frame(6, 3, 0xF40D, {}), 1, {}},
      {"boot state query answered 01 00", handle_bootMessage, frame(6, 3, 0x0007, {}), 0,
       {frame(3, 6, 0x0007, {1, 0})}},
      {"boot state query during an update answered 00 00", handle_bootMessage, frame(6, 3, 0x0007, {}), 1,
       {frame(3, 6, 0x0007, {0, 0})}},
      {"model query answered Qubo20", handle_cmd_model_msg, frame(6, 3, 0xF41B, {}), 0,
       {frame(3, 6, 0xF41B, {'Q', 'u', 'b', 'o', '2', '0'})}},
  };
  for (auto &c : cases) {
    outbox().clear();
    // Set for each row, so that the one update row in the middle does not affect those after it.
    g_ota_mode = c.ota;
    call(c.h, c.in);
    EXPECT_EQ(c.out, outbox().vehicle_frames()) << c.name;
  }
  g_ota_mode = 0;
}

TEST_F(HandlerTest, LockCommandRetriesUntilTheStateMatches) {
  int replies = 0;
  // Plays the vehicle at the far end of the line: it gets each request and returns the frames to
  // send back. An empty list means silence.
  Responder r(*pty_, [&](const Bytes &req) -> std::vector<Bytes> {
    if ((req[3] | (req[4] << 8)) != 0x011A) return {};
    // First the old state, then the commanded one.
    return {frame(2, 1, 0x011A, {uint8_t(replies++ == 0 ? 0 : 1), 0})};
  });
  const uint8_t cmd[2] = {1, 0};
  // 9 is neither success nor failure, so a call that forgot to write its result would be noticed.
  uint16 ok = 9;
  get_ctrl_lock_info(cmd, &ok);
  EXPECT_EQ(1, ok);
  auto reqs = r.requests();
  // The first reply reports state 0 while 1 was commanded. It is a valid reply but not a
  // confirmation, so the command goes out again and the second reply ends it.
  ASSERT_EQ(2u, reqs.size());
  EXPECT_EQ(frame(1, 2, 0x011A, {1, 0}), reqs[0]);
  // The same request spelled out in bytes, so the check does not rest on the frame() helper alone.
  EXPECT_EQ(hex("02 01 02 1A 01 02 00 01 00"), Bytes(reqs[0].begin(), reqs[0].begin() + 9));
  EXPECT_EQ(1, get_MotorLockStatus());
}

TEST_F(HandlerTest, SilentVehicleFailsAfterThreeTries) {
  Responder r(*pty_, [](const Bytes &) { return std::vector<Bytes>{}; });
  const uint8_t cmd[2] = {1, 0};
  uint16 ok = 9;
  get_ctrl_lock_info(cmd, &ok);
  EXPECT_EQ(0, ok);
  ok = 9;
  get_ctrl_light_info(cmd, &ok);
  EXPECT_EQ(0, ok);
  auto reqs = r.requests();
  // Three tries for the lock and three for the light, so index 3 is the first light request. It
  // goes from node 6 to node 3, the lock request from node 2 to node 1.
  ASSERT_EQ(6u, reqs.size());
  EXPECT_EQ(frame(3, 6, 0x0119, {1, 0}), reqs[3]);
  std::string con = sb_->console();
  size_t count = 0;
  // Counts each occurrence by searching on from one past the last hit. Six messages mean that
  // every try reported its own silence.
  for (size_t p = con.find("not response \r"); p != std::string::npos; p = con.find("not response \r", p + 1)) ++count;
  EXPECT_EQ(6u, count);
}

TEST_F(HandlerTest, LightCommandCapturedFromTheDisplay) {
  Responder r(*pty_, [](const Bytes &req) -> std::vector<Bytes> {
    if ((req[3] | (req[4] << 8)) != 0x0119) return {};
    // Byte 7 is the first payload byte, so the display confirms whatever state was commanded and a
    // single request is enough.
    return {frame(6, 3, 0x0119, {req[7], 0})};
  });
  const uint8_t cmd[2] = {1, 0};
  uint16 ok = 0;
  get_ctrl_light_info(cmd, &ok);
  EXPECT_EQ(1, ok);
  EXPECT_EQ(1u, r.requests().size());
  EXPECT_TRUE(vehicle::bits_field8() & 0x08);
}

TEST_F(HandlerTest, PowerCommandWaitsForTheAnnouncedState) {
  // The vehicle announces its state as a broadcast 0xF107: first off, then,
  // after the press, off and on.
  int asked = 0;
  Responder r(*pty_, [&asked](const Bytes &req) -> std::vector<Bytes> {
    if ((req[3] | (req[4] << 8)) != 0xF107) return {};
    if (asked++ == 0) return {frame(0xFF, 3, 0xF107, {0, 0, 0, 0})};
    return {frame(0xFF, 3, 0xF107, {0, 0, 0, 0}), frame(0xFF, 3, 0xF107, {2, 0, 0, 0})};
  });
  EXPECT_EQ(1, ebike_power_ctl(1));
  auto reqs = r.requests();
  ASSERT_EQ(2u, reqs.size());  // the state, then the confirmation
  EXPECT_EQ(hex("02 03 02 07 F1 00 00"), Bytes(reqs[0].begin(), reqs[0].begin() + 7));
  EXPECT_EQ(10u, reqs[0].size());
  EXPECT_EQ((std::vector<int>{0, 1}), outbox().key_lines());  // key line 1 (reset_key_cmd), then 0 (set_key_cmd)
  EXPECT_EQ(3, get_system_power());
}

TEST_F(HandlerTest, PowerCommandIgnoresOtherCapturedReplies) {
  // Switching off a running vehicle: a battery's state of charge of 0
  // captured meanwhile is no confirmation.
  int asked = 0;
  Responder r(*pty_, [&asked](const Bytes &req) -> std::vector<Bytes> {
    if ((req[3] | (req[4] << 8)) != 0xF107) return {};
    if (asked++ == 0) return {frame(0xFF, 3, 0xF107, {2, 0, 0, 0})};
    return {frame(6, 5, 0xF507, {0})};
  });
  const uint8_t off[2] = {0, 0};
  uint16 ok = 9;
  get_ctrl_ecu_info(off, &ok);
  EXPECT_EQ(0, ok);
  EXPECT_EQ(4u, r.requests().size());
  EXPECT_EQ((std::vector<int>{0, 1}), outbox().key_lines());  // one press, released
  EXPECT_EQ(3, get_system_power());
}

TEST_F(HandlerTest, PowerCommandWithoutAKnownStatePressesNothing) {
  Responder r(*pty_, [](const Bytes &) -> std::vector<Bytes> { return {}; });
  EXPECT_EQ(0, ebike_power_ctl(1));
  EXPECT_EQ(3u, r.requests().size());
  EXPECT_TRUE(outbox().key_lines().empty());
  EXPECT_EQ(3, get_system_power());
}

TEST_F(HandlerTest, ExtraQueriesFillOnlyTheirSlots) {
  Responder r(*pty_, [](const Bytes &req) -> std::vector<Bytes> {
    uint16_t id = uint16_t(req[3] | (req[4] << 8));
    // The slot for this text is 24 bytes, 24 to 47 of the buffer. Of the 30 bytes sent only 24 may
    // be copied, and byte 48 must still be 0xFF.
    if (req[1] == 1 && id == 0x0004) return {frame(6, 1, 0x0004, Bytes(30, 'N'))};  // longer than the slot
    if (req[1] == 1 && id == 0xF41B) return {frame(6, 1, 0xF41B, {'C', '2', '0'})};  // shorter
    if (req[1] == 8 && id == 0xF40D) return {frame(6, 8, 0xF40D, {1, 0, 0, 5})};
    // The frame is well formed, but it has id 0x0003 where 0x0002 was asked for, so the display
    // query below must end as if nothing had come.
    if (req[1] == 3 && id == 0x0002) return {frame(6, 1, 0x0003, {9, 9, 9, 9})};  // wrong id: not the reply
    return {};
  });
  uint8_t buf[106];
  // Filled with 0xFF so that each byte the queries do not write can be recognised afterwards.
  memset(buf, 0xFF, sizeof(buf));
  buf[0] = 0x42;
  get_extra_motor_info_t(buf);
  EXPECT_EQ(0x42, buf[0]);  // bytes 0 to 23 untouched
  EXPECT_EQ(Bytes(24, 'N'), Bytes(buf + 24, buf + 48));
  EXPECT_EQ(0xFF, buf[48]);
  // A short answer fills only its own three bytes, "C20"; the rest of the slot keeps the 0xFF and
  // gets no padding or terminator.
  EXPECT_EQ(hex("43 32 30 FF"), Bytes(buf + 56, buf + 60));
  EXPECT_EQ(0xFF, buf[75]);

  uint8_t gd[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(1, get_gd_software_version(gd));
  EXPECT_EQ(hex("01 00 00 05"), Bytes(gd, gd + 4));
  uint8_t disp[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  sb_->clear_console();
  EXPECT_EQ(0, get_display_software_version(disp));
  // A failed query returns 0 and leaves the caller's buffer as it was, so an older value there
  // would survive.
  EXPECT_EQ(Bytes(4, 0xFF), Bytes(disp, disp + 4));
  // A frame of another id is no reply: no try saw one.
  EXPECT_EQ(std::string::npos, sb_->console().find("version_recv  \r"));
  EXPECT_NE(std::string::npos, sb_->console().find("not response \r"));
}
