// Reading named entries of zip archives with a size cap (log archives, the
// BLE chip's DFU package).
#pragma once

#include <cstdint>
#include <string>

#include <zip.h>

namespace core {

enum class ZipRead { kOk, kNoEntry, kTooLarge, kFailed };

// Reads the whole entry `index` into out. An entry larger than cap is refused
// before anything is allocated; so is one whose size the archive does not
// state, or whose data ends short of or runs past that size.
ZipRead read_zip_entry(zip_t *za, zip_uint64_t index, zip_uint64_t cap, std::string &out);
// The same for the entry called name (exact match); kNoEntry when absent.
ZipRead read_zip_entry(zip_t *za, const char *name, zip_uint64_t cap, std::string &out);

}  // namespace core
