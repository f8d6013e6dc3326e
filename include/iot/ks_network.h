/* Network registration and cell API of the module's platform layer.
 * Results: 0 success, -1 failure (unless stated). */
#ifndef IOT_KS_NETWORK_H
#define IOT_KS_NETWORK_H

#include "iot/iot_types.h"

IOT_EXTERN_C_BEGIN

typedef struct {
  char mcc[4];
  char mnc[4];
  int cell_id;
  int lac_id;
  int csq_rssi; /* dBm */
} ks_cellinfo_s_type;

typedef enum {
  E_KS_WWAN_REG_NOT_REGISTERED = 0,
  E_KS_WWAN_REG_REGISTERED_HOME_NETWORK = 1,
  E_KS_WWAN_REG_NOT_REGISTERED_SEARCHING_NOW = 2,
  E_KS_WWAN_REG_DENIED = 3,
  E_KS_WWAN_REG_UNKNOWN = 4,
  E_KS_WWAN_REG_ROAMING = 5
} E_KS_WWAN_NET_REG_STATE_T;

typedef enum {
  E_KS_NW_RAT_NO_SVC = 0,
  E_KS_NW_RAT_GSM = 1,
  E_KS_NW_RAT_UTRAN = 2,
  E_KS_NW_RAT_GSMW_EGPRS = 3,
  E_KS_NW_RAT_UTRANW_HSDPA = 4,
  E_KS_NW_RAT_UTRANW_HSUPA = 5,
  E_KS_NW_RAT_UTRANW_HSDPA_AND_HSUPA = 6,
  E_KS_NW_RAT_E_UTRAN = 7
} E_KS_NW_RADIO_ACCESS_TYPE_T;

typedef void (*KS_NW_RegStateHandlerFunc_t)(E_KS_WWAN_NET_REG_STATE_T state);

IOT_API int KS_NW_GetRegState(E_KS_NW_RADIO_ACCESS_TYPE_T *rat, E_KS_WWAN_NET_REG_STATE_T *state, int *rssi, int *ber);
IOT_API int KS_NW_GetNetworkNameMccMnc(char *nameStr, int nameLen, char *mccStr, int mccLen, char *mncStr, int mncLen);
IOT_API int KS_NW_AddRegStateEventHandler(KS_NW_RegStateHandlerFunc_t handlerPtr);
/* 0 also when the modem reports no LTE cell (the record is left as it was). */
IOT_API int KS_NW_GetCurrCellInfo(ks_cellinfo_s_type *cell_info);
/* cell_info points to the caller's array pointer; returns the entries written. */
IOT_API int KS_NW_GetNgbrCellInfo(ks_cellinfo_s_type **cell_info, int len);

IOT_EXTERN_C_END

#endif
