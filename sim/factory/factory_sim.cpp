// Simulated factory tester on a pseudo-terminal. The frame code is written
// independently of the unit's (bitwise CRC, own parser), so the two check each other.
#include "factory/factory_sim.h"

#include "common/control.h"
#include "common/simcommon.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace factorysim {
namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// lstat does not follow links, so a link whose target is gone still counts as present.
bool exists(const std::string &p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

// The "t" and "data" of the journal's write lines for one path, in order.
struct LedWrite {
  double t;
  std::string data;
};
// Reads the journal from byte offset from, so writes before that point are left out. Lines are
// matched as plain text, not parsed as JSON, so the journal must write its keys and values without
// spaces around the colon. A missing journal gives an empty list, which check_leds reports as a
// missing write.
std::vector<LedWrite> led_writes(const std::string &journal, size_t from, const std::string &path) {
  std::vector<LedWrite> out;
  std::ifstream in(journal);
  if (!in) return out;
  in.seekg(std::streamoff(from));
  std::string line;
  const std::string want = "\"path\":\"" + path + "\"";
  while (std::getline(in, line)) {
    if (line.find("\"act\":\"write\"") == std::string::npos || line.find(want) == std::string::npos) continue;
    LedWrite w{0, ""};
    size_t t = line.find("\"t\":");
    if (t != std::string::npos) w.t = atof(line.c_str() + t + 4);
    size_t d = line.find("\"data\":\"");
    if (d != std::string::npos) {
      size_t e = line.find('"', d + 8);
      w.data = line.substr(d + 8, e == std::string::npos ? std::string::npos : e - d - 8);
    }
    out.push_back(w);
  }
  return out;
}

// Each little-endian signed 32-bit field within its range.
bool within(const Bytes &payload, const std::vector<std::pair<int64_t, int64_t>> &ranges) {
  if (payload.size() != 4 * ranges.size()) return false;
  for (size_t i = 0; i < ranges.size(); ++i) {
    const uint8_t *p = payload.data() + 4 * i;
    int32_t x = int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
    if (x < ranges[i].first || x > ranges[i].second) return false;
  }
  return true;
}

}  // namespace

// Starts at 0xFFFF and feeds each byte in at the top, high bit first, with polynomial 0x1021, no
// reflection and no final XOR. The ASCII digits "123456789" give 0x29B1, a quick test after any
// change.
uint16_t FactorySim::crc16(const uint8_t *data, size_t len) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < len; ++i) {
    crc ^= uint16_t(data[i] << 8);
    for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
  }
  return crc;
}

// Layout: 0x02, dst, src, id, payload length, payload, CRC, 0x03, with the two-byte fields low
// byte first, so id 0xF418 goes out as 18 F4. The CRC covers dst through the payload and leaves
// out the start byte. The fixed parts add up to 10 bytes, the number reader_loop and run_row count
// with.
Bytes FactorySim::frame(uint8_t dst, uint8_t src, uint16_t id, const Bytes &payload) {
  Bytes f{0x02, dst, src, uint8_t(id & 0xFF), uint8_t(id >> 8), uint8_t(payload.size() & 0xFF),
          uint8_t((payload.size() >> 8) & 0xFF)};
  f.insert(f.end(), payload.begin(), payload.end());
  uint16_t crc = crc16(f.data() + 1, f.size() - 1);
  f.push_back(uint8_t(crc & 0xFF));
  f.push_back(uint8_t(crc >> 8));
  f.push_back(0x03);
  return f;
}

std::string FactorySim::hex(const Bytes &b) {
  std::string s;
  char buf[4];
  for (size_t i = 0; i < b.size(); ++i) {
    snprintf(buf, sizeof(buf), i ? " %02X" : "%02X", b[i]);
    s += buf;
  }
  return s;
}

// Spaces, colons and commas are skipped wherever they stand, so "5A A5", "5A:A5" and "5AA5" are
// the same two bytes. An odd number of digits or any other character, including the x of 0x, gives
// false with out empty.
bool FactorySim::parse_hex(const std::string &text, Bytes &out) {
  out.clear();
  std::string digits;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == ',') continue;
    if (!isxdigit(static_cast<unsigned char>(c))) return false;
    digits += c;
  }
  if (digits.size() % 2) return false;
  for (size_t i = 0; i < digits.size(); i += 2) out.push_back(uint8_t(strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
  return true;
}

FactorySim::FactorySim(Options opt) : opt_(std::move(opt)) {
  pace_ = opt_.pace;
  timeout_ms_ = opt_.timeout_ms;
  ble_mode_ = opt_.ble;
}

FactorySim::~FactorySim() { stop(); }

bool FactorySim::start(std::string *error) {
  if (!simcommon::open_linked_pty(link_path(), master_, slave_, slave_path_, error)) {
    stop();
    return false;
  }
  running_ = true;
  reader_ = std::thread([this] { reader_loop(); });
  return true;
}

// The reader is joined before the descriptors close, because it polls and reads master_. Setting
// both to -1 and testing joinable() lets a second call pass through, as happens when the
// destructor follows an explicit stop().
void FactorySim::stop() {
  running_ = false;
  cv_.notify_all();
  if (reader_.joinable()) reader_.join();
  simcommon::remove_own_link(link_path(), slave_path_);
  if (slave_ >= 0) ::close(slave_);
  if (master_ >= 0) ::close(master_);
  slave_ = master_ = -1;
}

// cur collects one frame and is empty between frames; bytes are dropped until 0x02 starts one. At
// 7 bytes the length field is known and expected becomes the whole size; at that size the end byte
// and CRC decide between inbox_ and bad_in. A pause of more than 100 ms drops a half-built frame,
// tested when poll finds nothing to read.
void FactorySim::reader_loop() {
  Bytes cur;
  size_t expected = 0;
  auto last = Clock::now();
  while (running_) {
    struct pollfd p{master_, POLLIN, 0};
    int r = ::poll(&p, 1, 20);
    if (r <= 0 || !(p.revents & POLLIN)) {
      if (r > 0 && (p.revents & (POLLHUP | POLLERR))) usleep(10000);
      if (!cur.empty() && ms_since(last) > 100) cur.clear();  // the port's own gap rule
      continue;
    }
    uint8_t buf[512];
    ssize_t n = ::read(master_, buf, sizeof(buf));
    if (n <= 0) {
      usleep(5000);
      continue;
    }
    last = Clock::now();
    for (ssize_t i = 0; i < n; ++i) {
      uint8_t b = buf[i];
      if (cur.empty()) {
        if (b == 0x02) cur.push_back(b);
        continue;
      }
      cur.push_back(b);
      if (cur.size() == 7) {
        // Length plus the 10 fixed bytes: 04 00 gives 14. More than 2090 payload bytes is refused
        // here rather than waiting for bytes that may not come.
        expected = size_t(cur[5] | (cur[6] << 8)) + 10;
        if (expected > 2100) {
          cur.clear();
          continue;
        }
      }
      if (cur.size() >= 7 && cur.size() == expected) {
        uint16_t crc = uint16_t(cur[expected - 3] | (cur[expected - 2] << 8));
        std::lock_guard<std::mutex> g(mu_);
        // expected - 4 leaves out the start byte, the two CRC bytes and the end byte; a frame
        // without payload is checked over 6 bytes.
        if (cur.back() == 0x03 && crc == crc16(cur.data() + 1, expected - 4)) {
          ++stats_.frames_in;
          inbox_.push_back(cur);
          if (inbox_.size() > 64) inbox_.pop_front();
          cv_.notify_all();
        } else {
          ++stats_.bad_in;
        }
        cur.clear();
      }
    }
  }
}

// Callers hold write_mu_, so that two frames cannot mix on the line. Paced at 115200 baud, a
// 10-byte frame takes about 0.87 ms.
void FactorySim::write_bytes(const uint8_t *p, size_t n) {
  if (master_ < 0) return;
  if (pace_) simcommon::write_paced(master_, p, n, simcommon::byte_ns_at(115200), running_, 200);
  else simcommon::write_all(master_, p, n, running_, 500);
}

void FactorySim::send(const Bytes &f) {
  std::lock_guard<std::mutex> g(write_mu_);
  write_bytes(f.data(), f.size());
  // mu_ is taken only after the write is done, so the reader can file answers during a slow paced
  // write. Where both locks are held, write_mu_ comes first.
  std::lock_guard<std::mutex> s(mu_);
  ++stats_.frames_out;
}

// Looks through the inbox before testing the deadline, so a frame that is already there is found
// even with wait_ms 0. The deadline is fixed at entry, and unrelated frames do not extend it.
// Frames for another id or destination stay in the inbox; the source is not compared here but in
// run_row.
std::optional<Bytes> FactorySim::wait_frame(uint16_t id, int wait_ms) {
  std::unique_lock<std::mutex> lk(mu_);
  auto end = Clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    for (auto it = inbox_.begin(); it != inbox_.end(); ++it) {
      const Bytes &f = *it;
      if (f[1] == kTester && uint16_t(f[3] | (f[4] << 8)) == id) {
        Bytes out = f;
        inbox_.erase(it);
        return out;
      }
    }
    if (!running_ || Clock::now() >= end) return std::nullopt;
    cv_.wait_until(lk, end);
  }
}

Bytes FactorySim::exchange_frame(const Bytes &f, uint16_t id, int wait_ms) {
  {
    std::lock_guard<std::mutex> g(mu_);
    inbox_.clear();  // a late answer to an earlier row is not this row's
  }
  send(f);
  auto got = wait_frame(id, wait_ms);
  return got ? *got : Bytes{};
}

Bytes FactorySim::exchange(uint16_t id, const Bytes &payload, int wait_ms) {
  return exchange_frame(frame(kUnit, kTester, id, payload), id, wait_ms);
}

// Takes mu_, so it must not be called with that lock held. In auto mode the path is looked up anew
// on each call, so the answer can change between two rows.
bool FactorySim::ble_enabled() const {
  std::lock_guard<std::mutex> g(mu_);
  if (ble_mode_ == "on") return true;
  if (ble_mode_ == "off") return false;
  return exists(opt_.root + "/dev/ttyHSL2");
}

Stats FactorySim::stats() const {
  std::lock_guard<std::mutex> g(mu_);
  return stats_;
}

size_t FactorySim::journal_size() const {
  struct stat st;
  return stat((opt_.root + "/run/platform.journal").c_str(), &st) == 0 ? size_t(st.st_size) : 0;
}

// Looks at the last writes after from. For net the last one must be "1"; for gps the last two must
// be "1" then "0", 200 to 400 ms apart: times 10.00 and 10.26 give 260 ms and pass. Returns an
// empty string on success, otherwise the reason.
std::string FactorySim::check_leds(Row::Led led, size_t from) const {
  const std::string journal = opt_.root + "/run/platform.journal";
  if (led == Row::Led::kNet) {
    auto w = led_writes(journal, from, "/sys/bus/platform/drivers/ledctrl/net_led");
    if (w.empty() || w.back().data != "1") return "no \"1\" written to net_led";
    return "";
  }
  auto w = led_writes(journal, from, "/sys/bus/platform/drivers/ledctrl/gps_led");
  if (w.size() < 2 || w[w.size() - 2].data != "1" || w.back().data != "0") return "gps_led not written \"1\" then \"0\"";
  double gap_ms = (w.back().t - w[w.size() - 2].t) * 1000.0;
  if (gap_ms < 200 || gap_ms > 400) return "gps_led off after " + std::to_string(int(gap_ms)) + " ms, not about 250";
  return "";
}

RowResult FactorySim::run_row(const Row &r) {
  RowResult res{r.name, r.id, "PASS", "", 0};
  if (r.needs_ble && !ble_enabled()) {
    res.verdict = "SKIP";
    res.detail = "no simulated BLE MCU";
    return res;
  }
  // The GNSS LED row answers only after its 250 ms blink.
  const int wait = timeout_ms_.load() + (r.led == Row::Led::kGps ? 300 : 0);
  // Taken before the request, so that check_leds leaves out writes from earlier rows.
  size_t journal_from = journal_size();
  auto t0 = Clock::now();
  Bytes got = exchange(r.id, r.payload, wait);
  res.ms = ms_since(t0);
  const Expect &e = r.expect;
  if (e.silent) {
    if (!got.empty()) {
      res.verdict = "FAIL";
      res.detail = "expected silence, got " + hex(got);
    } else {
      res.detail = "silent over " + std::to_string(wait) + " ms";
    }
    return res;
  }
  if (got.empty()) {
    res.verdict = "FAIL";
    res.detail = "no answer within " + std::to_string(wait) + " ms";
    return res;
  }
  // Cannot wrap below zero: reader_loop passes on only frames of 10 bytes or more.
  const size_t n = got.size() - 10;
  Bytes payload(got.begin() + 7, got.begin() + 7 + long(n));
  bool ok = got[2] == e.src;
  // Ranges take precedence, then the exact payload, then the length alone. The exact case compares
  // the whole frame, CRC and addresses included.
  if (!e.ranges.empty()) ok = ok && within(payload, e.ranges);
  else if (e.any_len == -1) ok = ok && got == frame(kTester, e.src, r.id, e.payload);
  else ok = ok && int(n) == e.any_len;
  if (!ok) {
    Bytes want = e.any_len == -1 && e.ranges.empty() ? frame(kTester, e.src, r.id, e.payload) : Bytes{};
    res.verdict = "FAIL";
    res.detail = "got " + hex(got) + (want.empty() ? "" : ", want " + hex(want));
    return res;
  }
  if (r.led != Row::Led::kNone) {
    std::string led = check_leds(r.led, journal_from);
    if (!led.empty()) {
      res.verdict = "FAIL";
      res.detail = led;
      return res;
    }
  }
  res.detail = hex(payload);
  return res;
}

// run_mu_ keeps a run and a soak from taking each other's answers out of the inbox. It is held
// while each is called, so that callback must not start run() or soak(): the mutex is not
// recursive.
RunSummary FactorySim::run(const std::function<void(const RowResult &)> &each) {
  std::lock_guard<std::mutex> g(run_mu_);
  RunSummary s;
  auto t0 = Clock::now();
  for (const Row &r : table(opt_.values)) {
    RowResult res = run_row(r);
    if (res.verdict == "PASS") ++s.pass;
    else if (res.verdict == "SKIP") ++s.skip;
    else ++s.fail;
    if (each) each(res);
    s.rows.push_back(res);
  }
  s.seconds = ms_since(t0) / 1000.0;
  return s;
}

std::string FactorySim::soak(int seconds, unsigned seed) {
  std::lock_guard<std::mutex> g(run_mu_);
  unsigned rng = seed;
  unsigned long good = 0, answered = 0, faults = 0;
  const Bytes query = frame(kUnit, kTester, 0xF418, {});
  const Bytes want = frame(kTester, kUnit, 0xF418, {0x01, 0x03, 0x00, 0x0D});
  auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end && running_) {
    Bytes bad;
    switch (rand_r(&rng) % 4) {
      case 0:  // garbage
        for (int i = 0, k = 1 + rand_r(&rng) % 40; i < k; ++i) bad.push_back(uint8_t(rand_r(&rng)));
        break;
      case 1:  // bad CRC
        bad = query;
        bad[7] ^= uint8_t(1 + rand_r(&rng) % 255);
        break;
      case 2: {  // a gap over 100 ms inside a frame
        std::lock_guard<std::mutex> w(write_mu_);
        write_bytes(query.data(), 5);
        usleep(150000);
        write_bytes(query.data() + 5, query.size() - 5);
        break;
      }
      default: {  // a declared length over 2100, then some of its bytes
        uint16_t n = uint16_t(2091 + rand_r(&rng) % 3000);
        bad = {0x02, kUnit, kTester, 0x18, 0xF4, uint8_t(n & 0xFF), uint8_t(n >> 8)};
        for (int i = 0; i < 30; ++i) bad.push_back(uint8_t(rand_r(&rng) & 0xFD));  // no start bytes
        break;
      }
    }
    if (!bad.empty()) {
      std::lock_guard<std::mutex> w(write_mu_);
      write_bytes(bad.data(), bad.size());
    }
    ++faults;
    {
      std::lock_guard<std::mutex> s(mu_);
      ++stats_.faults_out;
    }
    usleep(120000);  // a silence ends whatever the fault left half-assembled
    ++good;
    if (exchange_frame(query, 0xF418, timeout_ms_.load()) == want) ++answered;
  }
  std::ostringstream o;
  o << "{\"faults\":" << faults << ",\"queries\":" << good << ",\"answered\":" << answered << "}";
  return o.str();
}

std::string FactorySim::command(const std::string &line) {
  std::vector<std::string> w = simcommon::words(line);
  if (w.empty()) return "error empty";
  if (w[0] == "status") {
    Stats s = stats();
    std::ostringstream o;
    o << "ok {\"frames_in\":" << s.frames_in << ",\"bad_in\":" << s.bad_in << ",\"frames_out\":" << s.frames_out
      << ",\"faults_out\":" << s.faults_out << ",\"ble\":" << (ble_enabled() ? 1 : 0)
      << ",\"timeout_ms\":" << timeout_ms_.load() << ",\"pace\":" << (pace_ ? 1 : 0) << "}";
    return o.str();
  }
  if (w[0] == "help" && w.size() == 1)
    return "ok commands: status | run | send ID_HEX [PAYLOAD_HEX] | soak SECONDS [SEED] | ble on|off|auto"
           " | timeout MS | pace on|off | faults off | help (docs/factory.md)";
  // The tester has no fault switches of its own; the word is there so every simulator takes it.
  if (w[0] == "faults" && w.size() == 2 && w[1] == "off") return "ok faults off";
  if (w[0] == "run") {
    std::string out;
    RunSummary s = run([&](const RowResult &r) {
      char buf[64];
      snprintf(buf, sizeof(buf), "%s %04X %-24s %7.1f ms ", r.verdict.c_str(), r.id, r.name.c_str(), r.ms);
      out += buf + r.detail + "\n";
    });
    return out + (s.fail == 0 ? "ok " : "fail ") + s.json();
  }
  if (w[0] == "send" && (w.size() == 2 || w.size() == 3)) {
    Bytes id_bytes, payload;
    if (!parse_hex(w[1], id_bytes) || id_bytes.size() != 2) return "error bad message id";
    if (w.size() == 3 && !parse_hex(w[2], payload)) return "error bad payload";
    uint16_t id = uint16_t(id_bytes[0] << 8 | id_bytes[1]);
    Bytes got = exchange(id, payload, timeout_ms_.load());
    if (got.empty()) return "ok none";
    return "ok " + hex(got);
  }
  if (w[0] == "soak" && (w.size() == 2 || w.size() == 3)) {
    int secs = atoi(w[1].c_str());
    if (secs < 1 || secs > 3600) return "error seconds";
    // A seed of its own for each piece of a long soak run piecewise (factorytool's progress lines).
    unsigned seed = w.size() == 3 ? unsigned(strtoul(w[2].c_str(), nullptr, 10)) : 7;
    return "ok " + soak(secs, seed);
  }
  if (w[0] == "ble" && w.size() == 2 && (w[1] == "on" || w[1] == "off" || w[1] == "auto")) {
    std::lock_guard<std::mutex> g(mu_);
    ble_mode_ = w[1];
    return "ok";
  }
  if (w[0] == "timeout" && w.size() == 2) {
    int ms = atoi(w[1].c_str());
    if (ms < 1 || ms > 60000) return "error timeout";
    timeout_ms_ = ms;
    return "ok";
  }
  if (w[0] == "pace" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
    pace_ = w[1] == "on";
    return "ok";
  }
  return simcommon::unknown_command(line);
}

}  // namespace factorysim
