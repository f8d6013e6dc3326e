// The BLE chip's bootloader as the simulated BLE MCU shows it: the Secure DFU
// object store behind SLIP frames, with resume presets and fault injection.
// Written apart from the unit's DFU host (own SLIP and CRC code).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace blesim {

class DfuTarget {
 public:
  // One injected fault: applies to requests with opcode op (count times, -1 always).
  struct Fault {
    enum Kind { kNone, kResult, kOffset, kCrc, kSilence, kLong, kMax0, kDoubleEsc, kOpenEsc, kShort, kFlood } kind = kNone;
    uint8_t op = 0;
    uint8_t result = 0, ext = 0;  // kResult: result code and, when ext_set, the extended byte
    bool ext_set = false;
    int count = -1;
  };
  struct Reply {
    std::vector<uint8_t> bytes;  // SLIP-encoded, ready for the line
    bool none = true;            // no reply at all (write, silence)
  };

  // One decoded request; what goes back on the line.
  Reply handle(const std::vector<uint8_t> &req);
  // True once after an execute ran the new image or an abort: the chip restarts into its application.
  bool take_leave();

  void set_mtu(uint16_t mtu);
  void set_max_sizes(uint32_t init_max, uint32_t data_max);
  // Resume presets: an init packet already held (created with object_size,
  // only the given bytes written), firmware bytes already held (whole objects
  // executed, the rest written into an open full-size object).
  void preset_init(const std::vector<uint8_t> &held, uint32_t object_size);
  void preset_firmware(const std::vector<uint8_t> &held);
  // The image size ends the transfer at an object of exactly that total (else
  // an object shorter than the maximum is the last).
  void set_image_size(uint32_t n);
  // The next n images (a softdevice or bootloader) restart into the bootloader
  // again instead of an application.
  void stay_in_bootloader(int n);
  size_t max_write() const;  // largest write payload seen
  uint64_t firmware_written() const;  // firmware bytes received by write requests
  void add_fault(const Fault &f);
  void clear_faults();
  void reset();  // empty store, default settings

  std::vector<uint8_t> init_packet() const;  // the executed init packet
  std::vector<uint8_t> image() const;        // firmware of the last image run (or held so far)
  int images_run() const;
  std::string status_json() const;

  static uint32_t crc32(const uint8_t *d, size_t n, uint32_t prev = 0);
  static std::vector<uint8_t> slip(const std::vector<uint8_t> &raw);

 private:
  std::optional<Fault> fault_for(uint8_t op);

  mutable std::mutex mu_;
  uint16_t mtu_ = 131;
  uint32_t init_max_ = 512, data_max_ = 4096;
  uint32_t image_size_ = 0;
  uint16_t prn_ = 0;
  // Init object.
  std::vector<uint8_t> init_;
  uint32_t init_obj_size_ = 0;
  std::vector<uint8_t> init_done_;
  // Firmware: data_ holds executed objects then the open one.
  std::vector<uint8_t> data_;
  uint32_t committed_ = 0, obj_size_ = 0;
  int current_type_ = 0;
  std::vector<uint8_t> last_image_;
  int images_run_ = 0;
  bool leave_ = false;
  int stay_ = 0;
  size_t max_write_ = 0;
  uint64_t fw_written_ = 0;
  std::vector<Fault> faults_;
  uint64_t requests_ = 0, writes_ = 0;
};

}  // namespace blesim
