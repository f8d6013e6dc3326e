/* Firmware update: OTA dispatch and download, HEX image loaders and the
 * peripheral bootloader procedures. */
#ifndef TARLO_UPDATE_H
#define TARLO_UPDATE_H

#include "iot/iot_types.h"

/* OTA targets (node numbers of the serial frame). */
#define OTA_MC 1
#define OTA_Display 3
#define OTA_OPENCPU 6
#define OTA_BLE 7
#define OTA_GD32 8

/* Image buffers and file read limits. */
#define DC35_IMAGE_SIZE 245760
#define C20_IMAGE_WORDS 114688 /* 229376 bytes; the first 57344 words are used */
#define C20_USED_WORDS 57344
#define CW40_IMAGE_SIZE 450560 /* the first 225280 bytes are used */
#define CW40_USED_SIZE 225280
#define GD32_IMAGE_SIZE 114688
#define DC35_READ_LIMIT 716800
#define MC_READ_LIMIT 614400
#define GD32_READ_LIMIT 300000

/* The serial image buffer of the self-update. */
#define OPENCPU_IMAGE_SIZE 1048576
typedef struct {
  uint32_t received; /* bytes stored so far */
  uint32_t total;    /* announced length, the 4-byte check value included */
  uint8_t data[OPENCPU_IMAGE_SIZE];
} firmware_info_t;

IOT_EXTERN_C_BEGIN

/* ---- self-update: serial transfer and system backup ---- */
IOT_API firmware_info_t *get_firmware_info(void);
/* channel: 0 factory port, 1 vehicle link, 2 BLE link */
IOT_API int handle_opencpu_upgrade_task(int channel, const uint8_t *frame, int length);
IOT_API void *rp215_recovery_handle_loop(void *arg);
IOT_API int ota_opencpu_recovery_handle(void); /* 2 = success, 0 = failure */

/* ---- OTA dispatch ---- */
IOT_API int iot_ota_task_handle(const char *id, const uint8_t *request, int length);
IOT_API int handle_MC_ota_task(const char *id, const uint8_t *request, int length);
IOT_API int handle_Display_ota_task(const char *id, const uint8_t *request, int length);
IOT_API int handle_openCPU_ota_task(const char *id, const uint8_t *request, int length);
IOT_API int handle_GD32_ota_task(const char *id, const uint8_t *request, int length);
IOT_API int build_ota_response(const uint8_t *request, int result, uint8_t *out, uint16_t *out_length);
IOT_API int get_ota_mode(void);
IOT_API int set_ota_mode(int mode);

/* ---- download ---- */
/* host holds 64 bytes, path 128. 1 = parsed, 0 = rejected. */
IOT_API int get_url_info(const char *url, char *host, uint16_t *port, char *path);
/* Plain HTTP; the file is replaced only when the whole body arrived. digest may be NULL. */
IOT_API int http_get(const char *host, unsigned port, const char *path, const char *save_path, uint8_t digest[16]);
/* out holds 512 bytes; receives up to 511 and terminates them. */
IOT_API int http_get_lib_info(const char *host, unsigned port, const char *path, char *out);

/* ---- HEX loaders: 1 when the file loaded completely with data inside the window ---- */
IOT_API extern uint8_t VHDS18_firmware_bin_image[DC35_IMAGE_SIZE];
IOT_API extern uint16_t controller_firmware_bin_image[C20_IMAGE_WORDS];
IOT_API extern uint8_t CW40_firmware_bin_image[CW40_IMAGE_SIZE];
IOT_API extern uint8_t Qubo_GD32_firmware_bin_image[GD32_IMAGE_SIZE];
IOT_API int OnOpenDisplayFirmwareButtonClick(void);
IOT_API int OnOpenControllerFirmwareButtonClick(void);
IOT_API int OnOpenCW40FirmwareButtonClick(void);
IOT_API int OnOpenGd32FirmwareButtonClick(void);
IOT_API int hex8bit_parse(const char *text, int *text_length, uint8_t *type, uint16_t *address, uint8_t *data,
                          uint16_t *count);
IOT_API int hex_parse(const char *text, int *text_length, uint16_t *type, uint16_t *address, uint16_t *words,
                      uint16_t *count);
IOT_API int AsciiHexToNum(const char *digits, uint16_t *digit_count, uint32_t *value);

/* ---- bootloader procedures (1 = success) ---- */
IOT_API int handle_ota_diaplay_task(void);
IOT_API int handle_ota_motor_task(int type);
IOT_API int handle_ota_gd_task(void);
IOT_API int UpdateDisplayFirmware(void);
IOT_API int Update_TL_Motor_Firmware(void);
IOT_API int Update_DM_CW40_Firmware(void);
IOT_API int UpdateGd32Firmware(void);
IOT_API int enable_display_slave_mode(void);
IOT_API int enable_display_master_mode(void);
IOT_API int check_display_boot_version(void);
IOT_API int switch_display_to_bootloader(void);
IOT_API int check_display_bootloader_state(void);
IOT_API int erase_display_sectors(void);
IOT_API int send_display_firmware(void);
IOT_API int check_display_crc_cmd(void);
IOT_API int switch_display_to_app(void);
IOT_API int check_motor_boot_version(void);
IOT_API int switch_motor_to_bootloader(void);
IOT_API int check_motor_bootloader_state(void);
IOT_API int erase_controller_sectors(void);
IOT_API int send_controller_firmware(void);
IOT_API int check_motor_crc_cmd(void);
IOT_API int switch_motor_to_app(void);
IOT_API int check_CW40_boot_version(void);
IOT_API int switch_CW40_to_bootloader(void);
IOT_API int check_CW40_bootloader_state(void);
IOT_API int erase_CW40_sectors(void);
IOT_API int send_CW40_firmware(void);
IOT_API int check_CW40_crc_cmd(void);
IOT_API int switch_CW40_to_app(void);
IOT_API int check_gd_boot_version(void);
IOT_API int check_bootloader_state(void);
IOT_API int erase_gd32_sectors(void);
IOT_API int send_gd32_firmware(void);
IOT_API int check_gd32_firmware_crc_cmd(void);

IOT_EXTERN_C_END

#ifdef __cplusplus
#include <cstdint>
#include <functional>
#include <string>

namespace boot {
// The messages of the peripheral bootloaders. All but the version query and
// the display's mode are message 0x0007 with a sub-command.
enum class Msg { kVersion, kEnter, kState, kErase, kWrite, kVerify, kStartApp, kDisplayMode };
// The frame of one message to a target ("DC35", "C20", "CW40", "GD32"): arg
// is the sector of an erase, the address of a write, 1 (slave) or 0 (master)
// for the display's mode; block is a write's data. The frame's length, or 0
// for an unknown target or a frame larger than size.
int build_message(const char *target, Msg m, uint32_t arg, const uint8_t *block, int n, uint8_t *out, int size);
}  // namespace boot

namespace ota {

// A parsed download address.
struct Url {
  bool tls = false;
  char host[64] = {};
  uint16_t port = 0;
  char path[128] = {};
};
// Scheme: the earliest of "http://" and "https://". Rejects parts over their
// buffers, ports outside 1..65535 and anything but digits in a port.
bool parse_url(const char *url, Url &out);

// Download to save_path (service path). The body must be at most limit bytes
// (< 0: the free space). Writes a temporary file and renames it into place
// when the whole body arrived, so a failure keeps the previous file.
bool download(const Url &url, const char *save_path, int64_t limit, uint8_t *digest);

// The answer of the server, fed as it arrives: the header gathered to its end
// (at most 16 KiB), status "HTTP/1.x 200", "Content-Length: " of at least
// 10240 and at most limit bytes, then exactly that many body bytes to sink.
class HttpAnswer {
 public:
  enum class State { kHeader, kBody, kDone, kFailed };
  using Sink = bool (*)(void *ctx, const uint8_t *data, size_t n);
  HttpAnswer(int64_t limit, Sink sink, void *ctx, int64_t min_length = 10240)
      : limit_(limit), min_length_(min_length), sink_(sink), ctx_(ctx) {}
  State feed(const uint8_t *data, size_t n);
  State state() const { return state_; }
  int64_t length() const { return length_; }
  int64_t remaining() const { return remaining_; }
  const char *why() const { return why_; }  // the reason of a failure

 private:
  State fail(const char *why);
  int64_t limit_;
  int64_t min_length_;
  Sink sink_;
  void *ctx_;
  State state_ = State::kHeader;
  std::string head_;
  int64_t length_ = -1, remaining_ = 0;
  const char *why_ = "";
};

// A small file (a detached signature) into memory: status 200 and a length
// of 1 to max bytes.
bool fetch_small(const Url &url, std::string &out, size_t max);

// Trust for "https://": the PEM file named by the setting "OtaCaFile"
// (service path), else the system store. Tests may set it directly.
void set_ca_file_for_tests(const std::string &real_path);  // "" = back to the setting

// Hands the 11-byte OTA response with result to the event sink.
int publish_ota_result(const char *id, const uint8_t *request, int result);
// The same, then `then` once the response reached the broker (or the wait for
// it gave up): a restart right after must not end the process first.
int publish_ota_result_then(const char *id, const uint8_t *request, int result, const std::function<void()> &then);

// ---- the service's own library ----
constexpr size_t kLibraryMax = OPENCPU_IMAGE_SIZE;
// One install at a time: the serial transfer or the cloud task.
enum { kInstallNone = 0, kInstallSerial = 1, kInstallCloud = 2 };
bool take_install(int who);  // true when free or already this one's
void release_install(int who);
int installer();
bool serial_holds_ota_mode();
// The file an update writes: the one the record does not name. Without a
// record the serial path writes the Ex file, the cloud path the main one.
const char *choose_library_target(bool serial);
// An ELF shared object for this build's architecture whose header tables and
// loaded segments lie inside the n bytes.
bool check_library_image(const uint8_t *p, size_t n, std::string *why);
bool check_library_file(const std::string &real_path, std::string *why);
// The setting "OtaPublicKey": a raw Ed25519 key in base64, "" = unsigned images accepted.
std::string ota_public_key();
bool verify_signature(const uint8_t *data, size_t n, const uint8_t *sig, size_t sig_len, const std::string &key_b64,
                      std::string *why);
// Temporary file beside the target, flushed, renamed over it, directory flushed.
bool install_library(const char *service_target, const uint8_t *data, size_t n);
// Removes what a killed install left in /iot/lib and beside the record.
int clean_library_temporaries();
// The smaller of the serial buffer and the free space of the library's file system.
int64_t library_download_limit();
void set_serial_reply_for_tests(int (*send)(const char *, int));  // nullptr = the channel's port
void reset_self_update_for_tests();

}  // namespace ota
#endif

#endif
