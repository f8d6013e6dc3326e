/* Our stand-in for the modem's data-call library (DSI) on a PC: the functions
 * the WWAN API calls, with the same names, arguments and results. Calls are
 * set up by the simulated modem; events arrive on the library's own thread. */
#ifndef IOT_VENDOR_DSI_H
#define IOT_VENDOR_DSI_H

#include <stdint.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DSI_SUCCESS 0
#define DSI_ERROR (-1)

#define DSI_MODE_GENERAL 0

typedef void *dsi_hndl_t;

/* Events (numbers as the library reports them). */
typedef enum {
  DSI_EVT_INVALID = 0,
  DSI_EVT_NET_IS_CONN = 1,
  DSI_EVT_NET_NO_NET = 2,
  DSI_EVT_PHYSLINK_DOWN_STATE = 3,
  DSI_EVT_PHYSLINK_UP_STATE = 4,
  DSI_EVT_NET_RECONFIGURED = 5,
  DSI_EVT_QOS_STATUS_IND = 6,
  DSI_EVT_NET_NEWADDR = 7,
  DSI_EVT_NET_DELADDR = 8,
  DSI_EVT_NET_PARTIAL_CONN = 9,
  DSI_NET_TMGI_ACTIVATED = 10,
  DSI_NET_TMGI_DEACTIVATED = 11,
  DSI_NET_TMGI_ACTIVATED_DEACTIVATED = 12,
  DSI_NET_TMGI_LIST_CHANGED = 13,
  DSI_NET_SAI_LIST_CHANGED = 14,
  DSI_NET_CONTENT_DESC_CONTROL = 15,
  DSI_NET_TMGI_SERVICE_INTERESTED = 16,
  DSI_NET_HANDOFF = 17,
  DSI_EVT_WDS_CONNECTED = 18,
  DSI_EVT_EXTENDED_IP_CONFIG = 19,
  DSI_EVT_MAX
} dsi_net_evt_t;

/* QoS status carried by DSI_EVT_QOS_STATUS_IND. */
#define DSI_QOS_ACTIVATED_EV 1
#define DSI_QOS_SUSPENDED_EV 2
#define DSI_QOS_GONE_EV 3

typedef struct {
  unsigned long flow_id;
  int status; /* DSI_QOS_*_EV */
} dsi_qos_info_t;

typedef struct {
  dsi_qos_info_t qos_info;
} dsi_evt_payload_t;

typedef void (*dsi_net_ev_cb)(dsi_hndl_t hndl, void *user_data, dsi_net_evt_t evt, dsi_evt_payload_t *payload_ptr);

/* Call parameters by identifier. */
typedef enum {
  DSI_CALL_INFO_UMTS_PROFILE_IDX = 1,
  DSI_CALL_INFO_APN_NAME = 2,
  DSI_CALL_INFO_USERNAME = 3,
  DSI_CALL_INFO_PASSWORD = 4,
  DSI_CALL_INFO_AUTH_PREF = 5,
  DSI_CALL_INFO_CDMA_PROFILE_IDX = 6,
  DSI_CALL_INFO_TECH_PREF = 9,
  DSI_CALL_INFO_IP_FAMILY = 11
} dsi_call_param_identifier_t;

/* Text parameters in buf_val (num_val = its length), numbers in num_val. */
typedef struct {
  char *buf_val;
  int num_val;
} dsi_call_param_value_t;

#define DSI_IP_VERSION_4 4
#define DSI_IP_VERSION_6 6
#define DSI_IP_VERSION_4_6 10

#define DSI_CALL_PARAM_TEXT_MAX 150

/* One address: the family word (2 IPv4, 10 IPv6) at byte 0 of the storage and
 * the raw address bytes (4 or 16) from byte 8, for both families. */
typedef struct {
  char valid_addr;
  struct sockaddr_storage addr;
} dsi_addr_t;

typedef struct {
  dsi_addr_t iface_addr_s;
  unsigned int iface_mask;
  dsi_addr_t gtwy_addr_s;
  unsigned int gtwy_mask;
  dsi_addr_t dnsp_addr_s;
  dsi_addr_t dnss_addr_s;
} dsi_addr_info_t;

#define DSI_ADDR_BYTES_OFFSET 8

typedef enum {
  DSI_DATA_BEARER_TECH_UNKNOWN = 0,
  DSI_DATA_BEARER_TECH_LTE = 14,
  DSI_DATA_BEARER_TECH_MAX = 22
} dsi_data_bearer_tech_t;

int dsi_init(int mode);
dsi_hndl_t dsi_get_data_srvc_hndl(dsi_net_ev_cb user_cb_fn, void *user_data);
/* After it returns no event of this handle is delivered any more. */
void dsi_rel_data_srvc_hndl(dsi_hndl_t hndl);
int dsi_set_data_call_param(dsi_hndl_t hndl, dsi_call_param_identifier_t identifier, dsi_call_param_value_t *info);
int dsi_start_data_call(dsi_hndl_t hndl);
int dsi_stop_data_call(dsi_hndl_t hndl);
/* Name of the call's network interface, terminated; DSI_ERROR when not connected
 * or when it does not fit in len. */
int dsi_get_device_name(dsi_hndl_t hndl, char *buf, int len);
/* Fills up to len address sets (IPv4 first); DSI_ERROR when not connected. */
int dsi_get_ip_addr(dsi_hndl_t hndl, dsi_addr_info_t *info_ptr, int len);
dsi_data_bearer_tech_t dsi_get_current_data_bearer_tech(dsi_hndl_t hndl);

#ifdef __cplusplus
}
#endif

#endif
