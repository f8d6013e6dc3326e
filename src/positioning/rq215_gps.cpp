// GNSS engine client: the navigation session and the six sentence slots.
// Start and stop are serialised by one lock. The client record is published
// and freed under the NMEA lock, so an event arriving around a stop sees either
// a live record or none; the client is closed without the NMEA lock because
// the close waits for a callback that may be running (and waiting for it).
#include "positioning/rq215_gps.h"

#include <atomic>
#include <cstring>
#include <new>
#include <string_view>

#include "core/iot_log.h"
#include "platform/platform.h"
#include "positioning/positioning_internal.h"
#include "qmi/loc_client.h"

namespace {

constexpr uint8_t kSessionId = 1;

struct ClientRecord {
  locClientHandleType handle = LOC_CLIENT_INVALID_HANDLE_VALUE;
  char slot[RQ215_NMEA_SLOTS][RQ215_NMEA_SLOT_SIZE] = {};
};

struct Client {
  std::mutex start_stop;
  std::atomic<int> gps_start_flag{0};
  ClientRecord *g_priv = nullptr;  // under the NMEA lock
};

Client &client() {
  static Client *c = new Client;  // lives for the process: the engine's thread may call late
  return *c;
}

constexpr const char *kKinds[RQ215_NMEA_SLOTS] = {"$GPGGA", "$GPVTG", "$GPRMC", "$GPGSA", "$GPGSV", "$GPGLL"};

void event_cb(locClientHandleType, uint32_t event_id, const locClientEventIndUnionType payload, void *);
void resp_cb(locClientHandleType, uint32_t message_id, const locClientRespIndUnionType payload, void *);

const locClientCallbacksType rq215_loc_api_callbacks = {16, event_cb, resp_cb, nullptr};

bool send_session_req(locClientHandleType h, bool start) {
  locClientReqUnionType u{};
  locClientStartReqType s{};
  locClientStopReqType t{};
  if (start) {
    s.sessionId = kSessionId;
    s.fixRecurrence_valid = 1;
    s.fixRecurrence = LOC_FIX_RECURRENCE_PERIODIC;
    s.intermediateReportState_valid = 1;
    s.intermediateReportState = 1;
    s.minInterval_valid = 1;
    s.minInterval = 0;
    s.configAltitudeAssumed_valid = 1;
    s.configAltitudeAssumed = 1;
    u.pStartReq = &s;
  } else {
    t.sessionId = kSessionId;
    u.pStopReq = &t;
  }
  return locClientSendReq(h, start ? QMI_LOC_START_REQ : QMI_LOC_STOP_REQ, u) == eLOC_CLIENT_SUCCESS;
}

// Publishes or withdraws the record; returns the one it replaced.
ClientRecord *swap_record(ClientRecord *rec) {
  std::lock_guard<std::mutex> g(positioning::nmea_lock());
  ClientRecord *old = client().g_priv;
  client().g_priv = rec;
  return old;
}

void close_and_free(ClientRecord *rec, const char *caller) {
  locClientHandleType h = rec->handle;
  if (h != LOC_CLIENT_INVALID_HANDLE_VALUE && locClientClose(&h) != eLOC_CLIENT_SUCCESS)
    keste_log(MLOG_ERROR, "%d/%s locClientClose error.\n", __LINE__, caller);
  swap_record(nullptr);
  delete rec;
}

int open_client(ClientRecord *&out) {
  auto *rec = new (std::nothrow) ClientRecord;
  if (!rec) {
    keste_log(MLOG_ERROR, "%d/%s malloc error.\n", __LINE__, "rq215_gps_open");
    return -1;
  }
  locClientHandleType h = LOC_CLIENT_INVALID_HANDLE_VALUE;
  if (locClientOpen(~0ULL, &rq215_loc_api_callbacks, &h, nullptr) != eLOC_CLIENT_SUCCESS) {
    rec->handle = LOC_CLIENT_INVALID_HANDLE_VALUE;
    delete rec;
    keste_log(MLOG_ERROR, "%d/%s Could not initialize Loc Api Client.\n", __LINE__, "rq215_gps_open");
    return -1;
  }
  rec->handle = h;
  if (locClientRegisterEventMask(h, ~0ULL) != eLOC_CLIENT_SUCCESS)
    keste_log(MLOG_ERROR, "%d/%s locClientRegisterEventMask failed.\n", __LINE__, "rq215_gps_open");
  swap_record(rec);
  out = rec;
  return 0;
}

// The slot of the first kind, in slot order, found anywhere in the text; -1
// for none. One pass over the text's "$GP" marks.
int kind_slot(std::string_view text) {
  unsigned found = 0;
  for (size_t p = text.find("$GP"); p != std::string_view::npos; p = text.find("$GP", p + 1)) {
    std::string_view kind = text.substr(p, 6);
    for (int i = 0; i < RQ215_NMEA_SLOTS; ++i)
      if (kind == kKinds[i]) found |= 1u << i;
  }
  for (int i = 0; i < RQ215_NMEA_SLOTS; ++i)
    if (found & (1u << i)) return i;
  return -1;
}

void event_cb(locClientHandleType, uint32_t event_id, const locClientEventIndUnionType payload, void *) {
  std::lock_guard<std::mutex> g(positioning::nmea_lock());
  ClientRecord *rec = client().g_priv;
  if (!rec) return;  // stopped: the engine's late events find no record
  if (event_id == QMI_LOC_EVENT_POSITION_REPORT_IND) {
    if (!payload.pPositionReportEvent)
      keste_log(MLOG_ERROR, "%d/%s PositionReportEvent is NULL when it shouldn't be.\n", __LINE__,
                "rq215_loc_api_event_ind_callback");
    return;
  }
  if (event_id != QMI_LOC_EVENT_NMEA_IND || !payload.pNmeaReportEvent) return;
  const char *raw = payload.pNmeaReportEvent->nmea;
  size_t len = strnlen(raw, sizeof payload.pNmeaReportEvent->nmea);
  // A slot holds 200 characters and the terminator: a longer text is no
  // sentence of the engine and is dropped like an unknown kind.
  if (len > RQ215_NMEA_SLOT_SIZE - 1) return;
  int i = kind_slot(std::string_view(raw, len));
  if (i < 0) return;
  memset(rec->slot[i], 0, sizeof rec->slot[i]);
  memcpy(rec->slot[i], raw, len);
  if (i == NMEA_SLOT_GSV) rq215_get_all_gpgsv_data(rec->slot[i]);
}

bool known_sync_id(uint32_t id) {
  return id == 0x4A || (id >= 0x4C && id <= 0x4F) || (id >= 0x56 && id <= 0x5B) || id == 0x68 || id == 0x6F;
}

void resp_cb(locClientHandleType handle, uint32_t message_id, const locClientRespIndUnionType payload, void *) {
  loc_sync_process_ind(handle, message_id, const_cast<void *>(payload.pRawPayload));
  uint32_t status = 0;
  if (payload.pRawPayload) memcpy(&status, payload.pRawPayload, sizeof status);
  if (status == 0 && !known_sync_id(message_id))
    plat::console_printf("%d/%s Error - invalid msg type in cb: %u.\n", __LINE__, "rq215_loc_api_resp_ind_callback",
                         message_id);
}

}  // namespace

extern "C" {

// Exported under the names the location client is given; the same functions as the set above.
IOT_API void rq215_loc_api_event_ind_callback(locClientHandleType handle, uint32_t event_id,
                                              const locClientEventIndUnionType payload, void *cookie) {
  event_cb(handle, event_id, payload, cookie);
}

IOT_API void rq215_loc_api_resp_ind_callback(locClientHandleType handle, uint32_t message_id,
                                             const locClientRespIndUnionType payload, void *cookie) {
  resp_cb(handle, message_id, payload, cookie);
}

IOT_API int rq215_loc_start_navigation(void) {
  Client &c = client();
  std::lock_guard<std::mutex> g(c.start_stop);
  if (c.gps_start_flag.load()) {
    keste_log(MLOG_ERROR, "%d/%s gps has been started.\n", __LINE__, __func__);
    return -1;
  }
  ClientRecord *rec = nullptr;
  if (open_client(rec) != 0) {
    keste_log(MLOG_ERROR, "%d/%s rq215_gps_open failed.\n", __LINE__, __func__);
    return -1;
  }
  if (!send_session_req(rec->handle, true)) {
    keste_log(MLOG_ERROR, "%d/%s locClientSendReq error.\n", __LINE__, __func__);
    // Nothing else would ever close this client or free its record.
    close_and_free(rec, __func__);
    return -1;
  }
  c.gps_start_flag.store(1);
  keste_log(MLOG_TRACE, "%d/%s success.\n", __LINE__, __func__);
  return 0;
}

IOT_API int rq215_loc_stop_navigation(void) {
  Client &c = client();
  std::lock_guard<std::mutex> g(c.start_stop);
  if (!c.gps_start_flag.load()) {
    keste_log(MLOG_ERROR, "%d/%s gps not start.\n", __LINE__, __func__);
    return -1;
  }
  ClientRecord *rec = nullptr;
  {
    std::lock_guard<std::mutex> n(positioning::nmea_lock());
    rec = c.g_priv;
  }
  if (rec) {
    if (!send_session_req(rec->handle, false))
      keste_log(MLOG_ERROR, "%d/%s locClientSendReq error.\n", __LINE__, __func__);
    close_and_free(rec, __func__);
  }
  c.gps_start_flag.store(0);
  keste_log(MLOG_TRACE, "%d/%s success.\n", __LINE__, __func__);
  return 0;
}

IOT_API int rq215_loc_get_nmea_info(char *dst) {
  if (!dst) return -1;
  std::lock_guard<std::mutex> g(positioning::nmea_lock());
  ClientRecord *rec = client().g_priv;
  if (!rec || !client().gps_start_flag.load()) return -1;
  memset(dst, 0, RQ215_NMEA_SLOTS * RQ215_NMEA_SLOT_SIZE);
  memcpy(dst, rec->slot, sizeof rec->slot);
  return 0;
}

}  // extern "C"

namespace positioning {

void client_reset_for_tests() {
  if (client().gps_start_flag.load()) rq215_loc_stop_navigation();
}

}  // namespace positioning
