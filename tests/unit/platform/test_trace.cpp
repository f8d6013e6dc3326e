// The flight recorder's ring: limits, order after wrapping, damaged records,
// the AT tap's masking, and writers killed at random moments.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "modem/modem_sim.h"
#include "platform/at_transport.h"
#include "platform/trace.h"
#include "qmi/modem_wire.h"
#include "support/sandbox.h"
#include "support/spawn.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Trace : ::testing::Test {
  testsupport::Sandbox sb;
  std::string file = sb.root() + "/ring";
  void TearDown() override { trace::close(); }
  trace::Scan scan() {
    trace::Scan s;
    std::string why;
    EXPECT_TRUE(trace::scan_file(file, s, why)) << why;
    return s;
  }
  off_t size() {
    struct stat st{};
    return stat(file.c_str(), &st) == 0 ? st.st_size : -1;
  }
  Bytes image() {
    std::ifstream f(file, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
  }
  void put(const Bytes &img) {
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(img.data()), std::streamsize(img.size()));
  }
};

TEST_F(Trace, RecordsRoundTripResumeAndKeepTheirSize) {
  ASSERT_TRUE(trace::open(file, 8192));
  EXPECT_EQ(size(), 8192);
  const uint8_t frame[] = {0x02, 0x06, 0x08, 0x01, 0x00, 0x00, 0x00, 0xAA, 0xBB, 0x03};
  trace::record(trace::Source::kVehicle, trace::Dir::kIn, frame, sizeof frame);
  trace::record(trace::Source::kCloud, trace::Dir::kOut, "0102", "tl/ebike/devices/1/cmd/response/a", 1 << 2);
  trace::record(trace::Source::kBle, trace::Dir::kIn, nullptr, 0, "check failed", trace::kRefused);
  trace::close();
  trace::Scan s = scan();
  ASSERT_EQ(s.records.size(), 3u);
  EXPECT_EQ(s.records[0].data, Bytes(frame, frame + sizeof frame));
  EXPECT_EQ(s.records[0].source, trace::Source::kVehicle);
  EXPECT_GT(s.records[0].mono_ns, 0);
  EXPECT_GT(s.records[0].wall_ns, 1600000000LL * 1000000000LL);
  EXPECT_EQ(s.records[1].note, "tl/ebike/devices/1/cmd/response/a");
  EXPECT_EQ(s.records[1].flags, 1 << 2);
  EXPECT_EQ(s.records[2].flags, trace::kRefused);
  EXPECT_EQ(s.skipped_bytes, 0u);  // the space not yet written held nothing

  // The same size goes on after the newest record; another starts afresh.
  ASSERT_TRUE(trace::open(file, 8192));
  trace::record(trace::Source::kGnss, trace::Dir::kIn, "$GPGGA\n");
  trace::close();
  s = scan();
  ASSERT_EQ(s.records.size(), 4u);
  EXPECT_EQ(s.records[3].seq, s.records[2].seq + 1);
  ASSERT_TRUE(trace::open(file, 4096));
  EXPECT_EQ(size(), 4096);
  trace::close();
  EXPECT_TRUE(scan().records.empty());

  // Size 0: nothing recorded, nothing written.
  ASSERT_TRUE(trace::open(file, 0));
  EXPECT_FALSE(trace::enabled());
  trace::record(trace::Source::kGnss, trace::Dir::kIn, "x");
  EXPECT_TRUE(scan().records.empty());
  EXPECT_FALSE(trace::open(file, 100));  // too small to hold a record of some size
}

TEST_F(Trace, WrappingDropsTheOldestFirstAndNeverGrowsTheFile) {
  ASSERT_TRUE(trace::open(file, 4096));
  std::mt19937 rng(7);
  constexpr int kCount = 600;
  for (int i = 0; i < kCount; ++i) {
    Bytes d(size_t(5 + rng() % 90), uint8_t(i));
    memcpy(d.data(), &i, 4);
    trace::record(trace::Source::kFactory, trace::Dir::kOut, d.data(), d.size());
    ASSERT_EQ(size(), 4096);
  }
  Bytes big(20000, 0x55);  // longer than a record holds: its start, flagged
  trace::record(trace::Source::kCloud, trace::Dir::kIn, big.data(), big.size());
  trace::close();
  trace::Scan s = scan();
  ASSERT_FALSE(s.records.empty());
  // Every record kept is one of the newest, in order, without a gap.
  int first = 0;
  memcpy(&first, s.records[0].data.data(), 4);
  EXPECT_GT(first, 0);
  for (size_t k = 0; k < s.records.size(); ++k) {
    int idx = 0;
    memcpy(&idx, s.records[k].data.data(), 4);
    EXPECT_EQ(idx, first + int(k));
    EXPECT_EQ(s.records[k].data.back(), uint8_t(idx));
  }
  EXPECT_EQ(first + int(s.records.size()), kCount);  // the big one did not fit a 4 KiB ring
  // What is unreadable is at most the remains of one overwritten record; the
  // end cleared at the wrap is not counted.
  EXPECT_LT(s.skipped_bytes, trace::record_size(0, 95));

  ASSERT_TRUE(trace::open(file, 65536));
  trace::record(trace::Source::kCloud, trace::Dir::kIn, big.data(), big.size());
  trace::close();
  s = scan();
  ASSERT_EQ(s.records.size(), 1u);
  EXPECT_EQ(s.records[0].data.size(), trace::kMaxData);
  EXPECT_EQ(s.records[0].flags & trace::kCut, trace::kCut);
}

TEST_F(Trace, DamagedRecordsAreSkippedAndTheRestKept) {
  ASSERT_TRUE(trace::open(file, 8192));
  for (int i = 0; i < 5; ++i) trace::record(trace::Source::kModem, trace::Dir::kOut, "AT+CSQ" + std::to_string(i));
  trace::close();
  const trace::Scan good = scan();
  ASSERT_EQ(good.records.size(), 5u);
  const Bytes img = image();
  const trace::Record &mid = good.records[2];
  struct Case {
    const char *what;
    size_t at;        // offset in the file
    uint8_t value;
    size_t lost;      // index of the record that must go
  } cases[] = {
      {"a byte of the data", mid.offset + mid.length - 6, 0x7A, 2},
      {"the stated length", mid.offset + 4, 0xFF, 2},
      {"the source", mid.offset + 32, 0x01, 2},
      {"the CRC", mid.offset + mid.length - 1, 0x00, 2},
      {"the last record's tail (torn)", good.records[4].offset + good.records[4].length - 3, 0x00, 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bad = img;
    bad[c.at] = bad[c.at] == c.value ? uint8_t(~c.value) : c.value;
    put(bad);
    trace::Scan s = scan();
    ASSERT_EQ(s.records.size(), 4u);
    for (const auto &r : s.records) EXPECT_NE(r.seq, good.records[c.lost].seq);
    // Only the damaged record's bytes count, not the ring's unwritten rest.
    EXPECT_GT(s.skipped_bytes, 0u);
    EXPECT_LE(s.skipped_bytes, good.records[c.lost].length);
  }
  EXPECT_EQ(good.skipped_bytes, 0u);
  // A damaged header alone loses nothing.
  Bytes bad = img;
  bad[20] ^= 1;
  put(bad);
  EXPECT_EQ(scan().records.size(), 5u);
  ASSERT_TRUE(trace::open(file, 8192));  // and the writer goes on after the newest record
  trace::record(trace::Source::kModem, trace::Dir::kOut, "AT");
  trace::close();
  trace::Scan s = scan();
  ASSERT_EQ(s.records.size(), 6u);
  EXPECT_EQ(s.records.back().seq, good.records.back().seq + 1);
}

// An AT port of our own: echoes the command, answers OK.
struct EchoIo : plat::at::Io {
  std::string pending;
  void drain() override {}
  bool write_all(const char *d, size_t n, int) override {
    pending.assign(d, n);
    pending += "\r\nOK\r\n";
    return true;
  }
  int wait_readable(int) override { return pending.empty() ? 0 : 1; }
  ssize_t read_some(char *dst, size_t n) override {
    size_t k = std::min(n, pending.size());
    memcpy(dst, pending.data(), k);
    pending.erase(0, k);
    return ssize_t(k);
  }
};

TEST_F(Trace, AtExchangesAreRecordedWithTheDataCallCredentialsMasked) {
  ASSERT_TRUE(trace::open(file, 8192));
  static const std::string_view finals[] = {"OK", "ERROR"};
  plat::at::EndRule rule{finals, 2, 0};
  EchoIo io;
  char buf[256];
  EXPECT_EQ(plat::at::exchange(io, "AT+CSQ\r", buf, sizeof buf, rule, 100).outcome, plat::at::Outcome::kEnd);
  EXPECT_EQ(plat::at::exchange(io, "at+qicsgp=1,1,\"apn\",\"u\",\"Pw-s3cr3t\"\r", buf, sizeof buf, rule, 100).outcome,
            plat::at::Outcome::kEnd);
  trace::close();
  trace::Scan s = scan();
  ASSERT_EQ(s.records.size(), 4u);
  auto text = [](const trace::Record &r) { return std::string(r.data.begin(), r.data.end()); };
  EXPECT_EQ(text(s.records[0]), "AT+CSQ\r");
  EXPECT_EQ(s.records[0].dir, trace::Dir::kOut);
  EXPECT_EQ(text(s.records[1]), "AT+CSQ\r\r\nOK\r\n");
  EXPECT_EQ(s.records[1].note.rfind("end ", 0), 0u);
  EXPECT_EQ(text(s.records[2]), "at+qicsgp=");
  EXPECT_EQ(s.records[2].note, "credentials masked");
  EXPECT_EQ(text(s.records[3]), "");
  Bytes img = image();
  std::string all(img.begin(), img.end());
  EXPECT_EQ(all.find("s3cr3t"), std::string::npos);
}

// A writer killed at a random moment: the ring reads with every record it
// had finished (at most the one being written is lost), none damaged, in
// order without a gap, across all the kills. IOT_TRACE_KILLS sets how many
// (scripts/trace-crash-trials.sh runs 200); the writers alternate between the
// mapped ring and one write a record, on the same file.
TEST_F(Trace, WritersKilledAtRandomMomentsLoseAtMostTheLastRecord) {
  int kills = 50;
  if (const char *e = getenv("IOT_TRACE_KILLS")) kills = atoi(e);
  std::mt19937 rng(unsigned(time(nullptr)));
  uint64_t acked = 0;  // the newest record a writer reported finished
  for (int trial = 0; trial < kills; ++trial) {
    SCOPED_TRACE(trial);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    uint64_t start = acked + 1;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      if (!trace::open(file, 16384, nullptr, trial % 2 == 0)) _exit(3);
      std::mt19937 r{unsigned(getpid())};
      for (uint64_t k = start;; ++k) {
        Bytes d(8 + r() % 300);
        memcpy(d.data(), &k, 8);
        for (size_t i = 8; i < d.size(); ++i) d[i] = uint8_t(k * 7 + i);
        trace::record(trace::Source::kVehicle, trace::Dir::kIn, d.data(), d.size());
        if (write(fds[1], &k, 8) != 8) _exit(4);
      }
    }
    ::close(fds[1]);
    // The kill lands once the writer has reported a random number of records.
    int want = 1 + int(rng() % 300);
    uint64_t k = 0;
    for (int n = 0; n < want && read(fds[0], &k, 8) == 8; ++n) acked = k;
    kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
    while (read(fds[0], &k, 8) == 8) acked = k;  // what it reported before it died
    ::close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(st)) << "writer ended with " << st;

    trace::Scan s = scan();
    ASSERT_FALSE(s.records.empty());
    uint64_t prev_k = 0, prev_seq = 0;
    for (const auto &rec : s.records) {
      ASSERT_GE(rec.data.size(), 8u);
      uint64_t rk = 0;
      memcpy(&rk, rec.data.data(), 8);
      for (size_t i = 8; i < rec.data.size(); ++i) ASSERT_EQ(rec.data[i], uint8_t(rk * 7 + i)) << "record " << rk;
      if (prev_seq) {
        ASSERT_EQ(rec.seq, prev_seq + 1) << [&] {
          std::string o;
          for (const auto &x : s.records) o += std::to_string(x.seq) + "@" + std::to_string(x.offset) + "+" + std::to_string(x.length) + " ";
          return o;
        }();
        // A record written but not reported before the kill is written again.
        ASSERT_TRUE(rk == prev_k + 1 || rk == prev_k) << rk << " after " << prev_k;
      }
      prev_k = rk;
      prev_seq = rec.seq;
    }
    ASSERT_GE(prev_k, acked);      // every finished record is there
    ASSERT_LE(prev_k, acked + 1);  // and at most the one being written besides
    acked = prev_k;
  }
}

}  // namespace

namespace {

// iottrace dump: serial bytes decoded by their wrapper, text kept as text,
// usage errors told apart from unreadable files.
TEST_F(Trace, DumpDecodesEachKindOfSerialBytes) {
  ASSERT_TRUE(trace::open(file, 8192));
  const uint8_t frame[] = {0x02, 0x06, 0x01, 0x0D, 0x01, 0x04, 0x00, 0x39, 0x30, 0x00, 0x00, 0x00, 0x00, 0x03};
  Bytes f(frame, frame + sizeof frame);
  uint16_t c = 0xFFFF;  // CRC-16/CCITT-FALSE of bytes 1 .. 6 + n
  for (size_t i = 1; i < 11; ++i) {
    c ^= uint16_t(f[i] << 8);
    for (int k = 0; k < 8; ++k) c = (c & 0x8000) ? uint16_t((c << 1) ^ 0x1021) : uint16_t(c << 1);
  }
  f[11] = uint8_t(c);
  f[12] = uint8_t(c >> 8);
  trace::record(trace::Source::kVehicle, trace::Dir::kIn, f.data(), f.size());
  trace::record(trace::Source::kBle, trace::Dir::kOut, "AT>LOCK=1\r\n");
  trace::record(trace::Source::kModem, trace::Dir::kOut, "AT+CSQ\r");
  const uint8_t caret[] = {0x5E, 0x00, 0x07, 0x20, 0x01, 0x0C, 0xC0};  // CRC high byte first
  trace::record(trace::Source::kBle, trace::Dir::kOut, caret, sizeof caret);
  trace::close();
  const std::string tool = std::string(IOT_BINARY_DIR) + "/tools/iottrace/iottrace";
  // Through the build's emulator on a cross build.
  auto run = [&](std::vector<std::string> args, std::string &out) {
    const std::string to = sb.root() + "/dump.out";
    int pid = testsupport::spawn_program(tool, args, to);
    int st = pid > 0 ? testsupport::wait_program(pid) : -1;
    std::ifstream f(to);
    out.assign(std::istreambuf_iterator<char>(f), {});
    return st;
  };
  std::string out;
  ASSERT_EQ(run({"dump", file}, out), 0);
  EXPECT_NE(out.find("\"decoded\":{\"kind\":\"frame\",\"dst\":6,\"src\":1,\"id\":\"010D\",\"len\":4,\"crc_ok\":true,"
                     "\"payload\":\"39300000\"}"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\"decoded\":{\"kind\":\"phone\",\"body\":\"LOCK=1\"}"), std::string::npos) << out;
  EXPECT_NE(out.find("\"source\":\"modem\",\"dir\":\"out\",\"len\":7,\"text\":\"AT+CSQ\\u000d\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"decoded\":{\"kind\":\"caret\",\"crc_ok\":true,\"body\":\"00072001\"}"), std::string::npos) << out;
  EXPECT_EQ(run({"dump", file + ".missing"}, out), 1);
  EXPECT_EQ(run({"frobnicate"}, out), 2);
  EXPECT_EQ(run({"--help"}, out), 0);
}

}  // namespace

namespace {

Bytes serial_frame(uint8_t dst, uint8_t src, uint16_t id, const Bytes &payload) {
  Bytes f = {0x02, dst, src, uint8_t(id), uint8_t(id >> 8), uint8_t(payload.size()), uint8_t(payload.size() >> 8)};
  f.insert(f.end(), payload.begin(), payload.end());
  uint16_t c = 0xFFFF;  // CRC-16/CCITT-FALSE of bytes 1 .. 6 + n
  for (size_t i = 1; i < f.size(); ++i) {
    c ^= uint16_t(f[i] << 8);
    for (int k = 0; k < 8; ++k) c = (c & 0x8000) ? uint16_t((c << 1) ^ 0x1021) : uint16_t(c << 1);
  }
  f.push_back(uint8_t(c));
  f.push_back(uint8_t(c >> 8));
  f.push_back(0x03);
  return f;
}

bool on_path(const char *prog) {
  const char *path = getenv("PATH");
  std::string p = path ? path : "";
  size_t at = 0;
  while (at <= p.size()) {
    size_t end = p.find(':', at);
    if (end == std::string::npos) end = p.size();
    std::string file = p.substr(at, end - at) + "/" + prog;
    if (access(file.c_str(), X_OK) == 0) return true;
    at = end + 1;
  }
  return false;
}

// Runs a program of this machine with args and extra environment entries,
// its standard output to out_file and its errors to err_file: the exit status,
// or -1 when it could not run.
int run_host_program(std::vector<std::string> args, const std::vector<std::string> &extra_env,
                     const std::string &out_file, const std::string &err_file) {
  // Everything the child needs is built before the fork: nothing is allocated after it.
  std::vector<std::string> env_strings(extra_env);
  for (char **e = environ; *e; ++e) env_strings.emplace_back(*e);
  std::vector<char *> argv = testsupport::c_argv(args), envp = testsupport::c_argv(env_strings);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int o = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(127);
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  return testsupport::wait_program(pid);
}

// iottrace pcap opened by Debian's tshark with the project's dissector: one
// interface per source, the wall time kept, the direction in the packet flags,
// serial frames (also inside a phone package) and cloud frames decoded.
TEST_F(Trace, PcapOpensInTsharkWithTheFramesDecoded) {
  if (!on_path("tshark")) GTEST_SKIP() << "tshark not installed (scripts/setup.sh installs it)";
  ASSERT_TRUE(trace::open(file, 16384));
  Bytes poll = serial_frame(0x06, 0x01, 0x010D, {0x39, 0x30, 0x00, 0x00});
  trace::record(trace::Source::kVehicle, trace::Dir::kIn, poll.data(), poll.size());
  Bytes bad = poll;
  bad[8] ^= 0xff;  // CRC no longer holds
  trace::record(trace::Source::kVehicle, trace::Dir::kIn, bad.data(), bad.size(), "check failed", trace::kRefused);
  Bytes inner = serial_frame(0x04, 0x06, 0xF418, {0x01});
  Bytes phone = {'A', 'T', '>', 0x00, 0x05, uint8_t(inner.size())};
  phone.insert(phone.end(), inner.begin(), inner.end());
  phone.push_back('\r');
  phone.push_back('\n');
  trace::record(trace::Source::kBle, trace::Dir::kOut, phone.data(), phone.size());
  trace::record(trace::Source::kCloud, trace::Dir::kIn, "01000000785634120002000200" "0100",
                "tl/ebike/devices/861234/cmd/request/c1", 1 << 2);
  trace::record(trace::Source::kModem, trace::Dir::kOut, "AT+CSQ\r");
  trace::close();
  trace::Scan s = scan();
  ASSERT_EQ(s.records.size(), 5u);

  const std::string out = sb.root() + "/out.pcapng", fields = sb.root() + "/fields.txt";
  const std::string tool = std::string(IOT_BINARY_DIR) + "/tools/iottrace/iottrace";
  int pid = testsupport::spawn_program(tool, {"pcap", file, out}, sb.root() + "/pcap.log");
  ASSERT_EQ(pid > 0 ? testsupport::wait_program(pid) : -1, 0);
  // tshark keeps its profile and caches under the sandbox. A host program,
  // so it is started directly (no emulator), with an argument vector.
  std::vector<std::string> args = {"tshark", "-n", "-X", "lua_script:" + std::string(IOT_SOURCE_DIR) + "/tools/wireshark/iot.lua",
                                   "-r", out, "-T", "fields", "-E", "separator=|"};
  for (const char *f : {"frame.interface_name", "frame.time_epoch", "frame.packet_flags_direction", "iot.refused",
                        "iot.serial.src", "iot.serial.msgid", "iot.serial.crc_ok", "iot.cloud.topic", "iot.cloud.cmd",
                        "iot.cloud.msgid", "iot.text"}) {
    args.push_back("-e");
    args.push_back(f);
  }
  ASSERT_EQ(run_host_program(args, {"HOME=" + sb.root(), "XDG_CONFIG_HOME=" + sb.root()}, fields,
                             sb.root() + "/tshark.log"),
            0)
      << "tshark failed; see " << sb.root() << "/tshark.log";
  std::ifstream in(fields);
  std::vector<std::vector<std::string>> rows;
  for (std::string l; std::getline(in, l);) {
    std::vector<std::string> cols;
    size_t at = 0;
    for (size_t bar; (bar = l.find('|', at)) != std::string::npos; at = bar + 1) cols.push_back(l.substr(at, bar - at));
    cols.push_back(l.substr(at));
    rows.push_back(cols);
  }
  ASSERT_EQ(rows.size(), 5u);
  struct Want {
    const char *iface, *flags, *refused, *src, *msgid, *crc_ok, *topic, *cmd, *msg, *text;
  } want[] = {
      {"vehicle", "0x00000001", "0", "0x01", "0x010d", "1", "", "", "", ""},
      {"vehicle", "0x00000001", "1", "0x01", "0x010d", "0", "", "", "", ""},
      {"ble", "0x00000002", "0", "0x06", "0xf418", "1", "", "", "", ""},
      {"cloud", "0x00000001", "0", "", "", "", "tl/ebike/devices/861234/cmd/request/c1", "2", "0x12345678", ""},
      {"modem", "0x00000002", "0", "", "", "", "", "", "", "AT+CSQ\\r"},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    const auto &r = rows[i];
    ASSERT_EQ(r.size(), 11u);
    const Want &w = want[i];
    EXPECT_EQ(r[0], w.iface);
    // The recorded wall time, to the microsecond tshark prints at least.
    char t[40];
    snprintf(t, sizeof t, "%lld.%06lld", (long long)(s.records[i].wall_ns / 1000000000),
             (long long)(s.records[i].wall_ns % 1000000000 / 1000));
    EXPECT_EQ(r[1].substr(0, strlen(t)), t);
    EXPECT_EQ(r[2], w.flags);
    EXPECT_EQ(r[3], w.refused);
    EXPECT_EQ(r[4], w.src);
    EXPECT_EQ(r[5], w.msgid);
    EXPECT_EQ(r[6], w.crc_ok);
    EXPECT_EQ(r[7], w.topic);
    EXPECT_EQ(r[8], w.cmd);
    EXPECT_EQ(r[9], w.msg);
    EXPECT_EQ(r[10], w.text);
  }
}

}  // namespace

namespace {

int run_tool(const std::string &dir, std::vector<std::string> args, std::string &out) {
  const std::string to = dir + "/tool.out";
  int pid = testsupport::spawn_program(std::string(IOT_BINARY_DIR) + "/tools/iottrace/iottrace", args, to);
  int st = pid > 0 ? testsupport::wait_program(pid) : -1;
  std::ifstream f(to);
  out.assign(std::istreambuf_iterator<char>(f), {});
  return st;
}

// A lock, a light and an extra-data exchange on the vehicle link: the unit's
// request, then the answer.
struct Exchange {
  Bytes request, answer;
};
std::vector<Exchange> exchanges(uint8_t light) {
  return {
      {serial_frame(0x01, 0x02, 0x011A, {0x01, 0x00}), serial_frame(0x02, 0x01, 0x011A, {0x01})},
      {serial_frame(0x01, 0x02, 0x0119, {light, 0x00}), serial_frame(0x02, 0x01, 0x0119, {0x01})},
      {serial_frame(0x05, 0x06, 0xF500, {}), serial_frame(0x06, 0x05, 0xF500, {'T', 'L', '0', '1'})},
  };
}

// Two recordings compared, and a recording replayed into a stand-in for the
// unit on the vehicle port: the same unit shows no difference; a unit that
// sends another light command shows it at the second frame, decoded; a
// periodic frame a place off is no difference, a missing one is.
TEST_F(Trace, ReplayAndDiffReportTheFirstDifferencePerSource) {
  ASSERT_TRUE(trace::open(file, 16384));
  for (const auto &x : exchanges(0x01)) {
    trace::record(trace::Source::kVehicle, trace::Dir::kOut, x.request.data(), x.request.size());
    trace::record(trace::Source::kVehicle, trace::Dir::kIn, x.answer.data(), x.answer.size());
  }
  trace::record(trace::Source::kCloud, trace::Dir::kOut, "0103000D", "tl/ebike/devices/1/cmd/response/a", 1 << 2);
  trace::close();
  const std::string changed = sb.root() + "/changed";
  ASSERT_TRUE(trace::open(changed, 16384));
  for (const auto &x : exchanges(0x02)) {
    trace::record(trace::Source::kVehicle, trace::Dir::kOut, x.request.data(), x.request.size());
    trace::record(trace::Source::kVehicle, trace::Dir::kIn, x.answer.data(), x.answer.size());
  }
  trace::record(trace::Source::kCloud, trace::Dir::kOut, "0103000D", "tl/ebike/devices/1/cmd/response/a", 1 << 2);
  trace::close();

  std::string out;
  EXPECT_EQ(run_tool(sb.root(), {"diff", file, file}, out), 0) << out;
  EXPECT_NE(out.find("{\"source\":\"vehicle\",\"recorded\":3,\"replayed\":3,\"same\":3}"), std::string::npos) << out;
  EXPECT_NE(out.find("{\"source\":\"cloud\",\"recorded\":1,\"replayed\":1,\"same\":1}"), std::string::npos) << out;
  EXPECT_EQ(run_tool(sb.root(), {"diff", file, changed}, out), 3) << out;
  EXPECT_NE(out.find("{\"source\":\"vehicle\",\"recorded\":3,\"replayed\":3,\"same\":2,\"missing\":1,\"extra\":1,"
                     "\"first_difference\":{\"recorded_index\":1,"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\"replayed_index\":1,"), std::string::npos) << out;
  EXPECT_NE(out.find("\"id\":\"0119\",\"len\":2,\"crc_ok\":true,\"payload\":\"0200\""), std::string::npos) << out;

  // A periodic frame a place earlier is no difference; one left out is, at its place.
  {
    const Bytes lock = exchanges(1)[0].request, light = exchanges(1)[1].request,
                poll = serial_frame(0x01, 0x06, 0x010D, {});
    struct Case {
      std::vector<Bytes> frames;
      int status;
      const char *want;
    } cases[] = {
        {{poll, lock, poll, light}, 0, "\"recorded\":4,\"replayed\":4,\"same\":4}"},
        {{lock, poll, light}, 3, "\"same\":3,\"missing\":1,\"extra\":0,\"first_difference\":{\"recorded_index\":3,"},
    };
    const std::string base = sb.root() + "/base", other = sb.root() + "/other";
    ASSERT_TRUE(trace::open(base, 8192));
    for (const Bytes &f : {lock, poll, light, poll}) trace::record(trace::Source::kVehicle, trace::Dir::kOut, f.data(), f.size());
    trace::close();
    for (const auto &c : cases) {
      ::unlink(other.c_str());
      ASSERT_TRUE(trace::open(other, 8192));
      for (const Bytes &f : c.frames) trace::record(trace::Source::kVehicle, trace::Dir::kOut, f.data(), f.size());
      trace::close();
      EXPECT_EQ(run_tool(sb.root(), {"diff", base, other}, out), c.status) << out;
      EXPECT_NE(out.find(c.want), std::string::npos) << out;
    }
  }

  // The live replay: the stand-in opens the port the replay set up, sends its
  // requests and checks each recorded answer comes after its request.
  for (uint8_t light : {uint8_t(0x01), uint8_t(0x02)}) {
    SCOPED_TRACE(int(light));
    const std::string root = sb.root() + "/bench" + std::to_string(light);
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    const std::string to = root + "/replay.out";
    int pid = testsupport::spawn_program(std::string(IOT_BINARY_DIR) + "/tools/iottrace/iottrace",
                                         {"replay", file, "--root", root, "--wait", "20", "--slack", "300", "--out", root + "/got"}, to);
    ASSERT_GT(pid, 0);
    const std::string port = root + "/dev/ttyHSL1";
    int fd = -1;
    for (int i = 0; i < 2000 && fd < 0; ++i) {
      fd = ::open(port.c_str(), O_RDWR | O_NOCTTY);
      if (fd < 0) usleep(5000);
    }
    ASSERT_GE(fd, 0) << port;
    for (const auto &x : exchanges(light)) {
      ASSERT_EQ(write(fd, x.request.data(), x.request.size()), ssize_t(x.request.size()));
      Bytes got;
      for (int i = 0; i < 400 && got.size() < x.answer.size(); ++i) {
        pollfd q{fd, POLLIN, 0};
        if (poll(&q, 1, 25) == 1) {
          uint8_t b[64];
          ssize_t n = read(fd, b, sizeof b);
          if (n > 0) got.insert(got.end(), b, b + n);
        }
      }
      EXPECT_EQ(got, x.answer);
    }
    int st = testsupport::wait_program(pid);
    ::close(fd);
    std::ifstream f(to);
    out.assign(std::istreambuf_iterator<char>(f), {});
    if (light == 0x01) {
      EXPECT_EQ(st, 0) << out;
      EXPECT_NE(out.find("{\"source\":\"vehicle\",\"recorded\":3,\"replayed\":3,\"same\":3}"), std::string::npos) << out;
    } else {
      EXPECT_EQ(st, 3) << out;
      EXPECT_NE(out.find("\"same\":2,\"missing\":1,\"extra\":1,\"first_difference\":{\"recorded_index\":1,\"recorded\":{"),
                std::string::npos)
          << out;
      EXPECT_NE(out.find("\"payload\":\"0100\"}},\"replayed_index\":1,\"replayed\":{"), std::string::npos) << out;
      EXPECT_NE(out.find("\"payload\":\"0200\"}}}"), std::string::npos) << out;
    }
    struct stat lst{};
    EXPECT_NE(lstat(port.c_str(), &lst), 0) << "the replay's port link is left behind";
    // What the unit sent, kept as a ring (the cloud was not part of this replay).
    EXPECT_EQ(run_tool(root, {"diff", file, root + "/got"}, out), 3) << out;
    EXPECT_NE(out.find(light == 0x01 ? "\"source\":\"vehicle\",\"recorded\":3,\"replayed\":3,\"same\":3}"
                                     : "\"source\":\"vehicle\",\"recorded\":3,\"replayed\":3,\"same\":2,"),
              std::string::npos)
        << out;
  }
}

// One line of the simulated modem's socket protocol, its answer or indication.
struct ModemClient {
  int fd = -1;
  modemwire::LineBuffer lb;
  explicit ModemClient(const std::string &root) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::string path = root + "/run/modem.sock";
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~ModemClient() {
    if (fd >= 0) ::close(fd);
  }
  void send_line(const std::string &l) { ASSERT_EQ(write(fd, l.data(), l.size()), ssize_t(l.size())); }
  bool next(modemwire::Msg &m, int wait_ms) {
    std::string line;
    for (int waited = 0; !lb.next(line); waited += 25) {
      pollfd q{fd, POLLIN, 0};
      if (waited > wait_ms) return false;
      if (poll(&q, 1, 25) != 1) continue;
      char b[4096];
      ssize_t n = read(fd, b, sizeof b);
      if (n <= 0) return false;
      lb.feed(b, size_t(n));
    }
    return modemwire::decode(line, m);
  }
};

// One AT exchange on the port under root, as the unit makes it: open, write, read to the final result.
std::string at_exchange(const std::string &root, const std::string &command) {
  int fd = ::open((root + "/dev/smd7").c_str(), O_RDWR | O_NOCTTY);
  if (fd < 0) return "(no port)";
  std::string got;
  EXPECT_EQ(write(fd, command.data(), command.size()), ssize_t(command.size()));
  for (int i = 0; i < 200 && got.find("OK\r\n") == std::string::npos && got.find("ERROR\r\n") == std::string::npos; ++i) {
    pollfd q{fd, POLLIN, 0};
    if (poll(&q, 1, 25) != 1) continue;
    char b[256];
    ssize_t n = read(fd, b, sizeof b);
    if (n > 0) got.append(b, size_t(n));
  }
  ::close(fd);
  return got;
}

// The replay standing in for the modem: each AT command answered with the
// answer recorded for it (a repeated one in turn, the data call's masked one
// matched as masked), the recorded epochs handed to the unit through the
// simulated modem's location service; a command the recording has no answer
// for is answered ERROR and reported, an epoch the unit took otherwise shows.
TEST_F(Trace, ReplayStandsInForTheModemAndItsGnss) {
  const std::string csq1 = "AT+CSQ\r\r\n+CSQ: 20,99\r\n\r\nOK\r\n", csq2 = "AT+CSQ\r\r\n+CSQ: 11,99\r\n\r\nOK\r\n",
                    cpin = "AT+CPIN?\r\r\n+CPIN: READY\r\n\r\nOK\r\n";
  const std::vector<std::string> epochs = {
      "$GPGGA,120000.00,4807.0380,N,01131.0000,E,1,08,0.9,545.4,M,46.9,M,,*4F\n"
      "$GPRMC,120000.00,A,4807.0380,N,01131.0000,E,0.0,0.0,030127,,,A*6C\n",
      "$GPGGA,120001.00,4807.0390,N,01131.0000,E,1,08,0.9,545.4,M,46.9,M,,*4F\n"
      "$GPRMC,120001.00,A,4807.0390,N,01131.0000,E,0.0,0.0,030127,,,A*6C\n"};
  ASSERT_TRUE(trace::open(file, 16384));
  trace::record(trace::Source::kModem, trace::Dir::kOut, "AT+CSQ\r\n");
  trace::record(trace::Source::kModem, trace::Dir::kIn, csq1, "end 3 ms");
  trace::record(trace::Source::kModem, trace::Dir::kOut, "AT+QICSGP=", "credentials masked");
  trace::record(trace::Source::kModem, trace::Dir::kIn, "", "end 2 ms");
  trace::record(trace::Source::kModem, trace::Dir::kOut, "AT+CSQ\r\n");
  trace::record(trace::Source::kModem, trace::Dir::kIn, csq2, "end 60 ms");
  trace::record(trace::Source::kModem, trace::Dir::kOut, "AT+CPIN?\r\n");
  trace::record(trace::Source::kModem, trace::Dir::kIn, cpin, "end 4 ms");
  for (const auto &e : epochs) trace::record(trace::Source::kGnss, trace::Dir::kIn, e, "epoch");
  trace::close();

  struct Case {
    const char *what;
    std::vector<std::pair<std::string, std::string>> exchanges;  // command, answer expected
    int status;
    std::vector<std::string> want;
  } cases[] = {
      {"the same unit",
       {{"AT+CSQ\r\n", csq1}, {"AT+QICSGP=1,1,\"apn\",\"user\",\"secret\"\r\n", "\r\nOK\r\n"}, {"AT+CSQ\r\n", csq2},
        {"AT+CPIN?\r\n", cpin}},
       0,
       {"{\"source\":\"modem\",\"recorded\":4,\"replayed\":4,\"same\":4}",
        "{\"source\":\"gnss\",\"recorded\":2,\"replayed\":2,\"same\":2}"}},
      {"a unit asking what was not recorded",
       {{"AT+CSQ\r\n", csq1}, {"AT+CGMM\r\n", "\r\nERROR\r\n"}, {"AT+CSQ\r\n", csq2}, {"AT+CSQ\r\n", "\r\nERROR\r\n"}},
       3,
       {"{\"source\":\"modem\",\"recorded\":4,\"replayed\":4,\"same\":2,\"no_recorded_answer\":2,"
        "\"first_without_answer\":\"AT+CGMM\",\"missing\":2,\"extra\":2,",
        "{\"source\":\"gnss\",\"recorded\":2,\"replayed\":2,\"same\":1,\"missing\":1,\"extra\":1,"
        "\"first_difference\":{\"recorded_index\":1,"}},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string root = sb.root() + "/modem" + std::to_string(n++);
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    modemsim::Options o;
    o.root = root;
    modemsim::ModemSim modem(o);
    std::string err;
    ASSERT_TRUE(modem.start(&err)) << err;
    // The unit's location session and its ring, where it records the epochs it takes.
    ModemClient loc(root);
    ASSERT_GE(loc.fd, 0);
    loc.send_line("Q 1 loc.open\n");
    modemwire::Msg m;
    ASSERT_TRUE(loc.next(m, 2000));
    loc.send_line("Q 2 loc.start client=" + m.str("client") + " session=1\n");
    ASSERT_TRUE(trace::open(root + "/iot/log/iot.trace", 16384));

    const std::string to = root + "/replay.out";
    int pid = testsupport::spawn_program(std::string(IOT_BINARY_DIR) + "/tools/iottrace/iottrace",
                                         {"replay", file, "--root", root, "--modem", "--wait", "20", "--slack", "500",
                                          "--settle", "300"},
                                         to);
    ASSERT_GT(pid, 0);
    // The replay takes the AT port over from the simulated modem.
    char target[256] = {};
    for (int i = 0; i < 2000; ++i) {
      ssize_t k = readlink((root + "/dev/smd7").c_str(), target, sizeof target - 1);
      if (k > 0 && std::string(target, size_t(k)) != modem.pty_path()) break;
      usleep(5000);
    }
    for (const auto &x : c.exchanges) {
      auto t0 = std::chrono::steady_clock::now();
      EXPECT_EQ(at_exchange(root, x.first), x.second) << x.first;
      // The recorded answer time is kept.
      if (x.second == csq2) {
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
      }
    }
    // The epochs as the unit takes them: the sentences up to each position report.
    std::string epoch;
    for (int taken = 0; taken < 2 && loc.next(m, 5000);) {
      if (m.verb == "loc.nmea") epoch += m.str("text") + "\n";
      if (m.verb != "loc.pos") continue;
      // The second case's unit takes its second epoch otherwise.
      if (c.status && taken == 1) epoch.insert(0, "$GPTXT,01,01,02,reordered*00\n");
      trace::record(trace::Source::kGnss, trace::Dir::kIn, epoch, "epoch");
      epoch.clear();
      ++taken;
    }
    int st = testsupport::wait_program(pid);
    trace::close();
    std::ifstream f(to);
    std::string out(std::istreambuf_iterator<char>(f), {});
    EXPECT_EQ(st, c.status) << out;
    for (const auto &w : c.want) EXPECT_NE(out.find(w), std::string::npos) << w << "\n" << out;
    // The AT port is the simulated modem's again.
    ssize_t k = readlink((root + "/dev/smd7").c_str(), target, sizeof target - 1);
    EXPECT_EQ(k > 0 ? std::string(target, size_t(k)) : "", modem.pty_path());
    modem.stop();
  }
}

}  // namespace
