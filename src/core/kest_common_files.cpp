// File helpers, MD5 digests, root file-system sizes and boot loader versions.
// Every path a caller passes is a service path and is mapped through the
// platform layer before it reaches the file system.
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "core/iot_log.h"
#include "core/kest_common.h"
#include "platform/platform.h"

namespace {

using plat::Fd;

// The flags must not include O_CREAT, because no mode is passed to open. O_CLOEXEC keeps the
// descriptor out of programs the process may start while a file is open.
int open_mapped(const char *path, int flags) {
  return ::open(plat::path(path).c_str(), flags | O_CLOEXEC);
}

// Reads until `len` bytes or end of file; -1 on a read error.
long read_full(int fd, char *buf, size_t len) {
  // One read may deliver fewer bytes than asked, so the loop goes on until the buffer is full or
  // read returns 0. A result below len therefore means end of file. No NUL is added.
  size_t got = 0;
  while (got < len) {
    ssize_t n = ::read(fd, buf + got, len - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += size_t(n);
  }
  return long(got);
}

// sysfs, procfs and debugfs nodes cannot be replaced by a rename; they are
// written in place.
bool on_pseudo_fs(const std::string &real) {
  constexpr long kSysfs = 0x62656572, kProc = 0x9fa0, kDebugfs = 0x64626720;
  struct statfs sf;
  std::string probe = real;
  // A file that does not exist yet has no file system to ask about, so its parent directory is
  // asked instead: "/a/b" probes "/a", "/b" probes "/", and a bare "b" probes ".".
  if (::statfs(probe.c_str(), &sf) != 0) {
    size_t slash = probe.rfind('/');
    probe = slash == std::string::npos ? "." : (slash == 0 ? "/" : probe.substr(0, slash));
    // When the parent cannot be queried either, the answer is false and replace_file takes the
    // rename route.
    if (::statfs(probe.c_str(), &sf) != 0) return false;
  }
  long t = long(sf.f_type);
  return t == kSysfs || t == kProc || t == kDebugfs;
}

// Replaces the file so that a failure at any point leaves the old content.
bool replace_file(const char *path, const char *data, size_t len) {
  std::string real = plat::path(path);
  if (on_pseudo_fs(real)) {
    // Without O_CREAT a missing node makes the write fail instead of creating a file.
    Fd f(::open(real.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    return f.ok() && plat::write_all_fd(f.fd, data, len);
  }
  // A replacement is a new file, so the permission bits of the existing regular file are carried
  // over, including set-id and sticky bits. A new file gets 0644.
  unsigned mode = 0644;
  struct stat sb;
  if (::stat(real.c_str(), &sb) == 0 && S_ISREG(sb.st_mode)) mode = sb.st_mode & 07777;
  return plat::atomic_write_real(real, std::string_view(data, len), mode);
}

using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// MD5 of the whole file read in `piece`-byte reads: 1 ok, 0 cannot open, -1 read error.
int md5_of_file(const char *path, size_t piece, uint8 digest[16]) {
  // The piece size changes only how many bytes each read asks for, not the digest. Keeping 0 and
  // -1 apart lets the callers report an open failure differently from a read failure. The digest
  // is written only by the final step, so a failed read leaves the caller's array untouched.
  Fd f(open_mapped(path, O_RDONLY));
  if (!f.ok()) return 0;
  MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return -1;
  char buf[1024];
  // The clamp keeps a larger piece from overrunning the stack buffer.
  if (piece > sizeof buf) piece = sizeof buf;
  for (;;) {
    ssize_t n = ::read(f.fd, buf, piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf, size_t(n)) != 1) return -1;
  }
  unsigned int dlen = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &dlen) != 1 || dlen != 16) return -1;
  return 1;
}

bool root_statfs(struct statfs *sf) { return ::statfs(plat::path("/").c_str(), sf) == 0; }

}  // namespace

namespace core {
bool save_file_atomic(std::string_view service_path, std::string_view data, unsigned mode) {
  return plat::atomic_write_file(service_path, data, mode);
}
}  // namespace core

extern "C" {

// Tests existence only, so a directory also gives 1 and a file without read permission still
// counts. A symbolic link whose target is missing gives 0.
IOT_API int check_file_exist(const char *path) {
  if (!path) return 0;
  return ::access(plat::path(path).c_str(), F_OK) == 0 ? 1 : 0;
}

// Returns 1 when at least one byte can be read, 0 when the file is empty, the read fails or path
// is null, and -1 when it cannot be opened. Reading a byte instead of asking for the size also
// works for procfs nodes, which report size 0 while having content.
IOT_API int check_file_empty(const char *path) {
  if (!path) return 0;
  Fd f(open_mapped(path, O_RDONLY));
  if (!f.ok()) return -1;
  char c;
  return read_full(f.fd, &c, 1) == 1 ? 1 : 0;
}

// Opens for reading and writing, so a file the process may not write gives 0 here, while
// get_file_buf can still read it. The buffer gets no terminating NUL; callers must use the
// returned count.
IOT_API int read_file2buf(const char *path, char *buf, int len) {
  if (!path || !buf || len <= 0) return 0;
  Fd f(open_mapped(path, O_RDWR));
  if (!f.ok()) return 0;
  long n = read_full(f.fd, buf, size_t(len));
  return n < 0 ? 0 : int(n);
}

// Null data is accepted only with len 0 and produces an empty file. The sync comes after the
// replacement so that the new content is included in it.
IOT_API int write_buf2file(const char *path, const char *data, int len) {
  if (!path || len < 0 || (!data && len > 0)) return 0;
  if (!replace_file(path, data ? data : "", size_t(len))) return 0;
  plat::sync_fs();
  return 1;
}

IOT_API int rewrite_buf2file(const char *path, const char *text) {
  if (!path || !text) return 0;
  size_t n = strlen(text);
  // The length is passed on as an int, so a longer text is refused before the cast could change
  // its value.
  if (n > size_t(INT_MAX)) return 0;
  return write_buf2file(path, text, int(n));
}

IOT_API int get_file_buf(const char *path, char *buf, int len) {
  if (!path || !buf || len <= 0) return 0;
  Fd f(open_mapped(path, O_RDONLY));
  if (!f.ok()) return 0;
  long n = read_full(f.fd, buf, size_t(len));
  return n < 0 ? 0 : int(n);
}

IOT_API int set_file_buf(const char *path, const char *fmt, ...) {
  if (!path || !fmt) return 0;
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  // The measuring pass consumes ap, so the formatting pass needs its own copy. Each list is ended
  // on every path, including the one where formatting fails.
  va_copy(ap2, ap);
  int n = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  if (n < 0) {
    va_end(ap2);
    return 0;
  }
  // vsnprintf also writes a terminating NUL, which needs the extra byte and is cut off again
  // before writing. For "%d" with 12, n is 2, the buffer has 3 bytes and 2 are written.
  std::string text(size_t(n) + 1, '\0');
  vsnprintf(text.data(), text.size(), fmt, ap2);
  va_end(ap2);
  text.resize(size_t(n));
  // Written in place: the callers' nodes are sysfs attributes.
  return plat::write_file(path, text) ? 1 : 0;
}

IOT_API int get_filesize(const char *path) {
  if (!path) return 0;
  Fd f(open_mapped(path, O_RDONLY));
  if (!f.ok()) return 0;
  struct stat sb;
  if (::fstat(f.fd, &sb) != 0) return 0;
  // Sizes above INT_MAX are reported as INT_MAX instead of wrapping. A result of 0 can mean an
  // empty file or a failure.
  int size = sb.st_size > INT_MAX ? INT_MAX : int(sb.st_size);
  plat::console_printf(" fs_size=%d\r\n", size);
  return size;
}

static int remove_service_file(const char *path, const char *func, int line) {
  if (!path) return 0;
  std::string real = plat::path(path);
  struct stat sb;
  // lstat looks at a symbolic link itself, so a link with a missing target still counts as
  // existing, and remove then deletes the link and not its target.
  if (::lstat(real.c_str(), &sb) != 0) {
    plat::console_printf("%d/%s:%s does not exist!\n", line, func, path);
    return 0;
  }
  if (::remove(real.c_str()) != 0) {
    plat::console_printf("%d/%s:%s delete failed!\n", line, func, path);
    return 0;
  }
  return 1;
}

// __func__ and __LINE__ are expanded here so the console messages name the exported function that
// was called, not the shared helper.
IOT_API int remove_file(const char *path) { return remove_service_file(path, __func__, __LINE__); }
IOT_API int system_remove_file(const char *path) { return remove_service_file(path, __func__, __LINE__); }

IOT_API int get_file_md5(const char *path, uint8 digest[16]) {
  if (!path || !digest) return 0;
  int r = md5_of_file(path, 128, digest);
  if (r == 0) mlog(MLOG_ERROR, "%d:%s - open %s failed\n", __LINE__, __func__, path);
  // A read or digest error also returns 0, but only a failed open is logged.
  return r == 1 ? 1 : 0;
}

IOT_API int compute_file_md5(const char *path, char hex[33]) {
  if (!path || !hex) return 0;
  uint8 digest[16];
  int r = md5_of_file(path, 1024, digest);
  if (r == 0) {
    plat::console_write("open error\n");
    return 0;
  }
  if (r < 0) {
    plat::console_write("read error\n");
    return 0;
  }
  // decode_16to32 writes exactly 32 characters and no NUL, so the terminator is added here; this
  // is why hex needs 33 bytes.
  decode_16to32(digest, hex);
  hex[32] = '\0';
  return 1;
}

IOT_API int64 get_rom_size(void) {
  struct statfs sf;
  if (!root_statfs(&sf)) {
    plat::console_printf("%s statfs failed.\n", __func__);
    return 0;
  }
  // Both factors are widened before multiplying: 4096-byte blocks times 1048576 blocks is
  // 4294967296 bytes, which does not fit in 32 bits.
  return int64(sf.f_bsize) * int64(sf.f_blocks);
}

IOT_API int64 get_free_size(void) {
  struct statfs sf;
  if (!root_statfs(&sf)) {
    plat::console_printf("%s statfs failed.\n", __func__);
    return 0;
  }
  // f_bfree includes blocks reserved for the superuser, so an unprivileged process may be able to
  // write less than this.
  return int64(sf.f_bsize) * int64(sf.f_bfree);
}

IOT_API int get_bootversion(char *out) {
  static constexpr char kDefault[] = "RQ215-V0000-20190909";
  if (!out) return 0;
  char buf[IOT_BOOTVERSION_LEN] = {};
  long n = -1;
  {
    Fd f(open_mapped("/proc/boot_version", O_RDONLY));
    // At most 24 bytes are read, which leaves room for the NUL in the 25-byte buffer. If the open
    // fails, n stays -1 and the default is chosen below.
    if (f.ok()) n = read_full(f.fd, buf, IOT_BOOTVERSION_LEN - 1);
  }
  // The minimum applies to the raw byte count, before the line end is cut off, so a returned
  // version can be shorter than 11 characters.
  if (n < 11) {
    memcpy(out, kDefault, sizeof kDefault);
    return int(sizeof kDefault - 1);
  }
  buf[n] = '\0';
  buf[strcspn(buf, "\r\n")] = '\0';
  size_t len = strlen(buf);
  memcpy(out, buf, len + 1);
  return int(len);
}

IOT_API int get_sblversion(char *out) {
  static constexpr uint8 kNewLoader[16] = {0x38, 0x67, 0x08, 0x72, 0xE6, 0xF8, 0xBB, 0xFA,
                                           0x00, 0x23, 0xF7, 0x3C, 0xAD, 0x72, 0x97, 0xE4};
  static constexpr char kV1[] = "RQ215-sblV1-20211220";
  static constexpr char kV0[] = "RQ215-sblV0-20190909";
  static constexpr off_t kOffset = 14392;
  if (!out) return 0;
  Fd f(open_mapped("/dev/mtd0", O_RDONLY));
  if (!f.ok()) {
    mlog(MLOG_ERROR, "%d/%s open file failed! fp is null !\n", __LINE__, __func__);
    return 0;
  }
  uint8 buf[32];
  ssize_t n;
  do {
    // pread takes the offset directly, so no separate seek is needed. A short read counts as
    // failure, since the rest of buf would be uninitialized when compared.
    n = ::pread(f.fd, buf, sizeof buf, kOffset);
  } while (n < 0 && errno == EINTR);
  if (n != ssize_t(sizeof buf)) {
    mlog(MLOG_ERROR, "[%d] read %s failed\n\n\n", __LINE__, "/dev/mtd0");
    return 0;
  }
  const char *text = memcmp(buf, kNewLoader, sizeof kNewLoader) == 0 ? kV1 : kV0;
  // Both version texts have 20 characters, so sizeof kV1 copies either one with its NUL, filling
  // the 21 bytes of IOT_SBLVERSION_LEN. A text of another length would break this copy and the
  // returned length.
  memcpy(out, text, sizeof kV1);
  return int(sizeof kV1 - 1);
}

}  // extern "C"
