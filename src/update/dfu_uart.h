/* Boot switching of the BLE chip over "/dev/ttyHSL2" and the DFU entry point:
 * the BLE application is told to restart into its bootloader, a DFU ping
 * confirms it, then the package is sent. */
#ifndef DFU_UART_H
#define DFU_UART_H

#include "iot/iot_types.h"

IOT_EXTERN_C_BEGIN

#define DFU_RECVBUF_SIZE 64

IOT_API int uart_mcu_update(const char *port_name, const char *package_path);
IOT_API int switch_mcu_to_boot(void);
IOT_API int OpenDfuCom(int baud);
IOT_API int CloseDfuCom(void);
IOT_API int write_dfucom(const uint8 *data, int len);
IOT_API int read_dfu_byte(uint8 *out, int seconds);
IOT_API void *dfu_uart_recv_loop(void *arg);
/* reply holds DFU_RECVBUF_SIZE bytes. */
IOT_API int request_dfu_data(const uint8 *request, int len, uint8 *reply);
IOT_API int check_mcu_app_version(void);
IOT_API int call_mcu_switch_to_boot(void);
IOT_API int check_mcu_boot_mode(void);
IOT_API int reset_dfu_boot_to_app(void);

IOT_EXTERN_C_END

#ifdef __cplusplus
namespace dfu_boot {
// Starts the receive thread of the open DFU port (CloseDfuCom stops it).
void start_receiver();
}  // namespace dfu_boot
#endif

#endif
