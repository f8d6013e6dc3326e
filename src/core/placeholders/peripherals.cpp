// Weak stand-ins so start-up links and runs before this subsystem exists.
// The subsystem's real definitions replace them; delete each one as it lands.
#include "core/startup_deps.h"

#define IOT_PLACEHOLDER extern "C" __attribute__((weak, visibility("default")))

// BLE-MCU port: reporting success here would let init_iot start the other ports.
IOT_PLACEHOLDER int init_mcu_usart(void) { return 1; }
IOT_PLACEHOLDER int init_lock_usart(void) { return 0; }
IOT_PLACEHOLDER int init_tarlo_ecu(void) { return 1; }
IOT_PLACEHOLDER int mcu_bt_init(void) { return 0; }
IOT_PLACEHOLDER int mcu_bt_deinit(void) { return 1; }
IOT_PLACEHOLDER void dev_GD32_recv_handler(const char *, int) {}
IOT_PLACEHOLDER void dev_bluetooth_recv_handler(const char *, int) {}
IOT_PLACEHOLDER int write_data_to_bluetooth(const char *, int) { return 0; }
IOT_PLACEHOLDER int write_data_to_GD(const char *, int) { return 0; }
IOT_PLACEHOLDER int opencpu_bluetooth_recv_register(serial_recv_cb) { return 0; }
IOT_PLACEHOLDER int opencpu_GD32_recv_register(serial_recv_cb) { return 0; }
IOT_PLACEHOLDER int disconnect_bt_device(void) { return 0; }
IOT_PLACEHOLDER int reboot_bt_device(void) { return 0; }
IOT_PLACEHOLDER int app_init_success(void) { return 0; }
IOT_PLACEHOLDER int forward_date_lte2bt(const void *, int) { return 0; }
IOT_PLACEHOLDER int check_lowPower(void) { return 0; }
IOT_PLACEHOLDER int check_sys_status(void) { return 0; }
// Vehicle control for the cloud commands: ok stays 0 (not confirmed).
IOT_PLACEHOLDER int get_ctrl_ecu_info(const uint8 *, uint16 *) { return 0; }
IOT_PLACEHOLDER int get_ctrl_lock_info(const uint8 *, uint16 *) { return 0; }
IOT_PLACEHOLDER int get_ctrl_light_info(const uint8 *, uint16 *) { return 0; }
