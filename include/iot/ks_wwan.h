/* WWAN data-call API of the module's platform layer: up to eight call
 * profiles (1-8), each bound to a data-call handle and to the modem's stored
 * 3GPP profile of the same index. Results: 0 success, -1 failure. */
#ifndef IOT_KS_WWAN_H
#define IOT_KS_WWAN_H

#include <sys/socket.h>

#include "iot/iot_types.h"

/* Declares control of cellular data calls, each chosen by its profile index: the access settings,
   starting and stopping, and the resulting address, device name and bearer. The call state can be
   polled or received through a handler, which is given the profile index and can therefore serve
   several calls. */
IOT_EXTERN_C_BEGIN

#define KS_WWAN_MAX_PROFILES 8

typedef enum {
  E_KS_WWAN_CALL_STATUS_IDLE = 0,
  E_KS_WWAN_CALL_STATUS_CONNECTING = 1,
  E_KS_WWAN_CALL_STATUS_CONNECTED = 2,
  E_KS_WWAN_CALL_STATUS_DISCONNECTING = 3
} E_KS_WWAN_CALL_STATUS_T;

/* The dual-stack value is the sum 4 + 6 = 10. Combining the two with OR would give 4 | 6 = 6,
   which is plain IPv6. */
typedef enum {
  E_KS_IP_VERSION_4 = 4,
  E_KS_VERSION_6 = 6,
  E_KS_IP_VERSION_4_6 = 10
} E_KS_WWAN_IP_VERSION_T;

/* The values act as a two-bit mask: PAP is 1, CHAP is 2, and both together are 1 | 2 = 3. */
typedef enum {
  E_KS_AUTH_PREF_PAP_CHAP_NOT_ALLOWED = 0,
  E_KS_AUTH_PREF_PAP_ONLY_ALLOWED = 1,
  E_KS_AUTH_PREF_CHAP_ONLY_ALLOWED = 2,
  E_KS_AUTH_PREF_PAP_CHAP_BOTH_ALLOWED = 3
} E_KS_WWAN_AUTH_PREF_T;

typedef enum {
  E_KS_DATA_BEARER_TECH_UNKNOWN = 0,
  E_KS_DATA_BEARER_TECH_CDMA_1X = 1,
  E_KS_DATA_BEARER_TECH_EVDO_REV0 = 2,
  E_KS_DATA_BEARER_TECH_EVDO_REVA = 3,
  E_KS_DATA_BEARER_TECH_EVDO_REVB = 4,
  E_KS_DATA_BEARER_TECH_EHRPD = 5,
  E_KS_DATA_BEARER_TECH_FMC = 6,
  E_KS_DATA_BEARER_TECH_HRPD = 7,
  E_KS_DATA_BEARER_TECH_3GPP2_WLAN = 8,
  E_KS_DATA_BEARER_TECH_WCDMA = 9,
  E_KS_DATA_BEARER_TECH_GPRS = 10,
  E_KS_DATA_BEARER_TECH_HSDPA = 11,
  E_KS_DATA_BEARER_TECH_HSUPA = 12,
  E_KS_DATA_BEARER_TECH_EDGE = 13,
  E_KS_DATA_BEARER_TECH_LTE = 14,
  E_KS_DATA_BEARER_TECH_HSDPA_PLUS = 15,
  E_KS_DATA_BEARER_TECH_DC_HSDPA_PLUS = 16,
  E_KS_DATA_BEARER_TECH_HSPA = 17,
  E_KS_DATA_BEARER_TECH_64_QAM = 18,
  E_KS_DATA_BEARER_TECH_TDSCDMA = 19,
  E_KS_DATA_BEARER_TECH_GSM = 20,
  E_KS_DATA_BEARER_TECH_3GPP_WLAN = 21,
  /* One past the last technology, so it serves as a bound and not as a bearer. */
  E_KS_DATA_BEARER_TECH_MAX = 22
} E_KS_DATA_BEARER_TECH_T;

/* Each storage as the data-call library filled it: the family word (2 IPv4,
 * 10 IPv6) at byte 0 and the raw address bytes (4 or 16) from byte 8. */
typedef struct {
  /* With the address at byte 8, a cast to sockaddr_in does not work for IPv4: on Linux that struct
     keeps its address at byte 4. */
  struct sockaddr_storage iface_addr_s;
  struct sockaddr_storage gtwy_addr_s;
  struct sockaddr_storage dnsp_addr_s;
  struct sockaddr_storage dnss_addr_s;
} KS_wwan_ip_info_t;

typedef struct {
  /* Each family has its own flag; test it before reading the block that follows. */
  uint16 v4_valid;
  KS_wwan_ip_info_t v4;
  uint16 v6_valid;
  KS_wwan_ip_info_t v6;
} KS_wwan_ip_addr_t;

typedef void (*KS_WWAN_ConnectionStateHandlerFunc_t)(int profileId, E_KS_WWAN_CALL_STATUS_T status, void *contextPtr);

IOT_API int KS_WWAN_AddConnStateEventHandler(KS_WWAN_ConnectionStateHandlerFunc_t handler, void *contextPtr);
IOT_API int KS_WWAN_Initialize(void);
IOT_API int KS_WWAN_GetAPN(int profileId, char *apn, int apnLen, char *userName, int userLen, char *password,
                           int pwdLen);
IOT_API int KS_WWAN_SetAPN(int profileId, const char *apn, const char *userName, const char *password);
IOT_API int KS_WWAN_SetIPVersion(int profileId, E_KS_WWAN_IP_VERSION_T ip_version);
IOT_API int KS_WWAN_SetAuthPref(int profileId, E_KS_WWAN_AUTH_PREF_T auth);
IOT_API int KS_WWAN_StartDataCall(int profileId);
IOT_API int KS_WWAN_StopDataCall(int profileId);
/* The state goes out through the pointer because IDLE is 0, the same number as the success result. */
IOT_API int KS_WWAN_GetDataState(int profileId, E_KS_WWAN_CALL_STATUS_T *status);
IOT_API int KS_WWAN_GetDeviceName(int profileId, char *buf, int len);
IOT_API int KS_WWAN_GetIPAddr(int profileId, KS_wwan_ip_addr_t *info_ptr);
/* An E_KS_DATA_BEARER_TECH_T, or -1. */
IOT_API int KS_WWAN_GetCurrentData_BearerTech(int profileId);

IOT_EXTERN_C_END

#endif
