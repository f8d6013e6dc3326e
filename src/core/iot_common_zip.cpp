// Zip archives of log files (exported for hosts; no caller inside the service).
#include <array>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <zip.h>

#include "core/iot_log.h"
#include "core/iot_zip.h"
#include "core/kest_common.h"
#include "platform/platform.h"

namespace {

// Packs regular files into zip archives with libzip and extracts the first entry of an archive.
// For a directory, collect fills a fixed-size FileList and write_zip turns it into an archive; a
// single file goes to write_zip directly. Entries are stored under their bare file names, without
// directories. Extraction reads the whole entry into memory and checks its length before the
// target is written. The exported functions return 1 on success and 0 on failure.
constexpr int kMaxFiles = 64;
constexpr size_t kPathSize = 128;                   // path texts of at most 127 characters
constexpr zip_uint64_t kMaxEntry = 32u << 20;       // refuse entries larger than the flash
constexpr const char *kSingleArchive = ".zip";      // in the working directory

#ifdef ZIP_LENGTH_TO_END
constexpr zip_int64_t kToEnd = ZIP_LENGTH_TO_END;
#else
// Older libzip headers lack the macro; there a length of 0 means up to the end of the file.
constexpr zip_int64_t kToEnd = 0;
#endif

// path[i] and entry[i] belong together for i below count. The path texts alone take 64 * 128 =
// 8192 bytes inside the object, which matters when it lives on a small stack.
struct FileList {
  std::array<std::array<char, kPathSize>, kMaxFiles> path{};
  std::array<std::string, kMaxFiles> entry;  // name inside the archive
  int count = 0;
};

// Writes the listed files (service paths) into a new archive; false on any failure.
bool write_zip(const char *zip_path, const std::vector<std::pair<std::string, std::string>> &files) {
  int err = 0;
  zip_t *za = zip_open(plat::path(zip_path).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) return false;
  for (const auto &[svc, name] : files) {
    // libzip reads the data only in zip_close, so the files must stay in place until then and a
    // read error can still show up there.
    zip_source_t *src = zip_source_file(za, plat::path(svc).c_str(), 0, kToEnd);
    if (!src) {
      zip_discard(za);
      return false;
    }
    if (zip_file_add(za, name.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) < 0) {
      // A source belongs to the archive only after a successful add; until then it has to be freed
      // here.
      zip_source_free(src);
      zip_discard(za);
      return false;
    }
  }
  if (zip_close(za) != 0) {
    // A failed zip_close leaves the archive open, so it must still be discarded to release it.
    zip_discard(za);
    return false;
  }
  return true;
}

void collect(const char *dir, FileList &list) {
  std::string real = plat::path(dir);
  DIR *d = ::opendir(real.c_str());
  if (!d) {
    keste_log(MLOG_DEBUG, "%s/%d--no dir %s\n", "rq215_dir_zip_compresse", __LINE__, dir);
    return;
  }
  int dfd = ::dirfd(d);
  while (struct dirent *e = ::readdir(d)) {
    struct stat sb;
    // This one test drops "." and "..", subdirectories and links, and also files that vanished
    // since readdir.
    if (::fstatat(dfd, e->d_name, &sb, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(sb.st_mode)) continue;
    std::string text = std::string(dir) + "/" + e->d_name;
    // 127 characters plus the terminator just fill a slot; 128 are refused. The loop goes on, so a
    // long name does not keep later, shorter ones out.
    if (list.count >= kMaxFiles || text.size() >= kPathSize) {
      keste_log(MLOG_ERROR, "%d/%s file:%s\n", __LINE__, "rq215_dir_zip_compresse", e->d_name);
      continue;
    }
    memcpy(list.path[size_t(list.count)].data(), text.c_str(), text.size() + 1);
    list.entry[size_t(list.count)] = e->d_name;
    list.count++;
  }
  ::closedir(d);
}

}  // namespace

namespace core {

ZipRead read_zip_entry(zip_t *za, zip_uint64_t index, zip_uint64_t cap, std::string &out) {
  out.clear();
  zip_stat_t st;
  zip_stat_init(&st);
  if (!za || zip_stat_index(za, index, 0, &st) != 0) return ZipRead::kNoEntry;
  if (!(st.valid & ZIP_STAT_SIZE)) return ZipRead::kFailed;
  if (st.size > cap) return ZipRead::kTooLarge;
  zip_file_t *zf = zip_fopen_index(za, index, 0);
  if (!zf) return ZipRead::kFailed;
  out.resize(size_t(st.size));
  zip_uint64_t got = 0;
  while (got < st.size) {
    zip_int64_t n = zip_fread(zf, out.data() + got, st.size - got);
    if (n <= 0) break;
    got += zip_uint64_t(n);
  }
  char extra;
  bool ok = got == st.size && zip_fread(zf, &extra, 1) == 0;
  zip_fclose(zf);
  if (!ok) {
    out.clear();
    return ZipRead::kFailed;
  }
  return ZipRead::kOk;
}

ZipRead read_zip_entry(zip_t *za, const char *name, zip_uint64_t cap, std::string &out) {
  out.clear();
  zip_int64_t i = (za && name) ? zip_name_locate(za, name, 0) : -1;
  if (i < 0) return ZipRead::kNoEntry;
  return read_zip_entry(za, zip_uint64_t(i), cap, out);
}

}  // namespace core

extern "C" {

IOT_API int rq215_dir_zip_compresse(const char *dir, const char *zip_path) {
  if (!dir || !zip_path) return 0;
  FileList list;
  collect(dir, list);
  // An empty or unreadable directory counts as failure and leaves an existing archive untouched.
  if (list.count == 0) {
    keste_log(MLOG_ERROR, "%d/%s no files compressed", __LINE__, __func__);
    return 0;
  }
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < list.count; i++) files.emplace_back(list.path[size_t(i)].data(), list.entry[size_t(i)]);
  if (!write_zip(zip_path, files)) {
    keste_log(MLOG_ERROR, "%d/%s write %s failed\n", __LINE__, __func__, zip_path);
    return 0;
  }
  return 1;
}

IOT_API int rq215_file_zip_compresse(const char *file, char *zip_name) {
  if (!file || !zip_name) return 0;
  struct stat sb;
  if (::stat(plat::path(file).c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) return 0;
  // "/iot/log/a.txt" is stored as "a.txt"; a name without a slash is used whole.
  const char *slash = strrchr(file, '/');
  std::string entry = slash ? slash + 1 : file;
  if (entry.empty() || !write_zip(kSingleArchive, {{file, entry}})) return 0;
  // The caller's buffer needs at least 5 bytes. Each call truncates the same archive, so it must
  // be moved away before the next one.
  memcpy(zip_name, kSingleArchive, strlen(kSingleArchive) + 1);
  return 1;
}

IOT_API int iot_dir_compresse(const char *dir, const char *zip_path) { return rq215_dir_zip_compresse(dir, zip_path); }

IOT_API int iot_file_compresse(const char *file, char *zip_name) { return rq215_file_zip_compresse(file, zip_name); }

IOT_API int compresse_test(void) { return rq215_dir_zip_compresse("/iot/log/20200424", ""); }

// Extracts the archive's first entry into the target file.
IOT_API int iot_zip_file_decompresse(const char *archive, const char *target) {
  int err = 0;
  zip_t *za = (archive && target) ? zip_open(plat::path(archive).c_str(), ZIP_RDONLY, &err) : nullptr;
  if (!za) {
    plat::console_write("ERROR : Cannot open ZIP package file!\n");
    return 0;
  }
  std::string data;
  bool ok = zip_get_num_entries(za, 0) > 0 && core::read_zip_entry(za, zip_uint64_t(0), kMaxEntry, data) == core::ZipRead::kOk;
  zip_discard(za);
  if (!ok || !plat::atomic_write_file(target, data)) {
    plat::console_write("ERROR : Cannot read file!\n");
    return 0;
  }
  plat::console_write("read file success!\n");
  return 1;
}

}  // extern "C"
