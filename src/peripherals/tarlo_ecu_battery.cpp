// Battery data: the record of the three battery management systems, their
// handlers, the per-battery queries and the BMS controls.
#include "peripherals/tarlo_ecu_battery.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "iot/iotsdk.h"
#include "peripherals/tarlo_ecu.h"
#include "peripherals/tarlo_ecu_internal.h"
#include "peripherals/usart_frame.h"
#include "peripherals/usart_lock_handle.h"
#include "platform/platform.h"

// Turns incoming battery frames into one shared record, and sends queries and control frames back
// to the battery nodes. A record handler checks the frame, maps its source node to an index from 0
// to 2 and stores the value under the mutex. Frames addressed to NODE_IOT may also be offered to
// capture_reply, so that a request in progress can get its answer. Queries copy a template row,
// send it with request_lock_com and write the reply to the caller's buffer, not to the record. A
// state-of-charge frame also marks its battery as present and restarts the counter that
// status_count_add advances.
static_assert(sizeof(battery_info_t) == 43, "battery_info layout");

namespace battery {
namespace {

// The counters are atomics outside mu, so they can be read and advanced without the record lock; a
// reader may therefore see a new record value with an old count for a moment.
struct BatteryState {
  std::mutex mu;  // battery_info, held only for a copy
  battery_info_t info{};
  std::array<std::atomic<uint32_t>, 3> status_count{};  // bms1..3_status_count
  // info{} has zeroed the record by now, so the addresses that clear carries over start as 0.
  BatteryState() { clear(info); }
  static void clear(battery_info_t &b) {
    // The node addresses are saved around the memset, so a battery that has reported once keeps
    // its address when its readings are cleared.
    uint8_t a1 = b.Battery1Address, a2 = b.Battery2Address, a3 = b.Battery3Address;
    // A cleared 16-bit field reads 0xFFFF, which in the signed BatteryCurrent is -1. The enable
    // flags become 0xFF too, not 0, so code that tests them must tell 1 from merely non-zero.
    memset(&b, 0xFF, sizeof(b));
    // Temperature is the exception among the 16-bit fields: its cleared value is 255, not 65535.
    for (int i = 0; i < 3; ++i) b.BatteryTemperature[i] = 0x00FF;
    b.Battery1Address = a1;
    b.Battery2Address = a2;
    b.Battery3Address = a3;
  }
};

BatteryState &bs() {
  static BatteryState *s = new BatteryState;  // never destroyed: detached threads use it until exit
  return *s;
}

// Battery index 0..2 for a battery node, else -1.
int by_source(uint8_t node) {
  switch (node) {
    case NODE_BMS1: return 0;
    case NODE_BMS2: return 1;
    case NODE_BMS3: return 2;
    default: return -1;
  }
}

// Runs fn on the live record with the lock held. The mutex is not recursive, so fn must not call
// with_info, info_copy or lock_record, and it should stay short.
template <typename F>
void with_info(F &&fn) {
  BatteryState &s = bs();
  std::lock_guard<std::mutex> g(s.mu);
  fn(s.info);
}

// The destination test comes first, so a frame that other nodes exchange among themselves is never
// offered as a reply. The whole frame is passed on, not just the payload, because the queries
// parse it again and compare its message id.
int capture_for_unit(const serial::FrameView &v) {
  return v.dst() == NODE_IOT && lock_link::capture_reply(v.bytes, v.len) ? 1 : 0;
}

// A 16-bit value by source, then capture.
template <typename Store>
int value16(const uint8_t *frame, int len, Store store) {
  auto v = serial::view_frame(frame, len);
  // An unparsable or empty frame is refused with -1 before anything is stored or captured.
  if (!v || v->payload_len() == 0) return -1;
  int idx = by_source(v->src());
  if (idx >= 0) {
    // Only a known battery needs two payload bytes. A frame from another source skips the record
    // but can still be captured, and returns 0.
    if (v->payload_len() < 2) return -1;
    uint16_t val = v->u16(0);
    with_info([&](battery_info_t &b) { store(b, idx, val); });
  }
  capture_for_unit(*v);
  return 0;
}

int capture_only(const uint8_t *frame, int len) {
  auto v = serial::view_frame(frame, len);
  if (!v || v->payload_len() == 0) return -1;
  capture_for_unit(*v);
  return 0;
}

}  // namespace

// Returns a snapshot taken under the lock, so the caller can read several fields that belong
// together without holding it.
battery_info_t info_copy() {
  BatteryState &s = bs();
  std::lock_guard<std::mutex> g(s.mu);
  return s.info;
}

uint32_t status_count(int battery) {
  // Batteries are numbered 1 to 3 here but indexed 0 to 2 in the array; a number outside that
  // range gives 0 and touches nothing.
  return battery >= 1 && battery <= 3 ? bs().status_count[size_t(battery - 1)].load() : 0;
}
uint32_t status_count_add(int battery) {
  // fetch_add returns the value before the addition, hence the + 1: a counter at 4 becomes 5 and 5
  // is returned.
  return battery >= 1 && battery <= 3 ? bs().status_count[size_t(battery - 1)].fetch_add(1) + 1 : 0;
}
// These three serve battery::update in the header, which cannot see BatteryState. The reference
// from record_unlocked may be used for changes only between lock_record and unlock_record, and
// info_copy must not be called on the same thread in between.
void lock_record() { bs().mu.lock(); }
void unlock_record() { bs().mu.unlock(); }
battery_info_t &record_unlocked() { return bs().info; }

int handle_battery_error(const uint8_t *frame, int len) {
  auto v = serial::view_frame(frame, len);
  if (!v || v->payload_len() == 0) return -1;
  int idx = by_source(v->src());
  // A source that is not a battery is ignored with 0, not refused with -1.
  if (idx < 0) return 0;
  uint8_t code = v->payload()[0];
  // The code is one byte widened to 16 bits, so a reported 0xFF is stored as 0x00FF and stays
  // distinct from the cleared value 0xFFFF.
  with_info([&](battery_info_t &b) { b.BatteryErrorCode[idx] = code; });
  errorCode_push(code);
  return 0;
}

void reset_for_tests() {
  with_info([](battery_info_t &b) {
    // Zeroing first matters because clear preserves the addresses; without it they would survive
    // from one test to the next.
    memset(&b, 0, sizeof(b));
    BatteryState::clear(b);
  });
  for (auto &c : bs().status_count) c.store(0);
}

}  // namespace battery

namespace {

// The values index the rows of battery1_read, battery2_read and battery3_read, so this order must
// match BROWS exactly. A new query needs an entry in both places and a larger BATTERY_READ_ROWS.
enum Row {
  kManufacturer = 0, kModel, kDate, kSn, kProtocol, kSw, kHw, kHealth,
  kFullCap, kLeftCap, kCycles, kLastCharge, kSoc, kVoltage, kCurrent, kTemperature,
};

const uint8 (*template_of(int battery))[10] {
  switch (battery) {
    case 1: return battery1_read;
    case 2: return battery2_read;
    default: return battery3_read;
  }
}

// One query up to three times; fills the destination from the first reply
// with the row's message id. kind: 0 text of up to slot bytes, 1 one byte, 2 16-bit value.
// heard, when given, is set to whether any try got a reply at all.
int battery_query(int battery, int row, uint8_t *out, int slot, int kind, bool *heard = nullptr) {
  if (heard) *heard = false;
  if (!out) return 0;
  uint8_t frame[10];
  memcpy(frame, template_of(battery)[row], sizeof(frame));
  serial::seal_frame(frame, 10);
  const uint16_t id = uint16_t(frame[3] | (frame[4] << 8));
  uint8_t reply[256];
  for (int i = 0; i < 3; ++i) {
    int n = request_lock_com(frame, 10, 2, reply);
    if (n == 0) {
      plat::console_printf("not response \r");
      continue;
    }
    if (heard) *heard = true;
    auto v = serial::view_frame(reply, n);
    if (!v || v->msg_id() != id) continue;
    const int have = v->payload_len();
    if (kind == 0) {
      memcpy(out, v->payload(), size_t(have < slot ? have : slot));
    } else if (kind == 1) {
      if (have < 1) continue;
      out[0] = v->payload()[0];
    } else {
      // A one-byte answer (the state of charge is one byte) is the value
      // widened; the byte after it is the CRC, not a value.
      if (have < 1) continue;
      out[0] = v->payload()[0];
      out[1] = have >= 2 ? v->payload()[1] : 0;
    }
    return 1;
  }
  return 0;
}

// Reads into a local pair first, so *out changes only on success. The bytes are joined low byte
// first and then taken as signed: 0x9C, 0xFF gives 0xFF9C, which is -100.
int q16(int battery, int row, int16_t *out) {
  if (!out) return 0;
  uint8_t le[2];
  if (!battery_query(battery, row, le, 2, 2)) return 0;
  *out = int16_t(uint16_t(le[0] | (le[1] << 8)));
  return 1;
}

int response_info(int battery, uint8_t *rec) {
  if (!rec) return 0;
  struct Field {
    int row, offset, slot, kind;
  };
  static const Field kFields[] = {
      {kManufacturer, 7, 10, 0}, {kModel, 17, 10, 0}, {kDate, 27, 4, 0},     {kSn, 31, 24, 0},
      {kProtocol, 55, 4, 0},     {kSw, 59, 4, 0},     {kHw, 63, 4, 0},       {kHealth, 67, 1, 1},
      {kFullCap, 68, 2, 2},      {kLeftCap, 70, 2, 2}, {kCycles, 72, 2, 2},  {kLastCharge, 74, 2, 2},
      {kSoc, 76, 2, 2},          {kVoltage, 78, 2, 2}, {kCurrent, 80, 2, 2}, {kTemperature, 82, 2, 2},
  };
  // A battery that let all three tries of a query go unanswered has fallen
  // silent: its other queries would only run out the same way, three waits
  // each, on the caller's thread (the cloud receive thread, which serves every
  // later command only afterwards). Their places stay as the caller prepared
  // them, and the record is answered after one query's waits.
  int last = 0;
  for (const Field &f : kFields) {
    bool heard = false;
    last = battery_query(battery, f.row, rec + f.offset, f.slot, f.kind, &heard);
    if (!heard) {
      plat::console_printf("battery %d silent, record sent without its other values \r\n", battery);
      return 0;
    }
  }
  return last;
}

}  // namespace

// Builds an empty query to node from NODE_IOT: id low byte first, payload length 0, and the two
// bytes before FRAME_END left at zero until the copy is sealed.
#define BQ(node, id) {FRAME_START, node, NODE_IOT, uint8(id & 0xFF), uint8(id >> 8), 0, 0, 0, 0, FRAME_END}
// Lists the message ids in the order of enum Row, from kManufacturer (0xF500) to kTemperature
// (0xF504).
#define BROWS(node)                                                                                         \
  {BQ(node, 0xF500), BQ(node, 0xF501), BQ(node, 0xF502), BQ(node, 0x0004), BQ(node, 0x0006), BQ(node, 0x0002), \
   BQ(node, 0x0005), BQ(node, 0xF50E), BQ(node, 0xF509), BQ(node, 0xF508), BQ(node, 0xF50A), BQ(node, 0xF50B), \
   BQ(node, 0xF507), BQ(node, 0xF505), BQ(node, 0xF506), BQ(node, 0xF504)}

extern "C" {

const uint8 battery1_read[BATTERY_READ_ROWS][10] = BROWS(NODE_BMS1);
const uint8 battery2_read[BATTERY_READ_ROWS][10] = BROWS(NODE_BMS2);
const uint8 battery3_read[BATTERY_READ_ROWS][10] = BROWS(NODE_BMS3);

IOT_API battery_info_t *battery_info_get_protocol(void) { return &battery::bs().info; }

IOT_API void clear_battery_info_t(void) { battery::with_info([](battery_info_t &b) { battery::BatteryState::clear(b); }); }

IOT_API int handle_battery_temperature(const uint8 *frame, int len) {
  return battery::value16(frame, len, [](battery_info_t &b, int i, uint16_t v) { b.BatteryTemperature[i] = v; });
}
IOT_API int handle_battery_pack_voltage(const uint8 *frame, int len) {
  return battery::value16(frame, len, [](battery_info_t &b, int i, uint16_t v) { b.BatteryPackageVoltage[i] = v; });
}
IOT_API int handle_battery_real_current(const uint8 *frame, int len) {
  return battery::value16(frame, len, [](battery_info_t &b, int i, uint16_t v) { b.BatteryCurrent[i] = int16_t(v); });
}
IOT_API int handle_left_capacity(const uint8 *frame, int len) {
  return battery::value16(frame, len, [](battery_info_t &b, int i, uint16_t v) { b.BatteryCapacity[i] = v; });
}

IOT_API int handle_battery_soc(const uint8 *frame, int len) {
  auto v = serial::view_frame(frame, len);
  if (!v || v->payload_len() == 0) return -1;
  int idx = battery::by_source(v->src());
  // One payload byte is enough here, unlike in value16. The switch is needed because these fields
  // are separate members, not arrays.
  if (idx >= 0) {
    uint8_t soc = v->payload()[0];
    uint8_t node = v->src();
    battery::with_info([&](battery_info_t &b) {
      switch (idx) {
        case 0: b.Battery1Address = node; b.BatterySoC = soc; b.Battery1Enable = 1; break;
        case 1: b.Battery2Address = node; b.Battery2SoC = soc; b.Battery2Enable = 1; break;
        default: b.Battery3Address = node; b.Battery3SoC = soc; b.Battery3Enable = 1; break;
      }
    });
    // Restarts the ageing count, since this frame shows that the battery is still reporting.
    battery::bs().status_count[size_t(idx)].store(0);
    static const char *const kLine[3] = {"## battery_info.BatterySoC = %d \r\n", "## battery_info.Battery2SoC = %d \r\n",
                                         "## battery_info.Battery3SoC = %d \r\n"};
    plat::console_printf(kLine[idx], soc);
  }
  battery::capture_for_unit(*v);
  return 0;
}

IOT_API int handle_main_battery_charging(const uint8 *frame, int len) {
  auto v = serial::view_frame(frame, len);
  if (!v || v->payload_len() == 0) return -1;
  uint8_t c = v->payload()[0];
  // The low two bits of the payload byte move to bits 6 and 7 of the status bits: 0x02 becomes
  // 0x80. This happens for any source, while the record below takes the full byte only from a
  // known battery.
  vehicle::set_bits_masked(BITS_CHARGING_MASK, uint8_t((c & 0x03) << 6));
  int idx = battery::by_source(v->src());
  if (idx >= 0) battery::with_info([&](battery_info_t &b) { b.BatteryCharging[idx] = c; });
  return 0;
}

// The values handled by this group have no field in the record; their frames matter only as
// replies to queries.
IOT_API int handle_battery_manufacturer(const uint8 *frame, int len) { return battery::capture_only(frame, len); }
IOT_API int handle_battery_model(const uint8 *frame, int len) { return battery::capture_only(frame, len); }
IOT_API int handle_battery_manufacture_date(const uint8 *frame, int len) { return battery::capture_only(frame, len); }
IOT_API int handle_full_capacity(const uint8 *frame, int len) { return battery::capture_only(frame, len); }
IOT_API int handle_battery_cycle_count(const uint8 *frame, int len) { return battery::capture_only(frame, len); }
IOT_API int handle_battery_last_charge(const uint8 *frame, int len) { return battery::capture_only(frame, len); }
IOT_API int handle_battery_health_degree(const uint8 *frame, int len) { return battery::capture_only(frame, len); }

// N is pasted into the function names with ##, so it must be a literal 1, 2 or 3. The text sizes
// equal those in response_info, and out must have room for the full slot.
#define IOT_BATTERY_QUERY_DEFS(N)                                                                                 \
  IOT_API int get_Battery##N##Manufacturer_info(uint8 *out) { return battery_query(N, kManufacturer, out, 10, 0); } \
  IOT_API int get_Battery##N##Model_info(uint8 *out) { return battery_query(N, kModel, out, 10, 0); }               \
  IOT_API int get_Battery##N##ManufactureDate_info(uint8 *out) { return battery_query(N, kDate, out, 4, 0); }       \
  IOT_API int get_Battery##N##SN_info(uint8 *out) { return battery_query(N, kSn, out, 24, 0); }                     \
  IOT_API int get_Battery##N##Protocol_info(uint8 *out) { return battery_query(N, kProtocol, out, 4, 0); }          \
  IOT_API int get_Battery##N##SW_Version_info(uint8 *out) { return battery_query(N, kSw, out, 4, 0); }              \
  IOT_API int get_Battery##N##HW_Version_info(uint8 *out) { return battery_query(N, kHw, out, 4, 0); }              \
  IOT_API int get_Battery##N##Health_info(uint8 *out) { return battery_query(N, kHealth, out, 1, 1); }              \
  IOT_API int get_Battery##N##Full_Capacity_info(int16_t *out) { return q16(N, kFullCap, out); }                    \
  IOT_API int get_Battery##N##CapacityLeft_info(int16_t *out) { return q16(N, kLeftCap, out); }                     \
  IOT_API int get_Battery##N##Cycle_Count_info(int16_t *out) { return q16(N, kCycles, out); }                       \
  IOT_API int get_Battery##N##Last_Charged_info(int16_t *out) { return q16(N, kLastCharge, out); }                  \
  IOT_API int get_Battery##N##SOC_info(int16_t *out) { return q16(N, kSoc, out); }                                  \
  IOT_API int get_Battery##N##Voltage_info(int16_t *out) { return q16(N, kVoltage, out); }                          \
  IOT_API int get_Battery##N##Current_info(int16_t *out) { return q16(N, kCurrent, out); }                          \
  IOT_API int get_Battery##N##Temperature_info(int16_t *out) { return q16(N, kTemperature, out); }
IOT_BATTERY_QUERY_DEFS(1)
IOT_BATTERY_QUERY_DEFS(2)
IOT_BATTERY_QUERY_DEFS(3)
#undef IOT_BATTERY_QUERY_DEFS

IOT_API int get_battery1_response_info(uint8 *record) { return response_info(1, record); }
IOT_API int get_battery2_response_info(uint8 *record) { return response_info(2, record); }
IOT_API int get_battery3_response_info(uint8 *record) { return response_info(3, record); }

IOT_API int set_main_BMS_out(void) {
  uint8_t frame[12];
  const uint8_t payload[2] = {0x58, 0x02};  // 600
  memcpy(frame, extra_read[6], 7);
  // The destination and source come from the standby row of extra_read. 600 is 0x0258, sent low
  // byte first as 0x58, 0x02.
  int n = serial::build_frame(frame, int(sizeof(frame)), frame[1], frame[2], 0xF533, payload, 2);
  uint8_t reply[256];
  for (int i = 0; i < 3; ++i) {
    int r = request_lock_com(frame, n, 1, reply);
    if (r == 0) {
      plat::console_printf("not response \r");
      continue;
    }
    auto v = serial::view_frame(reply, r);
    if (!v || v->msg_id() != 0xF533 || v->payload_len() < 2) continue;
    uint16_t t = v->u16(0);
    plat::console_printf("standby_time =%d \r\n", t);
    // Success needs the battery to report 600 back; any other time leads to the next try.
    if (t == 600) return 1;
  }
  return 0;
}

// Sends once without waiting for a reply, so the result 1 does not confirm that the battery took
// the value.
IOT_API int set_bms_standby_time(uint16 t) {
  const uint8_t payload[2] = {uint8_t(t & 0xFF), uint8_t(t >> 8)};
  uint8_t frame[12];
  int n = serial::build_frame(frame, int(sizeof(frame)), extra_read[6][1], extra_read[6][2], 0xF533, payload, 2);
  dev_send_to_GD32(reinterpret_cast<const char *>(frame), n);
  return 1;
}

// Sends once and returns 0 in every case. The first payload byte is 2, the same value that
// get_ctrl_ecu_info expects as power on.
IOT_API int enable_mainpower_out(void) {
  const uint8_t payload[4] = {0x02, 0x00, 0x00, 0x00};
  uint8_t frame[14];
  int n = serial::build_frame(frame, int(sizeof(frame)), extra_read[7][1], extra_read[7][2], 0xF107, payload, 4);
  dev_send_to_GD32(reinterpret_cast<const char *>(frame), n);
  return 0;
}

}  // extern "C"
