// The AT exchange and the parsers of its answers, with every read of the port
// under the fuzzer's control: what an earlier exchange left, how the answer is
// cut into chunks, the echo, canned answer pieces split anywhere, raw bytes,
// waits that run out or fail.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cellular/at_port.h"
#include "cellular/lte_handle.h"
#include "cellular/lte_handle_internal.h"
#include "cellular/nv_handle.h"
#include "iot/ks_device.h"
#include "iot/ks_network.h"
#include "iot/ks_sim.h"
#include "ks_common_api/ks_internal.h"
#include "platform/at_transport.h"
#include "platform/platform.h"
#include "../fuzz_sandbox.h"

namespace {

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

const char *const kPieces[] = {
    "\r\nOK\r\n", "\r\nERROR\r\n", "\r\n+CME ERROR: SIM not inserted\r\n", "\r\n+CME ERROR: SIM busy\r\n",
    "\r\n+CMS ERROR: 500\r\n", "\r\n+CSQ: 23,99\r\n", "\r\n+CPIN: READY\r\n", "\r\n+PSRAT:FDD LTE\r\n",
    "\r\n+LCTSN: \"SKX0E2412000123\"\r\n", "\r\n+NVRW:\"0001\"\r\n", "\r\n+EFSRW:01\r\n", "\r\n+nvburs: 0\r\n",
    "\r\n+CGDCONT: 1,\"IP\",\"apn\",\"0.0.0.0\",0,0\r\n", "\r\n+CGMM: SKX090\r\n", "\r\nHardwareVersion: V1\r\n",
    "\r\n+CNUM: \"\",\"+8613800000000\",129\r\n", "\r\n+SIMLOCKSTATE: UNLOCK\r\n", "\r\n+SIMLOCKSTATE: VALID SIM\r\n",
    "\r\n+CGMI: Quectel\r\n", "\r\n+PSRAT:TDD LTE\r\n", "\r\n+PSRAT:NONE\r\n", "\r\n+CPIN: SIM PIN\r\n",
    "\r\n+NVRW:\"01\"\r\n", "\r\n+NVRW:\"0000\"\r\n", "\r\n+CME ERROR: incorrect password\r\n",
};

// The port as the fuzzer plays it.
class FuzzIo final : public plat::at::Io {
 public:
  FuzzIo(FuzzedDataProvider &fdp, const char *) : fdp_(fdp) {}
  void drain() override {
    // Whatever an earlier exchange left is gone before the command goes out.
    fdp_.ConsumeIntegralInRange<int>(0, 3);
  }
  bool write_all(const char *data, size_t n, int) override {
    command_.assign(data, n);
    return fdp_.ConsumeIntegralInRange<int>(0, 31) != 0;
  }
  int wait_readable(int) override {
    if (fdp_.remaining_bytes() == 0) return 0;
    int op = fdp_.ConsumeIntegralInRange<int>(0, 31);
    return op == 0 ? 0 : op == 1 ? -1 : 1;
  }
  ssize_t read_some(char *dst, size_t n) override {
    std::string chunk;
    switch (fdp_.ConsumeIntegralInRange<int>(0, 3)) {
      case 0:  // the echo, or a part of it
        chunk = command_.substr(0, fdp_.ConsumeIntegralInRange<size_t>(0, command_.size()));
        break;
      case 1: {  // a canned answer piece from a given offset
        std::string p = kPieces[fdp_.ConsumeIntegralInRange<size_t>(0, std::size(kPieces) - 1)];
        chunk = p.substr(fdp_.ConsumeIntegralInRange<size_t>(0, p.size()));
        break;
      }
      case 2:
        return fdp_.ConsumeBool() ? 0 : -1;  // nothing after all, or a failed read
      default:
        chunk = fdp_.ConsumeRandomLengthString(80);
    }
    size_t k = std::min(n, chunk.size());
    std::memcpy(dst, chunk.data(), k);
    return ssize_t(k);
  }

 private:
  FuzzedDataProvider &fdp_;
  std::string command_;
};

FuzzedDataProvider *g_fdp = nullptr;

// The exchange itself on a buffer of exactly the size given.
void exchange_bounds(FuzzedDataProvider &fdp) {
  size_t size = fdp.ConsumeIntegralInRange<size_t>(0, 300);
  std::vector<char> buf(size == 0 ? 1 : size);
  FuzzIo io(fdp, nullptr);
  static const std::string_view ok[] = {"OK"};
  const plat::at::EndRule device{ok, 1, 128};
  const plat::at::EndRule &rule = fdp.ConsumeBool() ? plat::at::kFinalResult : device;
  plat::at::Result r = plat::at::exchange(io, "AT+CSQ\r\n", size == 0 ? nullptr : buf.data(), size, rule, 1);
  if (size < 2) {
    if (r.collected != 0 || r.outcome != plat::at::Outcome::kFailed) fail("a buffer below 2 bytes was used");
    return;
  }
  if (r.collected > size - 1) fail("collected more than the buffer holds");
  if (buf[r.collected] != '\0') fail("answer not terminated");
  if (r.outcome == plat::at::Outcome::kEnd &&
      !plat::at::answer_complete(std::string_view(buf.data(), r.collected), "AT+CSQ\r\n", rule))
    fail("ended without an end text");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzzsupport::make_sandbox("iot-fuzz-at");
  plat::set_console_sink([](std::string_view) {});
  plat::set_exit_handler([](int, const char *) {});  // a restart the NV checks ask for is only noted
  cellular::set_sleep_for_tests([](int) {});
  plat::set_time_scale(1000.0);  // every modem wait about a millisecond
  plat::at::set_io_factory_for_tests(
      [](const char *device) -> std::unique_ptr<plat::at::Io> { return std::make_unique<FuzzIo>(*g_fdp, device); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  g_fdp = &fdp;
  int calls = fdp.ConsumeIntegralInRange<int>(1, 4);
  for (int i = 0; i < calls && fdp.remaining_bytes() > 0; ++i) {
    char text[64];
    int a = 0, b = 0;
    switch (fdp.ConsumeIntegralInRange<int>(0, 20)) {
      case 0: exchange_bounds(fdp); break;
      case 1: {
        char sn[33];
        int n = get_sn(sn);
        if (n < 0 || n > 32) fail("serial number length");
        break;
      }
      case 2: get_csq(&a, &b); break;
      case 3: check_modem(); break;
      case 4: get_standard(); break;
      case 5: check_lte_calibration(); break;
      case 6: check_ps(); break;
      case 7: check_nvburs(); break;
      case 8: check_cgdcont(); break;
      case 9: check_efs_common("/nv/item_files/ims/IMS_enable", "00"); break;
      case 10: KS_DEV_GetDeviceModel(text, sizeof text); break;
      case 11: KS_DEV_GetHardwareVersion(text, sizeof text); break;
      case 12: KS_SIM_GetNumber(text, sizeof text); break;
      case 13: KS_SIM_Get_Operator_Lockstate(&a); break;
      case 14: {
        // A name longer than the buffer is refused or cut inside it, never past.
        // (exact size, so that a write past it is caught)
        int len = fdp.ConsumeIntegralInRange<int>(0, 40);
        std::vector<char> mfr(size_t(len), 'Z');
        if (KS_DEV_GetManufacturer(len ? mfr.data() : nullptr, len) == 0 && !memchr(mfr.data(), 0, mfr.size()))
          fail("manufacturer not terminated within its buffer");
        break;
      }
      case 15: {
        std::string pin = fdp.ConsumeRandomLengthString(12);
        KS_SIM_Unlock(pin.c_str());
        break;
      }
      case 16: KS_SIM_Operator_Unlock(); break;
      case 17: check_PCBA_test1(); break;
      case 18: check_PCBA_test2(); break;
      case 19: check_nv_common("00000", "01"); break;
      default: {
        E_KS_NW_RADIO_ACCESS_TYPE_T rat{};
        E_KS_WWAN_NET_REG_STATE_T st{};
        KS_NW_GetRegState(&rat, &st, &a, &b);
        break;
      }
    }
  }
  g_fdp = nullptr;
  return 0;
}
