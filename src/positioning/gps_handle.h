/* NMEA processing and GPS control: the position state, the satellite list,
 * the getters the reports, the links and the factory tester read, and the
 * control loop that switches the receiver on and off. */
#ifndef GPS_HANDLE_H
#define GPS_HANDLE_H

#include "iot/iot_types.h"

IOT_EXTERN_C_BEGIN

/* Position record, 80 bytes, fields back to back. */
typedef struct __attribute__((packed)) gps_info_t {
  int32_t course;    /* whole degrees */
  int32_t snr_sum;   /* sum of the four highest SNRs, dB-Hz */
  int32_t reserved0; /* 0 */
  float speed;       /* km/h */
  float altitude;    /* metres above mean sea level */
  double longitude;  /* degrees, negative west */
  double latitude;   /* degrees, negative south */
  uint8 untouched[32]; /* never written: keeps what the caller put there */
  int32_t reserved1; /* 0 */
  int32_t reserved2; /* 0 */
  int32_t satellites; /* used in the fix, 3 or more */
} gps_info_t;

#define GPS_SNR_MAX 32
#define GPS_FIELD_SIZE 16

typedef struct gps_snr_entry_t {
  char num[GPS_FIELD_SIZE];
  char snr[GPS_FIELD_SIZE];
} gps_snr_entry_t;

typedef struct gps_snr_data_t {
  int count;
  gps_snr_entry_t sat[GPS_SNR_MAX];
} gps_snr_data_t;

IOT_API int init_gps(void);
IOT_API int deinit_gps(void);
IOT_API int gps_module_ctl(int flag);
IOT_API int iot_get_gps_info(gps_info_t *record);
IOT_API int get_gps_list(char *lon_hemisphere, uint32 *lon, char *lat_hemisphere, uint32 *lat, uint8 *speed,
                         uint16 *snr_sum, int *altitude, int *course);
IOT_API int iot_get_gps_snr_data(gps_snr_data_t *list);
IOT_API int iot_get_gps_snr_num(int threshold);
IOT_API void set_factory_mode(int mode);
IOT_API int get_factory_mode(void);

/* The sentence steps, for the control loop and its tests. */
/* 1 when the two hex digits after '*' match the XOR between '$' and '*'. */
IOT_API int check_data_invalid(const char *text);
/* Up to four fields after the n-th comma into 16-byte buffers (null skips). 1 / 0. */
IOT_API int get_offset_value_list(const char *text, int n, char *f0, char *f1, char *f2, char *f3);
/* ddmm.mmmm (n degree digits) to micro-degrees, rounded; 0 when it is no coordinate. */
IOT_API uint32 name_text_2_float(const char *text, int n);
IOT_API int check_gps_gga(const char *text);
IOT_API int check_gps_rmc(const char *text);
IOT_API int check_gps_vtg(const char *text);
IOT_API int check_gps_gsv(void);
/* One GSV sentence into the cycle being collected (caller holds the NMEA lock). */
IOT_API int rq215_get_all_gpgsv_data(const char *text);
IOT_API int rq215_get_excellent_gpgsv_data(gps_snr_data_t *list);
/* Copy of src with every empty field between commas filled with "0";
 * 0 when it does not fit dst. */
IOT_API int rq215_change_gpgsv_data(const char *src, char *dst, int dst_size);
IOT_API void tl_quicksort(uint8 *values, int n);
/* slots: the six sentence slots of rq215_loc_get_nmea_info. */
IOT_API int check_gps_nmea_data(const char *slots);
/* One second of the control loop: the receiver switched on after a wake-up or
 * its pause, then the sentences read and a poor fix switching it off. */
IOT_API int gps_handle_task(void);
IOT_API void *gps_handle_loop(void *arg);

IOT_EXTERN_C_END
#endif
