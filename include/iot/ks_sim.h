/* SIM card API of the module's platform layer. Results: 0 success, -1 failure
 * (unless stated). */
#ifndef IOT_KS_SIM_H
#define IOT_KS_SIM_H

#include "iot/iot_types.h"

IOT_EXTERN_C_BEGIN

typedef enum {
  E_KS_SIM_STAT_NOT_INSERTED = 0,
  E_KS_SIM_STAT_READY = 1,
  E_KS_SIM_STAT_READY_PIN = 2,
  E_KS_SIM_STAT_PIN_REQ = 3,
  E_KS_SIM_STAT_PUK_REQ = 4,
  E_KS_SIM_STAT_BUSY = 5,
  E_KS_SIM_STAT_BLOCKED = 6,
  E_KS_SIM_STAT_UNKNOWN = 7
} E_KS_SIM_STATES_T;

#define KS_SIM_OPERATOR_LOCK_MAX 10

IOT_API int KS_SIM_GetICCID(char *iccid, int iccidLen);
IOT_API int KS_SIM_GetIMSI(char *imsi, int imsiLen);
IOT_API E_KS_SIM_STATES_T KS_SIM_GetState(void);
IOT_API int KS_SIM_VerifyPIN(const char *pin);
IOT_API int KS_SIM_Lock(const char *pin);
IOT_API int KS_SIM_Unlock(const char *pin);
IOT_API int KS_SIM_ChangePIN(const char *old_pin, const char *new_pin);
IOT_API int KS_SIM_Unblock(const char *puk, const char *newpin);
/* Retries left, or -1. */
IOT_API int KS_SIM_GetPINTriesCnt(void);
IOT_API int KS_SIM_GetPUKTriesCnt(void);
/* num codes (1 to 10) follow, each a text of digits (the operators' PLMN codes). */
IOT_API int KS_SIM_Operator_Lock(int num, const char *code1, ...);
IOT_API int KS_SIM_Operator_Unlock(void);
/* *state: 0 unlocked, 1 locked to this SIM. */
IOT_API int KS_SIM_Get_Operator_Lockstate(int *state);
/* The subscriber number; -1 when the card holds none. */
IOT_API int KS_SIM_GetNumber(char *number, int numberLen);

IOT_EXTERN_C_END

#endif
