// The DFU package: a zip archive with "manifest.json", and per image an init
// packet (.dat) and a firmware file (.bin), sent in the order the
// bootloader needs them.
#include <cstring>
#include <string>

#define JSMN_STATIC
#include <jsmn.h>
#include <zip.h>

#include "core/iot_zip.h"
#include "update/dfu/dfu.h"

namespace dfu {
namespace {

struct Kind {
  int kind;
  const char *key;
  bool metadata;  // "info_read_only_metadata" with "bl_size" and "sd_size"
};
// Looked up in this order for each image.
constexpr Kind kKinds[] = {
    {kApplication, "application", false},
    {kBootloader, "bootloader", false},
    {kSoftdevice, "softdevice", false},
    {kSoftdeviceBootloader, "softdevice_bootloader", true},
};

struct Tokens {
  const char *js;
  const jsmntok_t *t;
  int n;
  bool is(int i, jsmntype_t type, int size) const { return i < n && t[i].type == type && t[i].size == size; }
  bool key(int i, const char *text) const {
    if (!is(i, JSMN_STRING, 1)) return false;
    size_t len = size_t(t[i].end - t[i].start);
    return strlen(text) == len && memcmp(js + t[i].start, text, len) == 0;
  }
  bool value(int i) const { return is(i, JSMN_STRING, 0); }
  std::string text(int i) const { return std::string(js + t[i].start, size_t(t[i].end - t[i].start)); }
};

// The image at token i as kind k: its token count, or 0 when it does not match.
int match_image(const Tokens &tk, int i, const Kind &k, Image &out) {
  if (!tk.key(i, k.key) || !tk.is(i + 1, JSMN_OBJECT, k.metadata ? 3 : 2)) return 0;
  if (!tk.key(i + 2, "bin_file") || !tk.value(i + 3) || !tk.key(i + 4, "dat_file") || !tk.value(i + 5)) return 0;
  int used = 6;
  if (k.metadata) {
    if (!tk.key(i + 6, "info_read_only_metadata") || !tk.is(i + 7, JSMN_OBJECT, 2) || !tk.key(i + 8, "bl_size") ||
        !tk.is(i + 9, JSMN_PRIMITIVE, 0) || !tk.key(i + 10, "sd_size") || !tk.is(i + 11, JSMN_PRIMITIVE, 0))
      return 0;
    used = 12;
  }
  out.kind = k.kind;
  out.bin_file = tk.text(i + 3);
  out.dat_file = tk.text(i + 5);
  return used;
}

}  // namespace

int parse_manifest(const char *json, size_t len, Manifest &m) {
  m = Manifest{};
  jsmn_parser parser;
  jsmntok_t tokens[kMaxTokens];
  jsmn_init(&parser);
  int n = json ? jsmn_parse(&parser, json, len, tokens, kMaxTokens) : JSMN_ERROR_INVAL;
  if (n < 0) {
    logger_error("Cannot parse package manifest json (%d)!", n);
    return 1;
  }
  Tokens tk{json, tokens, n};
  if (!tk.is(0, JSMN_OBJECT, 1) || !tk.key(1, "manifest")) {
    logger_error("Cannot get json manifest object!");
    return 1;
  }
  if (!tk.is(2, JSMN_OBJECT, 1) && !tk.is(2, JSMN_OBJECT, 2)) {
    logger_error("Cannot get json number of DFU images!");
    return 1;
  }
  m.announced = tokens[2].size;
  int i = 3;
  while (i < n) {
    Image img;
    int used = 0;
    for (const Kind &k : kKinds)
      if ((used = match_image(tk, i, k, img)) != 0) break;
    if (!used) {
      logger_error("Cannot find json DFU image object!");
      return 1;
    }
    if (m.count == 2) {  // at most two images in a package
      logger_error("No data storage for json DFU image object!");
      return 1;
    }
    m.image[m.count++] = img;
    i += used;
  }
  if (i != n || m.count != m.announced) {
    logger_error("Incoherent json object structure detected!");
    return 1;
  }
  return 0;
}

// softdevice_bootloader, softdevice, bootloader, application; each kind once,
// from the first image record, else (two images) from the second.
void send_order(const Manifest &m, int out[4]) {
  static const int kOrder[] = {kSoftdeviceBootloader, kSoftdevice, kBootloader, kApplication};
  int k = 0;
  for (int kind : kOrder) {
    if (m.count >= 1 && m.image[0].kind == kind) out[k++] = 0;
    else if (m.count == 2 && m.image[1].kind == kind) out[k++] = 1;
  }
  out[k] = -1;
}

namespace {

int read_entry(zip_t *za, const std::string &name, size_t cap, std::string &out, const char *open_msg,
               const char *read_msg) {
  switch (core::read_zip_entry(za, name.c_str(), cap, out)) {
    case core::ZipRead::kOk: return 0;
    case core::ZipRead::kNoEntry: logger_error("%s", open_msg); return 1;
    case core::ZipRead::kTooLarge:
    case core::ZipRead::kFailed: logger_error("%s", read_msg); return 1;
  }
  return 1;
}

int dfu_send_object(uart_drv_t *p, zip_t *za, const Image &img) {
  std::string dat, bin;
  if (read_entry(za, img.dat_file, kMaxInitPacket, dat, "Cannot open package DAT file!",
                 "Cannot read package DAT file!") ||
      read_entry(za, img.bin_file, kMaxFirmware, bin, "Cannot open package BIN file!", "Cannot read package BIN file!"))
    return 1;
  begin_image(img.kind);
  int err = dfu_serial_open(p);
  if (!err) err = dfu_serial_send_init_packet(p, reinterpret_cast<const uint8_t *>(dat.data()), uint32_t(dat.size()));
  if (!err) err = dfu_serial_send_firmware(p, reinterpret_cast<const uint8_t *>(bin.data()), uint32_t(bin.size()));
  int c = dfu_serial_close(p);
  return err ? err : c;
}

const char *sending_text(int kind) {
  switch (kind) {
    case kSoftdeviceBootloader: return "Sending SoftDevice+Bootloader image.";
    case kSoftdevice: return "Sending SoftDevice image.";
    case kBootloader: return "Sending Bootloader image.";
    default: return "Sending Application image.";
  }
}

struct Archive {
  zip_t *za = nullptr;
  ~Archive() {
    if (za) zip_discard(za);
  }
};

}  // namespace
}  // namespace dfu

extern "C" IOT_API int dfu_send_package(dfu_param_t *param) {
  using namespace dfu;
  dfu::Archive ar;
  int zerr = 0;
  if (param && param->p_pkg_file) ar.za = zip_open(param->p_pkg_file, ZIP_RDONLY, &zerr);
  if (!ar.za) {
    logger_error("Cannot open ZIP package file!");
    return 1;
  }
  std::string text;
  switch (core::read_zip_entry(ar.za, "manifest.json", kMaxManifest, text)) {
    case core::ZipRead::kOk: break;
    case core::ZipRead::kNoEntry: logger_error("Cannot open package manifest file!"); return 1;
    default: logger_error("Cannot read package manifest file!"); return 1;
  }
  Manifest m;
  if (parse_manifest(text.data(), text.size(), m) != 0) return 1;
  int order[4];
  send_order(m, order);
  begin_transfer();
  for (int k = 0; order[k] >= 0; ++k) {
    const Image &img = m.image[order[k]];
    logger_info_1("%s", sending_text(img.kind));
    int err = dfu_send_object(param->p_uart, ar.za, img);
    if (err) return err;
    // The bootloader restarts after a softdevice or bootloader image.
    if (m.count == 2 && img.kind != kApplication && order[k + 1] >= 0) delay_connect();
  }
  return 0;
}
