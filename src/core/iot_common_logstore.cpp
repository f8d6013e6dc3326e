// Keeps the log store on the small flash bounded: age-based cleaning of day
// directories and the free-space guard. Only real directories are removed;
// everything is done relative to an opened directory, and a symbolic link is
// never followed, so a link in the store can never lead the cleaning outside it.
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/instance.h"
#include "core/iot_log.h"
#include "core/iot_log_internal.h"
#include "core/kest_common.h"
#include "platform/platform.h"

namespace {

// Deletes old day directories under the log root, by age or when free space runs low.
// clean_dir_log keeps names that match the last four dates, while force_clean_log picks the
// directory with the lowest number. Both list the root first, close it, and pass names one at a
// time to remove_files, which opens the root again. check_root_disk counts its calls and, once
// past a threshold, measures free space and may call force_clean_log. The counter and the test
// hook sit in one shared StoreState, the counter atomic and the hook under the mutex.
constexpr time_t kEarliestSaneClock = 1616223268;  // 2021-03-20 06:54:29 UTC
constexpr int kDaysKept = 4;                       // today and the three days before

struct StoreState {
  std::atomic<int> disk_counter{0};
  std::mutex mu;
  std::function<int64_t()> free_space_source;
};

core::Instance<StoreState> &store_instance() {
  static auto *i = new core::Instance<StoreState>;  // never destroyed: threads may log during exit
  return *i;
}
StoreState &store() { return store_instance().get(); }

using DirFd = plat::Fd;

// O_NOFOLLOW refuses a link as the last component and O_DIRECTORY refuses plain files, so a valid
// descriptor means a real directory.
int open_dir_nofollow(int at, const char *name) {
  return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool is_dot(const char *n) { return strcmp(n, ".") == 0 || strcmp(n, "..") == 0; }

// Names of the entries of an opened directory (read before anything is removed).
// With dirs_only, only real directories (not links to them).
std::vector<std::string> list_entries(int dfd, bool dirs_only) {
  std::vector<std::string> names;
  // closedir() also closes the descriptor given to fdopendir(), so a duplicate is handed over and
  // the caller's dfd stays usable for fstatat and unlinkat. Both share one read position, so a
  // second listing of the same dfd would start at the end.
  int dup_fd = ::dup(dfd);
  if (dup_fd < 0) return names;
  DIR *d = ::fdopendir(dup_fd);
  if (!d) {
    ::close(dup_fd);
    return names;
  }
  while (struct dirent *e = ::readdir(d)) {
    if (is_dot(e->d_name)) continue;
    if (dirs_only) {
      struct stat sb;
      if (::fstatat(dfd, e->d_name, &sb, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(sb.st_mode)) continue;
    }
    names.emplace_back(e->d_name);
  }
  ::closedir(d);
  return names;
}

bool log_root_exists() {
  struct stat sb;
  return ::stat(plat::path(core::kLogRoot).c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

// Leading decimal digits of a day-directory name; 0 for none.
long long leading_number(const std::string &name) {
  long long v = 0;
  for (char c : name) {
    // "20240105_x" gives 20240105, and "tmp" gives 0.
    if (c < '0' || c > '9') break;
    // The limit is 922337203685477579; times 10 plus 9 still fits in a long long.
    if (v > (LLONG_MAX - 9) / 10) break;  // saturate: far beyond any date
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

namespace core {

void set_free_space_source_for_tests(std::function<int64_t()> source) {
  StoreState &st = store();
  std::lock_guard<std::mutex> g(st.mu);
  st.free_space_source = std::move(source);
}

int disk_check_counter() { return store().disk_counter.load(); }

void logstore_reset_for_tests() { store_instance().renew(); }
}  // namespace core

extern "C" {

IOT_API int remove_files(const char *root, const char *name) {
  // name is one entry of root: no separators, no "." or "..".
  if (!root || !name || !*name || strchr(name, '/') || is_dot(name)) return -1;
  DirFd rfd(::open(plat::path(root).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (rfd.fd < 0) return -1;
  DirFd dfd(open_dir_nofollow(rfd.fd, name));
  if (dfd.fd < 0) {
    plat::console_printf("### remove:%s/%s: not a directory\n", root, name);
    return -1;
  }
  const std::string dir = std::string(root) + "/" + name;
  for (const std::string &e : list_entries(dfd.fd, false)) {
    plat::console_printf("*** remove:%s/%s\n", dir.c_str(), e.c_str());
    struct stat sb;
    int flags = 0;
    // A link to a directory is not S_ISDIR here and is unlinked like a file. AT_REMOVEDIR only
    // removes empty directories, so nested content is not descended into.
    if (::fstatat(dfd.fd, e.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(sb.st_mode)) flags = AT_REMOVEDIR;
    if (::unlinkat(dfd.fd, e.c_str(), flags) != 0)
      plat::console_printf("*** remove:%s/%s failed: %s\n", dir.c_str(), e.c_str(), strerror(errno));
  }
  // Failures above are only printed, but any entry left behind makes this removal fail too, so the
  // result covers them.
  int r = ::unlinkat(rfd.fd, name, AT_REMOVEDIR) == 0 ? 0 : -1;
  plat::console_printf("### remove:%s\n", dir.c_str());
  return r;
}

IOT_API int clean_dir_log(void) {
  // With a clock that is far behind, no stored directory would match the computed dates and the
  // whole store would be deleted.
  if (plat::wall_time() <= kEarliestSaneClock) {
    plat::console_printf("%s Date error return\n", __func__);
    return 0;
  }
  if (!log_root_exists()) {
    mlog(MLOG_DEBUG, "%s/%d--no dir %s\n", __func__, __LINE__, core::kLogRoot);
    return 0;
  }
  char keep[kDaysKept][IOT_LOG_DATE_LEN];
  for (int i = 0; i < kDaysKept; i++) iot_get_day_date(keep[i], i);
  std::vector<std::string> dirs;
  {
    DirFd rfd(::open(plat::path(core::kLogRoot).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (rfd.fd < 0) return 0;
    dirs = list_entries(rfd.fd, true);
  }
  for (const std::string &d : dirs) {
    bool kept = false;
    // Comparing 8 characters means "20240105" also protects "20240105_x". An empty date is
    // skipped, and a directory without a matching date is removed, dated or not.
    for (int i = 0; i < kDaysKept && !kept; i++) kept = keep[i][0] && strncmp(d.c_str(), keep[i], 8) == 0;
    if (kept) continue;
    if (remove_files(core::kLogRoot, d.c_str()) == 0)
      mlog(MLOG_ERROR, "%d delete file: %s\r\n", __LINE__, d.c_str());
    else
      mlog(MLOG_ERROR, "%s/%d--remove file failed: %s\n", __func__, __LINE__, d.c_str());
  }
  // 1 means that the pass ran, even if single removals failed.
  return 1;
}

IOT_API int force_clean_log(void) {
  plat::console_printf("%s entry ...\n", __func__);
  if (!log_root_exists()) {
    plat::console_printf("%s/%d--no dir %s\n", __func__, __LINE__, core::kLogRoot);
    return 0;
  }
  std::vector<std::string> dirs;
  {
    DirFd rfd(::open(plat::path(core::kLogRoot).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (rfd.fd < 0) return 0;
    dirs = list_entries(rfd.fd, true);
  }
  const std::string *oldest = nullptr;
  long long oldest_id = 0;
  for (const std::string &d : dirs) {
    long long id = leading_number(d);
    // "tmp" thus ranks as 1 and goes before 20240105. On a tie the first one listed wins.
    if (id == 0) id = 1;  // undated names go first
    if (!oldest || id < oldest_id) {
      // Points into dirs, which must not change until the removal below.
      oldest = &d;
      oldest_id = id;
    }
  }
  if (!oldest) return 0;
  plat::console_printf("%s remove_id:%s/%lld\n", __func__, oldest->c_str(), oldest_id);
  // One directory goes per call and no date is protected, so a lone directory for today is removed
  // as well.
  return remove_files(core::kLogRoot, oldest->c_str()) == 0 ? 1 : 0;
}

IOT_API int check_root_disk(void) {
  StoreState &s = store();
  // fetch_add returns the old value, hence the + 1: with a threshold of 60, calls 1 to 60 return
  // here and call 61 goes on.
  if (s.disk_counter.fetch_add(1) + 1 <= core::kDiskCheckEvery) return 0;
  std::function<int64_t()> source;
  {
    std::lock_guard<std::mutex> g(s.mu);
    // Copied under the lock but called outside it, so a slow hook blocks nobody and a hook may
    // replace itself without a deadlock.
    source = s.free_space_source;
  }
  int64_t free_bytes = source ? source() : get_free_size();
  if (free_bytes < core::kLogFreeSpaceMin) force_clean_log();
  plat::console_printf("+++ %s: %lld / %lld\n", __func__, (long long)free_bytes, (long long)core::kLogFreeSpaceMin);
  s.disk_counter.store(0);
  return 1;
}

IOT_API int check_disk_statfs(void) { return check_root_disk(); }

}  // extern "C"
