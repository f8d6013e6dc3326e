/* Vehicle-MCU link: port start-up, receive and delivery threads, dispatch
 * by message id, request/response, the poll cycle and the error queue. */
#ifndef USART_LOCK_HANDLE_H
#define USART_LOCK_HANDLE_H

#include "iot/iotsdk.h"
#include "iot/iot_types.h"

IOT_EXTERN_C_BEGIN

typedef int (*frame_handler)(const uint8 *frame, int len);

/* One dispatch entry: message id and handler, packed (6 bytes on the module). */
typedef struct __attribute__((packed)) handle_item_t {
  uint16 msg_id;
  frame_handler handler;
} handle_item_t;

#define HANDLE_ITEM_COUNT 72
#define EBIKE_READ_ROWS 50

IOT_API extern const handle_item_t handle_item[HANDLE_ITEM_COUNT];
IOT_API extern const uint8 ebike_read[EBIKE_READ_ROWS][10];

IOT_API int init_lock_usart(void);
IOT_API int opencpu_GD32_recv_register(serial_recv_cb cb);
IOT_API void dev_GD32_recv_handler(const char *frame, int len);

IOT_API int request_lock_com(const uint8 *request, int len, int wait_seconds, uint8 *reply);
IOT_API int request_lock_ms_data(const uint8 *request, int len, int ignored, uint8 *reply);
IOT_API int request_com_mutex_init(void);
IOT_API int request_com_mutex_locked(void);
IOT_API int request_com_mutex_unlock(void);

IOT_API int lock_com_size_read(void);
IOT_API int lock_com_buf_read(uint8 *out, int len);

IOT_API int errorCode_push(unsigned code);
IOT_API int errorCode_read(int16_t *out);
IOT_API int errorCode_count_read(void);

/* Single cycles (the thread loops run them for ever). */
IOT_API int ebike_read_task(void);
IOT_API int test_lock_com_recv(void);
IOT_API int lock_uart_handle(void);
IOT_API void *communication_with_gd32_loop(void *arg);
IOT_API void *lock_uart_recv_loop(void *arg);
IOT_API void *lock_uart_handle_loop(void *arg);
IOT_API int com_uart_read_thread_destroy(void);
IOT_API int com_uart_read_thread_create(void);

IOT_EXTERN_C_END

#ifdef __cplusplus
#include <atomic>

namespace lock_link {

// Captures a reply for the pending request (handlers of the vehicle link).
bool capture_reply(const uint8_t *frame, int len);
bool request_pending();

// Internal: back to the state at load (records untouched). Not exported.
void reset_for_tests();

}  // namespace lock_link
#endif

#endif
