// Weak stand-ins so start-up links and runs before this subsystem exists.
// The subsystem's real definitions replace them; delete each one as it lands.
#include "core/startup_deps.h"

#define IOT_PLACEHOLDER extern "C" __attribute__((weak, visibility("default")))

// BLE-MCU port: reporting success here would let init_iot start the other ports.
IOT_PLACEHOLDER int init_mcu_usart(void) { return 1; }
IOT_PLACEHOLDER int mcu_bt_init(void) { return 0; }
IOT_PLACEHOLDER int mcu_bt_deinit(void) { return 1; }
IOT_PLACEHOLDER void dev_bluetooth_recv_handler(const char *, int) {}
IOT_PLACEHOLDER int opencpu_bluetooth_recv_register(serial_recv_cb) { return 0; }
IOT_PLACEHOLDER int disconnect_bt_device(void) { return 0; }
IOT_PLACEHOLDER int reboot_bt_device(void) { return 0; }
// Start-up completion: the factory port asks for it until the BLE link keeps it.
#include <atomic>
namespace {
std::atomic<int> g_app_init_ok{0};
}
IOT_PLACEHOLDER int app_init_success(void) {
  g_app_init_ok.store(1);
  return 0;
}
IOT_PLACEHOLDER int get_app_init_success(void) { return g_app_init_ok.load(); }
IOT_PLACEHOLDER int forward_date_lte2bt(const void *, int) { return 0; }
IOT_PLACEHOLDER int check_lowPower(void) { return 0; }
IOT_PLACEHOLDER int check_sys_status(void) { return 0; }
// BLE MCU MAC address query: no address until the BLE link exists.
IOT_PLACEHOLDER int get_bt_mac_info(uint8 *) { return 0; }
// BLE-MCU link as the vehicle link uses it: nothing reaches the phone app or
// the BLE MCU, and no BLE request is answered, until that link exists.
IOT_PLACEHOLDER int router_ble_data(const uint8 *, int) { return 0; }
IOT_PLACEHOLDER int post_BlePackageProtocol(const uint8 *, int) { return 0; }
IOT_PLACEHOLDER int request_mcu_data(const uint8 *, int, int, uint8 *) { return 0; }
IOT_PLACEHOLDER int set_power_key_line(int) { return 0; }
// The unit's own commands on the vehicle port: refused (no answer) until they exist.
#define IOT_UNIT_CMD(name) IOT_PLACEHOLDER int name(const uint8 *, int) { return -1; }
IOT_UNIT_CMD(handle_cmd_imei_msg)
IOT_UNIT_CMD(handle_cmd_activation)
IOT_UNIT_CMD(handle_cmd_acc_io_status)
IOT_UNIT_CMD(handle_cmd_test_mode)
IOT_UNIT_CMD(handle_cmd_url)
IOT_UNIT_CMD(handle_cmd_sn_msg)
IOT_UNIT_CMD(handle_cmd_app_version)
IOT_UNIT_CMD(handle_cmd_iccid_msg)
IOT_UNIT_CMD(handle_cmd_lte_network)
IOT_UNIT_CMD(handle_cmd_4g_signal)
IOT_UNIT_CMD(handle_cmd_gps_signal)
IOT_UNIT_CMD(handle_cmd_gps_longitude_latitude)
IOT_UNIT_CMD(handle_cmd_gyroscope)
IOT_UNIT_CMD(handle_cmd_gsensor)
IOT_UNIT_CMD(handle_cmd_ble_app_version)
IOT_UNIT_CMD(handle_cmd_ble_mac)
IOT_UNIT_CMD(handle_cmd_ble_connect)
IOT_UNIT_CMD(handle_cmd_ble_eeprom)
IOT_UNIT_CMD(handle_cmd_battery_voltage)
IOT_UNIT_CMD(handle_cmd_battery_charging)
IOT_UNIT_CMD(handle_satellites_count)
IOT_UNIT_CMD(handle_pcba_can_test)
IOT_UNIT_CMD(handle_cmd_common_interval)
IOT_UNIT_CMD(handle_cmd_tidy_interval)
IOT_UNIT_CMD(handle_cmd_sleep_interval)
IOT_UNIT_CMD(handle_cmd_battery_interval)
IOT_UNIT_CMD(handle_cmd_order_number)
IOT_UNIT_CMD(handle_cmd_backup_bms_model)
IOT_UNIT_CMD(handle_cmd_backup_bms_capacity)
#undef IOT_UNIT_CMD
// Backup-battery report: main battery until the BLE link fills the record.
IOT_PLACEHOLDER int iot_check_main_battery_mode(void) { return 1; }
