/* BLE-MCU link: the port with its 64-slot receive pool and three threads,
 * routing between the phone app, this unit and the vehicle, requests to the
 * BLE MCU, the backup-battery record, the key line and the caret commands. */
#ifndef MCU_BT_HANDLE_H
#define MCU_BT_HANDLE_H

#include "iot/iotsdk.h"
#include "iot/iot_types.h"
#include "peripherals/usart_lock_handle.h"

IOT_EXTERN_C_BEGIN

/* Backup-battery record, as the BLE MCU reports it. */
typedef struct __attribute__((packed)) iot_battery_t {
  uint16 iot_battery_pack_voltage;
  uint8 iot_battery_pack_charging;
  uint8 main_battery_status; /* 0: the main battery does not supply the unit */
} iot_battery_t;

#define BLE_HANDLE_ITEM_COUNT 30
#define BLE_SLOT_COUNT 64
#define BLE_SLOT_SIZE 256
#define BT_MSG_MAX 47

IOT_API extern const handle_item_t ble_handle_item[BLE_HANDLE_ITEM_COUNT];
IOT_API extern const uint8 ble_read[2][10];
IOT_API extern const uint8 reset_key_cmd[12];
IOT_API extern const uint8 set_key_cmd[12];

IOT_API int init_mcu_usart(void);
IOT_API int opencpu_bluetooth_recv_register(serial_recv_cb cb);
IOT_API void dev_bluetooth_recv_handler(const char *frame, int len);
IOT_API int mcu_bt_init(void);
IOT_API int mcu_bt_deinit(void);

IOT_API int com_lock_init(void);
IOT_API int com_lock_deinit(void);
IOT_API int com_locked(void);
IOT_API int com_unlock(void);
IOT_API int request_mcu_mutex_init(void);
IOT_API int request_mcu_mutex_deinit(void);
IOT_API int request_mcu_mutex_locked(void);
IOT_API int request_mcu_mutex_unlock(void);

IOT_API int ble_read_thread_create(void);
IOT_API int ble_read_thread_destroy(void);
IOT_API int ble_recv_thread_create(void);
IOT_API int ble_recv_thread_destroy(void);

/* Receive pool. */
IOT_API int get_new_buf(uint8 **slot);
IOT_API int ble_push_buf_to_handle(uint8 *slot);
IOT_API int free_new_buf(uint8 *slot);

/* Sending. */
IOT_API int post_BlePackageProtocol(const uint8 *frame, int len);
IOT_API int post_Imei(const uint8 *frame, int len);
IOT_API int set_power_key_line(int key_line);
IOT_API int forward_date_lte2bt(const void *data, int len);
IOT_API int get_bt_mac_info_cmd(void);
IOT_API int disconnect_bt_device(void);
IOT_API int reboot_bt_device(void);

/* Requests: the reply length, 0 without a reply within 2 s. */
IOT_API int request_mcu_data(const uint8 *request, int len, int ignored, uint8 *reply);

/* Backup battery and host operations. */
IOT_API iot_battery_t *get_iot_battery_info(void);
IOT_API int handle_battery(const uint8 *frame, int len);
IOT_API int bt_msg_arrived_handle(const uint8 *data, int len);
IOT_API int get_bt_mac_info(uint8 *mac);
IOT_API int handle_bt_mac_info(const uint8 *frame, int len);
IOT_API int get_bt_name_info(void);
IOT_API int app_init_success(void);
IOT_API int get_app_init_success(void);
IOT_API int mcu_set_dfu_uart_status(int status);

/* Routing. */
IOT_API int router_ble_data(const uint8 *frame, int len);
IOT_API int downlink_app_frame(const uint8 *frame, int len);
IOT_API int local_OpenCPU_frame(const uint8 *frame, int len);

/* Single cycles (the thread loops run them until stopped). */
IOT_API int lte_uart_recv(void);
IOT_API int lte_uart_handle(void);
IOT_API int communication_with_ble(void);
IOT_API void *lte_uart_recv_loop(void *arg);
IOT_API void *lte_uart_handle_loop(void *arg);
IOT_API void *communication_with_ble_loop(void *arg);
IOT_API void *bt_handle_thread(void *arg);

/* BLE-only handlers. */
IOT_API int handle_battery_voltage(const uint8 *frame, int len);
IOT_API int handle_main_battery_status(const uint8 *frame, int len);
IOT_API int handle_power_on_off(const uint8 *frame, int len);

IOT_EXTERN_C_END

#ifdef __cplusplus
#include <cstdint>

namespace ble_link {

iot_battery_t battery_copy();  // the backup-battery record under its lock

// Hand-over of the BLE-MCU port to the DFU of the BLE chip: release marks the
// port taken (the poll idles), stops the link's receive and delivery threads
// and closes the port; reacquire reopens it when it was open before (the
// threads that ran start again) and clears the mark. dfu_port_taken reads it.
struct PortHandover {
  bool was_open = false;
};
PortHandover release_port_for_dfu();
void reacquire_port_after_dfu(const PortHandover &h);
bool dfu_port_taken();
int free_slots();              // slots in state 0
bool request_pending();
// Handlers on the delivery thread: hands a reply to the pending request.
bool capture_reply(const uint8_t *frame, int len);

// Internal: state as at load. Not exported.
void reset_for_tests();

}  // namespace ble_link
#endif

#endif
