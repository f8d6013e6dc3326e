/* MQTT session on the Paho asynchronous client: connect with the stored
 * server record, the four request subscriptions, publishing and the
 * once-a-second supervision. */
#ifndef MQTT_HANDLE_H
#define MQTT_HANDLE_H

#include <MQTTAsync.h>

#include "iot/iot_types.h"
#include "iot/iotsdk.h"

IOT_EXTERN_C_BEGIN

struct mqtt_conf;

IOT_API int init_mqtt(void);
IOT_API int connect_mqtt(void);
/* Creates the client and starts connecting: 0 when the connect call was accepted, else -1. */
IOT_API int opencpu_mqtt_connect(struct mqtt_conf *conf);
/* Unsubscribes, destroys the client, clears the subscribed flag. */
IOT_API void free_mqtt(void);
/* QoS 1, not retained: 1 when the client accepted the message, else 0. */
IOT_API int opencpu_mqtt_post(char *topic, char *data, int len);
IOT_API int opencpu_mqtt_pub(char *data, int len);
IOT_API int opencpu_mqtt_recv_register(mqtt_recv_cb cb);
/* Supervision step, once per supervision cycle: 0 connected or idle, -1 not connected. */
IOT_API int check_mqqt_connected(void);
IOT_API int get_mqqt_connected(void);
IOT_API int get_mqtt_subscribel(void);
IOT_API int get_mqtt_status(void);
IOT_API int set_mqtt_Reregister(int v);
IOT_API void mqtt_lock(void);
IOT_API void mqtt_unlock(void);
IOT_API void *mqtt_offline_data_loop(void *arg);
IOT_API int offline_data_handle(void);

/* Client library callbacks (context: the client handle). */
IOT_API void onConnect_Success(void *context, MQTTAsync_successData *response);
IOT_API void onConnect_Failure(void *context, MQTTAsync_failureData *response);
IOT_API void onSubscribe_Success(void *context, MQTTAsync_successData *response);
IOT_API void onSubscribe_Failure(void *context, MQTTAsync_failureData *response);
IOT_API void onSend(void *context, MQTTAsync_successData *response);
IOT_API void MQTT_Connect_Lost(void *context, char *cause);
IOT_API int MQTT_Message_Arrivd(void *context, char *topic, int topic_len, MQTTAsync_message *message);

IOT_EXTERN_C_END

#ifdef __cplusplus
#include <functional>
namespace cloud {
// Test hooks of the MQTT session (not exported).
struct MqttCounters {
  int failed_count;
  int retry_count;
  int reload_total;
  int force_redial;
  int subscribed;
  bool client;
};
MqttCounters mqtt_counters();
// Destroys any client and restores the counters of a fresh start.
void mqtt_reset_for_tests();
// Replaces the supervision's waits (2 s after destroying, the radio toggle).
void mqtt_set_sleep_for_tests(std::function<void(int ms)> fn);

// For a reply that precedes a restart or reload (server switch, later OTA and
// BLE server changes): runs publish, which hands the reply to the session on
// this thread, waits until the broker has acknowledged every message publish
// sent (at most wait_ms), then runs then. A process that ends at once would
// lose a message the client library has not written yet. Returns publish's result.
constexpr int kReplyDeliveryWaitMs = 3000;
int reply_then(const std::function<int()> &publish, const std::function<void()> &then,
               int wait_ms = kReplyDeliveryWaitMs);
}  // namespace cloud
#endif

#endif
