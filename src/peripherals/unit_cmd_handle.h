/* The unit's own command set (node 6, ids 0xF400..0xF430 and 0x0158) as the
 * display asks it on the vehicle port and the phone app over BLE. */
#ifndef UNIT_CMD_HANDLE_H
#define UNIT_CMD_HANDLE_H

#include "iot/iotsdk.h"
#include "iot/iot_types.h"

IOT_EXTERN_C_BEGIN

/* Host-colon-port text: host 1..46 characters (32..122 except '*'), port 1..5
 * digits ending the text, 1..65535. host holds 47 bytes, port_text 6; both
 * are cleared first. 1 when parsed, else 0. */
IOT_API int get_lock_url_info(const char *text, char *host, char *port_text);

/* BLE handlers (the vehicle-port ones are declared in peripherals_deps.h). */
IOT_API int handle_acc_io_status(const uint8 *frame, int len);
IOT_API int handle_ctal_qubo_activation(const uint8 *frame, int len);
IOT_API int handle_imei_msg(const uint8 *frame, int len);
IOT_API int handle_model_msg(const uint8 *frame, int len);
IOT_API int handle_test_mode(const uint8 *frame, int len);
IOT_API int handle_url_msg(const uint8 *frame, int len);
IOT_API int handle_sn_msg(const uint8 *frame, int len);
IOT_API int handle_app_version(const uint8 *frame, int len);
IOT_API int handle_iccid_msg(const uint8 *frame, int len);
IOT_API int handle_lte_network(const uint8 *frame, int len);
IOT_API int handle_4g_signal(const uint8 *frame, int len);
IOT_API int handle_gps_signal(const uint8 *frame, int len);
IOT_API int handle_gps_longitude_latitude(const uint8 *frame, int len);
IOT_API int handle_gyroscope(const uint8 *frame, int len);
IOT_API int handle_ble_app_version(const uint8 *frame, int len);
IOT_API int handle_ble_mac(const uint8 *frame, int len);
IOT_API int handle_ble_connect(const uint8 *frame, int len);
IOT_API int handle_gd_app_version(const uint8 *frame, int len);
IOT_API int handle_battery_charging(const uint8 *frame, int len);
IOT_API int handle_ble_eeprom(const uint8 *frame, int len);
IOT_API int handle_common_interval(const uint8 *frame, int len);
IOT_API int handle_tidy_interval(const uint8 *frame, int len);
IOT_API int handle_sleep_interval(const uint8 *frame, int len);
IOT_API int handle_battery_interval(const uint8 *frame, int len);
IOT_API int handle_order_number(const uint8 *frame, int len);
IOT_API int handle_backup_bms_model(const uint8 *frame, int len);
IOT_API int handle_backup_bms_capacity(const uint8 *frame, int len);

IOT_EXTERN_C_END

#ifdef __cplusplus
#include <cstdint>
#include <string>

namespace unit_cmd {

// The server text "host:port" parsed (see get_lock_url_info).
struct Server {
  std::string host;
  int port = 0;
};
bool parse_server_text(const uint8_t *text, int len, Server *out);

// Scaled sensor values: the value times scale, rounded or truncated; 0 when
// the result is not finite or does not fit the 32-bit field.
uint32_t scaled_unsigned(double v, double scale, bool round);
int32_t scaled_signed(double v, double scale, bool round);

}  // namespace unit_cmd
#endif

#endif
