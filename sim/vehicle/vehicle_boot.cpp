// Simulated bootloaders: their messages, flash layouts and faults.
#include "vehicle/vehicle_boot.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace vehiclesim {

// Flash of one bootloader: sectors, block addresses and where the image CRC sits.
struct Bootloaders::Layout {
  // Bus address the flash answers at; boot_message also uses it to tell the motor controller,
  // which confirms a start, from the others.
  uint8_t node;
  bool words;            // C20: 16-bit word addresses, data words low byte first
  uint32_t base;         // first address of the flash (address unit)
  uint32_t size;         // in address units
  std::vector<std::pair<uint32_t, uint32_t>> sectors;  // index = sector number: first address, length
  // Lowest sector number an erase may name. Where it is 1, entry 0 of sectors is an empty
  // placeholder.
  int first_sector;
  uint32_t block_step;   // write unit (address units)
  uint32_t block_bytes;  // bytes per write
  uint32_t crc_bytes;    // bytes covered by the CRC, which follows them
};

namespace {

// Steady clock, so setting the system time cannot shorten or stretch the wait before a bootloader
// reports ready.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Bit by bit, most significant bit first, starting from all ones, with no reflection and no final
// inversion.
uint32_t crc32_mpeg2(const uint8_t *p, size_t n) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    crc ^= uint32_t(p[i]) << 24;
    for (int k = 0; k < 8; ++k) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

// Pads the list with `first` empty entries, so the sector number in an erase message can index it
// directly. With first = 1 and count = 7 the valid numbers are 1 to 7.
std::vector<std::pair<uint32_t, uint32_t>> even_sectors(uint32_t base, uint32_t len, int count, int first) {
  std::vector<std::pair<uint32_t, uint32_t>> s(size_t(first), {0, 0});
  for (int i = 0; i < count; ++i) s.emplace_back(base + uint32_t(i) * len, len);
  return s;
}

const uint8_t kOldFirmware = 0x5A;  // what the flash holds before an update: bits a write cannot set

}  // namespace

// The tables are built once and returned by reference. Any node other than 1 and 3 gets the GD32
// layout, so callers must have checked the node number first.
const Bootloaders::Layout &Bootloaders::layout(uint8_t node, bool cw40) {
  // In each layout crc_bytes is the flash size in bytes less the four bytes of the CRC: here 120
  // sectors of 0x800 make 0x3C000 = 245760 bytes, less 4 is 245756.
  static const Layout dc35{3, false, 0x08004000u, 0x3C000u, even_sectors(0x08004000u, 0x800, 120, 0), 0,
                           0x800, 2048, 245756};
  // Counted in words: 7 sectors of 0x2000 make 0xE000 words, which is 114688 bytes. A block step
  // of 0x400 words is therefore the same 2048 bytes as block_bytes.
  static const Layout c20{1, true, 0x3E8000u, 0xE000u, even_sectors(0x3E8000u, 0x2000, 7, 1), 1, 0x400, 2048,
                          114684};
  static const Layout cw{1, false, 0x08005000u, 0x37000u,
                         [] {
                           // The first sector is shorter because the flash starts at 0x08005000:
                           // 0x7000 bytes reach 0x0800C000, from where six sectors of 0x8000
                           // follow.
                           std::vector<std::pair<uint32_t, uint32_t>> s{{0, 0}, {0x08005000u, 0x7000u}};
                           for (int i = 0; i < 6; ++i) s.emplace_back(0x0800C000u + uint32_t(i) * 0x8000u, 0x8000u);
                           return s;
                         }(),
                         1, 0x800, 2048, 225276};
  static const Layout gd{8, false, 0x08004000u, 0x1C000u, even_sectors(0x08004000u, 0x400, 112, 0), 0, 0x400, 1024,
                         114684};
  if (node == 1) return cw40 ? cw : c20;
  return node == 3 ? dc35 : gd;
}

Bootloaders::Bootloaders() = default;

// Creates the node's state on first use; the caller holds mu_. Key 0x101 gives CW40 a flash and
// faults of its own, while its low byte is still node 1, which writes() relies on to add both up.
// Adding nodes to the map later does not move the one returned.
Bootloaders::Node &Bootloaders::node_for(uint8_t node, bool cw40) {
  int key = node == 1 && cw40 ? 0x101 : node;
  auto it = nodes_.find(key);
  if (it != nodes_.end()) return it->second;
  Node &n = nodes_[key];
  const Layout &l = layout(node, cw40);
  n.flash.assign(size_t(l.size) * (l.words ? 2 : 1), kOldFirmware);
  return n;
}

// Lookup for const callers: a node nobody has addressed yet gives null and is not created.
const Bootloaders::Node *Bootloaders::find(uint8_t node, bool cw40) const {
  auto it = nodes_.find(node == 1 && cw40 ? 0x101 : node);
  return it == nodes_.end() ? nullptr : &it->second;
}

bool Bootloaders::crc_ok(const Node &n, const Layout &l) const {
  std::vector<uint8_t> img(l.crc_bytes + 4);
  // i ^ 1 swaps the two bytes of every word: image byte 0 comes from flash byte 1 and image byte 1
  // from flash byte 0.
  for (size_t i = 0; i < img.size(); ++i) img[i] = l.words ? n.flash[i ^ 1] : n.flash[i];  // C20: high byte first
  uint32_t crc = crc32_mpeg2(img.data(), l.crc_bytes);
  uint32_t stored;
  if (l.words) {  // low word first, each word as the image holds it
    // CRC bytes 12 34 56 78 in the image read as words 0x1234 and 0x5678, so the stored value is
    // 0x56781234.
    stored = uint32_t(img[l.crc_bytes] << 8 | img[l.crc_bytes + 1]) |
             uint32_t(img[l.crc_bytes + 2] << 8 | img[l.crc_bytes + 3]) << 16;
  } else {
    // Plain little-endian: the same bytes 12 34 56 78 give 0x78563412.
    stored = uint32_t(img[l.crc_bytes]) | uint32_t(img[l.crc_bytes + 1]) << 8 | uint32_t(img[l.crc_bytes + 2]) << 16 |
             uint32_t(img[l.crc_bytes + 3]) << 24;
  }
  return crc == stored;
}

// One message 7 with a payload. Returns the state to answer; answer=false: none.
std::vector<uint8_t> Bootloaders::boot_message(Node &n, const Layout &l, const uint8_t *p, size_t len, bool &answer) {
  // The caller holds mu_ and passes at least one byte, since p[0] is read unchecked; handle()
  // deals with empty messages itself.
  answer = true;
  auto state = [](uint16_t s) { return std::vector<uint8_t>{uint8_t(s & 0xFF), uint8_t(s >> 8)}; };
  switch (p[0]) {
    case 0x20:  // enter the bootloader: ready 100 ms later
      n.boot_mode = true;
      n.verified = false;
      // The wait is ready_ms_, which set_ready_ms() can change. Only the empty state query in
      // handle() looks at this time.
      n.ready_at_ms = now_ms() + ready_ms_.load();
      answer = false;
      return {};
    case 0x01: {  // erase one sector
      if (!n.boot_mode || len < 2) return state(3);
      int s = p[1];
      if (s < l.first_sector || size_t(s) >= l.sectors.size()) return state(3);
      const auto &sec = l.sectors[size_t(s)];
      const size_t unit = l.words ? 2 : 1;
      // Sector addresses are in the layout's unit and the vector is in bytes. C20 sector 2 starts
      // 0x2000 words after the base, so bytes 0x4000 to 0x7FFF become 0xFF.
      std::fill(n.flash.begin() + long((sec.first - l.base) * unit),
                n.flash.begin() + long((sec.first - l.base + sec.second) * unit), 0xFF);
      return state(2);
    }
    case 0x08: {  // write one block: only at block addresses, with the block's length
      // Seven header bytes come before the data: the command, a 4-byte address and a 2-byte
      // length, both little-endian.
      if (!n.boot_mode || len < 7) return state(3);
      uint32_t addr = uint32_t(p[1]) | uint32_t(p[2]) << 8 | uint32_t(p[3]) << 16 | uint32_t(p[4]) << 24;
      uint32_t dlen = uint32_t(p[5] | p[6] << 8);
      // The flash size is a multiple of the block step in every layout, so a block that starts
      // inside the flash on a step also ends inside it. The write loop depends on this and has no
      // bounds check of its own.
      if (dlen != l.block_bytes || len != 7 + dlen || addr < l.base || addr >= l.base + l.size ||
          (addr - l.base) % l.block_step != 0)
        return state(3);
      const size_t off = size_t(addr - l.base) * (l.words ? 2 : 1);
      for (size_t i = 0; i < dlen; ++i) {
        uint8_t b = p[7 + i];
        // Spoils one byte, once, by clearing bits 7 and 0: 0x93 becomes 0x12. If neither was set,
        // as in 0x12, the byte becomes 0x00 instead. Sending the block again cannot restore the
        // lost bits; the sector must be erased first.
        if (long(off + i) == n.corrupt_at) {
          b = uint8_t(b & 0x7E);
          if (b == p[7 + i]) b = 0x00;
          n.corrupt_at = -1;
        }
        // Without an erase the old contents show through: 0xC3 written over 0x5A leaves 0x42, so
        // the CRC check fails later.
        n.flash[off + i] &= b;  // flash bits only go from 1 to 0
      }
      ++n.writes;
      // The block is already in flash when the power goes, but the sender gets no answer. A count
      // of 1 cuts at the next accepted write, and 0 means no cut is planned. All nodes stay dead
      // until "boot power on".
      if (n.cut_after > 0 && --n.cut_after == 0) {
        powered_ = false;
        answer = false;
        return {};
      }
      return state(2);
    }
    case 0x10:  // verify the image CRC where the loader placed it
      if (!n.boot_mode) return state(3);
      n.verified = crc_ok(n, l);
      return state(n.verified ? 2 : 3);
    case 0x40:  // start the application; only the motor controllers confirm
      if (l.node != 1) {
        n.boot_mode = false;
        answer = false;
        return {};
      }
      // Without a good verify the controller answers 0 and stays in its bootloader; after one it
      // leaves and answers 1.
      if (!n.verified) return state(0);
      n.boot_mode = false;
      return state(1);
    default:
      return state(3);
  }
}

// False means the frame is not for a bootloader and the caller goes on with it. True means it is
// used up, even if a fault or bad payload left it unanswered. The frame must be complete: 7 bytes
// before the payload and 3 after it.
bool Bootloaders::handle(const std::vector<uint8_t> &f, const Versions &v, const Reply &reply) {
  const uint8_t dst = f[1];
  const uint16_t id = uint16_t(f[3] | f[4] << 8);
  const size_t len = f.size() - 10;
  const uint8_t *p = f.data() + 7;
  if (dst != 1 && dst != 3 && dst != 8) return false;
  if (id != 0x0003 && id != 0x0007 && !(id == 0xFF12 && dst == 3)) return false;
  std::vector<uint8_t> out;
  bool answer = true;
  {
    std::lock_guard<std::mutex> g(mu_);
    const bool cw40 = dst == 1 && v.cw40;
    ++boot_frames_;
    Node &n = node_for(dst, cw40);
    if (!powered_ || n.silent) return true;
    const Layout &l = layout(dst, cw40);
    if (id == 0x0003) {
      if (len != 0) return true;
      const auto &a = dst == 1 ? v.motor : dst == 3 ? v.display : v.gd32;
      out.assign(a.begin(), a.end());
    } else if (id == 0xFF12) {
      out = {uint8_t(len >= 1 && p[0] ? 1 : 0), 0};
    } else if (len == 0) {  // state query
      bool ready = n.boot_mode && now_ms() >= n.ready_at_ms;
      out = {uint8_t(ready ? 0 : 1), 0};
    } else {
      // Busy fault: each message is answered with state 1 for its first tries.
      std::string key(reinterpret_cast<const char *>(p), std::min<size_t>(len, 7));
      if (key != n.last_key) {
        n.last_key = key;
        n.tries = 0;
      }
      // With busy = 2 the first two tries get state 1 and are not carried out; the third is. The
      // enter command 0x20 is exempt.
      if (n.tries++ < n.busy && p[0] != 0x20) {
        out = {1, 0};
      } else {
        out = boot_message(n, l, p, len, answer);
      }
    }
    // The message has been carried out by now; only its answer is lost, so the sender's retry
    // repeats the action. Messages that have no answer do not use up the count.
    if (answer && n.lose > 0) {
      --n.lose;
      return true;
    }
  }
  // Sent after mu_ is released, so a slow line does not hold up control commands.
  if (answer) reply(f, out);
  return true;
}

void Bootloaders::note_other_frame() {
  std::lock_guard<std::mutex> g(mu_);
  // One frame counts once, however many nodes are in their bootloader.
  for (const auto &kv : nodes_)
    if (kv.second.boot_mode) {
      ++other_in_update_;
      return;
    }
}

std::vector<uint8_t> Bootloaders::flash(uint8_t node, bool cw40) const {
  std::lock_guard<std::mutex> g(mu_);
  const Node *n = find(node, cw40);
  const Layout &l = layout(node, cw40);
  std::vector<uint8_t> out(size_t(l.size) * (l.words ? 2 : 1), kOldFirmware);
  if (!n) return out;
  for (size_t i = 0; i < out.size(); ++i) out[i] = l.words ? n->flash[i ^ 1] : n->flash[i];
  return out;
}

int Bootloaders::writes(uint8_t node) const {
  std::lock_guard<std::mutex> g(mu_);
  int total = 0;
  for (const auto &kv : nodes_)
    if ((kv.first & 0xFF) == node) total += kv.second.writes;
  return total;
}

std::string Bootloaders::command(const std::vector<std::string> &w) {
  // boot status | boot power on|off | boot NODE silence on|off | boot NODE busy N | boot NODE lose N
  // boot NODE corrupt OFFSET | boot NODE cut N | boot NODE save PATH   (NODE: 1, 3, 8 or cw40)
  if (w.size() == 1 && w[0] == "status") {
    std::lock_guard<std::mutex> g(mu_);
    std::string s = "ok {\"boot_frames\":" + std::to_string(boot_frames_) +
                    ",\"other_frames_in_update\":" + std::to_string(other_in_update_) + ",\"writes\":{";
    bool first = true;
    for (const auto &kv : nodes_) {
      s += (first ? "\"" : ",\"") + std::string(kv.first == 0x101 ? "cw40" : std::to_string(kv.first)) +
           "\":" + std::to_string(kv.second.writes);
      first = false;
    }
    return s + "},\"power\":" + (powered_ ? "1" : "0") + "}";
  }
  if (w.size() == 2 && w[0] == "power" && (w[1] == "on" || w[1] == "off")) {
    std::lock_guard<std::mutex> g(mu_);
    powered_ = w[1] == "on";
    // Switching either way takes every node out of its bootloader and cancels a planned cut. Flash
    // contents and the other faults stay.
    for (auto &kv : nodes_) {
      kv.second.boot_mode = false;
      kv.second.cut_after = 0;
    }
    return "ok";
  }
  if (w.size() != 3) return "error usage";
  bool cw40 = w[0] == "cw40";
  int node = cw40 ? 1 : atoi(w[0].c_str());
  if (node != 1 && node != 3 && node != 8) return "error node";
  // Handled before the lock below because flash() takes mu_ itself and the mutex is not recursive.
  if (w[1] == "save") {
    std::vector<uint8_t> img = flash(uint8_t(node), cw40);
    std::ofstream out(w[2], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(img.data()), long(img.size()));
    return out ? "ok" : "error cannot write";
  }
  std::lock_guard<std::mutex> g(mu_);
  // Creates the node if needed, so a fault can be set before its first frame arrives.
  Node &n = node_for(uint8_t(node), cw40);
  char *end = nullptr;
  long v = strtol(w[2].c_str(), &end, 0);
  bool num = end && *end == 0 && v >= 0;
  if (w[1] == "silence" && (w[2] == "on" || w[2] == "off")) n.silent = w[2] == "on";
  else if (w[1] == "busy" && num) n.busy = int(v);
  else if (w[1] == "lose" && num) n.lose = int(v);
  else if (w[1] == "cut" && num) n.cut_after = int(v);
  else if (w[1] == "corrupt" && num && size_t(v) < n.flash.size()) n.corrupt_at = layout(uint8_t(node), cw40).words ? (v ^ 1) : v;
  else return "error usage";
  return "ok";
}

}  // namespace vehiclesim
