// Simulated Secure DFU bootloader: object store, replies, faults.
#include "ble/ble_dfu.h"

#include <cstdio>
#include <sstream>

namespace blesim {
namespace {

enum : uint8_t { kCreate = 0x01, kPrn = 0x02, kCrc = 0x03, kExecute = 0x04, kSelect = 0x06, kMtu = 0x07,
                 kWrite = 0x08, kPing = 0x09, kAbort = 0x0C, kResp = 0x60 };
enum : uint8_t { kSuccess = 0x01, kNotSupported = 0x02, kInvalidParam = 0x03, kNoResources = 0x04,
                 kNotPermitted = 0x08 };

void put32(std::vector<uint8_t> &v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}
uint32_t get32(const uint8_t *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }

}  // namespace

// Bitwise, apart from the unit's table-driven one.
uint32_t DfuTarget::crc32(const uint8_t *d, size_t n, uint32_t prev) {
  uint32_t c = ~prev;
  for (size_t i = 0; i < n; ++i) {
    c ^= d[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

std::vector<uint8_t> DfuTarget::slip(const std::vector<uint8_t> &raw) {
  std::vector<uint8_t> out;
  for (uint8_t b : raw) {
    if (b == 0xC0) out.insert(out.end(), {0xDB, 0xDC});
    else if (b == 0xDB) out.insert(out.end(), {0xDB, 0xDD});
    else out.push_back(b);
  }
  out.push_back(0xC0);
  return out;
}

std::optional<DfuTarget::Fault> DfuTarget::fault_for(uint8_t op) {
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->op != op) continue;
    Fault f = *it;
    if (it->count > 0 && --it->count == 0) faults_.erase(it);
    return f;
  }
  return std::nullopt;
}

DfuTarget::Reply DfuTarget::handle(const std::vector<uint8_t> &req) {
  std::lock_guard<std::mutex> g(mu_);
  Reply r;
  if (req.empty()) return r;
  ++requests_;
  const uint8_t op = req[0];
  std::optional<Fault> f = fault_for(op);
  if (f && f->kind == Fault::kSilence) return r;
  std::vector<uint8_t> out = {kResp, op, kSuccess};
  auto fail = [&](uint8_t code) { out[2] = code; };
  switch (op) {
    case kPing:
      if (req.size() < 2) fail(kInvalidParam);
      else out.push_back(req[1]);
      break;
    case kPrn:
      if (req.size() < 3) fail(kInvalidParam);
      else prn_ = uint16_t(req[1] | (req[2] << 8));
      break;
    case kMtu:
      out.push_back(uint8_t(mtu_));
      out.push_back(uint8_t(mtu_ >> 8));
      break;
    case kSelect: {
      if (req.size() < 2 || (req[1] != 1 && req[1] != 2)) {
        fail(kInvalidParam);
        break;
      }
      bool init = req[1] == 1;
      current_type_ = req[1];  // later CRC and execute requests apply to this type
      const std::vector<uint8_t> &held = init ? init_ : data_;
      put32(out, (f && f->kind == Fault::kMax0) ? 0 : (init ? init_max_ : data_max_));
      put32(out, uint32_t(held.size()));
      put32(out, crc32(held.data(), held.size()));
      break;
    }
    case kCreate: {
      if (req.size() < 6 || (req[1] != 1 && req[1] != 2)) {
        fail(kInvalidParam);
        break;
      }
      uint32_t n = get32(req.data() + 2);
      if (req[1] == 1) {
        if (n == 0 || n > init_max_) {
          fail(kNoResources);
          break;
        }
        init_.clear();
        init_obj_size_ = n;
        current_type_ = 1;
      } else {
        if (n == 0 || n > data_max_) {
          fail(kNoResources);
          break;
        }
        data_.resize(committed_);  // an open object is dropped
        obj_size_ = n;
        current_type_ = 2;
      }
      break;
    }
    case kWrite: {
      ++writes_;
      if (req.size() - 1 > max_write_) max_write_ = req.size() - 1;
      // Bytes beyond the open object are dropped; the CRC request shows it.
      if (current_type_ == 1) {
        for (size_t i = 1; i < req.size() && init_.size() < init_obj_size_; ++i) init_.push_back(req[i]);
      } else if (current_type_ == 2) {
        fw_written_ += req.size() - 1;
        for (size_t i = 1; i < req.size() && data_.size() < size_t(committed_) + obj_size_; ++i) data_.push_back(req[i]);
      }
      return r;  // never answered with notifications off
    }
    case kCrc: {
      const std::vector<uint8_t> &held = current_type_ == 1 ? init_ : data_;
      uint32_t off = uint32_t(held.size()), crc = crc32(held.data(), held.size());
      if (f && f->kind == Fault::kOffset) off += 1;
      if (f && f->kind == Fault::kCrc) crc ^= 0x5A5A5A5Au;
      put32(out, off);
      put32(out, crc);
      break;
    }
    case kExecute:
      if (current_type_ == 1) {
        if (init_obj_size_ == 0 || init_.size() != init_obj_size_) {
          fail(kNotPermitted);
          break;
        }
        init_done_ = init_;
      } else if (current_type_ == 2) {
        size_t written = data_.size() - committed_;
        if (obj_size_ == 0 || written != obj_size_) {
          fail(kNotPermitted);
          break;
        }
        committed_ = uint32_t(data_.size());
        bool last = image_size_ ? committed_ >= image_size_ : obj_size_ < data_max_;
        obj_size_ = 0;
        if (last) {  // activates the new image and restarts into it
          last_image_ = data_;
          ++images_run_;
          if (stay_ > 0) --stay_;
          else leave_ = true;
          data_.clear();
          init_.clear();
          init_obj_size_ = 0;
          committed_ = 0;
          current_type_ = 0;
        }
      } else {
        fail(kNotPermitted);
      }
      break;
    case kAbort:
      leave_ = true;
      break;
    default:
      fail(kNotSupported);
      break;
  }
  if (f && f->kind == Fault::kResult) {
    out.resize(3);
    out[2] = f->result;
    if (f->ext_set) out.push_back(f->ext);
  }
  if (f && f->kind == Fault::kLong) out.resize(140, 0x55);
  if (f && f->kind == Fault::kShort) out.resize(3);
  r.none = false;
  r.bytes = slip(out);
  if (f && f->kind == Fault::kDoubleEsc) r.bytes.insert(r.bytes.begin() + 1, {0xDB, 0xDB});
  if (f && f->kind == Fault::kOpenEsc) r.bytes.insert(r.bytes.end() - 1, 0xDB);
  if (f && f->kind == Fault::kFlood) r.bytes.assign(300, 0x55);  // no END at all
  return r;
}

bool DfuTarget::take_leave() {
  std::lock_guard<std::mutex> g(mu_);
  bool l = leave_;
  leave_ = false;
  return l;
}

void DfuTarget::set_mtu(uint16_t mtu) {
  std::lock_guard<std::mutex> g(mu_);
  mtu_ = mtu;
}
void DfuTarget::set_max_sizes(uint32_t i, uint32_t d) {
  std::lock_guard<std::mutex> g(mu_);
  init_max_ = i;
  data_max_ = d;
}
void DfuTarget::preset_init(const std::vector<uint8_t> &held, uint32_t object_size) {
  std::lock_guard<std::mutex> g(mu_);
  init_ = held;
  init_obj_size_ = object_size;
  current_type_ = 1;
}
void DfuTarget::preset_firmware(const std::vector<uint8_t> &held) {
  std::lock_guard<std::mutex> g(mu_);
  data_ = held;
  size_t whole = held.empty() ? 0 : (held.size() - 1) / data_max_ * data_max_;
  committed_ = uint32_t(whole);
  obj_size_ = held.empty() ? 0 : data_max_;
  current_type_ = 2;
}
void DfuTarget::set_image_size(uint32_t n) {
  std::lock_guard<std::mutex> g(mu_);
  image_size_ = n;
}
void DfuTarget::stay_in_bootloader(int n) {
  std::lock_guard<std::mutex> g(mu_);
  stay_ = n;
}
uint64_t DfuTarget::firmware_written() const {
  std::lock_guard<std::mutex> g(mu_);
  return fw_written_;
}
size_t DfuTarget::max_write() const {
  std::lock_guard<std::mutex> g(mu_);
  return max_write_;
}
void DfuTarget::add_fault(const Fault &f) {
  std::lock_guard<std::mutex> g(mu_);
  faults_.push_back(f);
}
void DfuTarget::clear_faults() {
  std::lock_guard<std::mutex> g(mu_);
  faults_.clear();
}
void DfuTarget::reset() {
  std::lock_guard<std::mutex> g(mu_);
  mtu_ = 131;
  init_max_ = 512;
  data_max_ = 4096;
  image_size_ = 0;
  prn_ = 0;
  init_.clear();
  init_obj_size_ = 0;
  init_done_.clear();
  data_.clear();
  committed_ = obj_size_ = 0;
  current_type_ = 0;
  last_image_.clear();
  images_run_ = 0;
  leave_ = false;
  stay_ = 0;
  max_write_ = 0;
  fw_written_ = 0;
  faults_.clear();
  requests_ = writes_ = 0;
}

std::vector<uint8_t> DfuTarget::init_packet() const {
  std::lock_guard<std::mutex> g(mu_);
  return init_done_;
}
std::vector<uint8_t> DfuTarget::image() const {
  std::lock_guard<std::mutex> g(mu_);
  return images_run_ ? last_image_ : data_;
}
int DfuTarget::images_run() const {
  std::lock_guard<std::mutex> g(mu_);
  return images_run_;
}

std::string DfuTarget::status_json() const {
  std::lock_guard<std::mutex> g(mu_);
  const std::vector<uint8_t> &img = images_run_ ? last_image_ : data_;
  char buf[320];
  snprintf(buf, sizeof buf,
           "{\"mtu\":%u,\"prn\":%u,\"init_len\":%zu,\"init_crc\":\"%08X\",\"image_len\":%zu,\"image_crc\":\"%08X\","
           "\"held\":%zu,\"images_run\":%d,\"requests\":%llu,\"writes\":%llu,\"max_write\":%zu}",
           mtu_, prn_, init_done_.size(), crc32(init_done_.data(), init_done_.size()), img.size(),
           crc32(img.data(), img.size()), data_.size(), images_run_, static_cast<unsigned long long>(requests_),
           static_cast<unsigned long long>(writes_), max_write_);
  return buf;
}

}  // namespace blesim
