/* Vehicle data and control: the motor-controller record, the status bits,
 * the vehicle link's handlers, the lock/light/power commands and the
 * extra-information queries. */
#ifndef TARLO_ECU_H
#define TARLO_ECU_H

#include "iot/iot_types.h"

IOT_EXTERN_C_BEGIN

/* Motor-controller record, 106 bytes, fields back to back. */
typedef struct __attribute__((packed)) mc_info_t {
  uint32 odo;
  uint16 odorange;
  uint32 ErrorStatus;
  uint16 MotorPowerOut;
  uint16 HumanPower;
  uint16 BikeSpeed;
  uint16 Candence;
  uint8 CurrentSupportLevel;
  uint16 Field16a; /* not written by the vehicle link */
  uint16 Field16b;
  uint8 Field8; /* read by the telemetry */
  uint8 SerialNumber[24];
  uint8 SoftwareVersion[4];
  uint8 BootVersion[4];
  uint8 Model[20];
  uint8 Branch[30];
} mc_info_t;

#define BITS_BIKE_ON 0x01
#define BITS_MOTOR_LOCKED 0x02
#define BITS_LIGHT_ON 0x08
#define BITS_CHARGING_MASK 0xC0

IOT_API int init_tarlo_ecu(void);

/* Accessors. */
IOT_API mc_info_t *motor_info_get_protocol(void);
IOT_API void clear_mc_info_t(void);
IOT_API int get_Bits_Field8_t(uint8 *out);
IOT_API void clear_Bits_Field8_t(void);
IOT_API int get_BikeOnStatus(void);
IOT_API int get_system_status(void);
IOT_API int get_MotorLockStatus(void);
IOT_API int set_system_power(int v);
/* ctl_system_power while the vehicle's state is asked: any announcement ends the wait. */
#define POWER_STATE_ANY 4
IOT_API int get_system_power(void);

/* Handlers of the vehicle link (frame, length); -1 marks a refused frame. */
IOT_API int handle_state(const uint8 *frame, int len);
IOT_API int handle_bikeId(const uint8 *frame, int len);
IOT_API int handle_nextServiceTurn(const uint8 *frame, int len);
IOT_API int handle_bikeServiceRequired(const uint8 *frame, int len);
IOT_API int handle_wokenForLoraCh(const uint8 *frame, int len);
IOT_API int handle_movementDetected(const uint8 *frame, int len);
IOT_API int handle_batteryLevel(const uint8 *frame, int len);
IOT_API int handle_rotationRpm(const uint8 *frame, int len);
IOT_API int handle_odo(const uint8 *frame, int len);
IOT_API int handle_odoRange(const uint8 *frame, int len);
IOT_API int handle_supportLevel(const uint8 *frame, int len);
IOT_API int handle_motor_pwr_out(const uint8 *frame, int len);
IOT_API int handle_human_pwr(const uint8 *frame, int len);
IOT_API int handle_error(const uint8 *frame, int len);
IOT_API int handle_softWareVersion(const uint8 *frame, int len);
IOT_API int handle_serialnumber(const uint8 *frame, int len);
IOT_API int handle_hardwareVersion(const uint8 *frame, int len);
IOT_API int handle_configHmiUartProtocol(const uint8 *frame, int len);
IOT_API int handle_cmd_branch(const uint8 *frame, int len);
IOT_API int handle_cmd_model_msg(const uint8 *frame, int len);
IOT_API int handle_slave_master_mode(const uint8 *frame, int len);
IOT_API int handle_bootVersion(const uint8 *frame, int len);
IOT_API int handle_cmd_gd_app_version(const uint8 *frame, int len);
IOT_API int handle_cmd_gd_boot_version(const uint8 *frame, int len);
IOT_API int handle_bootMessage(const uint8 *frame, int len);
IOT_API int handle_cmd_motor_lock(const uint8 *frame, int len);
IOT_API int handle_cmd_motor_light(const uint8 *frame, int len);
IOT_API int handle_sys_status(const uint8 *frame, int len);
IOT_API int handle_disp_status(const uint8 *frame, int len);
IOT_API int handle_disp_ctrl(const uint8 *frame, int len);

/* Control operations (cloud commands); ok = 1 when the vehicle confirmed. */
IOT_API int get_ctrl_lock_info(const uint8 *cmd, uint16 *ok);
IOT_API int get_ctrl_light_info(const uint8 *cmd, uint16 *ok);
IOT_API int get_ctrl_ecu_info(const uint8 *cmd, uint16 *ok);
IOT_API int ebike_power_ctl(int on);
/* The vehicle's power state from its own announcement (0xF107): 1 on, 0 off,
 * -1 when it did not announce one. */
IOT_API int get_vehicle_power_state(void);
IOT_API int set_motor_on_off(int value);

/* Extra-information queries: 1 on success, 0 after the last failed try. */
IOT_API int get_display_software_version(uint8 *buf);
IOT_API int get_display_model(uint8 *buf);
IOT_API int get_display_branch(uint8 *buf);
IOT_API int get_motor_software_version(uint8 *buf);
IOT_API int get_motor_boot_version(uint8 *buf);
IOT_API int get_motor_sn(uint8 *buf);
IOT_API int get_motor_model(uint8 *buf);
IOT_API int get_motor_branch(uint8 *buf);
IOT_API int get_gd_software_version(uint8 *buf);
IOT_API int get_ble_software_version(uint8 *buf);
IOT_API int get_extra_display_info_t(uint8 *buf);
IOT_API int get_extra_motor_info_t(uint8 *buf);
IOT_API int get_extra_gd_info_t(uint8 *buf);
IOT_API int get_extra_ble_info_t(uint8 *buf);

#define EXTRA_READ_ROWS 12
IOT_API extern const uint8 extra_read[EXTRA_READ_ROWS][10];

IOT_EXTERN_C_END

#ifdef __cplusplus
#include <cstdint>

namespace vehicle {

// Copies of the records under their locks (readers on other threads use these).
mc_info_t mc_info_copy();
uint8_t bits_field8();

// For the system-status check: seconds since the last 0xF107 frame.
uint32_t sys_status_count();
uint32_t sys_status_count_add();  // +1, returns the new value
void clear_bike_on();

// Where the translated display frames for the phone app go, and the BLE
// MCU's key line; the BLE link provides both. Tests may replace them.
struct BleSide {
  int (*post_package)(const uint8_t *frame, int len);
  int (*key_line)(int key_line);
};
void set_ble_side(const BleSide &side);
BleSide ble_side();

// Internal: records and state as at load. Not exported.
void reset_for_tests();

}  // namespace vehicle
#endif

#endif
