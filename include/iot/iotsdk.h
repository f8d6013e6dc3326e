/* Device operation table, forwarding functions and the exported SDK facade. */
#ifndef IOTSDK_H
#define IOTSDK_H

#include "iot/iot_types.h"

/* Declares a device SDK's C interface in two layers. A platform describes its operations as a
   table of function pointers; the dev_ calls mirror that table slot for slot, with a pair for
   registering and unregistering it. The iot_ calls and their companions form the facade above, and
   iot_cb_t carries Bluetooth data and events to the host. C linkage keeps the exported names
   unmangled, so C code and symbol lookups by name can find them. */
IOT_EXTERN_C_BEGIN

struct mqtt_conf;

typedef struct gsensor_info_t {
  float gsx, gsy, gsz; /* g */
  float temp;          /* set to 0 by the reader */
} gsensor_info_t;

typedef struct gyroscope_info_t {
  float gyro_x, gyro_y, gyro_z; /* rad/s */
} gyroscope_info_t;

/* The payload comes with its own length, so a receiver should bound its reads by payload_len and
   not search for a terminator. */
typedef void (*mqtt_recv_cb)(const char *topic, const char *payload, int payload_len);
typedef void (*serial_recv_cb)(const char *frame, int len);

/* The device operation table: 15 slots in this order. */
typedef struct dev_opencpu_t {
  /* Callers reach a slot by its offset in the struct, so moving or inserting one breaks every
     module built against the earlier order. */
  int (*opencpu_init)(void);
  int (*opencpu_deinit)(void);
  /* Only a pointer to mqtt_conf is passed, so the forward declaration suffices and users of this
     header need not know its layout. */
  int (*opencpu_mqtt_connect)(struct mqtt_conf *conf);
  int (*opencpu_mqtt_disconnect)(void);
  int (*opencpu_mqtt_pub)(char *data, int len);
  int (*opencpu_mqtt_post)(char *topic, char *data, int len);
  int (*opencpu_mqtt_recv_register)(mqtt_recv_cb cb);
  int (*write_data_to_bluetooth)(const char *data, int len);
  int (*write_data_to_GD)(const char *data, int len);
  int (*write_data_to_ecu)(const char *data, int len);
  int (*opencpu_bluetooth_recv_register)(serial_recv_cb cb);
  int (*opencpu_GD32_recv_register)(serial_recv_cb cb);
  int (*opencpu_ECU_recv_register)(serial_recv_cb cb);
  int (*opencpu_get_gsensor_info)(gsensor_info_t *out);
  int (*opencpu_get_gyroscope_info)(gyroscope_info_t *out);
} dev_opencpu_t;

IOT_API extern dev_opencpu_t dev_opencpu;

IOT_API int dev_opencpu_register(dev_opencpu_t *table);
IOT_API int dev_opencpu_unregister(void);
IOT_API int dev_opencpu_init(void);
IOT_API int dev_opencpu_deinit(void);
IOT_API int dev_mqtt_connect(struct mqtt_conf *conf);
IOT_API int dev_mqtt_disconnect(void);
IOT_API int dev_mqtt_pub(char *data, int len);
IOT_API int dev_mqtt_post(char *topic, char *data, int len);
IOT_API int dev_mqtt_recv_register(mqtt_recv_cb cb);
IOT_API int dev_send_to_bluetooth(const char *data, int len);
IOT_API int dev_send_to_GD32(const char *data, int len);
IOT_API int dev_send_to_ECU(const char *data, int len);
IOT_API int dev_bluetooth_recv_register(serial_recv_cb cb);
IOT_API int dev_GD32_recv_register(serial_recv_cb cb);
IOT_API int dev_ECU_recv_register(serial_recv_cb cb);
IOT_API int dev_get_gsensor_info(gsensor_info_t *out);
IOT_API int dev_get_gyroscope_info(gyroscope_info_t *out);

/* The SDK facade. */
typedef struct iot_cb_t {
  /* Neither callback has a context argument, so an implementation must find its own state
     elsewhere, for example in a global. */
  void (*bt_msg)(const char *data, int len);
  void (*event_msg)(const char *source, const char *event);
} iot_cb_t;

IOT_API int init_iot(const void *unused);
IOT_API int free_iot(void);
IOT_API int iot_onoff_pwr(int target, int on);
IOT_API int iot_get_onoff_pwr(int selector);
IOT_API int iot_get_ver(int selector, char *out);
IOT_API int init_cb(iot_cb_t *cb);
IOT_API void cb_bt_msg(const char *data, int len);
IOT_API void cb_event_msg(const char *source, const char *event);
IOT_API int iot_set_measure_gsensor(int level, int a, int b);
/* Arguments after level are not type-checked by the compiler; a wrong pointer type or count
   compiles without complaint. */
IOT_API int iot_get_measure_gsensor(int *level, ...);
IOT_API int iot_get_gsensor_info(gsensor_info_t *out);
IOT_API int opencpu_get_gsensor_info(gsensor_info_t *out);
IOT_API int iot_get_gyroscope_info(gyroscope_info_t *out);
IOT_API int opencpu_get_gyroscope_info(gyroscope_info_t *out);
IOT_API int iot_set_mcu_locked(void *flag, ...);
IOT_API int sent2bt(const void *data, int len);
IOT_API int iot_get_bt_mac(void *out);
IOT_API int iot_get_battery_info(void);
IOT_API int check_on_reson(void);
IOT_API int check_off_reson(void);
IOT_API int init_rq215(void);

IOT_EXTERN_C_END
#endif
