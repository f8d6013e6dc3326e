#include "platform/trace.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/platform.h"

namespace trace {
namespace {

struct Ring {
  std::mutex mu;
  int fd = -1;
  size_t size = 0;
  size_t pos = kHeaderSize;
  uint64_t seq = 1;
  // The file mapped shared: a record is encoded straight into the page cache,
  // no system call per record, and a killed process's records stay there.
  uint8_t *map = nullptr;
  std::vector<uint8_t> buf;  // one record, encoded; reused when the file could not be mapped
};

Ring &ring() {
  static Ring *r = new Ring;  // never destroyed: taps may run during exit
  return *r;
}
std::atomic<bool> g_on{false};

bool fail(std::string *why, const std::string &text) {
  if (why) *why = text;
  return false;
}

void write_header(Ring &r) {
  uint8_t h[kHeaderSize];
  Header hd;
  hd.file_size = r.size;
  hd.write_pos = r.pos;
  hd.next_seq = r.seq;
  encode_header(hd, h);
  if (r.map) {
    memcpy(r.map, h, kHeaderSize);
    return;
  }
  ssize_t n = ::pwrite(r.fd, h, kHeaderSize, 0);
  (void)n;
}

// Creates only the missing directories (the ones above the root are not ours to touch).
void make_dirs(const std::string &dir) {
  struct stat st{};
  if (dir.empty() || ::stat(dir.c_str(), &st) == 0) return;
  auto slash = dir.rfind('/');
  if (slash != std::string::npos && slash > 0) make_dirs(dir.substr(0, slash));
  ::mkdir(dir.c_str(), 0755);
}

bool zero_fill(int fd, size_t bytes) {
  static const uint8_t zeros[65536] = {};
  for (size_t off = 0; off < bytes;) {
    size_t n = std::min(sizeof zeros, bytes - off);
    ssize_t w = ::pwrite(fd, zeros, n, off_t(off));
    if (w <= 0) return false;
    off += size_t(w);
  }
  return true;
}

}  // namespace

bool enabled() { return g_on.load(std::memory_order_relaxed); }

void close() {
  Ring &r = ring();
  std::lock_guard<std::mutex> g(r.mu);
  g_on = false;
  if (r.fd >= 0) {
    write_header(r);
    if (r.map) ::munmap(r.map, r.size);
    ::close(r.fd);
  }
  r.map = nullptr;
  r.fd = -1;
}

bool open(const std::string &path, size_t bytes, std::string *why, bool mapped) {
  close();
  if (bytes == 0) return true;
  if (bytes < kMinFile) return fail(why, "TraceSize below 4 KiB");
  Ring &r = ring();
  std::lock_guard<std::mutex> g(r.mu);
  auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) make_dirs(path.substr(0, slash));
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(why, "cannot open " + path + ": " + strerror(errno));
  r.pos = kHeaderSize;
  r.seq = 1;
  struct stat st{};
  bool resume = false;
  if (fstat(fd, &st) == 0 && size_t(st.st_size) == bytes) {
    std::vector<uint8_t> img(bytes);
    if (::pread(fd, img.data(), bytes, 0) == ssize_t(bytes)) {
      Scan s = scan(img.data(), img.size());
      if ((s.header_ok && s.header.file_size == bytes) || !s.records.empty()) {
        resume = true;
        if (!s.records.empty()) {
          const Record &last = s.records.back();
          r.pos = last.offset + last.length;
          r.seq = last.seq + 1;
        }
      }
    }
  }
  if (!resume) {
    // Another size or not a ring: start afresh, so the file is never larger than asked.
    if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, off_t(bytes)) != 0) {
      ::close(fd);
      return fail(why, "cannot size " + path + ": " + strerror(errno));
    }
  }
  r.fd = fd;
  r.size = bytes;
  r.map = nullptr;
  // Mapped only with its blocks reserved: a store into a page the file system
  // cannot back raises SIGBUS, where a write only fails. A fresh ring is
  // written out whole, so its blocks are real rather than unwritten extents
  // converted one page at a time as the ring fills, and the mapping is
  // populated: the ring's memory and per-record cost are the same from the
  // first record as after it wraps.
  if (mapped && (resume || zero_fill(fd, bytes)) && ::posix_fallocate(fd, 0, off_t(bytes)) == 0) {
    void *m = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
    if (m != MAP_FAILED) r.map = static_cast<uint8_t *>(m);
  }
  write_header(r);
  g_on = true;
  return true;
}

void flush() {
  Ring &r = ring();
  std::lock_guard<std::mutex> g(r.mu);
  if (r.fd < 0) return;
  write_header(r);
  if (r.map) ::msync(r.map, r.size, MS_SYNC);
  ::fdatasync(r.fd);
}

void record(Source s, Dir d, const void *data, size_t n, std::string_view note, uint16_t flags) {
  if (!enabled()) return;
  struct timespec m = plat::mono_now(), w = plat::wall_now();
  Ring &r = ring();
  std::lock_guard<std::mutex> g(r.mu);
  if (r.fd < 0) return;
  RecordHead h;
  h.seq = r.seq;
  h.mono_ns = int64_t(m.tv_sec) * 1000000000 + m.tv_nsec;
  h.wall_ns = int64_t(w.tv_sec) * 1000000000 + w.tv_nsec;
  h.source = s;
  h.dir = d;
  h.flags = flags;
  const uint8_t *bytes = static_cast<const uint8_t *>(data);
  size_t len = record_size(note.size(), bytes ? n : 0);
  if (len > r.size - kHeaderSize) return;  // cannot be held by so small a ring
  if (r.pos + len > r.size) {
    // The records left behind the end would outlive their successors, which
    // the next ones overwrite: cleared, so the ring stays one run in order.
    if (r.map) {
      memset(r.map + r.pos, 0, r.size - r.pos);
    } else {
      std::vector<uint8_t> zero(r.size - r.pos, 0);
      if (!zero.empty() && ::pwrite(r.fd, zero.data(), zero.size(), off_t(r.pos)) != ssize_t(zero.size())) return;
    }
    r.pos = kHeaderSize;
    write_header(r);
  }
  if (r.map) {
    // Encoded in place, its CRC last: a kill inside leaves a record that fails its check.
    encode_record(h, note, bytes, n, r.map + r.pos);
  } else {
    // One write per record: a kill lands before or after it, never inside.
    encode_record(h, note, bytes, n, r.buf);
    if (::pwrite(r.fd, r.buf.data(), len, off_t(r.pos)) != ssize_t(len)) return;
  }
  r.pos += len;
  r.seq++;
}

}  // namespace trace
