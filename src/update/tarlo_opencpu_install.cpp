// The service's own library: the record and the choice of file, the image
// checks, the durable install shared by the serial and the cloud path, the
// serial image transfer and the system backup after a new library started.
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "config/iot_config.h"
#include "core/worker.h"
#include "core/kest_common.h"
#include "iot/iotsdk.h"
#include "peripherals/usart_frame.h"
#include "platform/platform.h"
#include "update/tarlo_update.h"

namespace ota {
namespace {

constexpr const char *kLibMain = "/iot/lib/libIotSvr.so";
constexpr const char *kLibAlt = "/iot/lib/libIotSvrEx.so";
constexpr int64_t kAbandonMs = 60000;

std::atomic<int> g_installer{kInstallNone};
std::atomic<int> g_serial_hold{0};  // the serial transfer's share of the OTA mode flag

firmware_info_t g_firmware;  // one image buffer per process, static
struct Transfer {
  std::mutex mu;
  bool active = false;        // 0x20 seen, not yet ended
  int64_t last_frame_ms = 0;  // monotonic, for the abandonment check
  bool watcher = false;
};
Transfer &xfer() {
  static Transfer *t = new Transfer;  // never destroyed: the watcher may run during exit
  return *t;
}

using SendFn = int (*)(const char *, int);
std::atomic<SendFn> g_reply_override{nullptr};

#if defined(__arm__)
constexpr unsigned kElfClass = ELFCLASS32;
constexpr unsigned kElfMachine = EM_ARM;
#elif defined(__aarch64__)
constexpr unsigned kElfClass = ELFCLASS64;
constexpr unsigned kElfMachine = EM_AARCH64;
#elif defined(__x86_64__)
constexpr unsigned kElfClass = ELFCLASS64;
constexpr unsigned kElfMachine = EM_X86_64;
#elif defined(__i386__)
constexpr unsigned kElfClass = ELFCLASS32;
constexpr unsigned kElfMachine = EM_386;
#else
#error "unknown architecture for the library image check"
#endif

template <typename Ehdr, typename Phdr, typename Shdr>
bool check_tables(const uint8_t *p, size_t n, std::string *why) {
  auto fail = [&](const char *w) {
    if (why) *why = w;
    return false;
  };
  if (n < sizeof(Ehdr)) return fail("shorter than its ELF header");
  Ehdr h;
  memcpy(&h, p, sizeof h);
  if (h.e_type != ET_DYN) return fail("not a shared object");
  if (h.e_machine != kElfMachine) return fail("built for another architecture");
  if (h.e_phnum == 0 || h.e_phentsize != sizeof(Phdr)) return fail("no program header table");
  if (h.e_phoff > n || uint64_t(h.e_phnum) * sizeof(Phdr) > n - h.e_phoff) return fail("program headers past the end");
  if (h.e_shnum != 0) {
    if (h.e_shentsize != sizeof(Shdr)) return fail("bad section header size");
    if (h.e_shoff > n || uint64_t(h.e_shnum) * sizeof(Shdr) > n - h.e_shoff)
      return fail("section headers past the end");
  }
  for (unsigned i = 0; i < h.e_phnum; ++i) {
    Phdr ph;
    memcpy(&ph, p + h.e_phoff + size_t(i) * sizeof(Phdr), sizeof ph);
    if (ph.p_type == PT_LOAD && (ph.p_offset > n || ph.p_filesz > n - ph.p_offset))
      return fail("a loaded segment runs past the end");
  }
  return true;
}

bool read_file(const std::string &real, std::string &out, size_t max) {
  int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[16384];
  for (;;) {
    ssize_t k = ::read(fd, buf, sizeof buf);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    out.append(buf, size_t(k));
    if (out.size() > max) break;
  }
  ::close(fd);
  return out.size() <= max;
}

int64_t free_space(const std::string &real_dir) {
  struct statvfs sv;
  if (statvfs(real_dir.c_str(), &sv) != 0) return 0;
  return int64_t(sv.f_bavail) * int64_t(sv.f_frsize);
}

int send_reply(int channel, const uint8_t *f, int n) {
  if (SendFn o = g_reply_override.load()) return o(reinterpret_cast<const char *>(f), n);
  const char *c = reinterpret_cast<const char *>(f);
  switch (channel) {
    case 0: return dev_send_to_ECU(c, n);
    case 1: return dev_send_to_GD32(c, n);
    case 2: return dev_send_to_bluetooth(c, n);
    default: return 0;
  }
}

// The 12-byte answer: source and destination swapped, the request's id, status.
void reply(int channel, const uint8_t *frame, uint8_t status) {
  uint8_t r[12] = {0x02, frame[2], frame[1], frame[3], frame[4], 2, 0, status, 0, 0, 0, 0x03};
  uint16_t crc = crc16_ccitt(r + 1, 8);
  r[9] = uint8_t(crc & 0xFF);
  r[10] = uint8_t(crc >> 8);
  send_reply(channel, r, int(sizeof r));
}

// Ends the serial transfer: buffer count cleared, the OTA flag's serial share
// and the install slot given back. Caller holds xfer().mu.
void end_transfer(bool clear_buffer) {
  Transfer &t = xfer();
  t.active = false;
  g_firmware.received = 0;
  if (clear_buffer) {
    g_firmware.total = 0;
    memset(g_firmware.data, 0, sizeof g_firmware.data);
  }
  g_serial_hold.store(0);
  release_install(kInstallSerial);
}

// A sender that stops mid-transfer must not leave polls paused and BLE frames
// dropped until the next restart.
void watch_abandonment() {
  for (;;) {
    plat::sleep_ms(1000);
    Transfer &t = xfer();
    std::lock_guard<std::mutex> g(t.mu);
    if (!t.active) continue;
    const double scale = plat::time_scale();
    const int64_t quiet = int64_t(double(kAbandonMs) / (scale > 0 ? scale : 1.0));
    if (plat::mono_ms() - t.last_frame_ms < quiet) continue;
    plat::console_printf("%d/%s no update frame for %lld s: transfer abandoned\r\n", __LINE__, __func__,
                         (long long)(kAbandonMs / 1000));
    end_transfer(true);
  }
}

}  // namespace

bool take_install(int who) {
  int cur = g_installer.load();
  for (;;) {
    if (cur == who) return true;
    if (cur != kInstallNone) return false;
    if (g_installer.compare_exchange_weak(cur, who)) return true;
  }
}

void release_install(int who) {
  int cur = who;
  g_installer.compare_exchange_strong(cur, kInstallNone);
}

int installer() { return g_installer.load(); }
bool serial_holds_ota_mode() { return g_serial_hold.load() != 0; }

const char *choose_library_target(bool serial) {
  char rec[64] = {};
  if (get_so_libiot(rec) != 1) {
    if (!serial) plat::console_write("get_so_libiot()=0  \r");
    // Serial: read as naming the main file; cloud: read as empty.
    if (serial) snprintf(rec, sizeof rec, "%s", kLibMain);
    else rec[0] = 0;
  }
  if (strncmp(rec, kLibMain, 21) == 0) {
    plat::console_write("savefile is libIotSvrEx.so \r");
    return kLibAlt;
  }
  plat::console_write("savefile is libIotSvr.so \r");
  return kLibMain;
}

bool check_library_image(const uint8_t *p, size_t n, std::string *why) {
  if (n < EI_NIDENT || memcmp(p, ELFMAG, SELFMAG) != 0) {
    if (why) *why = "not an ELF file";
    return false;
  }
  if (p[EI_CLASS] != kElfClass || p[EI_DATA] != ELFDATA2LSB) {
    if (why) *why = "built for another architecture";
    return false;
  }
  if (kElfClass == ELFCLASS32) return check_tables<Elf32_Ehdr, Elf32_Phdr, Elf32_Shdr>(p, n, why);
  return check_tables<Elf64_Ehdr, Elf64_Phdr, Elf64_Shdr>(p, n, why);
}

bool check_library_file(const std::string &real_path, std::string *why) {
  std::string data;
  if (!read_file(real_path, data, kLibraryMax)) {
    if (why) *why = "unreadable or over the size limit";
    return false;
  }
  return check_library_image(reinterpret_cast<const uint8_t *>(data.data()), data.size(), why);
}

std::string ota_public_key() {
  char buf[64] = {};
  iniGetString("IotCfg", "OtaPublicKey", buf, int(sizeof buf), "");
  return buf;
}

bool verify_signature(const uint8_t *data, size_t n, const uint8_t *sig, size_t sig_len, const std::string &key_b64,
                      std::string *why) {
  auto fail = [&](const char *w) {
    if (why) *why = w;
    return false;
  };
  if (key_b64.size() != 44) return fail("OtaPublicKey is not a base64 Ed25519 key");
  uint8_t raw[48];
  int k = EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char *>(key_b64.data()), int(key_b64.size()));
  if (k != 33 || key_b64[43] != '=' || key_b64[42] == '=') return fail("OtaPublicKey is not a base64 Ed25519 key");
  if (sig_len != 64) return fail("signature is not 64 bytes");
  EVP_PKEY *key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw, 32);
  if (!key) return fail("OtaPublicKey unusable");
  EVP_MD_CTX *md = EVP_MD_CTX_new();
  bool ok = md && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(md, sig, sig_len, data, n) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  return ok ? true : fail("signature does not verify");
}

bool install_library(const char *service_target, const uint8_t *data, size_t n) {
  plat::TempFile f(plat::path(service_target), 0755);
  if (!f.ok() || !f.write(data, n) || !f.commit()) {
    plat::console_printf("%d/%s writing %s failed (%s), record kept\r\n", __LINE__, __func__, service_target,
                         strerror(errno));
    return false;
  }
  return true;
}

int clean_library_temporaries() {
  const std::string lib = plat::path("/iot/lib");
  int n = 0;
  for (const char *b : {"libIotSvr.so", "libIotSvrEx.so"})
    n += plat::remove_stale_temporaries(lib, b, {".new", ".new.part", ".sig.new", ".sig.new.part"});
  n += plat::remove_stale_temporaries(plat::path("/iot/conf"), "libiot.ini");
  return n;
}

int64_t library_download_limit() {
  int64_t free_bytes = free_space(plat::path("/iot/lib"));
  return free_bytes < int64_t(kLibraryMax) ? free_bytes : int64_t(kLibraryMax);
}

void set_serial_reply_for_tests(int (*send)(const char *, int)) { g_reply_override.store(send); }

void reset_self_update_for_tests() {
  Transfer &t = xfer();
  std::lock_guard<std::mutex> g(t.mu);
  t.active = false;
  g_firmware.received = 0;
  g_firmware.total = 0;
  g_serial_hold.store(0);
  g_installer.store(kInstallNone);
}

}  // namespace ota

using namespace ota;

IOT_API firmware_info_t *get_firmware_info(void) { return &g_firmware; }

IOT_API int handle_opencpu_upgrade_task(int channel, const uint8_t *frame, int length) {
  if (!frame || length < 10) return 0;
  const int n = frame[5] | frame[6] << 8;
  if (n == 0 || n + 10 != length) return 0;  // the link passes whole frames with a payload
  const uint8_t *pl = frame + 7;
  Transfer &t = xfer();
  std::lock_guard<std::mutex> g(t.mu);
  switch (pl[0]) {
    case 0x20: {
      if (!take_install(kInstallSerial)) {
        plat::console_printf("%d/%s another install is running\r\n", __LINE__, __func__);
        reply(channel, frame, 8);
        return 1;
      }
      clean_library_temporaries();
      g_firmware.received = 0;
      g_firmware.total = 0;
      memset(g_firmware.data, 0, sizeof g_firmware.data);
      t.active = true;
      t.last_frame_ms = plat::mono_ms();
      g_serial_hold.store(1);
      if (!t.watcher) {
        t.watcher = true;
        std::thread(watch_abandonment).detach();
      }
      reply(channel, frame, 0);
      return 1;
    }
    case 0x08: {
      if (!t.active) {
        plat::console_printf("%d/%s chunk outside a transfer refused\r\n", __LINE__, __func__);
        reply(channel, frame, 8);
        return 1;
      }
      t.last_frame_ms = plat::mono_ms();
      if (n < 7) {
        reply(channel, frame, 8);
        return 1;
      }
      const uint32_t total = uint32_t(pl[1]) | uint32_t(pl[2]) << 8 | uint32_t(pl[3]) << 16 | uint32_t(pl[4]) << 24;
      const uint32_t len = uint32_t(pl[5]) | uint32_t(pl[6]) << 8;
      if (len > uint32_t(n - 7) || len > sizeof g_firmware.data - g_firmware.received) {
        plat::console_printf("%d/%s chunk of %u bytes at %u refused\r\n", __LINE__, __func__, unsigned(len),
                             unsigned(g_firmware.received));
        reply(channel, frame, 8);
        return 1;
      }
      g_firmware.total = total;
      memcpy(g_firmware.data + g_firmware.received, pl + 7, len);
      g_firmware.received += len;
      plat::console_printf("## firmware_info_len =%d \r\n", int(g_firmware.received));
      if (len != 0 && g_firmware.received % 2048 == 0) reply(channel, frame, 2);
      return 1;
    }
    case 0x10: {
      if (!t.active) {
        reply(channel, frame, 8);
        return 1;
      }
      const uint32_t total = g_firmware.total;
      plat::console_printf("## total_len =%d \r\n", int(total));
      if (total < 4 || total > g_firmware.received) {
        plat::console_printf("%d/%s total %u outside the %u bytes received\r\n", __LINE__, __func__, unsigned(total),
                             unsigned(g_firmware.received));
        end_transfer(false);
        reply(channel, frame, 8);
        return 1;
      }
      const uint8_t *c = g_firmware.data + total - 4;
      const uint32_t stored = uint32_t(c[0]) | uint32_t(c[1]) << 8 | uint32_t(c[2]) << 16 | uint32_t(c[3]) << 24;
      plat::console_printf("## ReadCRC =%x \r\n", unsigned(stored));
      const uint32_t crc = CRCCCITT8bit(g_firmware.data, int(total - 4), 0xFFFFFFFFu, 0);
      plat::console_printf("## FirmWareCRC =%x \r\n", unsigned(crc));
      if (crc != stored) {
        plat::console_write("\r\n ## FirmWareCRC check failed \r");
        end_transfer(false);
        reply(channel, frame, 8);
        return 1;
      }
      plat::console_write("\r\n ## FirmWareCRC OK \r");
      const char *target = choose_library_target(true);
      plat::console_printf("save_file -> %s\r\n", target);
      g_firmware.received = 0;
      if (!install_library(target, g_firmware.data, total - 4) || set_so_libiot(target) != 1) {
        end_transfer(false);
        reply(channel, frame, 8);
        return 1;
      }
      // Installed: the transfer stays open for the restart (or its abandonment).
      t.last_frame_ms = plat::mono_ms();
      reply(channel, frame, 2);
      return 1;
    }
    case 0x40:
      if (t.active) t.last_frame_ms = plat::mono_ms();
      set_systerm_backup(1);
      plat::console_write("ready to restart \r");
      reply(channel, frame, 1);  // answered first: the restart waits 5 seconds
      reboot_system();
      return 1;
    default:
      return 0;
  }
}

IOT_API int ota_opencpu_recovery_handle(void) {
  plat::remove_dir_contents(plat::path("/iot/log"));
  int st = plat::run_tool({"umount", "/sdcard/"});
  if (st != 0) plat::console_printf("%d/%s umount /sdcard/ gave %d (not mounted)\r\n", __LINE__, __func__, st);
  st = plat::run_tool({"mount", "-t", "ubifs", "/dev/ubi0_0", "/sdcard"});
  if (st != 0) {
    plat::console_printf("%d/%s mount of /dev/ubi0_0 failed: %d\r\n", __LINE__, __func__, st);
    return 0;
  }
  struct stat sb;
  if (::stat(plat::path("/sdcard/iot/bin/iotSvr").c_str(), &sb) != 0) {
    plat::console_printf("%d/%s recover remount fs failed.\r\n", __LINE__, __func__);
    return 0;
  }
  const std::string fs = plat::path("/run/fs.ubifs");
  ::unlink(fs.c_str());
  st = plat::run_tool({"mkfs.ubifs", "-r", "/sdcard/", "-o", "/run/fs.ubifs", "-m", "2048", "-e", "126976", "-c",
                       "2146", "-F"});
  int result = 2;
  if (st != 0) {
    plat::console_printf("%d/%s mkfs.ubifs failed: %d\r\n", __LINE__, __func__, st);
    result = 0;
  } else {
    long long size = ::stat(fs.c_str(), &sb) == 0 ? (long long)sb.st_size : 0;
    plat::console_printf(" fsfile_size=%lld\r\n", size);
  }
  ::unlink(fs.c_str());
  const std::string image = plat::path("/run/runsysfs.ubi");
  if (result == 2 && ::stat(image.c_str(), &sb) != 0) {
    plat::console_printf("%d/%s no /run/runsysfs.ubi: nothing to format\r\n", __LINE__, __func__);
    result = 0;
  } else if (result == 2) {
    st = plat::run_tool({"ubiformat", "/dev/mtd16", "-f", "/run/runsysfs.ubi"});
    if (st != 0) {
      plat::console_printf("%d/%s ubiformat failed: %d\r\n", __LINE__, __func__, st);
      result = 0;
    }
    ::unlink(image.c_str());
  }
  st = plat::run_tool({"umount", "/sdcard/"});
  if (st != 0) {
    plat::console_printf("%d/%s umount /sdcard/ failed: %d\r\n", __LINE__, __func__, st);
    result = 0;
  }
  if (result == 2) plat::console_printf("%d/%s recover sys_bak success.\r\n", __LINE__, __func__);
  return result;
}

IOT_API void *rp215_recovery_handle_loop(void *) {
  clean_library_temporaries();
  if (!core::stoppable_sleep_ms(10000)) return nullptr;  // its worker stopped
  if (get_systerm_backup() == 1) {
    if (ota_opencpu_recovery_handle() == 2)
      plat::console_write("\r\n OPENCPU: backup_system_success. \r");
    else
      plat::console_write("\r\n OPENCPU: backup_system_failed. \r");
    set_systerm_backup(0);
  }
  return nullptr;
}
