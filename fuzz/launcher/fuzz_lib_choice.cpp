// The launcher's library choice on any record and any library file: input is
// one byte of record length, the record's bytes, then the file. The choice is
// always the two copies in some order and the build's own; a file the update's
// install check accepts is one the launcher tries to load; a file the launcher
// passes to dlopen has every loaded segment inside it.
#include <elf.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "update/tarlo_update.h"
#include "../../tools/iotsvr/lib_choice.h"
#include "../fuzz_sandbox.h"

namespace {
[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

#if defined(__LP64__)
using Ehdr = Elf64_Ehdr;
using Phdr = Elf64_Phdr;
#else
using Ehdr = Elf32_Ehdr;
using Phdr = Elf32_Phdr;
#endif

// Every PT_LOAD inside the file, read with no help from the code under test.
bool segments_inside(const uint8_t *p, size_t n) {
  if (n < sizeof(Ehdr)) return false;
  Ehdr h;
  memcpy(&h, p, sizeof h);
  for (unsigned i = 0; i < h.e_phnum; ++i) {
    uint64_t at = uint64_t(h.e_phoff) + uint64_t(i) * sizeof(Phdr);
    if (at + sizeof(Phdr) > n) return false;
    Phdr ph;
    memcpy(&ph, p + at, sizeof ph);
    if (ph.p_type == PT_LOAD && uint64_t(ph.p_offset) + ph.p_filesz > n) return false;
  }
  return true;
}
std::string g_root;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  g_root = fuzzsupport::make_sandbox("iot-fuzz-launcher");
  plat::set_console_sink([](std::string_view) {});
  mkdir((g_root + "/iot").c_str(), 0755);
  mkdir((g_root + "/iot/conf").c_str(), 0755);
  mkdir((g_root + "/iot/lib").c_str(), 0755);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  size_t rec_len = data[0];
  if (rec_len > size - 1) rec_len = size - 1;
  std::string_view record(reinterpret_cast<const char *>(data + 1), rec_len);
  const uint8_t *lib = data + 1 + rec_len;
  const size_t lib_len = size - 1 - rec_len;
  if (!plat::write_file(iotsvr::kRecord, record) ||
      !plat::write_file(iotsvr::kLibMain, std::string_view(reinterpret_cast<const char *>(lib), lib_len)))
    fail("sandbox not writable");

  const std::string rec = iotsvr::read_record(g_root);
  if (!rec.empty() && rec != iotsvr::kLibMain && rec != iotsvr::kLibAlt) fail("record names another file");
  const auto c = iotsvr::candidates(g_root, "", "/build/libIotSvr.so");
  if (c.size() != 3 || c[0].svc == c[1].svc || (c[0].svc != iotsvr::kLibMain && c[0].svc != iotsvr::kLibAlt) ||
      (c[1].svc != iotsvr::kLibMain && c[1].svc != iotsvr::kLibAlt) || c[0].file != g_root + c[0].svc ||
      c[2].file != "/build/libIotSvr.so")
    fail("candidates other than the two copies and the build's own");
  if (c[0].svc != (rec.empty() ? std::string(iotsvr::kLibMain) : rec)) fail("the record's file not tried first");

  std::string why;
  const bool launcher_ok = iotsvr::looks_loadable(g_root + iotsvr::kLibMain, why);
  if (!launcher_ok && why.empty()) fail("refused without a reason");
  if (launcher_ok && !segments_inside(lib, lib_len)) fail("a segment past the end goes to dlopen");
  if (ota::check_library_image(lib, lib_len, &why) && !launcher_ok) fail("installed, then refused by the launcher");
  return 0;
}
