// The BLE link's dispatch table for frames addressed to this unit: first match wins.
#include "peripherals/mcu_bt_handle.h"
#include "peripherals/unit_cmd_handle.h"

extern "C" {

// The array length is fixed by BLE_HANDLE_ITEM_COUNT, so a new row needs that constant raised or
// the build fails, while dropping a row without lowering it leaves a zero-filled last item with a
// null handler. The 30 ids here are all different, so row order does not decide anything yet; it
// starts to matter once an id appears twice, because the later row is then unreachable.
const handle_item_t ble_handle_item[BLE_HANDLE_ITEM_COUNT] = {
    {0xF403, handle_acc_io_status},
    {0xF401, handle_ctal_qubo_activation},
    {0xF400, handle_imei_msg},
    {0xF41B, handle_model_msg},
    {0xF41D, handle_test_mode},
    {0xF42E, handle_url_msg},
    {0xF417, handle_sn_msg},
    {0xF418, handle_app_version},
    {0xF408, handle_iccid_msg},
    {0xF419, handle_lte_network},
    {0xF40B, handle_4g_signal},
    {0xF409, handle_gps_signal},
    {0xF40A, handle_gps_longitude_latitude},
    {0xF40C, handle_gyroscope},
    {0xF413, handle_ble_app_version},
    {0xF414, handle_ble_mac},
    {0xF416, handle_ble_connect},
    {0xF40D, handle_gd_app_version},
    {0xF402, handle_battery_voltage},
    {0xF404, handle_main_battery_status},
    {0xF41A, handle_battery_charging},
    {0xF415, handle_ble_eeprom},
    {0xF42A, handle_power_on_off},
    {0xF428, handle_common_interval},
    {0xF429, handle_tidy_interval},
    {0xF42C, handle_sleep_interval},
    {0xF430, handle_battery_interval},
    {0x0158, handle_order_number},
    {0xF42B, handle_backup_bms_model},
    {0xF42D, handle_backup_bms_capacity},
};

}  // extern "C"
