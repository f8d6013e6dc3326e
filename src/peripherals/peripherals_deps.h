/* What the vehicle link calls in other subsystems whose headers do not declare
 * it. */
#ifndef PERIPHERALS_DEPS_H
#define PERIPHERALS_DEPS_H

#include "iot/iot_types.h"

IOT_EXTERN_C_BEGIN

/* self-update: one serial update message (channel 1 = vehicle-MCU link) */
int handle_opencpu_upgrade_task(int channel, const uint8_t *frame, int length);

/* BLE-MCU link */
int router_ble_data(const uint8 *frame, int len);
int post_BlePackageProtocol(const uint8 *frame, int len);
int request_mcu_data(const uint8 *request, int len, int ignored, uint8 *reply);
int set_power_key_line(int key_line);

/* the unit's own commands on the vehicle port */
int handle_cmd_imei_msg(const uint8 *frame, int len);
int handle_cmd_activation(const uint8 *frame, int len);
int handle_cmd_acc_io_status(const uint8 *frame, int len);
int handle_cmd_test_mode(const uint8 *frame, int len);
int handle_cmd_url(const uint8 *frame, int len);
int handle_cmd_sn_msg(const uint8 *frame, int len);
int handle_cmd_app_version(const uint8 *frame, int len);
int handle_cmd_iccid_msg(const uint8 *frame, int len);
int handle_cmd_lte_network(const uint8 *frame, int len);
int handle_cmd_4g_signal(const uint8 *frame, int len);
int handle_cmd_gps_signal(const uint8 *frame, int len);
int handle_cmd_gps_longitude_latitude(const uint8 *frame, int len);
int handle_cmd_gyroscope(const uint8 *frame, int len);
int handle_cmd_gsensor(const uint8 *frame, int len);
int handle_cmd_ble_app_version(const uint8 *frame, int len);
int handle_cmd_ble_mac(const uint8 *frame, int len);
int handle_cmd_ble_connect(const uint8 *frame, int len);
int handle_cmd_ble_eeprom(const uint8 *frame, int len);
int handle_cmd_battery_voltage(const uint8 *frame, int len);
int handle_cmd_battery_charging(const uint8 *frame, int len);
int handle_satellites_count(const uint8 *frame, int len);
int handle_pcba_can_test(const uint8 *frame, int len);
int handle_cmd_common_interval(const uint8 *frame, int len);
int handle_cmd_tidy_interval(const uint8 *frame, int len);
int handle_cmd_sleep_interval(const uint8 *frame, int len);
int handle_cmd_battery_interval(const uint8 *frame, int len);
int handle_cmd_order_number(const uint8 *frame, int len);
int handle_cmd_backup_bms_model(const uint8 *frame, int len);
int handle_cmd_backup_bms_capacity(const uint8 *frame, int len);

IOT_EXTERN_C_END
#endif
