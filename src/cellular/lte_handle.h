/* LTE data call: bring-up, connection and registration handlers, routing and
 * DNS, the once-a-second supervision, identity and radio getters; online
 * status, boot code and SNTP time sync. */
#ifndef LTE_HANDLE_H
#define LTE_HANDLE_H

#include "iot/iot_types.h"
#include "iot/ks_network.h"
#include "iot/ks_wwan.h"

IOT_EXTERN_C_BEGIN

/* ---- bring-up and control ---- */
IOT_API int init_lte_common(void);
/* 1 when the call was started, 0 when no IMSI could be read. */
IOT_API int init_lte(void);
IOT_API int release_lte(void);
IOT_API int lte_connect_ctl(int flag);
/* 0 when the modem answered "OK", else -1. */
IOT_API int network_set_airplane_on(void);
IOT_API int network_set_airplane_off(void);
IOT_API int lte_restart(void);
/* Supervision step, once per second from the supervision loop. */
IOT_API int check_lte_network(void);
IOT_API int set_dial_mqtt_success(void);
IOT_API int wakeup_check_sim_online(void);
IOT_API void *check_sim_handle(void *arg);
/* Data-call library thread: connection state of a profile. */
IOT_API void ks_wwan_connstate_cb_func(int profile, E_KS_WWAN_CALL_STATUS_T status, void *context);
/* Default route and name servers of a connected profile. */
IOT_API void setup_wwan_iproute(int profile);
/* NAS indication thread: registration state. */
IOT_API void RegStateHandlerFunc(E_KS_WWAN_NET_REG_STATE_T state);

/* ---- getters ---- */
IOT_API int get_lte_data_status(void);
IOT_API uint8 *get_lte_csq(uint8 *out);
/* 1 with the serving cell, 0 when the query failed (outputs untouched). */
IOT_API int get_lte_cellinfo(int *mcc, int *mnc, int *cell_id, int *lac_id, int *rssi);
IOT_API int get_lte_mccmnc(int *mcc, int *mnc);
/* dst: at least 20 bytes (IMEI, IMSI), 32 bytes (ICCID), 33 bytes (serial
 * number). The text length, 0 when there is none. */
IOT_API int get_imei(char *dst);
IOT_API int get_imsi(char *dst);
IOT_API int get_iccid(char *dst);
IOT_API int get_sn(char *dst);
IOT_API int get_csq(int *out, int *ber);
IOT_API int load_csq(void);
/* out: at least 35 bytes. */
IOT_API int get_modem_info(char *out);
IOT_API int get_skx090_version(void);
IOT_API int post_lte_version_info(void);
IOT_API int check_modem(void);
IOT_API int get_standard(void);
IOT_API int get_lte_iccid(void);

/* ---- online status, boot code, time sync ---- */
IOT_API int load_sntp(void);
IOT_API void *stnp_handle_loop(void *arg);
/* One SNTP exchange with one server; offset in hours. 1 when the clock was set. */
IOT_API int sntp_start(const char *server, int offset);
IOT_API int get_iot_online_status(void);
/* Appends at most 25 bytes (terminator included) to text. */
IOT_API int check_iot_online(char *text);
IOT_API int set_sysboot_code(int code);
IOT_API int report_sysboot_code_to_server(void);
IOT_API void check_delay(void);
IOT_API void rtn_2_zero(char *text);

IOT_EXTERN_C_END

#endif
