/* Factory test port ("/dev/ttyHSL3"): five receive buffers, the receive and
 * dispatch threads, the handler table and the request operations. */
#ifndef IOT_FACTORY_TEST_H
#define IOT_FACTORY_TEST_H

#include "iot/iotsdk.h"
#include "iot/iot_types.h"
#include "peripherals/usart_lock_handle.h"

IOT_EXTERN_C_BEGIN

#define ECU_BUF_COUNT 5
#define ECU_BUF_SIZE 2100
#define FACTORY_ITEM_COUNT 29

IOT_API extern const handle_item_t handle_factory_item[FACTORY_ITEM_COUNT];

IOT_API int init_factory_usart(void);
IOT_API void dev_ECU_recv_handler(const char *frame, int len);
IOT_API int opencpu_ECU_recv_register(serial_recv_cb cb);
IOT_API int set_net_led(void);

IOT_API int request_ecu_mutex_init(void);
IOT_API int request_ecu_data(const uint8 *request, int len, int wait_seconds, uint8 *reply);
IOT_API int request_ecu_ms_data(const uint8 *request, int len, int ignored, uint8 *reply);

/* Single cycles (the thread loops run them for ever). */
IOT_API int test_factory_com_recv(void);
IOT_API int factory_uart_handle(void);
IOT_API void *factory_uart_recv_loop(void *arg);
IOT_API void *factory_uart_handle_loop(void *arg);

/* The handlers of the table: each takes the received frame and its total length. */
IOT_API int start_factory_mode(const uint8 *frame, int len);
IOT_API int opencpu_app_version(const uint8 *frame, int len);
IOT_API int gd_app_version(const uint8 *frame, int len);
IOT_API int gd_boot_version(const uint8 *frame, int len);
IOT_API int ble_app_version(const uint8 *frame, int len);
IOT_API int sn_msg(const uint8 *frame, int len);
IOT_API int imei_msg(const uint8 *frame, int len);
IOT_API int lte_calibration(const uint8 *frame, int len);
IOT_API int PCBA_test1(const uint8 *frame, int len);
IOT_API int PCBA_test2(const uint8 *frame, int len);
IOT_API int ble_mac(const uint8 *frame, int len);
IOT_API int ble_connect(const uint8 *frame, int len);
IOT_API int ble_eeprom(const uint8 *frame, int len);
IOT_API int acc_io_status(const uint8 *frame, int len);
IOT_API int gps_longitude_latitude(const uint8 *frame, int len);
IOT_API int satellites_count(const uint8 *frame, int len);
IOT_API int gps_signal(const uint8 *frame, int len);
IOT_API int iccid_msg(const uint8 *frame, int len);
IOT_API int get_4g_signal(const uint8 *frame, int len);
IOT_API int lte_network(const uint8 *frame, int len);
IOT_API int get_gyroscope(const uint8 *frame, int len);
IOT_API int get_gsensor(const uint8 *frame, int len);
IOT_API int battery_charging(const uint8 *frame, int len);
IOT_API int backup_battery_voltage(const uint8 *frame, int len);
IOT_API int pcba_can_test(const uint8 *frame, int len);
IOT_API int net_led_test(const uint8 *frame, int len);
IOT_API int gps_led_test(const uint8 *frame, int len);
IOT_API int model_msg(const uint8 *frame, int len);
IOT_API int handle_boot_message(const uint8 *frame, int len);

IOT_EXTERN_C_END

#ifdef __cplusplus
#include <cstdint>

struct gps_info_t;

namespace factory {

// Hands one assembled frame to the table (dump, message id, handler), as the
// dispatch thread does with a full buffer.
void dispatch(const uint8_t *frame, int len);

// Position record as the positioning subsystem fills it (80 bytes, packed).
constexpr int kGpsRecordSize = 80;
constexpr int kGpsSnrSumOffset = 4;
constexpr int kGpsLongitudeOffset = 20;
constexpr int kGpsLatitudeOffset = 28;

// Scales a reading for the wire: value x factor rounded, 0 when it is not
// finite or does not fit the 32 bits (as a failed reading).
int32_t scaled_i32(double value, double factor);
uint32_t scaled_u32(double value, double factor);

struct Counters {
  unsigned long dispatched;  // frames handed to the table
  unsigned long dropped;     // frames that failed the check
};
Counters counters();

// Internal: buffers free, counters cleared. Not exported.
void reset_for_tests();

}  // namespace factory
#endif

#endif
