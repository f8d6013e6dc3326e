/* Our stand-in for the modem's location client on a PC: the functions the
 * GNSS engine client calls, with the same names, arguments and results. The
 * simulated modem's location service reports NMEA sentences once a second
 * while a navigation session runs. */
#ifndef IOT_VENDOR_LOC_CLIENT_H
#define IOT_VENDOR_LOC_CLIENT_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void *locClientHandleType;
typedef uint64_t locClientEventMaskType;

#define LOC_CLIENT_INVALID_HANDLE_VALUE ((locClientHandleType)0)

typedef enum {
  eLOC_CLIENT_SUCCESS = 0,
  eLOC_CLIENT_FAILURE_GENERAL = 1,
  eLOC_CLIENT_FAILURE_UNSUPPORTED = 2,
  eLOC_CLIENT_FAILURE_INVALID_PARAMETER = 3,
  eLOC_CLIENT_FAILURE_ENGINE_BUSY = 4,
  eLOC_CLIENT_FAILURE_PHONE_OFFLINE = 5,
  eLOC_CLIENT_FAILURE_TIMEOUT = 6,
  eLOC_CLIENT_FAILURE_SERVICE_NOT_PRESENT = 7,
  eLOC_CLIENT_FAILURE_INVALID_HANDLE = 10,
  eLOC_CLIENT_FAILURE_INTERNAL = 11
} locClientStatusEnumType;

/* Message ids of the location service. */
#define QMI_LOC_START_REQ 0x22
#define QMI_LOC_STOP_REQ 0x23
#define QMI_LOC_EVENT_POSITION_REPORT_IND 0x24
#define QMI_LOC_EVENT_NMEA_IND 0x26

/* Event mask bits. */
#define LOC_EVENT_MASK_POSITION_REPORT 0x00000001ULL
#define LOC_EVENT_MASK_NMEA 0x00000004ULL

#define LOC_FIX_RECURRENCE_PERIODIC 1
#define LOC_FIX_RECURRENCE_SINGLE 2

#define LOC_NMEA_STRING_MAX 200

typedef struct {
  uint8_t sessionId;
  uint8_t fixRecurrence_valid;
  uint32_t fixRecurrence;
  uint8_t intermediateReportState_valid;
  uint32_t intermediateReportState; /* 1 on */
  uint8_t minInterval_valid;
  uint32_t minInterval; /* ms */
  uint8_t configAltitudeAssumed_valid;
  uint32_t configAltitudeAssumed; /* 1 enabled */
} locClientStartReqType;

typedef struct {
  uint8_t sessionId;
} locClientStopReqType;

typedef union {
  const locClientStartReqType *pStartReq;
  const locClientStopReqType *pStopReq;
  const void *pReq;
} locClientReqUnionType;

/* The NMEA event: one sentence, terminated, without its line end. */
typedef struct {
  char nmea[LOC_NMEA_STRING_MAX + 1];
} locClientEventNmeaType;

typedef struct {
  uint32_t sessionStatus;
  uint8_t sessionId;
} locClientEventPositionReportType;

typedef union {
  const locClientEventNmeaType *pNmeaReportEvent;
  const locClientEventPositionReportType *pPositionReportEvent;
  const void *pRawPayload;
} locClientEventIndUnionType;

/* A response indication: its status word first (0 success). */
typedef struct {
  uint32_t status;
} locClientRespIndStatusType;

typedef union {
  const locClientRespIndStatusType *pStatus;
  const void *pRawPayload;
} locClientRespIndUnionType;

typedef void (*locClientEventIndCbType)(locClientHandleType handle, uint32_t eventIndId,
                                        const locClientEventIndUnionType eventIndPayload, void *pClientCookie);
typedef void (*locClientRespIndCbType)(locClientHandleType handle, uint32_t respIndId,
                                       const locClientRespIndUnionType respIndPayload, void *pClientCookie);
typedef void (*locClientErrorCbType)(locClientHandleType handle, int errorId, void *pClientCookie);

typedef struct {
  uint32_t size;
  locClientEventIndCbType eventIndCb;
  locClientRespIndCbType respIndCb;
  locClientErrorCbType errorCb;
} locClientCallbacksType;

locClientStatusEnumType locClientOpen(locClientEventMaskType eventRegMask,
                                      const locClientCallbacksType *pLocClientCallbacks,
                                      locClientHandleType *pLocClientHandle, const void *pClientCookie);
locClientStatusEnumType locClientRegisterEventMask(locClientHandleType handle, locClientEventMaskType eventRegMask);
locClientStatusEnumType locClientSendReq(locClientHandleType handle, uint32_t reqId, locClientReqUnionType reqPayload);
/* Clears *pLocClientHandle; after it returns no callback of the client runs
 * any more (unless it is called from one of them). */
locClientStatusEnumType locClientClose(locClientHandleType *pLocClientHandle);
/* Completes the library's own synchronous requests; this stand-in has none
 * waiting, so it only reports whether the indication was one of them. */
bool loc_sync_process_ind(locClientHandleType client_handle, uint32_t ind_id, void *ind_payload_ptr);

#ifdef __cplusplus
}
#endif

#endif
