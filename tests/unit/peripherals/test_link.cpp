// Vehicle-MCU link: receive and delivery sides, routing, request/response,
// the poll cycle with its stop and restart, and the error queue.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>
#include <thread>
#include <unistd.h>

#include "platform/platform.h"
#include "peripherals/tarlo_ecu.h"
#include "peripherals/usart_frame.h"
#include "peripherals/usart_lock_handle.h"
#include "peripherals/usart_lock_internal.h"
#include "peripherals/usart_port.h"
#include "platform/trace.h"
#include "unit/peripherals/periph_fixture.h"

using namespace periph_test;

// Drives the link at three depths: pty bytes taken by test_lock_com_recv into a byte ring and out
// again by lock_uart_handle, whole frames handed straight to the router, and outgoing poll rows
// collected in outbox(). Receiving only queues a frame; its value shows in mc_info_copy() once
// delivery has run, so the two calls come in that order. frame() takes destination, source, id and
// payload, sends id and length low byte first, and makes ten bytes more than the payload.
class LinkTest : public PeriphTest {};

namespace {
template <typename Pred>
bool wait_for(Pred p, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!p()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}
void route(const Bytes &f) { dev_GD32_recv_handler(reinterpret_cast<const char *>(f.data()), int(f.size())); }
}  // namespace

TEST_F(LinkTest, ErrorQueueKeepsFifteenCodes) {
  int16_t code = 77;
  // The 77 shows that reading an empty queue overwrites the caller's variable with 0 instead of
  // leaving it alone.
  EXPECT_EQ(0, errorCode_read(&code));
  EXPECT_EQ(0, code);
  errorCode_push(0x1234);
  errorCode_push(0x0056);
  // The count is in bytes, two per code: two codes give 4 here and the fifteen below give 30.
  EXPECT_EQ(4, errorCode_count_read());
  errorCode_read(&code);
  EXPECT_EQ(0x1234, code);
  errorCode_read(&code);
  EXPECT_EQ(0x0056, code);
  for (unsigned i = 1; i <= 15; ++i) errorCode_push(i);
  EXPECT_EQ(30, errorCode_count_read());
  errorCode_push(0xBEEF);  // one byte free: dropped whole
  EXPECT_EQ(30, errorCode_count_read());
  for (int i = 1; i <= 15; ++i) {
    errorCode_read(&code);
    EXPECT_EQ(i, code);
  }
  // A 0 here, not 0xBEEF or half of it, shows that the refused push left nothing behind.
  errorCode_read(&code);
  EXPECT_EQ(0, code);
}

TEST_F(LinkTest, ReceiveAndDeliveryReachTheHandlers) {
  VehiclePty pty(sb_->root());
  ASSERT_TRUE(serial::vehicle_port().open_port());
  Bytes odo = frame(0x06, 0x01, 0x010D, {0x39, 0x30, 0x00, 0x00});  // 12345
  // None of these is 0x02, the first byte of a frame, so receive hunts past all three and only 14
  // of the 17 bytes reach the ring.
  Bytes noise = {0xFF, 0x13, 0x00};
  Bytes stream = noise;
  stream.insert(stream.end(), odo.begin(), odo.end());
  pty.write(stream);
  EXPECT_EQ(1, test_lock_com_recv());
  EXPECT_EQ(int(odo.size()), lock_com_size_read());
  EXPECT_EQ(1, lock_uart_handle());
  EXPECT_EQ(0, lock_com_size_read());
  EXPECT_EQ(12345u, vehicle::mc_info_copy().odo);
}

TEST_F(LinkTest, GapInsideAFrameDropsIt) {
  VehiclePty pty(sb_->root());
  ASSERT_TRUE(serial::vehicle_port().open_port());
  Bytes odo = frame(0x06, 0x01, 0x010D, {0x01, 0x00, 0x00, 0x00});
  // Five bytes end after the message id and before the length, so receive is left waiting with a
  // frame begun.
  pty.write(Bytes(odo.begin(), odo.begin() + 5));
  std::thread later([&] {
    usleep(350000);  // longer than the (shortened) 200 ms byte wait
    pty.write(Bytes(odo.begin() + 5, odo.end()));
    pty.write(frame(0x06, 0x01, 0x010D, {0x02, 0x00, 0x00, 0x00}));
  });
  EXPECT_EQ(0, test_lock_com_recv());  // the wait ends inside the frame
  // Joining ensures that both late writes are done before the second receive, and that the thread
  // ends while the pty and odo it refers to still exist.
  later.join();
  EXPECT_EQ(0, lock_com_size_read());
  EXPECT_EQ(1, test_lock_com_recv());  // the tail is hunted over, the next frame taken
  lock_uart_handle();
  EXPECT_EQ(2u, vehicle::mc_info_copy().odo);
}

TEST_F(LinkTest, OversizeAndWrappingLengthsReturnToHunting) {
  VehiclePty pty(sb_->root());
  ASSERT_TRUE(serial::vehicle_port().open_port());
  Bytes good = frame(0x06, 0x01, 0x010D, {0x07, 0x00, 0x00, 0x00});
  // 55 payload bytes cannot be held in 64; 0xFFF7 wraps the 16-bit total to 1.
  for (const char *head : {"02 01 06 10 01 37 00", "02 01 06 10 01 F7 FF"}) {
    // Only a seven-byte header precedes the good frame. If its length were believed, the good
    // frame would be eaten as payload; instead one call returns 0 for the header and the next
    // finds the frame.
    Bytes stream = hex(head);
    stream.insert(stream.end(), good.begin(), good.end());
    pty.write(stream);
    EXPECT_EQ(0, test_lock_com_recv()) << head;
    EXPECT_EQ(1, test_lock_com_recv()) << head;
    EXPECT_EQ(int(good.size()), lock_com_size_read()) << head;
    EXPECT_EQ(1, lock_uart_handle());
  }
  EXPECT_EQ(7u, vehicle::mc_info_copy().odo);
}

TEST_F(LinkTest, FullRingDropsBytesAndDeliveryDropsTheBrokenFrame) {
  Bytes f = frame(0x06, 0x01, 0x0117, {0x03, 0x00});  // 12 bytes
  for (int i = 0; i < 170; ++i) lock_link::push_frame(f.data(), int(f.size()));  // 2040 bytes
  Bytes last = frame(0x06, 0x01, 0x0117, {0x05, 0x00});
  // push_frame stores what fits and reports false: 2040 + 7 = 2047 bytes, so a cut frame sits at
  // the end of the ring for delivery to drop.
  EXPECT_FALSE(lock_link::push_frame(last.data(), int(last.size())));  // 7 of 12 bytes fit
  EXPECT_EQ(2047, lock_com_size_read());
  EXPECT_EQ(170, lock_uart_handle());
  // The level is 3 from the whole frames, not 5 from the cut one.
  EXPECT_EQ(3, vehicle::mc_info_copy().CurrentSupportLevel);
}

TEST_F(LinkTest, RoutingByDestinationAndMessageId) {
  // For the phone app: never reaches the table, whatever the id.
  route(frame(0x04, 0x01, 0x011A, {0x01, 0x00}));
  EXPECT_EQ(0, get_MotorLockStatus());
  // Not in the table: dumped, printed, ignored.
  sb_->clear_console();
  route(frame(0x06, 0x01, 0x7777, {0x01}));
  EXPECT_NE(std::string::npos, sb_->console().find("## msg_id =7777"));
  EXPECT_NE(std::string::npos, sb_->console().find("--->>> GD32_recv <<<---"));
  // A length field that disagrees with the bytes delivered is not routed.
  Bytes lie = frame(0x06, 0x01, 0x011A, {0x01, 0x00});
  // The low length byte now claims 5 payload bytes while the frame still carries 2.
  lie[5] = 0x05;
  route(lie);
  route(Bytes(lie.begin(), lie.begin() + 4));
  EXPECT_EQ(0, get_MotorLockStatus());
  // The same id and payload in a sound frame does set the status, so the zeros above come from the
  // refusals.
  route(frame(0x06, 0x01, 0x011A, {0x01, 0x00}));
  EXPECT_EQ(1, get_MotorLockStatus());
}

TEST_F(LinkTest, RequestNeedsBothBuffers) {
  VehiclePty pty(sb_->root());
  ASSERT_TRUE(serial::vehicle_port().open_port());
  Bytes q = hex("02 08 06 0D F4 00 00 C3 C8 03");
  EXPECT_EQ(0, request_lock_com(q.data(), int(q.size()), 2, nullptr));
  EXPECT_NE(std::string::npos, sb_->console().find("request_lock_com data is NULL."));
  // An empty wire shows that the missing reply buffer is noticed before anything is written.
  EXPECT_TRUE(pty.read_available(100).empty());
}

TEST_F(LinkTest, CapturedReplyIsCopiedByItsLengthByte) {
  VehiclePty pty(sb_->root());
  ASSERT_TRUE(serial::vehicle_port().open_port());
  Responder r(pty, [](const Bytes &req) -> std::vector<Bytes> {
    if (req[3] != 0x1A) return {};
    return {frame(0x02, 0x01, 0x011A, {0x01, 0x00})};
  });
  Bytes q = frame(0x01, 0x02, 0x011A, {0x01, 0x00});
  uint8_t reply[256];
  // The 0xEE fill is a guard: reply[12] must keep it, since the reply is 10 + 2 bytes and nothing
  // may be written beyond it.
  memset(reply, 0xEE, sizeof(reply));
  EXPECT_EQ(12, request_lock_com(q.data(), int(q.size()), 2, reply));
  EXPECT_EQ(frame(0x02, 0x01, 0x011A, {0x01, 0x00}), Bytes(reply, reply + 12));
  EXPECT_EQ(0xEE, reply[12]);
  EXPECT_FALSE(lock_link::request_pending());
}

TEST_F(LinkTest, RequestWithoutReplyTimesOut) {
  VehiclePty pty(sb_->root());
  ASSERT_TRUE(serial::vehicle_port().open_port());
  Bytes q = hex("02 08 06 0D F4 00 00 C3 C8 03");
  uint8_t reply[256];
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(0, request_lock_com(q.data(), int(q.size()), 2, reply));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(ms, 190);  // 2 "seconds" of 100 ms in the tests
  EXPECT_NE(std::string::npos, sb_->console().find("request_lock_com---wait cond faild----"));
  // The request did go out whole; only the answer was missing.
  EXPECT_EQ(q, pty.read_available(100));
  // Closed port: the short write ends the request at once.
  lock_usart_CloseCom();
  EXPECT_EQ(0, request_lock_com(q.data(), int(q.size()), 2, reply));
  EXPECT_NE(std::string::npos, sb_->console().find("request_lock_com write_com data ."));
}

TEST_F(LinkTest, PollCycleSendsTheFiftyRows) {
  plat::set_time_scale(300);  // the rows' 300 ms gaps last 1 ms: nothing here answers
  g_csq = 23;
  g_snr = 0x1234;
  ebike_read_task();
  auto sent = outbox().vehicle_frames();
  ASSERT_EQ(50u, sent.size());
  EXPECT_EQ(hex("02 01 06 0D 01 00 00") , Bytes(sent[0].begin(), sent[0].begin() + 7));
  EXPECT_EQ(1, check_tarlo_msg_valid(sent[0].data(), int(sent[0].size())));
  EXPECT_EQ(hex("02 FF 06 0B F4 01 00 17 FB 35 03"), sent[3]);  // the signal report, 11 bytes
  EXPECT_EQ(hex("02 FF 06 09 F4 02 00 34 12"), Bytes(sent[4].begin(), sent[4].begin() + 9));
  const uint16_t ids[] = {0x010D, 0x1002, 0x0117, 0x0711, 0x0710, 0x0120, 0x011A, 0x0119, 0xF106, 0xF504,
                          0xF505, 0xF506, 0xF507, 0xF508, 0xF523, 0x1002, 0xF507, 0xF504, 0xF505, 0xF506,
                          0xF508, 0xF523, 0x1002, 0xF507, 0xF504, 0xF505, 0xF506, 0xF508, 0xF523, 0x1002};
  const uint8_t dsts[] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 5, 5, 5, 5, 5, 5, 5, 0x15, 0x15, 0x15, 0x15,
                          0x15, 0x15, 0x15, 0x25, 0x25, 0x25, 0x25, 0x25, 0x25, 0x25};
  int k = 0;
  for (int row = 0; row < 50; ++row) {
    const Bytes &f = sent[size_t(row)];
    EXPECT_EQ(1, check_tarlo_msg_valid(f.data(), int(f.size()))) << row;
    if (row % 5 >= 3) {
      EXPECT_EQ(0xFF, f[1]) << row;
      continue;
    }
    EXPECT_EQ(10u, f.size()) << row;
    EXPECT_EQ(dsts[k], f[1]) << row;
    EXPECT_EQ(ids[k], f[3] | (f[4] << 8)) << row;
    ++k;
  }
  // Without a position the satellite report carries 0.
  g_snr = -1;
  outbox().clear();
  ebike_read_task();
  sent = outbox().vehicle_frames();
  ASSERT_EQ(50u, sent.size());
  EXPECT_EQ(hex("02 FF 06 09 F4 02 00 00 00"), Bytes(sent[4].begin(), sent[4].begin() + 9));
}

TEST_F(LinkTest, PollIdlesInOtaAndFactoryMode) {
  plat::set_time_scale(1000.0 / 150);  // the 1 s idle sleep lasts 150 ms
  for (auto *flag : {&g_ota_mode, &g_factory_mode}) {
    *flag = 1;
    auto t0 = std::chrono::steady_clock::now();
    ebike_read_task();
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(140));
    EXPECT_TRUE(outbox().vehicle_frames().empty());
    *flag = 0;
  }
}

TEST_F(LinkTest, PollThreadStopsBetweenRowsAndRestarts) {
  auto sent = [] { return outbox().vehicle_frames().size(); };
  com_uart_read_thread_create();
  com_uart_read_thread_create();  // one thread at a time
  EXPECT_EQ(1, lock_link::poll_threads_active());
  ASSERT_TRUE(wait_for([&] { return sent() > 3; }));
  com_uart_read_thread_destroy();  // returns once the thread has left: nothing is sent after it
  EXPECT_EQ(0, lock_link::poll_threads_active());
  size_t stopped_at = sent();
  com_uart_read_thread_create();
  EXPECT_TRUE(wait_for([&] { return sent() > stopped_at; }));
  com_uart_read_thread_destroy();
  EXPECT_EQ(0, lock_link::poll_threads_active());
}

namespace {
std::mutex g_seen_mu;
std::vector<Bytes> g_seen;
void record_frame(const char *f, int n) {
  std::lock_guard<std::mutex> g(g_seen_mu);
  g_seen.emplace_back(reinterpret_cast<const uint8_t *>(f), reinterpret_cast<const uint8_t *>(f) + n);
}
}  // namespace

// A stray start byte before good frames costs only itself: the header it
// seems to begin is searched again, and every good frame behind it arrives.
TEST_F(LinkTest, StrayStartByteLosesNoGoodFrame) {
  VehiclePty pty(sb_->root());
  ASSERT_TRUE(serial::vehicle_port().open_port());
  opencpu_GD32_recv_register(record_frame);
  Bytes a = frame(0x06, 0x01, 0xF418, {0x01});
  Bytes b = frame(0x06, 0x01, 0xF418, {0x02});
  const struct {
    const char *name;
    Bytes noise;
    std::vector<Bytes> good;
  } rows[] = {{"02 + one frame", {0x02}, {a}}, {"02 + two frames", {0x02}, {a, b}}, {"02 F4 + one frame", {0x02, 0xF4}, {a}}};
  for (const auto &row : rows) {
    {
      std::lock_guard<std::mutex> g(g_seen_mu);
      g_seen.clear();
    }
    Bytes wire = row.noise;
    for (const Bytes &f : row.good) wire.insert(wire.end(), f.begin(), f.end());
    pty.write(wire);
    int stored = 0;
    for (int i = 0; i < 6 && stored < int(row.good.size()); ++i) stored += test_lock_com_recv();
    lock_uart_handle();
    std::lock_guard<std::mutex> g(g_seen_mu);
    EXPECT_EQ(row.good, g_seen) << row.name;
  }
}

TEST_F(LinkTest, RecorderKeepsFramesBothWaysAndTheRefusedOnesWithWhy) {
  const std::string ring = sb_->root() + "/ring";
  ASSERT_TRUE(trace::open(ring, 16384));
  VehiclePty pty(sb_->root());
  ASSERT_TRUE(serial::vehicle_port().open_port());
  Bytes good = frame(0x06, 0x01, 0x010D, {0x05, 0x00, 0x00, 0x00});
  Bytes bad = good;
  bad[good.size() - 3] ^= 0x01;  // CRC
  Bytes wire = bad;
  wire.insert(wire.end(), good.begin(), good.end());
  pty.write(wire);
  int stored = 0;
  for (int i = 0; i < 4 && stored == 0; ++i) stored += test_lock_com_recv();
  EXPECT_EQ(1, stored);
  Bytes out = frame(0x08, 0x06, 0xF418, {0x01});
  EXPECT_EQ(int(out.size()), write_data_to_lock(out.data(), int(out.size())));
  trace::close();
  trace::Scan s;
  std::string why;
  ASSERT_TRUE(trace::scan_file(ring, s, why)) << why;
  std::vector<std::string> seen;
  for (const auto &r : s.records)
    if (r.source == trace::Source::kVehicle)
      seen.push_back(std::string(trace::dir_name(r.dir)) + (r.flags & trace::kRefused ? " refused " + r.note : "") + " " +
                     to_hex(r.data));
  // The bad frame costs its start byte only: the bytes after it are searched again.
  std::vector<std::string> want = {"in refused check failed ", "in " + to_hex(good), "out " + to_hex(out)};
  EXPECT_EQ(want, seen);
}
