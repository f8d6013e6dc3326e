// Modem NV self-check. Every item is read first; it is rewritten only when the
// modem's reply carries the item's token and shows another value, so a modem
// that stays silent or only echoes the command never causes a write or a restart.
#include "cellular/nv_handle.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "cellular/at_port.h"
#include "cellular/lte_handle_internal.h"
#include "config/iot_config.h"
#include "core/iot_log.h"
#include "core/kest_common.h"
#include "core/worker.h"
#include "platform/platform.h"

namespace cellular {
namespace {

// Checks stored modem settings over AT commands and writes those that differ from the value
// wanted. Fixed items are rows of text run by run_item, while check_common does a similar read,
// write and read-back for a value the caller gives. nv_check_loop, on the thread that
// check_default_nv starts, puts the checks in order. until_right repeats a check until it answers
// 2 and remembers a 1, which means a write was sent; from that the loop decides on a restart.
constexpr int kAnswerSize = 512;
constexpr int kContextListSize = 688;
constexpr int kCommonTextSize = 128;

struct NvState {
  core::Worker worker{"nv check"};
};

// Never destroyed: a check still running at exit keeps its worker.
NvState &ns() {
  static NvState *s = new NvState;
  return *s;
}

// True when the check's worker is asked to stop (the body then leaves).
bool stopping() {
  const core::Stop *s = core::this_stop();
  return s && s->requested();
}

using Answer = std::array<char, kAnswerSize>;

// One exchange into a cleared buffer; true when the modem answered (at least 2 bytes).
template <size_t N>
bool exchange(const char *cmd, std::array<char, N> &buf) {
  buf.fill(0);
  return exec_at(cmd, buf.data(), int(N)) >= 2;
}

bool has(const char *text, const char *needle) { return strstr(text, needle) != nullptr; }

// A read-write-verify item.
struct Item {
  const char *name;        // the check's name
  const char *read_cmd;
  const char *token;       // the reply's token for this kind of item
  // Holds the token as well as the value, so that the same digits elsewhere in the reply do not
  // count as a match.
  const char *good;        // the value wanted, as the reply shows it
  const char *write_cmd;
  size_t min_len;          // the answer must be longer than this
  // A printf format: this one and confirm_line take the line number and the name, and retry_line
  // takes the attempt number after them.
  const char *ok_line;     // value already right
  const char *confirm_line;  // read back right after a write
  const char *retry_line;    // read back still wrong (attempt number)
  // Returned once a write was sent, whether or not a read-back confirmed it. until_right counts a
  // 1 as a write; a 2 cannot be told from a value found right.
  int written_result;
  bool first_wait;
};

// Outcome of one read: no answer, unusable, right, another value.
enum class Read { None, Unusable, Good, Other };

Read read_item(const Item &it, Answer &buf) {
  if (!exchange(it.read_cmd, buf)) {
    plat::console_printf("%d/%s failed\n", __LINE__, it.name);
    return Read::None;
  }
  // The tokens are upper case, the commands lower case, and strstr minds case, so a bare echo of
  // the command lacks the token and is unusable. Without this test it would pass for another value
  // and lead to a write.
  if (strlen(buf.data()) <= it.min_len || !has(buf.data(), it.token)) {
    plat::console_printf("%d/%s[%s]\n", __LINE__, it.name, buf.data());
    return Read::Unusable;
  }
  return has(buf.data(), it.good) ? Read::Good : Read::Other;
}

// Silence or an unusable first reply ends with 0 before anything is written. After another value,
// up to three rounds of write, pause and read-back follow, and only a right read-back ends them
// early.
int run_item(const Item &it) {
  if (it.first_wait) pause_ms(1000);
  Answer buf;
  switch (read_item(it, buf)) {
    case Read::None:
    case Read::Unusable:
      return 0;
    case Read::Good:
      plat::console_printf(it.ok_line, __LINE__, it.name);
      return 2;
    case Read::Other:
      break;
  }
  plat::console_printf("set NV %s [%s]\n", it.name, buf.data());
  for (int attempt = 0; attempt < 3; attempt++) {
    Answer ignored;
    exchange(it.write_cmd, ignored);
    pause_ms(3000);
    Read r = read_item(it, buf);
    if (r == Read::None || r == Read::Unusable) {
      pause_ms(2000);
      continue;
    }
    if (r == Read::Good) {
      plat::console_printf(it.confirm_line, __LINE__, it.name);
      break;
    }
    plat::console_printf(it.retry_line, __LINE__, it.name, attempt);
  }
  plat::console_printf("set NV %s \n", it.name);
  return it.written_result;
}

#define NV850_READ "at+nvrw=0,850\r\n"
#define USAGE_FILE "/nv/item_files/modem/mmode/ue_usage_setting"
#define IMS_FILE "/nv/item_files/ims/IMS_enable"

// This row and the next set the same NV item to different values, 0001 and 0002, so the later call
// wins. The data QoS and IMS rows are paired the same way.
const Item kPs{"check_ps", NV850_READ, "VRW:", "VRW:\"0001", "at+nvrw=1,850,\"0001\"\r\n", 15,
               "%d/%s PSOnly ok .\n", "%d/%s PSOnly ok .\n", "%d/%s reset PSOnly %d .\n", 1, false};
const Item kEnablePs{"enable_ps", NV850_READ, "VRW:", "VRW:\"0002", "at+nvrw=1,850,\"0002\"\r\n", 15,
                     "%d/%s PSOnly ok .\n", "%d/%s PSOnly ok .\n", "%d/%s reset PSOnly %d .\n", 1, false};
const Item kDataQos{"check_data_qos", "at+efsrw=0,0,\"" USAGE_FILE "\"\r\n", "EFSRW:", "EFSRW:01",
                    "at+efsrw=1,0,\"" USAGE_FILE "\",\"01\"\r\n", 5, "%d/%s DataQos ok .\n", "%d/%s DataQos ok .\n",
                    "%d/%s reset DataQos %d .\n", 1, false};
const Item kEnableDataQos{"enable_data_qos", "at+efsrw=0,0,\"" USAGE_FILE "\"\r\n", "EFSRW:", "EFSRW:00",
                          "at+efsrw=1,0,\"" USAGE_FILE "\",\"00\"\r\n", 5, "%d/%s DataQos ok .\n",
                          "%d/%s DataQos ok .\n", "%d/%s reset DataQos %d .\n", 1, false};
const Item kDisableIms{"disable_ims", "at+efsrw=0,0,\"" IMS_FILE "\"\r\n", "EFSRW:", "EFSRW:00",
                       "at+efsrw=1,0,\"" IMS_FILE "\",\"00\"\r\n", 5, "%d/%s IMS_Enable ok .\n",
                       "%d/%s IMS_enable ok .\n", "%d/%s reset IMS_enable %d .\n", 1, false};
const Item kEnableIms{"enable_ims", "at+efsrw=0,0,\"" IMS_FILE "\"\r\n", "EFSRW:", "EFSRW:01",
                      "at+efsrw=1,0,\"" IMS_FILE "\",\"01\"\r\n", 5, "%d/%s IMS_Enable ok .\n",
                      "%d/%s IMS_enable ok .\n", "%d/%s reset IMS_enable %d .\n", 1, false};
const Item kGpsLdm{"check_gps_ldm", "at+nvrw=0,5596\r\n", "VRW:", "VRW:\"0000", "at+nvrw=1,5596,\"0000\"\r\n", 15,
                   "%d/%s gps ldm ok .\n", "%d/%s  gps ldm ok .\n", "%d/%s reset gps ldm %d .\n", 2, true};

// Runs a check up to four times until it reports the value right.
// Returns whether any run wrote the value.
bool until_right(int (*check)(), const char *ok_text) {
  bool wrote = false;
  for (int i = 0; i < 4; i++) {
    int r = check();
    if (r == 2) {
      plat::console_printf("%s\n", ok_text);
      break;
    }
    wrote |= r == 1;
    pause_ms(1000);
    if (stopping()) break;
  }
  return wrote;
}

// The character at offset 26 of an item read, up to three reads.
int read_flag_item(const char *name, const char *cmd, bool first_decides) {
  Answer buf;
  for (int i = 0; i < 3; i++) {
    if (!exchange(cmd, buf)) {
      plat::console_printf("%d/%s failed\n", __LINE__, name);
      pause_ms(1000);
      continue;
    }
    // exchange cleared the buffer, so an answer shorter than 27 characters leaves a zero byte
    // here: that gives 0 at once when first_decides is set, otherwise another read.
    const char c = buf[26];
    if (first_decides) return c == '1' ? 1 : 0;
    if (c == '1' || c == 'F') return 1;
    if (c == '0') return 0;
  }
  return 0;
}

// Text placed inside an AT command between quotes: nothing that could end the
// quoted field or the command line.
bool safe_field(const char *s) {
  if (!s || !*s) return false;
  for (const char *p = s; *p; p++) {
    // As a signed char, bytes from 0x80 up would be negative and fail the control-character test;
    // as unsigned they pass.
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7F || c == '"') return false;
  }
  return true;
}

template <size_t N>
bool format(std::array<char, N> &out, const char *fmt, const char *a, const char *b = nullptr) {
  int n = b ? snprintf(out.data(), N, fmt, a, b) : snprintf(out.data(), N, fmt, a);
  // snprintf returns the length the whole text needs, so N or more means it was cut. With N = 128,
  // 127 characters fit and 128 are refused, and no shortened command is sent.
  return n > 0 && size_t(n) < N;
}

// Generic read-write-verify: good text after a read and after a write.
void check_common(const char *func, const char *read_cmd, const char *write_cmd, const char *token,
                  const char *good, const char *good_after_write, const char *item) {
  Answer buf;
  // A read-back that shows another value falls through to the next attempt, which reads again
  // before it writes.
  for (int attempt = 0; attempt < 3; attempt++) {
    pause_ms(1000);
    if (!exchange(read_cmd, buf)) {
      plat::console_printf("%d/%s failed\n", __LINE__, func);
      continue;
    }
    if (strlen(buf.data()) <= 2 || !has(buf.data(), token)) {
      plat::console_printf("%d/%s[%s]\n", __LINE__, func, buf.data());
      pause_ms(2000);
      continue;
    }
    if (has(buf.data(), good)) {
      plat::console_printf("%d/%s  ok .\n", __LINE__, func);
      return;
    }
    Answer ignored;
    exchange(write_cmd, ignored);
    pause_ms(3000);
    if (!exchange(read_cmd, buf)) {
      plat::console_printf("%d/%s failed\n", __LINE__, func);
      pause_ms(2000);
      continue;
    }
    if (strlen(buf.data()) <= 2) {
      plat::console_printf("%d/%s[%s]\n", __LINE__, func, buf.data());
      pause_ms(2000);
      continue;
    }
    // The text looked for here may be shorter than good: for the EFS value 01 they are SRW:01 and
    // FSRW:01, and a reply with EFSRW:01 holds both.
    if (has(buf.data(), good_after_write)) {
      plat::console_printf("%d/%s  ok .\n", __LINE__, func);
      return;
    }
  }
  plat::console_printf("set NV %s failed.\n", item);
}

}  // namespace

void nv_reset_state() { ns().worker.stop(); }
bool nv_check_running() { return ns().worker.running(); }

}  // namespace cellular

using namespace cellular;

IOT_API int check_ps(void) { return run_item(kPs); }
IOT_API int enable_ps(void) { return run_item(kEnablePs); }
IOT_API int check_data_qos(void) { return run_item(kDataQos); }
IOT_API int enable_data_qos(void) { return run_item(kEnableDataQos); }
IOT_API int disable_ims(void) { return run_item(kDisableIms); }
IOT_API int enable_ims(void) { return run_item(kEnableIms); }
IOT_API int check_gps_ldm(void) { return run_item(kGpsLdm); }

// The write is not read back here: the 1 makes until_right call again, and that run's read shows
// whether the value took.
IOT_API int check_nvburs(void) {
  Answer buf;
  if (!exchange("at+nvburs=2\r\n", buf)) {
    plat::console_printf("%d/%s failed\n", __LINE__, __func__);
    return 0;
  }
  if (strlen(buf.data()) <= 5 || !has(buf.data(), "nvburs:")) {
    plat::console_printf("%d/%s[%s]\n", __LINE__, __func__, buf.data());
    return 0;
  }
  if (has(buf.data(), "nvburs: 0")) {
    plat::console_printf("%d/%s NV burse ok .\n", __LINE__, __func__);
    return 2;
  }
  plat::console_printf("%s need NV nvburs.\n", __func__);
  Answer ignored;
  exchange("at+nvburs=0\r\n", ignored);
  pause_ms(3000);
  plat::console_printf("set NV nvburs=0 %s \n", ignored.data());
  return 1;
}

// Looks for a context number listed twice. Numbers are searched in rising order, each from where
// the last was found, and the first one not found ends the scan with 2. A list of 1, 2, 3 passes
// at n = 4; a list of 1, 1, 2 stops at n = 1 and returns 1.
IOT_API int check_cgdcont(void) {
  std::array<char, kContextListSize> list;
  if (!exchange("at+cgdcont?\r\n", list)) {
    plat::console_printf("%d/%s failed\n", __LINE__, __func__);
    return 0;
  }
  // Without a single context line the list was not read: nothing to judge.
  if (!has(list.data(), "+CGDCONT:")) {
    plat::console_printf("%d/%s[%s]\n", __LINE__, __func__, list.data());
    return 0;
  }
  const char *pos = list.data();
  for (int n = 1; n <= 8; n++) {
    char key[24];
    snprintf(key, sizeof key, "+CGDCONT: %d,", n);
    const char *hit = strstr(pos, key);
    if (!hit) break;
    // The text "+CGDCONT: 1" has 11 characters, so pos lands on the comma after the number. The
    // next search then cannot find the same line again, and a hit is a real repeat.
    pos = hit + 11;
    if (strstr(pos, key)) {
      char cmd[32];
      snprintf(cmd, sizeof cmd, "at+cgdcont=%d\r\n", n + 1);
      Answer ignored;
      exchange(cmd, ignored);
      plat::console_printf("%s ----check failed,call [%s]--- \r\n", __func__, cmd);
      pause_ms(4000);
      return 1;
    }
  }
  plat::console_printf("%d/%s check list success\n", __LINE__, __func__);
  return 2;
}

IOT_API int check_lte_calibration(void) { return read_flag_item(__func__, "at+nvrw=0,50003\r\n", false); }
IOT_API int check_PCBA_test1(void) { return read_flag_item(__func__, "at+nvrw=0,50004\r\n", true); }
IOT_API int check_PCBA_test2(void) { return read_flag_item(__func__, "at+nvrw=0,50005\r\n", true); }

// For item 850 and value 0001 this reads with at+nvrw=0,850, looks for VRW:"0001 and, if another
// value shows, sends at+nvrw=1,850,"0001". All texts are built before the first command, so a
// refused argument sends nothing.
IOT_API void check_nv_common(const char *item, const char *value) {
  std::array<char, kCommonTextSize> rd, wr, good;
  if (!safe_field(item) || !safe_field(value) || !format(rd, "at+nvrw=0,%s\r\n", item) ||
      !format(wr, "at+nvrw=1,%s,\"%s\"\r\n", item, value) || !format(good, "VRW:\"%s", value)) {
    plat::console_printf("set NV %s failed.\n", item ? item : "");
    return;
  }
  check_common(__func__, rd.data(), wr.data(), "VRW:", good.data(), good.data(), item);
}

IOT_API void check_efs_common(const char *path, const char *value) {
  std::array<char, kCommonTextSize> rd, wr, good, good_after;
  if (!safe_field(path) || !safe_field(value) || !format(rd, "at+efsrw=0,0,\"%s\"\r\n", path) ||
      !format(wr, "at+efsrw=1,0,\"%s\",\"%s\"\r\n", path, value) || !format(good, "FSRW:%s", value) ||
      !format(good_after, "SRW:%s", value)) {
    plat::console_printf("set NV %s failed.\n", path ? path : "");
    return;
  }
  check_common(__func__, rd.data(), wr.data(), "EFSRW:", good.data(), good_after.data(), path);
}

IOT_API void *nv_check_loop(void *) {
  pause_ms(5000);
  if (stopping()) return nullptr;

  until_right(check_nvburs, " re check_nvburs ok.");
  if (stopping()) return nullptr;

  for (int i = 0; i < 4; i++) {
    int r = check_cgdcont();
    if (r == 2) {
      plat::console_printf(" re check_cgdcont ok.\n");
      break;
    }
    if (r == 1) {
      mlog(MLOG_ERROR, "%d/%s modify NV cgdcont rebooted.\n", __LINE__, __func__);
      reboot_system();
      return nullptr;
    }
    pause_ms(1000);
    if (stopping()) return nullptr;
  }

  check_gps_ldm();

  if (get_enable_check_nv() != 1) {
    plat::console_printf("check NV Flag zero, don't need check NV.\n");
    return nullptr;
  }

  bool wrote = until_right(check_ps, " re check_ps ok.");
  wrote |= until_right(check_data_qos, " re check_data_qos ok.");
  wrote |= until_right(disable_ims, " re check_ims ok.");
  if (stopping()) return nullptr;  // a stop is not a verdict: no restart

  if (wrote) {
    plat::console_printf("set NV reboot system.\n");
    reboot_system();
  } else {
    plat::console_printf("check  NV success, don't need reboot system.\n");
  }
  return nullptr;
}

IOT_API int check_default_nv(void) {
  // One check at a time; a second call while it runs starts nothing.
  if (ns().worker.running()) return 1;
  return ns().worker.start([](const core::Stop &) { nv_check_loop(nullptr); }) ? 1 : 0;
}
