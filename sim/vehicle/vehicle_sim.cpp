// Simulated vehicle on a pseudo-terminal. The frame code here is written
// independently of the unit's (bitwise CRC, own parser), so the two check each other.
#include "vehicle/vehicle_sim.h"

#include "common/control.h"
#include "common/simcommon.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace vehiclesim {
namespace {

constexpr uint8_t kMotor = 0x01, kDisplay = 0x03, kGd32 = 0x08, kBroadcast = 0xFF;
constexpr uint8_t kUnit = 0x06, kFlasher = 0xAA;
// In battery order: entry 0 is battery 1 and matches sc_.batteries[0]. handle() uses one index for
// both.
constexpr uint8_t kBmsNodes[3] = {0x05, 0x15, 0x25};

// Low byte first, as all multi-byte fields of a frame are: 0x1234 is appended as 34 12.
void put16(std::vector<uint8_t> &v, uint16_t x) {
  v.push_back(uint8_t(x & 0xFF));
  v.push_back(uint8_t(x >> 8));
}
void put32(std::vector<uint8_t> &v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(uint8_t((x >> (8 * i)) & 0xFF));
}
// Cuts text that is too long but does not pad short text, so the answer's length follows the text.
std::vector<uint8_t> text(const std::string &s, size_t width) {
  std::vector<uint8_t> v(s.begin(), s.end());
  if (v.size() > width) v.resize(width);
  return v;
}
template <size_t N>
std::vector<uint8_t> bytes(const std::array<uint8_t, N> &a) {
  return std::vector<uint8_t>(a.begin(), a.end());
}

// Base 0 takes decimal, 0x hex and octal with a leading 0, so "010" is 8. The whole string must be
// a number; trailing text, overflow and an empty string are refused.
bool parse_u(const std::string &v, unsigned long &out) {
  if (v.empty()) return false;
  char *end = nullptr;
  errno = 0;
  out = strtoul(v.c_str(), &end, 0);
  return errno == 0 && end && *end == '\0';
}
bool parse_i(const std::string &v, long &out) {
  if (v.empty()) return false;
  char *end = nullptr;
  errno = 0;
  out = strtol(v.c_str(), &end, 0);
  return errno == 0 && end && *end == '\0';
}
// Strips \r as well, so scenario files with CRLF line ends load.
std::string trim(const std::string &s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

}  // namespace

// Shared by scenario files and the "set" command. A refused key or value leaves the scenario as it
// was. When s is the live scenario the caller must hold mu_.
bool set_scenario_key(Scenario &s, const std::string &key, const std::string &value) {
  unsigned long u = 0;
  long i = 0;
  // Writes the field only after the range check. max must fit the field's type, because the cast
  // would drop higher bits without notice.
  auto num = [&](auto &field, unsigned long max) {
    if (!parse_u(value, u) || u > max) return false;
    field = static_cast<std::remove_reference_t<decltype(field)>>(u);
    return true;
  };
  auto flag = [&](bool &field) {
    if (value == "1" || value == "on" || value == "true") field = true;
    else if (value == "0" || value == "off" || value == "false") field = false;
    else return false;
    return true;
  };
  if (key == "odo") return num(s.odo, 0xFFFFFFFFul);
  if (key == "range") {  // in the unit's units: the vehicle reports it times 10000
    // 429496 times 10000 is 4294960000, the last step that fits 32 bits; 429497 would wrap round.
    if (!parse_u(value, u) || u > 429496) return false;
    s.range_raw = uint32_t(u * 10000u);
    return true;
  }
  if (key == "range_raw") return num(s.range_raw, 0xFFFFFFFFul);
  if (key == "assist") return num(s.assist, 0xFF);
  if (key == "motor_power") return num(s.motor_power, 0xFFFF);
  if (key == "human_power") return num(s.human_power, 0xFFFF);
  if (key == "motor_error") return num(s.motor_error, 0xFFFF);
  if (key == "lock") return flag(s.locked);
  if (key == "light") return flag(s.light);
  if (key == "power") return flag(s.power_on);
  // Ten bits, which is all the room the display status answer (0xF106) has for speed.
  if (key == "speed") return num(s.speed, 1023);
  if (key == "cadence") return num(s.cadence, 0xFF);
  if (key == "motor_sn") { s.motor_sn = value; return true; }
  if (key == "motor_model") { s.motor_model = value; return true; }
  if (key == "motor_boot") return num(s.motor_boot[0], 0xFF);
  if (key == "gd_boot") return num(s.gd_boot[0], 0xFF);
  if (key == "display_boot") return num(s.display_boot, 0xFF);
  if (key == "display_model") { s.display_model = value; return true; }
  // "battery" takes positions 0 to 6, the digit 7, the dot 8, and the field name starts at 9.
  // "battery2.soc" gives index 1 and field "soc".
  if (key.rfind("battery", 0) == 0 && key.size() > 9 && key[8] == '.') {
    int b = key[7] - '1';
    if (b < 0 || b > 2) return false;
    Battery &bt = s.batteries[size_t(b)];
    std::string f = key.substr(9);
    if (f == "present") return flag(bt.present);
    if (f == "silent") return flag(bt.silent);
    if (f == "soc") return num(bt.soc, 0xFF);
    if (f == "voltage") return num(bt.voltage, 0xFFFF);
    if (f == "current") {
      if (!parse_i(value, i) || i < -32768 || i > 32767) return false;
      bt.current = int16_t(i);
      return true;
    }
    if (f == "temperature") return num(bt.temperature, 0xFFFF);
    if (f == "remaining") return num(bt.remaining, 0xFFFF);
    if (f == "full") return num(bt.full, 0xFFFF);
    if (f == "charging") return num(bt.charging, 0xFF);
    if (f == "error") return num(bt.error, 0xFF);
    if (f == "cycles") return num(bt.cycles, 0xFFFF);
    if (f == "last_charge") return num(bt.last_charge, 0xFFFF);
    if (f == "health") return num(bt.health, 0xFF);
    if (f == "standby_time") return num(bt.standby_time, 0xFFFF);
    if (f == "manufacturer") { bt.manufacturer = value; return true; }
    if (f == "model") { bt.model = value; return true; }
    if (f == "sn") { bt.sn = value; return true; }
  }
  return false;
}

// Lines apply in order on top of what s already holds, so a later line wins. Loading stops at the
// first bad line, with the earlier ones already applied; the error names the file and line number.
bool load_scenario(const std::string &path, Scenario &s, std::string *error) {
  std::ifstream in(path);
  if (!in) {
    if (error) *error = "cannot open " + path;
    return false;
  }
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    // A # starts a comment anywhere in the line, so a value cannot contain one.
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    line = trim(line);
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos || !set_scenario_key(s, trim(line.substr(0, eq)), trim(line.substr(eq + 1)))) {
      if (error) *error = path + ":" + std::to_string(n) + ": bad line";
      return false;
    }
  }
  return true;
}

// CRC-16 with polynomial 0x1021, start value 0xFFFF, most significant bit first. frame() and
// reader_loop() both use it, over the bytes from the destination to the end of the payload.
uint16_t VehicleSim::crc16(const uint8_t *data, size_t len) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < len; ++i) {
    crc ^= uint16_t(data[i] << 8);
    for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
  }
  return crc;
}

// Builds start byte 0x02, destination, source, id, payload length, payload, CRC and end byte 0x03.
// That is 10 bytes around the payload, the figure the parser and handle() count with. The length
// field has 16 bits, so the payload must stay below 65536 bytes.
std::vector<uint8_t> VehicleSim::frame(uint8_t dst, uint8_t src, uint16_t id, const std::vector<uint8_t> &payload) {
  std::vector<uint8_t> f{0x02, dst, src, uint8_t(id & 0xFF), uint8_t(id >> 8)};
  put16(f, uint16_t(payload.size()));
  f.insert(f.end(), payload.begin(), payload.end());
  // Starts at index 1: the start byte is not covered, and the end byte is added only afterwards.
  uint16_t crc = crc16(f.data() + 1, f.size() - 1);
  put16(f, crc);
  f.push_back(0x03);
  return f;
}

VehicleSim::VehicleSim(Options opt) : opt_(std::move(opt)), sc_(opt_.scenario), rng_(opt_.seed) {
  pace_ = opt_.pace;
  boot_.set_ready_ms(opt_.boot_ready_ms);
}

VehicleSim::~VehicleSim() { stop(); }

std::string VehicleSim::link_path() const { return opt_.root + opt_.link; }

bool VehicleSim::start(std::string *error) {
  if (!simcommon::open_linked_pty(link_path(), master_, slave_, slave_path_, error)) {
    // Lets stop() clean up whatever was opened before the failure; no thread runs yet, so its
    // joins are skipped.
    stop();
    return false;
  }
  // Must be set before the threads start, since both loops end as soon as they see it false.
  running_ = true;
  reader_ = std::thread([this] { reader_loop(); });
  announcer_ = std::thread([this] { announcer_loop(); });
  return true;
}

// Joins the threads before closing the descriptors, because both use master_. The destructor runs
// this again after an explicit stop; joinable() and the -1 values then skip the work already done.
void VehicleSim::stop() {
  running_ = false;
  if (reader_.joinable()) reader_.join();
  if (announcer_.joinable()) announcer_.join();
  simcommon::remove_own_link(link_path(), slave_path_);
  if (slave_ >= 0) ::close(slave_);
  if (master_ >= 0) ::close(master_);
  slave_ = master_ = -1;
}

// Batteries count from 1 here; any number outside 1 to 3 is ignored.
void VehicleSim::set_battery_silent(int battery, bool on) {
  if (battery < 1 || battery > 3) return;
  std::lock_guard<std::mutex> g(mu_);
  sc_.batteries[size_t(battery - 1)].silent = on;
}

void VehicleSim::set_power(bool on) {
  {
    // The lock ends with this block because announce_power() takes mu_ itself.
    std::lock_guard<std::mutex> g(mu_);
    sc_.power_on = on;
  }
  announce_power();
}

// Models a push button. Only the change from released to pressed toggles the power; a release, or
// a second "pressed" while it is held, does nothing. exchange() reads and sets in one step, so two
// callers cannot both see the same press.
void VehicleSim::key_line(bool pressed) {
  bool was = key_held_.exchange(pressed);
  if (!pressed || was) return;
  ++key_presses_;
  bool on;
  {
    std::lock_guard<std::mutex> g(mu_);
    on = !sc_.power_on;
  }
  set_power(on);
}

void VehicleSim::send_to_unit(uint8_t src, uint16_t id, const std::vector<uint8_t> &payload) {
  send(frame(0x06, src, id, payload));
}

Scenario VehicleSim::scenario() const {
  std::lock_guard<std::mutex> g(mu_);
  return sc_;
}

// fn runs with mu_ held, so it must not call methods that take it, such as scenario() or
// set_power().
void VehicleSim::update(const std::function<void(Scenario &)> &fn) {
  std::lock_guard<std::mutex> g(mu_);
  fn(sc_);
}

Stats VehicleSim::stats() const {
  std::lock_guard<std::mutex> g(mu_);
  return stats_;
}

void VehicleSim::clear_stats() {
  std::lock_guard<std::mutex> g(mu_);
  stats_ = Stats{};
}

// Collects bytes into frames across reads: skip to a start byte, learn the length from the first
// seven bytes, then check the end byte and CRC once that many have arrived. handle() runs on this
// thread, so nothing more is read until it returns.
void VehicleSim::reader_loop() {
  std::vector<uint8_t> cur;
  size_t expected = 0;
  auto last_byte = std::chrono::steady_clock::now();
  while (running_) {
    struct pollfd p{master_, POLLIN, 0};
    // The 50 ms limit lets the loop notice stop() on a quiet line.
    int r = ::poll(&p, 1, 50);
    if (r <= 0 || !(p.revents & POLLIN)) {
      // A hung-up terminal makes poll return at once; the pause keeps the loop from spinning.
      if (r > 0 && (p.revents & (POLLHUP | POLLERR))) usleep(20000);
      // Gives up a frame that broke off more than 500 ms ago. Otherwise the next frame's bytes
      // would be taken for its missing end.
      if (!cur.empty() && std::chrono::steady_clock::now() - last_byte > std::chrono::milliseconds(500)) cur.clear();
      continue;
    }
    uint8_t buf[256];
    ssize_t n = ::read(master_, buf, sizeof(buf));
    if (n <= 0) {
      usleep(20000);
      continue;
    }
    last_byte = std::chrono::steady_clock::now();
    bytes_in_ += uint64_t(n);
    for (ssize_t i = 0; i < n; ++i) {
      uint8_t b = buf[i];
      if (cur.empty()) {
        if (b == 0x02) cur.push_back(b);
        continue;
      }
      cur.push_back(b);
      if (cur.size() == 7) {
        // The payload length plus the 10 bytes around it: a 2-byte payload makes a 12-byte frame.
        expected = size_t(cur[5] | (cur[6] << 8)) + 10;
        // Bounds how long a damaged length field can swallow input. The block write is 2048 data
        // bytes, 7 header bytes and 10 frame bytes.
        if (expected > 2100) {  // a bootloader block write is 2065 bytes
          cur.clear();
          continue;
        }
      }
      if (cur.size() >= 7 && cur.size() == expected) {
        // In a 12-byte frame the CRC is at 9 and 10 and covers the 8 bytes at 1 to 8; the end byte
        // is at 11.
        uint16_t crc = uint16_t(cur[expected - 3] | (cur[expected - 2] << 8));
        if (cur.back() == 0x03 && crc == crc16(cur.data() + 1, expected - 4)) {
          handle(cur);
        } else {
          std::lock_guard<std::mutex> g(mu_);
          ++stats_.bad_frames;
        }
        cur.clear();
      }
    }
  }
}

// Announces the power state once per period, the first time after one full period. Adding to
// `next` rather than to the current time keeps the delays of sending from adding up. The short
// sleeps let stop() return without waiting out a period.
void VehicleSim::announcer_loop() {
  auto next = std::chrono::steady_clock::now();
  while (running_) {
    next += std::chrono::milliseconds(opt_.announce_period_ms);
    while (running_ && std::chrono::steady_clock::now() < next) usleep(10000);
    if (running_) announce_power();
  }
}

// Broadcast as the display, with 2 for on and 0 for off. The periodic announcer and set_power()
// both use it. While silence is set nothing is sent or counted.
void VehicleSim::announce_power() {
  if (silence_) return;
  bool on;
  {
    std::lock_guard<std::mutex> g(mu_);
    on = sc_.power_on;
    ++stats_.announcements;
  }
  send(frame(kBroadcast, kDisplay, 0xF107, {uint8_t(on ? 2 : 0), 0, 0, 0}));
}

// Goes back with source and destination swapped and the same id, so the answering node appears as
// the sender.
void VehicleSim::answer(const std::vector<uint8_t> &q, const std::vector<uint8_t> &payload) {
  uint16_t id = uint16_t(q[3] | (q[4] << 8));
  send(frame(q[2], q[1], id, payload));
}

// Records the frame and applies commands first, then looks for who answers: the flashing tool, a
// bootloader, or the ordinary node. The order matters, since an update message must not reach the
// ordinary nodes and a command's answer has to show its effect.
void VehicleSim::handle(const std::vector<uint8_t> &f) {
  const uint8_t dst = f[1];
  const uint16_t id = uint16_t(f[3] | (f[4] << 8));
  const size_t n = f.size() - 10;
  const uint8_t *p = f.data() + 7;
  // Paced: the frame has only fully arrived after its wire time at 38400 baud.
  if (pace_) std::this_thread::sleep_for(std::chrono::microseconds(f.size() * 1000000 / 3840));
  // Answers are built from this copy, so mu_ is not held while a frame goes out on a possibly slow
  // line.
  Scenario s;
  {
    std::lock_guard<std::mutex> g(mu_);
    stats_.received[id]++;
    stats_.last_frames.push_back(f);
    // Keeps the 64 newest frames and drops the oldest.
    if (stats_.last_frames.size() > 64) stats_.last_frames.erase(stats_.last_frames.begin());
    if (dst == kBroadcast && id == 0xF40B && n >= 1) stats_.last_csq = p[0];
    if (dst == kBroadcast && id == 0xF409 && n >= 2) stats_.last_snr = p[0] | (p[1] << 8);
    // Commands change the state before the answer is built.
    if (dst == kMotor && id == 0x011A && n >= 1) {
      sc_.locked = p[0] & 1;
      ++stats_.lock_commands;
    }
    if (dst == kDisplay && id == 0x0119 && n >= 1) {
      sc_.light = p[0] & 1;
      ++stats_.light_commands;
    }
    if (dst == kDisplay && id == 0xF107 && n == 0) ++stats_.power_queries;
    if (n >= 2 && id == 0xF533)
      for (int b = 0; b < 3; ++b)
        if (dst == kBmsNodes[b]) sc_.batteries[size_t(b)].standby_time = uint16_t(p[0] | (p[1] << 8));
    // Taken after the commands above, so the answer carries the new state.
    s = sc_;
  }
  if (dst == kFlasher && id == 0x0007) {  // the unit's answer to the flashing tool
    // Hands the reply to libsend(), which waits on another thread. This comes before the silence
    // check, so that fault does not hide the unit's replies from the tool.
    std::lock_guard<std::mutex> g(tool_mu_);
    tool_replies_.push_back(f);
    tool_cv_.notify_all();
    return;
  }
  if (silence_) return;
  // The model text decides which controller sits at node 1: setting motor_model to CW40 switches
  // to that bootloader and its separate flash.
  Bootloaders::Versions bv{s.motor_boot, {s.display_boot, 0, 0, 1}, s.gd_boot, s.motor_model == "CW40"};
  if (boot_.handle(f, bv, [this](const std::vector<uint8_t> &q, const std::vector<uint8_t> &pl) { answer(q, pl); }))
    return;
  // Reached only by frames no bootloader took, which is what this counter is for.
  boot_.note_other_frame();
  std::vector<uint8_t> out;
  if (dst == kUnit && id == 0xF425) {  // CAN test forwarded from the factory port: echoed to its source
    answer(f, std::vector<uint8_t>(p, p + n));
    return;
  }
  if (dst == kMotor) {
    switch (id) {
      case 0x011A:  // lock state; a command is answered to its source (node 2)
        answer(f, {uint8_t(s.locked ? 1 : 0), 0});
        return;
      case 0x010D: put32(out, s.odo); break;
      case 0x1002: put16(out, s.motor_error); break;
      case 0x0117: out.push_back(s.assist); break;
      case 0x0711: put16(out, s.motor_power); break;
      case 0x0710: put16(out, s.human_power); break;
      case 0x0120: put32(out, s.range_raw); break;
      case 0x0119: out = {uint8_t(s.light ? 1 : 0), 0}; break;
      case 0xF106: {  // display status: speed in byte 2 bits 6-7 and byte 3, cadence in byte 5
        out.assign(10, 0);
        out[0] = 0x01;
        // Speed 250 is 62 * 4 + 2: its low two bits go to the top of byte 2 as 0x80, the rest to
        // byte 3 as 0x3E.
        out[2] = uint8_t((s.speed & 0x03) << 6);
        out[3] = uint8_t((s.speed >> 2) & 0xFF);
        out[5] = s.cadence;
        out[8] = s.assist;
        break;
      }
      case 0x0002: out = bytes(s.motor_sw); break;
      case 0x0003: out = bytes(s.motor_boot); break;
      case 0x0004: out = text(s.motor_sn, 24); break;
      case 0xF41B: out = text(s.motor_model, 20); break;
      case 0xF41C: out = text(s.motor_branch, 30); break;
      default: return;
    }
    // The lock command has already returned above, so what is left for this node is plain queries,
    // which are empty.
    if (n != 0) return;  // other frames with a payload are not queries
    answer(f, out);
    return;
  }
  if (dst == kDisplay) {
    switch (id) {
      // Answers the empty query and the command alike; after a command s already holds the new
      // light state.
      case 0x0119: answer(f, {uint8_t(s.light ? 1 : 0), 0}); return;
      case 0x0002: out = bytes(s.display_sw); break;
      case 0xF41B: out = text(s.display_model, 20); break;
      case 0xF41C: out = text(s.display_branch, 30); break;
      default: return;  // the power status query is answered by the next announcement
    }
    if (n == 0) answer(f, out);
    return;
  }
  if (dst == kGd32) {
    if (n != 0) return;
    if (id == 0xF40D) answer(f, bytes(s.gd_app));
    else if (id == 0xF40E || id == 0x0003) answer(f, bytes(s.gd_boot));
    return;
  }
  for (int b = 0; b < 3; ++b) {
    if (dst != kBmsNodes[b]) continue;
    const Battery &bt = s.batteries[size_t(b)];
    // To the unit a missing battery and a silent one look the same: no answer.
    if (!bt.present || bt.silent) return;
    // A write of the standby time is answered with the stored value, which the locked block above
    // has just updated.
    if (id == 0xF533 && n >= 2) {
      std::vector<uint8_t> v;
      put16(v, bt.standby_time);
      answer(f, v);
      return;
    }
    if (n != 0) return;
    switch (id) {
      case 0xF504: put16(out, bt.temperature); break;
      case 0xF505: put16(out, bt.voltage); break;
      // Sent as two's complement: -5 becomes 0xFFFB, on the wire FB FF.
      case 0xF506: put16(out, uint16_t(bt.current)); break;
      case 0xF507: out.push_back(bt.soc); break;
      case 0xF508: put16(out, bt.remaining); break;
      case 0xF509: put16(out, bt.full); break;
      case 0xF50A: put16(out, bt.cycles); break;
      case 0xF50B: put16(out, bt.last_charge); break;
      case 0xF50E: out.push_back(bt.health); break;
      case 0xF523: out.push_back(bt.charging); break;
      // The battery keeps an 8-bit code, but this message carries 16 bits, so the high byte is 0.
      case 0x1002: out = {bt.error, 0}; break;
      case 0xF500: out = text(bt.manufacturer, 10); break;
      case 0xF501: out = text(bt.model, 10); break;
      case 0xF502: out = bytes(bt.date); break;
      case 0x0004: out = text(bt.sn, 24); break;
      case 0x0006: out = bytes(bt.protocol); break;
      case 0x0002: out = bytes(bt.sw); break;
      case 0x0005: out = bytes(bt.hw); break;
      default: return;
    }
    answer(f, out);
    return;
  }
}

// Called through send() with write_mu_ held. pace_ is read on each call, so a change applies from
// the next write on. The byte count feeds the wire total libsend() reports.
void VehicleSim::write_bytes(const uint8_t *p, size_t n) {
  if (master_ < 0) return;
  bytes_out_ += uint64_t(n);
  if (pace_) simcommon::write_paced(master_, p, n, simcommon::byte_ns_at(38400), running_, 500);
  else simcommon::write_all(master_, p, n, running_, 1000);
}

// Every frame to the unit goes through here. write_mu_ keeps frames from the reader, the announcer
// and control threads from mixing on the line, and also guards rng_. The faults are read anew for
// each frame.
void VehicleSim::send(std::vector<uint8_t> f) {
  std::lock_guard<std::mutex> g(write_mu_);
  simcommon::LineFaults faults;
  faults.garbage = garbage_;
  faults.bad_crc = bad_crc_;
  faults.split = split_;
  faults.split_gap_ms = opt_.split_gap_ms;
  simcommon::send_frame(std::move(f), faults, rng_, running_, [this](const uint8_t *p, size_t n) { write_bytes(p, n); });
}

int VehicleSim::received_total() const {  // caller holds mu_
  int n = 0;
  for (const auto &kv : stats_.received) n += kv.second;
  return n;
}

std::string VehicleSim::status_line() const {
  // Held for the whole line, as received_total() needs it and does not lock for itself.
  std::lock_guard<std::mutex> g(mu_);
  std::ostringstream o;
  o << "{\"power\":" << (sc_.power_on ? 1 : 0) << ",\"lock\":" << (sc_.locked ? 1 : 0)
    << ",\"light\":" << (sc_.light ? 1 : 0) << ",\"lock_commands\":" << stats_.lock_commands
    << ",\"light_commands\":" << stats_.light_commands << ",\"power_queries\":" << stats_.power_queries
    << ",\"bad_frames\":" << stats_.bad_frames << ",\"csq\":" << stats_.last_csq << ",\"snr\":" << stats_.last_snr << ",\"silence\":" << (silence_ ? 1 : 0)
    << ",\"garbage\":" << (garbage_ ? 1 : 0) << ",\"badcrc\":" << (bad_crc_ ? 1 : 0) << ",\"split\":" << (split_ ? 1 : 0)
    << ",\"pace\":" << (pace_ ? 1 : 0) << ",\"key_line\":" << (key_held_ ? 1 : 0)
    << ",\"key_presses\":" << key_presses_ << ",\"frames\":" << received_total() << "}";
  return o.str();
}

// Error frames (0x1002) from the motor controller, unasked, in the given order.
std::string VehicleSim::send_errors(const std::vector<std::string> &codes) {
  // All codes are checked before any is sent, so one bad code means no frame goes out.
  std::vector<uint16_t> values;
  for (auto &c : codes) {
    char *end = nullptr;
    unsigned long v = std::strtoul(c.c_str(), &end, 0);
    // strtoul accepts a minus sign and wraps the value, hence the separate check for it.
    if (c.empty() || c[0] == '-' || *end || v > 0xFFFF) return "error bad code";
    values.push_back(uint16_t(v));
  }
  for (uint16_t v : values) {
    if (silence_) break;
    send(frame(kUnit, kMotor, 0x1002, {uint8_t(v), uint8_t(v >> 8)}));
  }
  return "ok";
}

// Takes the oldest queued reply, so replies are matched to requests by order alone. False means
// either a timeout or a reply of the wrong shape.
bool VehicleSim::wait_tool_reply(uint8_t &status, int timeout_ms) {
  std::unique_lock<std::mutex> lk(tool_mu_);
  // The condition is tested before waiting, so a reply that came in earlier is not missed.
  if (!tool_cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [this] { return !tool_replies_.empty(); }))
    return false;
  std::vector<uint8_t> f = tool_replies_.front();
  tool_replies_.erase(tool_replies_.begin());
  // Twelve bytes: the 10 of a frame plus a 2-byte payload whose first byte is the status.
  if (f.size() != 12 || f[2] != kUnit || f[5] != 2 || f[6] != 0) return false;
  status = f[7];
  return true;
}

// Plays the flashing tool: start (0x20, expects status 0), chunks (0x08), verify (0x10, expects
// 2), restart (0x40, expects 1). It blocks until the end and gets its replies through handle() on
// the reader thread, so it must not be called from there. `line` receives the progress; the return
// value is the final "ok ..." or "error ...".
std::string VehicleSim::libsend(const std::string &file, size_t chunk,
                                const std::function<void(const std::string &)> &line) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return "error cannot read " + file;
  std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The check value: CRC-32/MPEG-2 of the file, little-endian, at the end.
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : image) {
    crc ^= uint32_t(b) << 24;
    for (int k = 0; k < 8; ++k) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  put32(image, crc);
  // A frame must fit the unit's 64-byte receive buffer: 10 frame bytes, 7 header bytes.
  if (chunk < 1 || chunk > 47) return "error chunk must be 1 to 47 bytes";
  // The size includes the four CRC bytes, so the file itself may have at most 1048572.
  if (image.size() > 1048576) return "error image of " + std::to_string(image.size()) + " bytes exceeds 1 MiB";
  {
    std::lock_guard<std::mutex> g(tool_mu_);
    // Drops leftovers of an earlier transfer, which would otherwise be taken for the reply to the
    // start message.
    tool_replies_.clear();
  }
  const uint64_t out0 = bytes_out_, in0 = bytes_in_;
  const auto t0 = std::chrono::steady_clock::now();
  const uint32_t total = uint32_t(image.size());
  uint8_t st = 0xFF;
  // Generous waits: a sender gives a loaded unit time; only a unit that never answers fails.
  auto expect = [&](uint8_t want, int timeout_ms, const std::string &what) -> std::string {
    if (!wait_tool_reply(st, timeout_ms)) return "error no reply to " + what;
    if (st != want) return "error " + what + " answered status " + std::to_string(st);
    return "";
  };
  send_to_unit(kFlasher, 0x0007, {0x20});
  if (auto e = expect(0, 10000, "start"); !e.empty()) return e;
  int shown = 0;
  for (size_t off = 0; off < image.size(); off += chunk) {
    size_t n = std::min(chunk, image.size() - off);
    // Header of a chunk: command, total size, chunk length. It carries no offset, so the chunks
    // have to go out in order.
    std::vector<uint8_t> p{0x08};
    put32(p, total);
    put16(p, uint16_t(n));
    p.insert(p.end(), image.begin() + long(off), image.begin() + long(off + n));
    send_to_unit(kFlasher, 0x0007, p);
    // Waits for status 2 each time a multiple of 2048 bytes has gone out; with the default chunk
    // of 32 that is after every 64 chunks.
    if ((off + n) % 2048 == 0) {
      if (auto e = expect(2, 10000, "chunk at " + std::to_string(off)); !e.empty()) return e;
    }
    // One line per tenth reached. In a small image one chunk can pass several: 32 of 100 bytes
    // prints 10%, 20% and 30%.
    for (int tenth = int((off + n) * 10 / image.size()); shown < tenth;)
      line("libsend " + std::to_string(++shown * 10) + "% (" + std::to_string(off + n) + "/" + std::to_string(total) + ")");
  }
  // Any reply still queued is a refusal of a chunk.
  {
    std::lock_guard<std::mutex> g(tool_mu_);
    if (!tool_replies_.empty()) return "error a chunk was answered status " + std::to_string(tool_replies_.front()[7]);
  }
  send_to_unit(kFlasher, 0x0007, {0x10});
  if (auto e = expect(2, 15000, "verify"); !e.empty()) return e;
  // Taken before the restart message, so the time the unit needs to restart is not in the figures.
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Both directions, including other traffic during the transfer such as announcements and polls.
  const uint64_t wire = (bytes_out_ - out0) + (bytes_in_ - in0);
  send_to_unit(kFlasher, 0x0007, {0x40});
  if (auto e = expect(1, 10000, "restart"); !e.empty()) return e;
  char buf[200];
  // Each byte costs 10 bits on the line. 38400 wire bytes have a floor of 10 s; if the transfer
  // took 12 s the ratio is 1.200.
  snprintf(buf, sizeof buf, "ok sent %u bytes in %.2f s, %llu wire bytes, floor at 38400 %.2f s, ratio %.3f", total,
           secs, (unsigned long long)wire, double(wire) * 10 / 38400, secs / (double(wire) * 10 / 38400));
  return buf;
}

// Runs one control line and returns its whole answer. A known word with the wrong number of
// arguments matches no branch and ends up at the unknown command reply. It locks only where
// needed, since most branches call methods that lock for themselves.
std::string VehicleSim::command(const std::string &line) {
  std::vector<std::string> w = simcommon::words(line);
  if (w.empty()) return "error empty";
  auto onoff = simcommon::parse_onoff;
  bool on = false;
  if (w[0] == "status") return "ok " + status_line();
  if (w[0] == "help" && w.size() == 1)
    return "ok commands: status | power on|off | key on|off | frame SRC ID [HEX...] | pace on|off"
           " | fault silence|garbage|badcrc|split on|off | faults off | battery 1-3 silent on|off"
           " | errors CODE... | boot ... | set KEY VALUE | libsend FILE [--chunk N] | help (docs/bench.md)";
  // Clears the line faults and the silent batteries. Bootloader faults are kept in boot_ and have
  // to be cleared with "boot" commands.
  if (w[0] == "faults" && w.size() == 2 && w[1] == "off") {
    set_silence(false);
    set_garbage(false);
    set_bad_crc(false);
    set_split(false);
    for (int b = 1; b <= 3; ++b) set_battery_silent(b, false);
    return "ok faults off";
  }
  if (w[0] == "power" && w.size() == 2 && onoff(w[1], on)) {
    set_power(on);
    return "ok";
  }
  if (w[0] == "key" && w.size() == 2 && onoff(w[1], on)) {
    key_line(on);
    return "ok";
  }
  if (w[0] == "frame" && w.size() >= 3) {  // frame SRC ID [HEX...]: from a vehicle node to the unit
    unsigned long src = 0, id = 0, b = 0;
    if (!parse_u(w[1], src) || src > 0xFF || !parse_u(w[2], id) || id > 0xFFFF) return "error bad frame";
    std::vector<uint8_t> payload;
    for (size_t i = 3; i < w.size(); ++i) {
      // The prefix makes the bytes hex without 0x, so "10" is 16 and "0x10" is refused. SRC and ID
      // need their own 0x to be read as hex.
      if (!parse_u("0x" + w[i], b) || b > 0xFF) return "error bad byte";
      payload.push_back(uint8_t(b));
    }
    send_to_unit(uint8_t(src), uint16_t(id), payload);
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
    else if (w[1] == "split") set_split(on);
    else return "error unknown fault";
    return "ok";
  }
  if (w[0] == "battery" && w.size() == 4 && w[2] == "silent" && onoff(w[3], on)) {
    // Text that is not a number gives 0 and is refused by the range check.
    int b = atoi(w[1].c_str());
    if (b < 1 || b > 3) return "error battery";
    set_battery_silent(b, on);
    return "ok";
  }
  if (w[0] == "libsend" && (w.size() == 2 || (w.size() == 4 && w[2] == "--chunk"))) {
    unsigned long c = 32;
    if (w.size() == 4 && (!parse_u(w[3], c) || c == 0)) return "error bad chunk";
    // This route returns one answer, so the progress lines are collected and handed over with the
    // result when the transfer has ended.
    std::string lines;
    std::string r = libsend(w[1], size_t(c), [&](const std::string &l) { lines += l + "\n"; });
    return lines + r;
  }
  if (w[0] == "errors" && w.size() >= 2) return send_errors(std::vector<std::string>(w.begin() + 1, w.end()));
  if (w[0] == "boot") return boot_.command(std::vector<std::string>(w.begin() + 1, w.end()));
  if (w[0] == "set" && w.size() == 3) {
    // Changes the state without announcing it: after "set power" the unit hears of it with the
    // next periodic announcement, while "power" announces at once.
    std::lock_guard<std::mutex> g(mu_);
    return set_scenario_key(sc_, w[1], w[2]) ? "ok" : "error bad key or value";
  }
  return simcommon::unknown_command(line);
}

}  // namespace vehiclesim
