/* Motion sensing: the IMU over sysfs (detection, power, readers, ranges and
 * rates, temperature), the GPIO lines written beside it at start-up, and the
 * tilt filter with its movement and fall alarms. */
#ifndef SENSOR_HANDLE_H
#define SENSOR_HANDLE_H

#include "iot/iotsdk.h"

IOT_EXTERN_C_BEGIN

/* ---- start-up lines ---- */
IOT_API int init_lte_gpio(void);
IOT_API int init_lna_gpio(void);
IOT_API int init_can_gpio(void);
IOT_API int fw_lna_enable(void);
IOT_API int fw_lna_disable(void);

/* ---- detection and power ---- */
IOT_API int sensor_mdm_init(void);
IOT_API int fw_sensor_enable(void);
IOT_API int fw_sensor_disable(void);

/* ---- readings ---- */
IOT_API int fw_gsensor_get_info(float *out3);
IOT_API int fw_gsensor_source_info(float *out3);
IOT_API int fw_gyroscope_get_info(float *out3);
IOT_API int fw_gyroscope_source_info(float *out3);
IOT_API int get_mdm_measure_gsensor_info(gsensor_info_t *out);
IOT_API int get_mdm_gyroscope_info(gyroscope_info_t *out);
IOT_API int ks_gsensor_get_temp_info(float *out);

/* ---- ranges, rates, any-motion detector: 1, -1 out of range, 0 on a sysfs failure ---- */
IOT_API int fw_gsensor_set_threshold(int v);
IOT_API int fw_gsensor_set_duration(int v);
IOT_API int fw_gsensor_set_sampled_frequency(int v);
IOT_API int fw_gsensor_get_sampled_frequency(int *out);
IOT_API int fw_gsensor_set_measure_range(int v);
IOT_API int gsensor_get_measure_range(int *out);
IOT_API int fw_gyroscope_set_measure_range(int v);
IOT_API int gyroscope_get_measure_range(int *out);
IOT_API int fw_gyroscope_set_sampled_frequency(int v);
IOT_API int fw_gyroscope_get_sampled_frequency(int *out);

/* ---- plain stores ---- */
IOT_API int set_mdm_measure_gsensor_para_cmd(int level);
IOT_API int get_mdm_measure_gsensor_para(int *out);
IOT_API int iot_set_mcu_locked_mdm(int flag);
IOT_API int check_mdm_gsensor_enable(void);
IOT_API int fw_set_enable_gyroscope_log_output_threshold(int v);

/* ---- tilt filter and alarms ---- */
typedef struct Kalman_t {
  float Q_angle, Q_bias, R_measure;
  float angle, bias;
  float P[2][2];
} Kalman_t;

IOT_API float Kalman_getAngle(Kalman_t *k, float newAngle, float newRate, float dt);
IOT_API float get_pitch_offset(float angle);
IOT_API float get_roll_offset(float angle);

IOT_API int load_sensor_loop(void);
IOT_API int sensor_handle_thread_create(void);
IOT_API int sensor_handle_thread_destroy(void);
IOT_API void *sensor_handle_loop(void *arg);

/* Movement flag (taken by the GPS control loop) and alarm bits (taken by the
 * common-data report): bit 0 fall, bit 1 movement while locked. */
IOT_API int get_ebike_move_status(void);
IOT_API void set_ebike_move_status(int v);
IOT_API void get_alarm_info_t(uint8 *out);
IOT_API void clear_alarm_info_t(void);
IOT_API uint8 take_alarm_info_t(void);
IOT_API void restore_alarm_info_t(uint8 bits);

/* SDK motion notifications through cb_event_msg ("gsensor"). */
IOT_API void post_move_alarm_msg(void);
IOT_API void post_move_alarm_stop_msg(void);
IOT_API void post_fall_alarm_msg(void);
IOT_API void post_fall_alarm_normal_msg(void);

IOT_EXTERN_C_END
#endif
