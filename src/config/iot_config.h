/* Settings: the INI file store ("iot/conf/iot.ini") and the settings catalogue
 * with the small state files, the IMEI and the in-memory mode flags. */
#ifndef IOT_CONFIG_H
#define IOT_CONFIG_H

#include "iot/iot_types.h"

IOT_EXTERN_C_BEGIN

/* ---------------- INI store ---------------- */

/* Line kinds returned by GetLine. */
#define INI_LINE_OTHER 1
#define INI_LINE_EMPTY 2
#define INI_LINE_SECTION 3
#define INI_LINE_KEY 4
/* Longest line content the reader recognises. */
#define INI_MAX_LINE 63

IOT_API int StriCmp(const char *a, const char *b);
IOT_API char *StrStrip(char *s);
/* Reads the line starting at buf[start] (buflen bytes in buf). Reports the
 * content [content_start, content_end), the start of the comment part (the
 * line end when there is none) and the start of the next line; any output may
 * be NULL. Returns the line kind, or 0 when start is outside the buffer. */
IOT_API int GetLine(const char *buf, int buflen, int start, int *content_start, int *content_end,
                    int *comment_start, int *next_line);

IOT_API int iniFileLoad(const char *path);
IOT_API void iniFileFree(void);
IOT_API int iniGetValue(const char *section, const char *key, char *out, int size, const char *dflt);
IOT_API int iniGetString(const char *section, const char *key, char *out, int size, const char *dflt);
IOT_API int iniGetInt(const char *section, const char *key, int dflt);
IOT_API double iniGetDouble(const char *section, const char *key, double dflt);
IOT_API int iniSetString(const char *section, const char *key, const char *value);
IOT_API int iniSetInt(const char *section, const char *key, int value, int radix);
/* Sets (value non-NULL) or deletes (NULL) n keys of one section as one write:
 * every change or none is stored. 1 when the file was rewritten, else 0. */
IOT_API int iniSetStrings(const char *section, const char *const *keys, const char *const *values, int n);

/* ---------------- settings catalogue ---------------- */

/* MQTT server record. */
typedef struct mqtt_conf {
  char hostip[64];
  uint16 port;
  int32_t keepalive;
  char user_name[32];
  char user_pass[32];
} mqtt_conf;

IOT_API int init_iotconfig(void);
IOT_API int check_factory_booting(void);
IOT_API int get_TestMode(void);
IOT_API int set_TestMode(int mode);
IOT_API int mp_testing(void);
IOT_API int bt_token_ctl(int value);

IOT_API int get_mqttinfo(mqtt_conf *conf);
IOT_API int get_test_mqttinfo(mqtt_conf *conf);
IOT_API int get_official_mqttinfo(mqtt_conf *conf);
IOT_API int set_domain_name(const char *host);
IOT_API int set_port_number(int port);
IOT_API int set_user_name(const char *name);
IOT_API int set_user_pass(const char *pass);
IOT_API int set_test_domain_name(const char *host);
IOT_API int set_test_port_number(int port);
IOT_API int set_official_domain_name(const char *host);
IOT_API int set_official_port_number(int port);
/* The current server record as one write: host (at most 63 characters), port
 * (0..65535) and, when not NULL, user name and password (at most 31 each).
 * 1 when all of it was stored, 0 when nothing was. */
IOT_API int set_mqtt_server(const char *host, int port, const char *user, const char *pass);
/* Host and port as both the current and the official server, in one write:
 * 1 when stored, 0 when nothing was. */
IOT_API int set_current_and_official_server(const char *host, int port);

IOT_API int get_mqtt_report_interval(void);
IOT_API int set_mqtt_report_interval(int seconds);
IOT_API int get_tidyData_report_interval(void);
IOT_API int set_tidyData_report_interval(int seconds);
IOT_API int get_battery_report_interval(void);
IOT_API int set_battery_report_interval(int seconds);
IOT_API int get_lowpower_threshold(void);
IOT_API int set_lowpower_threshold(int value);
IOT_API unsigned get_sensor_level(void);
IOT_API int set_sensor_level(int level);
IOT_API int get_gps_interval(void);
IOT_API int set_gps_interval(int seconds);
IOT_API int get_sleep_interval(void);
IOT_API int set_sleep_interval(int seconds);
IOT_API int get_backupbattery_interval(void);
IOT_API int set_backupbattery_interval(int value);
IOT_API int get_backupbattery_capacity(void);
IOT_API int set_backupbattery_capacity(int value);
/* out: at least 64 bytes. */
IOT_API int get_backup_bms_model(char *out);
IOT_API int set_backup_bms_model(const char *model);
IOT_API int get_order_number(char *out);
IOT_API int set_order_number(const char *number);
IOT_API int get_workingMode(void);
IOT_API int set_workingMode(int mode);
IOT_API unsigned get_lte_reboot_timeout(void);
IOT_API int set_lte_reboot_timeout(int seconds);
IOT_API int get_enable_check_nv(void);
IOT_API int set_enable_check_nv(void);
IOT_API int get_bt_auth_timeout(void);
IOT_API int set_bt_auth_timeout(unsigned seconds);
IOT_API int get_bleauth(void);
IOT_API int get_bt_auth(void);
IOT_API int set_bt_auth(unsigned value);
IOT_API int get_systerm_backup(void);
IOT_API int set_systerm_backup(int value);

/* ---------------- persisted files ---------------- */

IOT_API int save_auth_data(const void *data, int len);
IOT_API int load_auth_data(void *buf, int len);
IOT_API int load_auth_data_from_file(void);

IOT_API extern const char *const libiot_ini_path;
IOT_API int set_so_libiot(const char *path);
/* out: at least 64 bytes. */
IOT_API int get_so_libiot(char *out);
IOT_API int get_so_filename(char *out);

IOT_API int set_usb_debugauth(int flag);
IOT_API int get_usb_debug(void);
IOT_API int get_lte_ftm_mode(void);
IOT_API int get_modem_ftm_mode(void);

IOT_API int set_foc_status(const void *p);
IOT_API int set_led_status(const void *p);
IOT_API int set_bottom_led_status(const void *p);
IOT_API int get_foc_status(void);
IOT_API int get_led_status(void);
IOT_API int get_bottom_led_status(void);

/* ---------------- identity ---------------- */

IOT_API int load_imei(void);
IOT_API int set_imei(const char *digits);
IOT_API int64 getimei(void);
IOT_API int load_sn_info(void);

IOT_EXTERN_C_END

#ifdef __cplusplus
namespace config {
/* Size of the module information kept by load_sn_info: the module serial
 * number (up to 32 characters) followed by three status bytes that stay 0. */
constexpr int kModemInfoSize = 35;
/* Copies the module information into out (kModemInfoSize bytes). */
void modem_info_copy(char *out);
}  // namespace config
#endif

#endif
