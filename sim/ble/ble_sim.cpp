// Simulated BLE MCU. Its frame code is written apart from the unit's (bitwise
// CRCs, own stream parser), so the two check each other.
#include "ble/ble_sim.h"

#include "common/control.h"
#include "common/simcommon.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace blesim {
namespace {

// Plays the MCU on the master end of a pseudo-terminal. start() opens the terminal and runs two
// threads: one cuts the incoming stream into frames and hands each to the handler for its format,
// the other checks the watchdog deadline. Handlers log what arrives, answer queries directly, and
// queue packages for app_request(), which waits on a condition variable. mu_ guards the records,
// answers, watchdog state and key callback, write_mu_ keeps outgoing frames whole, and the fault
// switches are atomics. command() drives it from text lines.
constexpr uint8_t kUnit = 0x06, kApp = 0x04, kBle = 0x07;

std::string hex(const std::vector<uint8_t> &b, size_t from = 0, size_t to = std::string::npos) {
  std::string s;
  char buf[4];
  for (size_t i = from; i < b.size() && i < to; ++i) {
    snprintf(buf, sizeof(buf), "%02X", b[i]);
    s += buf;
  }
  return s;
}

// Spaces are dropped first, so "02 06" and "0206" give the same bytes. Empty text succeeds with no
// bytes, which lets a command leave its payload out. On failure, out may already hold the bytes
// parsed so far.
bool parse_hex_bytes(const std::string &text, std::vector<uint8_t> &out) {
  std::string t;
  for (char c : text)
    if (c != ' ') t += c;
  if (t.size() % 2) return false;
  for (size_t i = 0; i < t.size(); i += 2) {
    char *end = nullptr;
    std::string b = t.substr(i, 2);
    long v = strtol(b.c_str(), &end, 16);
    if (!end || *end) return false;
    out.push_back(uint8_t(v));
  }
  return true;
}

}  // namespace

uint16_t BleSim::crc16(const uint8_t *d, size_t n) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < n; ++i) {
    // This CRC works from the top bit down, so each byte enters at the high end of the register.
    crc ^= uint16_t(d[i] << 8);
    for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
  }
  return crc;
}

uint16_t BleSim::crc_arc(const uint8_t *d, size_t n) {
  uint16_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc ^= d[i];
    // The reflected form works from the low bit up; 0xA001 is the polynomial 0x8005 with its bits
    // reversed.
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
  }
  return crc;
}

std::vector<uint8_t> BleSim::frame(uint8_t dst, uint8_t src, uint16_t id, const std::vector<uint8_t> &p) {
  // Ten bytes surround the payload: seven of header, two of CRC and the end mark. An empty 0xF402
  // query from node 6 to node 7 begins 02 07 06 02 F4 00 00.
  std::vector<uint8_t> f = {0x02, dst, src, uint8_t(id & 0xFF), uint8_t(id >> 8), uint8_t(p.size() & 0xFF),
                            uint8_t(p.size() >> 8)};
  f.insert(f.end(), p.begin(), p.end());
  // The CRC runs from the destination to the end of the payload; the start byte is left out.
  uint16_t crc = crc16(f.data() + 1, f.size() - 1);
  f.push_back(uint8_t(crc & 0xFF));
  f.push_back(uint8_t(crc >> 8));
  f.push_back(0x03);
  return f;
}

std::string BleSim::frame_json(const std::vector<uint8_t> &f) {
  if (f.size() < 10) return "{\"answer\":null}";
  char head[96];
  snprintf(head, sizeof(head), "{\"dst\":%u,\"src\":%u,\"id\":\"%04X\",\"len\":%zu,\"payload\":\"", f[1], f[2],
           unsigned(f[3] | (f[4] << 8)), f.size() - 10);
  std::string s = head + hex(f, 7, f.size() - 3) + "\",\"text\":\"";
  // Writing the bound as i + 3 stops before the CRC and end mark without an unsigned subtraction.
  // Quotes and backslashes become dots, so the JSON needs no escaping.
  for (size_t i = 7; i + 3 < f.size(); ++i) {
    char c = char(f[i]);
    s += (c >= 32 && c < 127 && c != '"' && c != '\\') ? c : '.';
  }
  return s + "\"}";
}

BleSim::BleSim(Options opt) : opt_(std::move(opt)), rng_(opt_.seed) {
  pace_ = opt_.pace;
  silent_ack_ = opt_.silent_ack;
  voltage_ = opt_.voltage_mv;
  main_battery_ = opt_.main_battery;
  // A zero or negative scale would stop the clock or run it backwards, and the watchdog could then
  // not expire.
  if (opt_.clock_scale <= 0) opt_.clock_scale = 1.0;
}

BleSim::~BleSim() { stop(); }

std::string BleSim::link_path() const { return opt_.root + opt_.link; }

void BleSim::on_key_line(std::function<void(bool)> fn) {
  std::lock_guard<std::mutex> g(mu_);
  key_cb_ = std::move(fn);
}

int64_t BleSim::now_ms() const {
  auto real = std::chrono::steady_clock::now() - t0_;
  // At scale 10, six real seconds read as 60000 ms, the length of the default watchdog timeout.
  return int64_t(double(std::chrono::duration_cast<std::chrono::milliseconds>(real).count()) * opt_.clock_scale);
}

bool BleSim::start(std::string *error) {
  // Set before the threads start, because both reach now_ms(), which reads t0_ without a lock.
  t0_ = std::chrono::steady_clock::now();
  if (!simcommon::open_linked_pty(link_path(), master_, slave_, slave_path_, error)) {
    // Also cleans up after a partial open; the threads do not exist yet, so the joins are skipped.
    stop();
    return false;
  }
  // Must be true before the threads are created, or their loops could end at once.
  running_ = true;
  reader_ = std::thread([this] { reader_loop(); });
  watchdog_ = std::thread([this] { watchdog_loop(); });
  return true;
}

void BleSim::stop() {
  // The flag goes first so that both loops and a waiting app_request() can end. The descriptors
  // are closed only after the joins, since the reader still polls master_ until then. Setting them
  // to -1 lets the destructor call this again after an explicit stop.
  running_ = false;
  answer_cv_.notify_all();
  if (reader_.joinable()) reader_.join();
  if (watchdog_.joinable()) watchdog_.join();
  simcommon::remove_own_link(link_path(), slave_path_);
  if (slave_ >= 0) ::close(slave_);
  if (master_ >= 0) ::close(master_);
  slave_ = master_ = -1;
}

void BleSim::record(Record r) {
  std::lock_guard<std::mutex> g(mu_);
  // Stamped inside the lock, so the order of the list agrees with the times.
  r.t_ms = now_ms();
  records_.push_back(std::move(r));
  // Drops the oldest quarter in one go instead of shifting the vector for each new record: 4097
  // entries become 3073.
  if (records_.size() > 4096) records_.erase(records_.begin(), records_.begin() + 1024);
}

std::vector<Record> BleSim::records() const {
  std::lock_guard<std::mutex> g(mu_);
  return records_;
}

void BleSim::clear_records() {
  std::lock_guard<std::mutex> g(mu_);
  records_.clear();
  answers_.clear();
}

bool BleSim::watchdog_armed() const {
  std::lock_guard<std::mutex> g(mu_);
  return wd_armed_;
}

int BleSim::watchdog_expiries() const {
  std::lock_guard<std::mutex> g(mu_);
  return wd_expiries_;
}

// An armed watchdog unfed past its timeout expires (on the real bike it would
// cut the unit's power); it is recorded and disarmed.
void BleSim::watchdog_loop() {
  while (running_) {
    usleep(20000);
    std::lock_guard<std::mutex> g(mu_);
    if (!wd_armed_) continue;
    int64_t now = now_ms();
    // The comparison is strict and runs on the simulated clock: with a timeout of 60, a gap of
    // exactly 60000 ms does not expire yet.
    if (now - wd_last_feed_ms_ > int64_t(wd_timeout_s_) * 1000) {
      wd_armed_ = false;
      ++wd_expiries_;
      Record r;
      r.t_ms = now;
      r.kind = "expired";
      r.value = uint16_t(wd_timeout_s_);
      // Pushed directly because record() would lock mu_ again, and this thread already holds that
      // non-recursive mutex.
      records_.push_back(r);
    }
  }
}

// The stream carries three formats: serial frames (0x02, low length byte),
// caret frames (0x5E 00 T) and phone packages ("AT>" 00 05 L frame CR LF).
void BleSim::reader_loop() {
  std::vector<uint8_t> cur;
  size_t expected = 0;
  // Bootloader face: SLIP frames.
  std::vector<uint8_t> sl;
  size_t sl_wire = 0;
  bool sl_esc = false, sl_broken = false;
  auto last = std::chrono::steady_clock::now();
  while (running_) {
    struct pollfd p{master_, POLLIN, 0};
    int r = ::poll(&p, 1, 50);
    if (r <= 0 || !(p.revents & POLLIN)) {
      if (r > 0 && (p.revents & (POLLHUP | POLLERR))) usleep(20000);
      if (!cur.empty() && std::chrono::steady_clock::now() - last > std::chrono::milliseconds(500)) {
        Record rec;
        rec.kind = "bad";
        rec.bytes = cur;
        record(rec);
        cur.clear();
      }
      continue;
    }
    uint8_t buf[512];
    ssize_t n = ::read(master_, buf, sizeof(buf));
    if (n <= 0) {
      usleep(20000);
      continue;
    }
    last = std::chrono::steady_clock::now();
    for (ssize_t i = 0; i < n; ++i) {
      uint8_t b = buf[i];
      if (boot_) {
        ++dfu_in_;
        ++sl_wire;
        if (b == 0xC0) {
          if (!sl.empty() && !sl_broken && !sl_esc) handle_dfu(sl, sl_wire);
          else if (sl_broken || sl_esc) {
            Record rec;
            rec.kind = "bad";
            rec.bytes = sl;
            record(rec);
          }
          sl.clear();
          sl_wire = 0;
          sl_esc = sl_broken = false;
        } else if (sl_esc) {
          sl_esc = false;
          if (b == 0xDC) sl.push_back(0xC0);
          else if (b == 0xDD) sl.push_back(0xDB);
          else sl_broken = true;
        } else if (b == 0xDB) {
          sl_esc = true;
        } else if (sl.size() < 4096) {
          sl.push_back(b);
        } else {
          sl_broken = true;
        }
        continue;
      }
      if (cur.empty()) {
        if (b != 0x02 && b != 0x5E && b != 'A') continue;
        expected = 0;
      }
      cur.push_back(b);
      const uint8_t kind = cur[0];
      if (kind == 0x02 && cur.size() == 6) expected = size_t(cur[5]) + 10;
      if (kind == 0x5E && cur.size() == 3) expected = cur[2] < 6 ? 0 : cur[2];
      if (kind == 'A' && cur.size() == 6) expected = size_t(cur[5]) + 8;
      if ((kind == 0x5E && cur.size() == 3 && expected == 0) ||
          (kind == 'A' && cur.size() <= 3 && cur.back() != "AT>"[cur.size() - 1])) {
        cur.clear();
        continue;
      }
      if (expected && cur.size() == expected) {
        // Paced: what the unit wrote has only fully arrived after its wire time.
        if (pace_) std::this_thread::sleep_for(std::chrono::microseconds(cur.size() * 1000000 / 3840));
        if (kind == 0x02) handle_frame(cur);
        else if (kind == 0x5E) handle_caret(cur);
        else handle_package(cur);
        cur.clear();
        expected = 0;
      }
    }
  }
}

void BleSim::handle_package(const std::vector<uint8_t> &p) {
  const size_t L = p[5];
  // The L >= 10 test guards the indexing below: f[L - 3] and f[5] exist only if a complete minimal
  // frame is inside.
  bool ok = p.size() == L + 8 && p[3] == 0x00 && p[4] == 0x05 && p[p.size() - 2] == 0x0D && p.back() == 0x0A && L >= 10;
  std::vector<uint8_t> f;
  if (ok) {
    f.assign(p.begin() + 6, p.begin() + 6 + long(L));
    uint16_t crc = uint16_t(f[L - 3] | (f[L - 2] << 8));
    // The inner length must agree with the outer one. For L = 12 the payload is 2 and the CRC
    // covers the 8 bytes from f[1] to f[8].
    ok = f[0] == 0x02 && f.back() == 0x03 && f[5] == L - 10 && crc == crc16(f.data() + 1, L - 4);
  }
  Record r;
  r.kind = ok ? "package" : "bad";
  r.bytes = p;
  // Called before mu_ is taken below, because record() locks it too.
  record(r);
  if (!ok) {
    std::lock_guard<std::mutex> g(mu_);
    ++bad_packages_;
    return;
  }
  std::lock_guard<std::mutex> g(mu_);
  answers_.push_back(f);
  // With nobody collecting answers the queue would keep growing, so the oldest is given up beyond
  // 256.
  if (answers_.size() > 256) answers_.pop_front();
  answer_cv_.notify_all();
}

void BleSim::handle_dfu(const std::vector<uint8_t> &req, size_t wire_bytes) {
  // Paced: a request has only fully arrived after its wire time.
  if (pace_) std::this_thread::sleep_for(std::chrono::microseconds(wire_bytes * 1000000 / 3840));
  if (req[0] != 0x08) {
    Record r;
    r.kind = "dfu";
    r.cmd = req[0];
    r.bytes = req;
    record(r);
  }
  int before = dfu_.images_run();
  DfuTarget::Reply rep = silence_ ? DfuTarget::Reply{} : dfu_.handle(req);
  // State first, reply last: whoever reads the reply sees the chip as it is
  // after this request (its record, and back in its application after an execute).
  if (dfu_.images_run() != before) {
    Record r;
    r.kind = "image";
    r.value = uint16_t(dfu_.images_run());
    record(r);
  }
  if (dfu_.take_leave()) boot_ = false;  // the chip restarts into its application
  if (!rep.none) {
    dfu_out_ += rep.bytes.size();
    send_raw(rep.bytes);
  }
}

void BleSim::handle_caret(const std::vector<uint8_t> &f) {
  const size_t T = f.size();
  uint16_t crc = uint16_t((f[T - 2] << 8) | f[T - 1]);
  Record r;
  r.bytes = f;
  if (f[1] != 0x00 || crc != crc_arc(f.data(), T - 2)) {
    r.kind = "bad";
    record(r);
    return;
  }
  r.kind = "caret";
  r.cmd = f[3];
  if (T == 7 && (f[3] == 0x20 || f[3] == 0x54) && f[4] == 0x01) {
    record(r);
    if (silence_) return;
    // Version check answers 0xB0, the switch 0xD4 and then restarts into the bootloader.
    std::vector<uint8_t> out = {0x5E, 0x00, 0x07, uint8_t(f[3] == 0x20 ? 0xB0 : 0xD4), 0x01};
    uint16_t c = crc_arc(out.data(), out.size());
    out.push_back(uint8_t(c >> 8));
    out.push_back(uint8_t(c & 0xFF));
    if (f[3] != 0x54 || !lost_switch_reply_) send_raw(out);
    if (f[3] == 0x54) {
      dfu_.take_leave();
      boot_ = true;
    }
    return;
  }
  if (f[3] == 0xFF && T == 9) {
    r.sub = f[4];
    r.value = uint16_t((f[5] << 8) | f[6]);
    std::lock_guard<std::mutex> g(mu_);
    switch (r.sub) {
      case 0xA0: wd_timeout_s_ = r.value; break;
      case 0xB1: wd_armed_ = true; wd_last_feed_ms_ = now_ms(); break;
      case 0xFF: wd_last_feed_ms_ = now_ms(); break;
      case 0xB0: wd_armed_ = false; break;
      default: break;
    }
  }
  record(r);
}

void BleSim::handle_frame(const std::vector<uint8_t> &f) {
  const size_t n = f.size() - 10;
  uint16_t crc = uint16_t(f[f.size() - 3] | (f[f.size() - 2] << 8));
  Record r;
  r.bytes = f;
  if (f.back() != 0x03 || crc != crc16(f.data() + 1, f.size() - 4)) {
    r.kind = "bad";
    record(r);
    return;
  }
  const uint8_t dst = f[1], src = f[2];
  const uint16_t id = uint16_t(f[3] | (f[4] << 8));
  const uint8_t *p = f.data() + 7;
  // With a payload this message sets the key line; without one it falls through to the switch
  // below, which reports the current level.
  if (dst == kBle && id == 0xF403 && n >= 1) {  // the key line
    r.kind = "key";
    r.cmd = p[0];
    record(r);
    // Silence is tested after recording, so the frame still shows in the log although the key line
    // does not move.
    if (silence_) return;
    bool pressed = p[0] == 1;
    key_line_ = pressed ? 1 : 0;
    std::function<void(bool)> cb;
    {
      std::lock_guard<std::mutex> g(mu_);
      // The callback is copied under the lock and run outside it, so it may call methods that take
      // mu_, such as records(), without deadlock.
      cb = key_cb_;
    }
    if (cb) cb(pressed);
    return;
  }
  r.kind = "frame";
  record(r);
  // Counted before the silence test, so polls that get no answer are included.
  if (dst == kBle && src == kUnit && n == 0 && (id == 0xF402 || id == 0xF404)) ++polls_;
  if (dst != kBle || silence_) return;
  std::vector<uint8_t> out;
  switch (id) {
    // For 4000 mV, which is 0x0FA0, the bytes are 0F A0.
    case 0xF402: out = {uint8_t(voltage_ >> 8), uint8_t(voltage_ & 0xFF)}; break;  // high byte first
    case 0xF404: out = {uint8_t(main_battery_ ? 1 : 0), 0}; break;
    case 0xF413: out.assign(opt_.version.begin(), opt_.version.end()); break;
    case 0xF414: out.assign(opt_.mac.begin(), opt_.mac.end()); break;
    case 0xF403: out = {uint8_t(key_line_.load()), 0}; break;
    case 0xF41A: out = {0, 0}; break;
    case 0xF415: out = {0x5A, 0xA5, 0, 1}; break;
    case 0xF416: out = {1, 0}; break;
    case 0xF42C:
      if (n < 2 || silent_ack_) return;
      // The acknowledgement echoes the first two payload bytes of the notice.
      out = {p[0], p[1]};
      break;
    default: return;
  }
  if (n != 0 && id != 0xF42C) return;  // only queries are answered
  // The sender becomes the destination, so the reply returns to whichever node asked.
  send(frame(src, kBle, id, out));
}

void BleSim::write_bytes(const uint8_t *p, size_t n) {
  if (master_ < 0) return;
  if (pace_) simcommon::write_paced(master_, p, n, simcommon::byte_ns_at(38400), running_, 500);
  else simcommon::write_all(master_, p, n, running_, 1000);
}

void BleSim::send(std::vector<uint8_t> f) {
  // Replies come from the reader thread and app requests from the caller's; the lock keeps their
  // bytes from mixing on the line.
  std::lock_guard<std::mutex> g(write_mu_);
  simcommon::LineFaults faults;
  faults.garbage = garbage_;
  faults.bad_crc = bad_crc_;
  faults.split = split_;
  faults.split_gap_ms = opt_.split_gap_ms;
  simcommon::send_frame(std::move(f), faults, rng_, running_, [this](const uint8_t *p, size_t n) { write_bytes(p, n); });
}

void BleSim::send_raw(const std::vector<uint8_t> &bytes) {
  std::lock_guard<std::mutex> g(write_mu_);
  write_bytes(bytes.data(), bytes.size());
}

std::vector<uint8_t> BleSim::app_request(uint8_t dst, uint16_t id, const std::vector<uint8_t> &payload, int wait_ms) {
  {
    std::lock_guard<std::mutex> g(mu_);
    // Forgets earlier packages, so that an old answer with the same id is not taken for the new
    // one.
    answers_.clear();
  }
  // A forged source fault sends the app's frame as if from the display.
  send(frame(dst, forged_ ? 0x03 : kApp, id, payload));
  std::unique_lock<std::mutex> lk(mu_);
  std::vector<uint8_t> got;
  // The predicate searches the queue before sleeping, so an answer that arrived right after the
  // send is still found. Do not call this from the key callback: that runs on the reader thread,
  // which is the one that fills the queue.
  answer_cv_.wait_for(lk, std::chrono::milliseconds(wait_ms), [&] {
    for (auto &a : answers_)
      if (uint16_t(a[3] | (a[4] << 8)) == id && a[1] == kApp) {
        got = a;
        return true;
      }
    return !running_;
  });
  return got;
}

std::string BleSim::status_json() const {
  std::lock_guard<std::mutex> g(mu_);
  int keys = 0, carets = 0, packages = 0, bad = 0, feeds = 0;
  for (auto &r : records_) {
    keys += r.kind == "key";
    carets += r.kind == "caret";
    packages += r.kind == "package";
    bad += r.kind == "bad";
    feeds += r.kind == "caret" && r.cmd == 0xFF && r.sub == 0xFF;
  }
  std::ostringstream o;
  o << "{\"main\":" << (main_battery_ ? 1 : 0) << ",\"voltage\":" << voltage_ << ",\"key_line\":" << key_line_
    << ",\"key_frames\":" << keys << ",\"carets\":" << carets << ",\"feeds\":" << feeds << ",\"packages\":" << packages
    << ",\"bad\":" << bad << ",\"polls\":" << polls_.load() << ",\"watchdog\":" << (wd_armed_ ? 1 : 0) << ",\"timeout\":" << wd_timeout_s_
    << ",\"expired\":" << wd_expiries_ << ",\"silent_ack\":" << (silent_ack_ ? 1 : 0) << ",\"silence\":" << (silence_ ? 1 : 0)
    << ",\"mode\":\"" << (boot_ ? "bootloader" : "application") << "\",\"dfu_in\":" << dfu_in_.load()
    << ",\"dfu_out\":" << dfu_out_.load() << ",\"dfu\":" << dfu_.status_json() << ",\"t_ms\":" << now_ms() << "}";
  return o.str();
}

// app DST ID [HEX]: one frame from the app, the wrapped answer as JSON.
std::string BleSim::app_command(const std::vector<std::string> &w) {
  if (w.size() < 3) return "error usage: app DST ID [HEX]";
  char *end = nullptr;
  unsigned long dst = strtoul(w[1].c_str(), &end, 16);
  if (!end || *end || dst > 0xFF) return "error bad node";
  unsigned long id = strtoul(w[2].c_str(), &end, 16);
  if (!end || *end || id > 0xFFFF) return "error bad id";
  std::vector<uint8_t> payload;
  std::string rest;
  // Remaining words are joined, so the payload may be typed with or without spaces.
  for (size_t i = 3; i < w.size(); ++i) rest += w[i];
  if (!parse_hex_bytes(rest, payload)) return "error bad payload";
  std::vector<uint8_t> a = app_request(uint8_t(dst), uint16_t(id), payload, 3000);
  if (a.empty()) return "error no answer";
  return "ok " + frame_json(a);
}

// dfu mtu N | dfu max INIT DATA | dfu size N | dfu stay N | dfu reset | dfu fault off |
// dfu fault OP KIND [RESULT [EXT]] [xCOUNT]: KIND result, offset, crc, silence,
// long, max0, dbdb, openesc, short, flood; OP and the codes in hex; COUNT times (default always).
std::string BleSim::dfu_command(const std::vector<std::string> &w) {
  auto num = [](const std::string &t, unsigned long max, unsigned long &out, int base = 10) {
    char *end = nullptr;
    out = strtoul(t.c_str(), &end, base);
    return !t.empty() && end && !*end && out <= max;
  };
  unsigned long a = 0, b = 0;
  if (w.size() == 3 && w[1] == "mtu" && num(w[2], 0xFFFF, a)) {
    dfu_.set_mtu(uint16_t(a));
    return "ok";
  }
  if (w.size() == 4 && w[1] == "max" && num(w[2], 0xFFFFFFFF, a) && num(w[3], 0xFFFFFFFF, b)) {
    dfu_.set_max_sizes(uint32_t(a), uint32_t(b));
    return "ok";
  }
  if (w.size() == 3 && w[1] == "size" && num(w[2], 0xFFFFFFFF, a)) {
    dfu_.set_image_size(uint32_t(a));
    return "ok";
  }
  if (w.size() == 3 && w[1] == "stay" && num(w[2], 1000, a)) {
    dfu_.stay_in_bootloader(int(a));
    return "ok";
  }
  if (w.size() == 2 && w[1] == "reset") {
    dfu_.reset();
    clear_dfu_counts();
    return "ok";
  }
  if (w.size() == 3 && w[1] == "fault" && w[2] == "off") {
    dfu_.clear_faults();
    return "ok";
  }
  if (w.size() >= 4 && w[1] == "fault") {
    DfuTarget::Fault f;
    if (!num(w[2], 0xFF, a, 16)) return "error bad opcode";
    f.op = uint8_t(a);
    static const std::pair<const char *, DfuTarget::Fault::Kind> kinds[] = {
        {"result", DfuTarget::Fault::kResult}, {"offset", DfuTarget::Fault::kOffset},
        {"crc", DfuTarget::Fault::kCrc},       {"silence", DfuTarget::Fault::kSilence},
        {"long", DfuTarget::Fault::kLong},     {"max0", DfuTarget::Fault::kMax0},
        {"dbdb", DfuTarget::Fault::kDoubleEsc}, {"openesc", DfuTarget::Fault::kOpenEsc},
        {"short", DfuTarget::Fault::kShort},   {"flood", DfuTarget::Fault::kFlood}};
    for (auto &k : kinds)
      if (w[3] == k.first) f.kind = k.second;
    if (f.kind == DfuTarget::Fault::kNone) return "error unknown fault";
    size_t i = 4;
    if (f.kind == DfuTarget::Fault::kResult) {
      if (i >= w.size() || !num(w[i++], 0xFF, a, 16)) return "error bad result";
      f.result = uint8_t(a);
      if (i < w.size() && w[i][0] != 'x') {
        if (!num(w[i++], 0xFF, a, 16)) return "error bad extended byte";
        f.ext = uint8_t(a);
        f.ext_set = true;
      }
    }
    if (i < w.size()) {
      if (w[i][0] != 'x' || !num(w[i].substr(1), 1000000, a) || a == 0) return "error bad count";
      f.count = int(a);
      ++i;
    }
    if (i != w.size()) return "error too many words";
    dfu_.add_fault(f);
    return "ok";
  }
  return "error usage: dfu mtu|max|size|reset|fault ...";
}

std::string BleSim::command(const std::string &line) {
  std::vector<std::string> w = simcommon::words(line);
  if (w.empty()) return "error empty";
  auto onoff = simcommon::parse_onoff;
  bool on = false;
  if (w[0] == "status") return "ok " + status_json();
  if (w[0] == "help" && w.size() == 1)
    return "ok commands: status | main on|off | voltage MV | ack on|off | pace on|off"
           " | fault silence|garbage|badcrc|forged|split on|off | faults off | clear | records"
           " | app DST ID [HEX] | raw HEX | help (docs/ble-sim.md)";
  if (w[0] == "faults" && w.size() == 2 && w[1] == "off") {
    set_silence(false);
    set_garbage(false);
    set_bad_crc(false);
    set_forged(false);
    set_split(false);
    set_silent_ack(false);
    return "ok faults off";
  }
  if (w[0] == "main" && w.size() == 2 && onoff(w[1], on)) {
    set_main_battery(on);
    return "ok";
  }
  if (w[0] == "voltage" && w.size() == 2) {
    set_voltage(uint16_t(strtoul(w[1].c_str(), nullptr, 10)));
    return "ok";
  }
  if (w[0] == "ack" && w.size() == 2 && onoff(w[1], on)) {
    set_silent_ack(!on);
    return "ok";
  }
  if (w[0] == "pace" && w.size() == 2 && onoff(w[1], on)) {
    set_pace(on);
    return "ok";
  }
  if (w[0] == "fault" && w.size() == 3 && onoff(w[2], on)) {
    if (w[1] == "silence") set_silence(on);
    else if (w[1] == "garbage") set_garbage(on);
    else if (w[1] == "badcrc") set_bad_crc(on);
    else if (w[1] == "forged") set_forged(on);
    else if (w[1] == "split") set_split(on);
    else if (w[1] == "switchreply") set_lost_switch_reply(on);
    else return "error unknown fault";
    return "ok";
  }
  if (w[0] == "clear") {
    clear_records();
    return "ok";
  }
  if (w[0] == "records") {  // the last records, one JSON array
    auto rs = records();
    size_t from = rs.size() > 64 ? rs.size() - 64 : 0;
    std::string s = "ok [";
    for (size_t i = from; i < rs.size(); ++i) {
      char head[128];
      snprintf(head, sizeof(head), "%s{\"t_ms\":%lld,\"kind\":\"%s\",\"cmd\":%u,\"sub\":%u,\"value\":%u,\"bytes\":\"",
               i == from ? "" : ",", static_cast<long long>(rs[i].t_ms), rs[i].kind.c_str(), rs[i].cmd, rs[i].sub,
               rs[i].value);
      s += head + hex(rs[i].bytes) + "\"}";
    }
    return s + "]";
  }
  if (w[0] == "app") return app_command(w);
  if (w[0] == "mode" && w.size() == 2 && (w[1] == "boot" || w[1] == "app")) {
    set_mode(w[1] == "boot" ? Mode::kBootloader : Mode::kApplication);
    return "ok";
  }
  if (w[0] == "dfu") return dfu_command(w);
  if (w[0] == "raw" && w.size() >= 2) {
    std::vector<uint8_t> b;
    std::string rest;
    for (size_t i = 1; i < w.size(); ++i) rest += w[i];
    if (!parse_hex_bytes(rest, b)) return "error bad bytes";
    send_raw(b);
    return "ok";
  }
  return simcommon::unknown_command(line);
}

}  // namespace blesim
