/* What the runtime core calls in the other subsystems: start-up steps,
 * supervision steps, device-table slots and receive handlers. */
#ifndef STARTUP_DEPS_H
#define STARTUP_DEPS_H

#include "iot/iotsdk.h"

/* Gathers the C entry points through which the runtime core reaches the other subsystems. The
   files in src/core/placeholders include this header and define many of these functions weakly, so
   the compiler checks those definitions against the declarations here; a signature has to change
   in both places. Return conventions differ from function to function, so check each one before
   testing its result. */
IOT_EXTERN_C_BEGIN

/* settings */
int init_iotconfig(void);
int iniGetInt(const char *section, const char *key, int dflt);
int get_lte_ftm_mode(void);
int load_auth_data_from_file(void);
int load_sn_info(void);
int set_imei(const char *imei);
unsigned get_sensor_level(void);

/* cloud */
int init_tarlo_handle(void);
void dev_yun_recv_handler(const char *topic, const char *payload, int payload_len);
int init_mqtt(void);
int check_mqqt_connected(void);
int opencpu_mqtt_connect(struct mqtt_conf *conf);
int opencpu_mqtt_pub(char *data, int len);
int opencpu_mqtt_post(char *topic, char *data, int len);
int opencpu_mqtt_recv_register(mqtt_recv_cb cb);
int init_rq215x(void);

/* cellular */
int init_lte_common(void);
int init_lte(void);
int load_csq(void);
int check_lte_network(void);
int load_sntp(void);
int check_default_nv(void);

/* peripherals */
int init_mcu_usart(void);
int init_lock_usart(void);
int init_tarlo_ecu(void);
int mcu_bt_init(void);
int mcu_bt_deinit(void);
void dev_GD32_recv_handler(const char *frame, int len);
void dev_bluetooth_recv_handler(const char *frame, int len);
int write_data_to_bluetooth(const char *data, int len);
int write_data_to_GD(const char *data, int len);
int opencpu_bluetooth_recv_register(serial_recv_cb cb);
int opencpu_GD32_recv_register(serial_recv_cb cb);
int disconnect_bt_device(void);
int reboot_bt_device(void);
/* The weak default sets a flag to 1 that get_app_init_success reads back; start_factory_mode
   refuses to change the mode while that call returns anything but 1. */
int app_init_success(void);
int forward_date_lte2bt(const void *data, int len);
int check_lowPower(void);
int check_sys_status(void);

/* factory */
int init_factory_usart(void);
void dev_ECU_recv_handler(const char *frame, int len);
int write_data_to_ecu(const char *data, int len);
int opencpu_ECU_recv_register(serial_recv_cb cb);

/* sensing */
int init_lte_gpio(void);
int init_lna_gpio(void);
int init_can_gpio(void);
int sensor_mdm_init(void);
int get_mdm_measure_gsensor_info(gsensor_info_t *out);
int get_mdm_gyroscope_info(gyroscope_info_t *out);
/* Here the weak default returns 1 after storing the level, unlike the init steps above, whose
   defaults return 0. */
int set_mdm_measure_gsensor_para_cmd(int level);
/* Reads back the level last set; the weak default starts at 3 and accepts a null out. */
int get_mdm_measure_gsensor_para(int *out);
int iot_set_mcu_locked_mdm(int flag);

/* positioning */
int init_gps(void);
int gps_module_ctl(int on);

IOT_EXTERN_C_END
#endif
