// Arbitrary byte streams through the frame assemblers of the three ports and
// every assembled frame (and the raw input) through the vehicle link's router.
#include <stdlib.h>

#include <cstddef>
#include <cstdlib>
#include <string>
#include <cstdint>
#include <string_view>
#include <vector>

#include "peripherals/tarlo_ecu.h"
#include "peripherals/usart_frame.h"
#include "peripherals/usart_lock_handle.h"
#include "platform/platform.h"
#include "../fuzz_sandbox.h"

namespace {
void route(const uint8_t *p, int n) { dev_GD32_recv_handler(reinterpret_cast<const char *>(p), n); }
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // What the handlers write (settings, state files) stays in a sandbox in
  // memory, removed at exit.
  fuzzsupport::make_sandbox("iot-fuzz-frames");
  plat::set_console_sink([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 4096) return 0;
  // The raw input as one "frame" of any length, as a caller might hand it in.
  std::vector<uint8_t> copy(data, data + size);  // exact size: reads past it are caught
  route(copy.data(), int(copy.size()));

  struct Port {
    int cap;
    serial::LengthField lf;
  } ports[] = {{64, serial::LengthField::kTwoBytes},
               {256, serial::LengthField::kLowByteOnly},
               {2100, serial::LengthField::kTwoBytes}};
  for (const Port &p : ports) {
    std::vector<uint8_t> buf(size_t(p.cap));
    serial::FrameAssembler fa(buf.data(), p.cap, p.lf);
    auto take = [&](serial::FrameAssembler::Result r) {
      if (r != serial::FrameAssembler::Result::kFrame) return;
      std::vector<uint8_t> f(fa.data(), fa.data() + fa.length());
      if (p.cap == 64) route(f.data(), int(f.size()));
      else (void)serial::view_frame(f.data(), int(f.size()), p.lf);
    };
    for (size_t i = 0; i < size; ++i) {
      take(fa.feed(data[i]));
      while (fa.has_pending()) take(fa.next());  // frames found again after a broken one
    }
    fa.abandon();  // the line goes quiet: what is left is searched once more
    while (fa.has_pending()) take(fa.next());
  }
  return 0;
}
