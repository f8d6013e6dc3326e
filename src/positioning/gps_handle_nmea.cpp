// NMEA sentence steps: checksum, field extraction, coordinates, GGA, RMC, VTG
// and the satellite cycles behind the signal figure.
#include <cstring>

#include "platform/trace.h"
#include "core/iot_log.h"
#include "platform/platform.h"
#include "positioning/positioning_internal.h"
#include "positioning/rq215_gps.h"

namespace positioning {
namespace {

// Turns NMEA sentences into the shared position and a signal figure. In each control cycle
// check_gps_nmea_data lets GGA set the fix and satellite count, and RMC and VTG then add course
// and speed only if that count is not 0. GSV sentences take another path: the engine's callback
// collects them until a cycle is complete, and readers evaluate that cycle on demand. The NMEA
// lock guards the cycles and the position lock the results; the code here does not nest the two.
constexpr int kGsvSlots = 12;
constexpr int kSentence = RQ215_NMEA_SLOT_SIZE;  // 200 characters and the terminator
// Filling every empty field with "0" at most doubles a sentence.
constexpr int kFilled = 2 * kSentence;

struct GsvCycle {
  int count = 0;
  char slot[kGsvSlots][kSentence] = {};
};

// Two collections let readers see a complete cycle while the next one is still arriving. The
// generations start unequal, so the first read evaluates instead of returning the blank result.
struct Cycles {
  GsvCycle gpgsv_data;  // being filled
  GsvCycle gpgsv_info;  // last complete cycle
  // The evaluation of gpgsv_info is the same until it is replaced: kept.
  uint64_t info_gen = 1, evaluated_gen = 0;
  int evaluated_ok = 0;
  gps_snr_data_t evaluated{};
};

Cycles &cycles() {
  static Cycles *c = new Cycles;  // the engine's thread may still call at exit
  return *c;
}

bool field_end(char c) { return c == '\0' || c == '*' || c == '\r' || c == '\n'; }

// Just past the nth comma from p, or nullptr when the text ends first. Fields
// are a few characters long: a plain loop beats a library call per comma.
inline const char *skip_commas(const char *p, int n) {
  for (; n > 0; ++p)
    if (*p == ',') --n;
    else if (*p == '\0') return nullptr;
  return p;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// max limits the size on both sides of zero, and out is left alone on failure: with max 99,
// "-12.5" gives -12 and "100" fails.
bool int_part(const char *s, long max, long &out) {
  long sign = 1;
  if (*s == '-' || *s == '+') sign = *s++ == '-' ? -1 : 1;
  long v = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    v = v * 10 + (*s - '0');
    if (v > max) return false;
  }
  out = sign * v;
  return true;
}

bool coordinate(const char *text, int n, uint32_t &out) {
  size_t len = strlen(text);
  if (n < 1 || len <= size_t(n)) return false;
  double deg = 0;
  for (int i = 0; i < n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    deg = deg * 10 + (text[i] - '0');
  }
  double min = 0, scale = 1;
  bool point = false, digit = false;
  for (const char *p = text + n; *p; ++p) {
    if (*p == '.' && !point) {
      point = true;
    } else if (*p >= '0' && *p <= '9') {
      digit = true;
      if (point) {
        scale /= 10;
        min += (*p - '0') * scale;
      } else {
        min = min * 10 + (*p - '0');
      }
    } else {
      return false;
    }
  }
  if (!digit) return false;
  double v = (deg + min / 60.0) * 1000000.0 + 0.5;
  // Converting a double that does not fit uint32_t is undefined, so the range is tested first.
  if (v >= 4294967296.0) return false;
  out = uint32_t(v);
  return true;
}

}  // namespace positioning

using positioning::int_part;
using positioning::field_end;
using positioning::hex_digit;
using positioning::kSentence;
using positioning::kGsvSlots;

extern "C" {

// Returns 1 for a matching checksum, in spite of the name. "$A*41" passes: the only byte between
// the marks is 0x41.
IOT_API int check_data_invalid(const char *text) {
  if (!text) return 0;
  const char *d = strchr(text, '$');
  if (!d) return 0;
  const char *star = strchr(d + 1, '*');
  if (!star) return 0;
  uint8_t x = 0;
  for (const char *p = d + 1; p < star; ++p) x = uint8_t(x ^ uint8_t(*p));
  // Exactly two hex digits: one digit or none is no checksum.
  int hi = hex_digit(star[1]);
  int lo = hi < 0 ? -1 : hex_digit(star[2]);
  if (lo < 0) return 0;
  unsigned got = unsigned(hi * 16 + lo);
  if (got != x) {
    keste_log(MLOG_ERROR, "%d:%s .. crc:%02x/%02x\n", __LINE__, __func__, unsigned(x), got);
    return 0;
  }
  return 1;
}

IOT_API int get_offset_value_list(const char *text, int n, char *f0, char *f1, char *f2, char *f3) {
  char *buf[4] = {f0, f1, f2, f3};
  for (char *b : buf)
    if (b) memset(b, 0, GPS_FIELD_SIZE);
  if (!text || n < 0) return 0;
  const char *p = positioning::skip_commas(text, n);
  if (!p) return 0;
  if (*p == ',' || field_end(*p)) return 0;  // last character, or the first field empty
  int b = 0, copied = 0;
  size_t len = 0;
  for (; !field_end(*p); ++p) {
    if (*p == ',' && len > 0) {
      if (++b == 4) break;
      len = 0;
      continue;
    }
    // A comma here closes an empty field and lands in this buffer.
    if (buf[b]) {
      if (len >= GPS_FIELD_SIZE - 1) return 0;  // longer than the buffer: refused, not cut
      buf[b][len] = *p;
    }
    ++len;
    ++copied;
  }
  return copied > 0 ? 1 : 0;
}

IOT_API uint32 name_text_2_float(const char *text, int n) {
  uint32_t v = 0;
  return text && positioning::coordinate(text, n, v) ? v : 0;
}

IOT_API int check_gps_gga(const char *text) {
  if (!check_data_invalid(text)) return 0;
  char quality[GPS_FIELD_SIZE], used[GPS_FIELD_SIZE], hdop[GPS_FIELD_SIZE], alt[GPS_FIELD_SIZE];
  if (!get_offset_value_list(text, 6, quality, used, hdop, alt)) return 0;
  long q = 0;
  if (!int_part(quality, 9, q)) return 0;
  // Quality 0 means no fix. Clearing the count is enough, since get_gps_list and the motion fields
  // test it.
  if (q == 0) {
    positioning::with_position([](positioning::Position &p) { p.satellites_countV = 0; });
    return 0;
  }
  long sats = 0, altitude = 0;
  // 255 is the most satellites_countV can hold. All fields are parsed before the position is
  // written, so a refused sentence changes nothing.
  if (!int_part(used, 255, sats) || sats < 0 || !int_part(alt, 99999999, altitude)) return 0;
  char lat[GPS_FIELD_SIZE], ns[GPS_FIELD_SIZE], lon[GPS_FIELD_SIZE], ew[GPS_FIELD_SIZE];
  uint32_t la = 0, lo = 0;
  if (!get_offset_value_list(text, 2, lat, ns, lon, ew) || !positioning::coordinate(lat, 2, la) ||
      !positioning::coordinate(lon, 3, lo))
    return 0;
  positioning::Position now;
  bool moved = false;
  positioning::with_position([&](positioning::Position &p) {
    p.satellites_countV = uint8_t(sats);
    p.altitudeV = int(altitude);
    p.latitudeV = la;
    p.lat_pV = ns[0];
    p.longitudeV = lo;
    p.longi_pV = ew[0];
    // The VB pair is the last different position. Repeats raise the count, and gps_handle_task
    // switches the receiver off at 300.
    if (la == p.latitudeVB && lo == p.longitudeVB) {
      ++p.gps_update_count;
    } else {
      p.latitudeVB = la;
      p.longitudeVB = lo;
      p.gps_update_count = 0;
      moved = true;
    }
    now = p;
  });
  if (moved)
    plat::console_printf("%s:lat_pV:%c/latitudeV:%u/longi_pV:%c/longitudeV:%u/satellites_countV:%u/altitudeV:%d\n",
                         __func__, now.lat_pV, now.latitudeV, now.longi_pV, now.longitudeV,
                         unsigned(now.satellites_countV), now.altitudeV);
  return 1;
}

// RMC field 8 (course) and VTG field 7 (km/h): only with a fix; an empty
// field keeps the value.
static int read_motion_field(const char *text, int field, long max, void (*store)(positioning::Position &, long)) {
  if (!check_data_invalid(text) || positioning::position().satellites_countV == 0) return 0;
  char v[GPS_FIELD_SIZE];
  long n = 0;
  if (!get_offset_value_list(text, field, v, nullptr, nullptr, nullptr) || !int_part(v, max, n) || n < 0) return 0;
  positioning::with_position([&](positioning::Position &p) { store(p, n); });
  return 1;
}

IOT_API int check_gps_rmc(const char *text) {
  return read_motion_field(text, 8, 99999, [](positioning::Position &p, long v) { p.azimuthV = int(v); });
}

IOT_API int check_gps_vtg(const char *text) {
  return read_motion_field(text, 7, 255, [](positioning::Position &p, long v) { p.gps_rateV = uint8_t(v); });
}

IOT_API int rq215_get_all_gpgsv_data(const char *text) {
  if (!text || strnlen(text, kSentence) >= size_t(kSentence)) return 0;
  if (!check_data_invalid(text)) return 0;
  char total[GPS_FIELD_SIZE], number[GPS_FIELD_SIZE];
  long t = 0, n = 0;
  if (!get_offset_value_list(text, 1, total, number, nullptr, nullptr) || !int_part(total, 99, t) ||
      !int_part(number, 99, n))
    return 0;
  positioning::Cycles &c = positioning::cycles();
  // Sentence 1 starts a new cycle even if the last one never completed, which drops its leftovers.
  if (n == 1) c.gpgsv_data.count = 0;
  if (c.gpgsv_data.count >= kGsvSlots) return 0;  // a thirteenth sentence: the cycle cannot complete
  char *slot = c.gpgsv_data.slot[c.gpgsv_data.count++];
  memset(slot, 0, kSentence);
  memcpy(slot, text, strlen(text));
  if (n == t) {
    // Sentence 3 of 3 publishes the cycle; the new generation makes the next reader evaluate it.
    c.gpgsv_info = c.gpgsv_data;
    ++c.info_gen;
  }
  return 1;
}

IOT_API int rq215_change_gpgsv_data(const char *src, char *dst, int dst_size) {
  if (!src || !dst || dst_size < 1) return 0;
  int o = 0;
  for (const char *p = src; *p; ++p) {
    // "a,,,b" becomes "a,0,0,b", but an empty field right before '*' is not filled.
    bool fill = *p == ',' && p[1] == ',';
    if (o + 1 + fill >= dst_size) {
      dst[0] = '\0';
      return 0;
    }
    dst[o++] = *p;
    if (fill) dst[o++] = '0';
  }
  dst[o] = '\0';
  return 1;
}

static int evaluate_cycle(const positioning::GsvCycle &info, gps_snr_data_t *list) {
  memset(list, 0, sizeof *list);
  if (info.count == 0) return 0;
  char tf[GPS_FIELD_SIZE], sf[GPS_FIELD_SIZE];
  long total = 0, in_view = 0;
  if (!get_offset_value_list(info.slot[0], 1, tf, nullptr, sf, nullptr) || !int_part(tf, 99, total) ||
      !int_part(sf, 999, in_view))
    return 0;
  for (int i = 1; i <= info.count; ++i) {
    long blocks = i < total ? 4 : in_view - 4 * (total - 1);
    if (blocks <= 0) continue;
    char filled[positioning::kFilled];
    if (!rq215_change_gpgsv_data(info.slot[i - 1], filled, sizeof filled)) return 0;
    // Block k starts 4k fields in: each block's search goes on from where the
    // last one began rather than from the sentence's start.
    const char *from = filled;
    for (long k = 1; k <= blocks; ++k) {
      char num[GPS_FIELD_SIZE], snr[GPS_FIELD_SIZE];
      if (!from || !get_offset_value_list(from, 4, num, nullptr, nullptr, snr)) {
        memset(list, 0, sizeof *list);
        return 0;
      }
      from = positioning::skip_commas(from, 4);
      long v = 0;
      if (strchr(snr, ',') || !int_part(snr, 999, v) || v <= 20) continue;
      if (list->count >= GPS_SNR_MAX) continue;
      gps_snr_entry_t &e = list->sat[list->count++];
      memcpy(e.num, num, sizeof e.num);
      memcpy(e.snr, snr, sizeof e.snr);
    }
  }
  return 1;
}

IOT_API int rq215_get_excellent_gpgsv_data(gps_snr_data_t *list) {
  if (!list) return 0;
  // The lock is not recursive, so no caller may hold it already.
  std::lock_guard<std::mutex> g(positioning::nmea_lock());
  positioning::Cycles &c = positioning::cycles();
  if (c.evaluated_gen != c.info_gen) {
    c.evaluated_ok = evaluate_cycle(c.gpgsv_info, &c.evaluated);
    c.evaluated_gen = c.info_gen;
  }
  *list = c.evaluated;
  return c.evaluated_ok;
}

// Sorts from highest to lowest by swapping neighbours; each pass moves the smallest remaining
// value to the end, so 10, 40, 30 becomes 40, 30, 10.
IOT_API void tl_quicksort(uint8 *values, int n) {
  if (!values) return;
  for (int i = 0; i + 1 < n; ++i)
    for (int j = 0; j + 1 < n - i; ++j)
      if (values[j] < values[j + 1]) {
        uint8 t = values[j];
        values[j] = values[j + 1];
        values[j + 1] = t;
      }
}

IOT_API int check_gps_gsv(void) {
  gps_snr_data_t list;
  if (!rq215_get_excellent_gpgsv_data(&list)) return 0;
  // Zeros fill in for missing satellites: SNRs 42 and 38 alone give 42 + 38 + 0 + 0 = 80.
  uint8 v[GPS_SNR_MAX] = {};
  for (int i = 0; i < list.count; ++i) {
    long s = 0;
    int_part(list.sat[i].snr, 999, s);
    v[i] = uint8(s > 255 ? 255 : s);
  }
  tl_quicksort(v, list.count);
  uint16_t sum = uint16_t(v[0] + v[1] + v[2] + v[3]);
  positioning::with_position([&](positioning::Position &p) { p.gps_snr_num = sum; });
  return 1;
}

IOT_API int check_gps_nmea_data(const char *slots) {
  if (!slots) return 0;
  // Each slot read as a terminated text of its own, whatever the caller left in it.
  auto slot = [&](int i, char (&out)[kSentence]) {
    memcpy(out, slots + i * kSentence, kSentence - 1);
    out[kSentence - 1] = '\0';
    return out;
  };
  char s[kSentence];
  if (trace::enabled()) {  // the epoch's sentences, one per line
    std::string epoch;
    for (int i : {NMEA_SLOT_GGA, NMEA_SLOT_RMC, NMEA_SLOT_VTG}) {
      slot(i, s);
      size_t k = strnlen(s, sizeof s);
      while (k && (s[k - 1] == '\r' || s[k - 1] == '\n')) --k;
      if (k) epoch.append(s, k).push_back('\n');
    }
    trace::record(trace::Source::kGnss, trace::Dir::kIn, epoch, "epoch");
  }
  check_gps_gga(slot(NMEA_SLOT_GGA, s));
  check_gps_rmc(slot(NMEA_SLOT_RMC, s));
  check_gps_vtg(slot(NMEA_SLOT_VTG, s));
  check_gps_gsv();
  return 1;
}

}  // extern "C"

namespace positioning {

int snr_count_above(int threshold) {
  gps_snr_data_t list;
  if (!rq215_get_excellent_gpgsv_data(&list)) return 0;
  int n = 0;
  for (int i = 0; i < list.count; ++i) {
    long v = 0;
    int_part(list.sat[i].snr, 999, v);
    // The list has nothing of 20 or below, so a threshold under 20 gives the same count as 20.
    n += v > threshold;
  }
  return n;
}

void reset_cycles() {
  std::lock_guard<std::mutex> g(nmea_lock());
  // Zero counts are enough, since slots are read only up to count; the new generation drops the
  // kept evaluation.
  cycles().gpgsv_data.count = 0;
  cycles().gpgsv_info.count = 0;
  ++cycles().info_gen;
}

}  // namespace positioning
