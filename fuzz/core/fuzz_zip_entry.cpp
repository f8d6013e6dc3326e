// Any bytes as a zip archive: every entry read through the capped reader, by
// index and by name, and the first one extracted the way a downloaded package
// is. What comes out is exactly the size the archive states and within the
// cap, or nothing.
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <fstream>
#include <iterator>
#include <string_view>

#include "core/iot_zip.h"
#include "core/iot_log.h"
#include "platform/platform.h"
#include "../fuzz_sandbox.h"

namespace {
[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}
constexpr zip_uint64_t kCap = 64 * 1024;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzzsupport::make_sandbox("iot-fuzz-zip");
  plat::set_console_sink([](std::string_view) {});
  mkdir(plat::path("/data").c_str(), 0755);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  zip_error_t zerr;
  zip_error_init(&zerr);
  zip_source_t *src = zip_source_buffer_create(data, size, 0, &zerr);
  zip_t *za = src ? zip_open_from_source(src, ZIP_RDONLY, &zerr) : nullptr;
  std::string first;
  core::ZipRead first_rc = core::ZipRead::kNoEntry;
  if (!za) {
    if (src) zip_source_free(src);
  } else {
    zip_int64_t n = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < n && i < 16; ++i) {
      std::string out;
      core::ZipRead rc = core::read_zip_entry(za, zip_uint64_t(i), kCap, out);
      zip_stat_t st;
      zip_stat_init(&st);
      if (rc == core::ZipRead::kOk) {
        if (zip_stat_index(za, zip_uint64_t(i), 0, &st) != 0 || out.size() != st.size) fail("size differs from the stated one");
        if (out.size() > kCap) fail("more than the cap");
      } else if (!out.empty()) {
        fail("a refused entry left data");
      }
      if (i == 0) first_rc = rc, first = out;
      const char *name = zip_get_name(za, zip_uint64_t(i), 0);
      if (name) {
        std::string by_name;
        core::ZipRead rn = core::read_zip_entry(za, name, kCap, by_name);
        if (rn == core::ZipRead::kOk && by_name.size() > kCap) fail("more than the cap by name");
      }
    }
    zip_close(za);  // read-only: frees the archive and its source
  }
  // The extraction, from a file as on the unit.
  if (!plat::write_file("/data/in.zip", std::string_view(reinterpret_cast<const char *>(data), size))) return 0;
  const std::string out_path = plat::path("/data/out.bin");
  unlink(out_path.c_str());
  int ok = iot_zip_file_decompresse("/data/in.zip", "/data/out.bin");
  std::ifstream in(out_path, std::ios::binary);
  const bool present = bool(in);
  std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (ok != 1 && present) fail("a failed extraction left a file");
  if (ok == 1 && !present) fail("an extraction without its file");
  // The same archive read from memory: the first entry is what was written.
  if (ok == 1 && first_rc == core::ZipRead::kOk && written != first) fail("extracted bytes differ from the entry");
  return 0;
}
