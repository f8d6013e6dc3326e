/* Cloud frames: receive pool, cloud receive thread, topic routing, command
 * dispatch and the command responses. */
#ifndef TARLO_HANDLE_H
#define TARLO_HANDLE_H

#include "iot/iot_types.h"

IOT_EXTERN_C_BEGIN

#define CLOUD_BUF_NUM 20
#define CLOUD_TOPIC_SIZE 128
#define CLOUD_PAYLOAD_SIZE 1024
#define CLOUD_BODY_SIZE 1024
#define CLOUD_CMD_HEADER_LEN 13
#define CLOUD_REPLY_MAX 512 /* a reply's text is at most 1024 characters */
#define CLOUD_REQUEST_ID_MAX 31

/* Slot states of the receive pool. */
#define CLOUD_BUF_FREE 0
#define CLOUD_BUF_FILLING 1
#define CLOUD_BUF_READY 2

/* Command numbers (CmdId). */
#define BIKE_CONTROL 1
#define MOTOR_LOCK 2
#define FLASH_LIGHT_CONTROL 3
#define SPEAKER_CONTROL 4
#define DIAGNOSIS_MESSAGE 1001
#define COMMON_REPORT_INTERVAL 1002
#define TIDY_REPORT_INTERVAL 1003
#define SWITCH_SERVERS 1004
#define SLEEP_INTERVAL 1005
#define BATTERY_REPORT_INTERVAL 1006

/* One receive slot: binary payload length, topic, binary payload. */
typedef struct cloud_recv_info_t {
  int len;
  char topic[CLOUD_TOPIC_SIZE];
  uint8 payload[CLOUD_PAYLOAD_SIZE];
} cloud_recv_info_t;

IOT_API int init_tarlo_handle(void);
/* Cloud receive callback (device operation table): topic and hex payload text. */
IOT_API void dev_yun_recv_handler(const char *topic, const char *payload_text, int len);
/* Takes the free slot with the lowest index (state "being filled"): its index, or -1. */
IOT_API int get_new_cloudbuf(cloud_recv_info_t **slot);
/* Releases a slot taken from the pool: 1, or 0 for a pointer outside the pool. */
IOT_API int free_new_cloudbuf(cloud_recv_info_t *slot);
/* Processes every ready slot, lowest index first; returns -1. */
IOT_API int handle_cloud_recv_task(void);
IOT_API void *handle_cloud_recv_loop(void *arg);

IOT_API int iot_cmd_task_handle(const char *id, const uint8 *frame, int len);
/* Copies a body into the shared body buffer under its lock.
 * src points at the 2-byte little-endian body length that precedes the body
 * (offset 11 of a command frame, offset 9 of an OTA request); len is the
 * number of bytes present from src on. The buffer is cleared first. A body
 * whose stated length exceeds the bytes present or the 1024-byte buffer is
 * refused: *body_len = 0. Returns 1 when a non-empty body was copied, else 0;
 * *body always points at the buffer (owned by this module, never freed). */
IOT_API int get_request_cmdValue(const uint8 *src, int len, uint8 **body, uint16 *body_len);
/* Writes the 13-byte response header taken from the request and n body bytes;
 * out must hold 13 + n bytes. */
IOT_API int build_cmd_response(const uint8 *request, const uint8 *body, int n, uint8 *out, uint16 *out_len);
/* Parses and stores a server switch text (already in reading order): 1 or 0. */
IOT_API int handle_mqtt_info(const char *text, const uint16 *text_len);

IOT_API int handle_bike_control(const char *id, const uint8 *frame, int len);
IOT_API int handle_motor_lock(const char *id, const uint8 *frame, int len);
IOT_API int handle_light_control(const char *id, const uint8 *frame, int len);
IOT_API int handle_diagnosis_message(const char *id, const uint8 *frame, int len);
IOT_API int handle_report_interval(const char *id, const uint8 *frame, int len);
IOT_API int handle_tidy_report_interval(const char *id, const uint8 *frame, int len);
IOT_API int handle_switch_servers(const char *id, const uint8 *frame, int len);
IOT_API int handle_OpenCPU_sleep_interval(const char *id, const uint8 *frame, int len);
IOT_API int handle_battery_report_interval(const char *id, const uint8 *frame, int len);

IOT_EXTERN_C_END

#ifdef __cplusplus
#include <functional>
namespace cloud {
// Test hooks of the cloud frames (not exported).
void tarlo_reset_for_tests();        // stops the receive thread, frees every slot
void tarlo_stop_thread_for_tests();  // ends handle_cloud_recv_loop and waits for it
int tarlo_slot_state(int index);
// Marks a slot ready without signalling the receive thread.
void tarlo_mark_ready_no_signal_for_tests(int index);
// Publishes a reply: IMEI check, topic "tl/ebike/devices/%s/<kind>/response/%s",
// hex text, dev_mqtt_post. Returns the publish result, 0 when nothing was sent.
int publish_response(const char *kind, const char *id, const uint8 *frame, int len);
}  // namespace cloud
#endif

#endif
