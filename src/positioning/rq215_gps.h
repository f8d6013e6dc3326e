/* GNSS engine client: the navigation session on the module's location client
 * and the latest NMEA sentence of each kind the engine reported. */
#ifndef RQ215_GPS_H
#define RQ215_GPS_H

#include "iot/iot_types.h"

IOT_EXTERN_C_BEGIN

#define RQ215_NMEA_SLOTS 6
#define RQ215_NMEA_SLOT_SIZE 201 /* 200 characters and the terminator */

/* Slot order of rq215_loc_get_nmea_info. */
enum { NMEA_SLOT_GGA = 0, NMEA_SLOT_VTG, NMEA_SLOT_RMC, NMEA_SLOT_GSA, NMEA_SLOT_GSV, NMEA_SLOT_GLL };

/* 0 when a session was started / a running one stopped, -1 otherwise. */
IOT_API int rq215_loc_start_navigation(void);
IOT_API int rq215_loc_stop_navigation(void);
/* dst: six consecutive 201-byte slots. -1 when dst is null or no session runs. */
IOT_API int rq215_loc_get_nmea_info(char *dst);

IOT_EXTERN_C_END
#endif
