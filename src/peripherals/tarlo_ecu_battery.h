/* Battery data: the record of up to three battery management systems, their
 * handlers, the per-battery queries and the BMS controls. */
#ifndef TARLO_ECU_BATTERY_H
#define TARLO_ECU_BATTERY_H

#include "iot/iot_types.h"

IOT_EXTERN_C_BEGIN

/* Battery record, fields back to back; each group of three is batteries 1, 2, 3. */
typedef struct __attribute__((packed)) battery_info_t {
  uint8 BatteryNumber;
  uint8 Battery1Enable;
  uint8 Battery2Enable;
  uint8 Battery3Enable;
  uint16 BatteryErrorCode[3];
  uint8 BatterySoC;
  uint8 Battery2SoC;
  uint8 Battery3SoC;
  uint16 BatteryPackageVoltage[3];
  int16_t BatteryCurrent[3];
  uint16 BatteryTemperature[3];
  uint16 BatteryCapacity[3];
  uint8 BatteryCharging[3];
  uint8 Battery1Address;
  uint8 Battery2Address;
  uint8 Battery3Address;
} battery_info_t;

#define BATTERY_RESPONSE_SIZE 84
#define BATTERY_READ_ROWS 16
IOT_API extern const uint8 battery1_read[BATTERY_READ_ROWS][10];
IOT_API extern const uint8 battery2_read[BATTERY_READ_ROWS][10];
IOT_API extern const uint8 battery3_read[BATTERY_READ_ROWS][10];

IOT_API battery_info_t *battery_info_get_protocol(void);
IOT_API void clear_battery_info_t(void);

IOT_API int handle_battery_temperature(const uint8 *frame, int len);
IOT_API int handle_battery_pack_voltage(const uint8 *frame, int len);
IOT_API int handle_battery_real_current(const uint8 *frame, int len);
IOT_API int handle_left_capacity(const uint8 *frame, int len);
IOT_API int handle_battery_soc(const uint8 *frame, int len);
IOT_API int handle_main_battery_charging(const uint8 *frame, int len);
IOT_API int handle_battery_manufacturer(const uint8 *frame, int len);
IOT_API int handle_battery_model(const uint8 *frame, int len);
IOT_API int handle_battery_manufacture_date(const uint8 *frame, int len);
IOT_API int handle_full_capacity(const uint8 *frame, int len);
IOT_API int handle_battery_cycle_count(const uint8 *frame, int len);
IOT_API int handle_battery_last_charge(const uint8 *frame, int len);
IOT_API int handle_battery_health_degree(const uint8 *frame, int len);

#define IOT_BATTERY_QUERIES(N)                                   \
  IOT_API int get_Battery##N##Manufacturer_info(uint8 *out);     \
  IOT_API int get_Battery##N##Model_info(uint8 *out);            \
  IOT_API int get_Battery##N##ManufactureDate_info(uint8 *out);  \
  IOT_API int get_Battery##N##SN_info(uint8 *out);               \
  IOT_API int get_Battery##N##Protocol_info(uint8 *out);         \
  IOT_API int get_Battery##N##SW_Version_info(uint8 *out);       \
  IOT_API int get_Battery##N##HW_Version_info(uint8 *out);       \
  IOT_API int get_Battery##N##Health_info(uint8 *out);           \
  IOT_API int get_Battery##N##Full_Capacity_info(int16_t *out);  \
  IOT_API int get_Battery##N##CapacityLeft_info(int16_t *out);   \
  IOT_API int get_Battery##N##Cycle_Count_info(int16_t *out);    \
  IOT_API int get_Battery##N##Last_Charged_info(int16_t *out);   \
  IOT_API int get_Battery##N##SOC_info(int16_t *out);            \
  IOT_API int get_Battery##N##Voltage_info(int16_t *out);        \
  IOT_API int get_Battery##N##Current_info(int16_t *out);        \
  IOT_API int get_Battery##N##Temperature_info(int16_t *out);
IOT_BATTERY_QUERIES(1)
IOT_BATTERY_QUERIES(2)
IOT_BATTERY_QUERIES(3)
#undef IOT_BATTERY_QUERIES

/* Fill bytes 7..83 of the 84-byte battery response record. */
IOT_API int get_battery1_response_info(uint8 *record);
IOT_API int get_battery2_response_info(uint8 *record);
IOT_API int get_battery3_response_info(uint8 *record);

IOT_API int set_main_BMS_out(void);
IOT_API int set_bms_standby_time(uint16 t);
IOT_API int enable_mainpower_out(void);

IOT_EXTERN_C_END

#ifdef __cplusplus
#include <cstdint>

namespace battery {

battery_info_t info_copy();

// Ageing, for the system-status check: seconds since battery i's (1..3) last
// state of charge; +1 returns the new value.
uint32_t status_count(int battery);
uint32_t status_count_add(int battery);
// Changes the record under its lock (presence flags, count).
template <typename F>
void update(F &&fn);
void lock_record();
void unlock_record();
battery_info_t &record_unlocked();

// Handlers for the error message from a battery node (called from handle_error).
int handle_battery_error(const uint8_t *frame, int len);

void reset_for_tests();

}  // namespace battery

template <typename F>
void battery::update(F &&fn) {
  lock_record();
  fn(record_unlocked());
  unlock_record();
}
#endif

#endif
