/* Telemetry: the report thread with its tidy and battery data reports, the
 * event and common data reports, and the extra-data and battery replies. */
#ifndef TELEMETRY_H
#define TELEMETRY_H

#include "iot/iot_types.h"

IOT_EXTERN_C_BEGIN

#define TIDY_REPORT_SIZE 34
#define BATTERY_REPORT_SIZE 19
#define EVENT_REPORT_SIZE 11
#define COMMON_REPORT_SIZE 108
#define EXTRA_RESPONSE_SIZE 204
#define BATTERY_REPLY_SIZE 84
/* A request carries its MsgId in bytes 4 to 7. */
#define TELEMETRY_REQUEST_MIN 8

/* Event codes. */
#define EVENT_FALL 1
#define EVENT_MOVED_LOCKED 2
#define EVENT_MAIN_BATTERY_LOST 3

/* Starts the report thread and the system-backup check thread; returns 1. */
IOT_API int init_rq215x(void);
IOT_API void *rp215s_handle_loop(void *arg);
IOT_API void *rp215_recovery_handle_loop(void *arg);
/* One report-loop cycle. 1 when reporting was allowed, else 0. */
IOT_API int check_loop(void);

/* Build and publish one report: the publish result, 0 when nothing was sent. */
IOT_API int post_iot_tidy_data_message(void);
/* The number of battery reports published. */
IOT_API int post_iot_battery_data_message(void);
IOT_API int post_iot_common_data_message(void);
IOT_API int post_iot_event_trigger_message(int code);

/* Extra-data reply: request (at least its MsgId), the ICCID packed two digits
 * a byte (10 bytes); out holds EXTRA_RESPONSE_SIZE bytes. */
IOT_API int build_extra_response(const uint8 *request, const uint8 *iccid, uint8 *out, uint16 *out_len);
IOT_API int post_iot_extra_message(const char *id, const uint8 *request, int len);
/* Battery reply for battery index 0..2; out holds BATTERY_REPLY_SIZE bytes. */
IOT_API int build_battery_response(const uint8 *request, const uint8 *index, uint8 *out, uint16 *out_len);
/* The number of battery replies published. */
IOT_API int iot_battery_task_handle(const char *id, const uint8 *request, int len);

IOT_EXTERN_C_END

#ifdef __cplusplus
#include <cstdint>

#include "peripherals/tarlo_ecu.h"
#include "peripherals/tarlo_ecu_battery.h"

namespace events {
class Sink;
}
namespace cloud {
// The sink start-up hands to the modules below the cloud (core/event_sink.h).
events::Sink &event_sink();
}  // namespace cloud

namespace telemetry {

// A GNSS fix as the reports use it.
struct Position {
  double latitude;   // degrees, south negative
  double longitude;  // degrees, west negative
  float altitude;    // metres
  int32_t snr_sum;
};

// The position through the GNSS record's own layout (80 bytes, packed).
constexpr int kGpsRecordSize = 80;
int gps_position(Position *out);  // 1 with a fix (the position provider)
void position_from_record(const unsigned char *rec, Position *out);
// The vehicle provider's records, by value.
mc_info_t mc_info();
battery_info_t battery_info();

// Fresh report counters (both at 0).
void reset_for_tests();
// Stops the report loop and the system-backup check that init_rq215x
// started, each waiting at most bound_ms; true when neither runs any more.
bool stop_threads(int bound_ms = 5000);

}  // namespace telemetry
#endif

#endif
