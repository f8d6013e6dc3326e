// Location client stand-in: clients, the start/stop of the navigation session
// and the NMEA events of the simulated modem's location service.
#include "qmi/loc_client.h"

#include <cstring>
#include <mutex>
#include <string>

#include "qmi/cb_registry.h"
#include "qmi/modem_link.h"

namespace {

using modemwire::Msg;

// id, cbs and cookie are fixed before the client enters the registry, so callbacks read them
// without its lock; mask can change later and is read and written under it.
struct Client {
  long long id = 0;
  locClientCallbacksType cbs{};
  void *cookie = nullptr;
  locClientEventMaskType mask = 0;
  int inflight = 0;
  bool orphan = false;
};

qmisim::CbRegistry<Client> &clients() {
  static auto *r = new qmisim::CbRegistry<Client>;
  return *r;
}

// Runs on the "loc" dispatcher thread. The payloads are locals of this function, so a callback
// must copy what it wants to keep. run looks each client up again, as it may have been closed
// since the snapshot was taken.
void on_event(const Msg &m) {
  if (m.verb == "loc.nmea") {
    long long id = m.num("client", -1);
    std::string text = m.str("text");
    if (text.size() > LOC_NMEA_STRING_MAX) return;  // not an NMEA sentence of the engine
    locClientEventNmeaType ev{};
    // ev starts zeroed, which supplies the terminator: a text of 200 characters fills nmea[0] to
    // nmea[199] and leaves nmea[200] at zero.
    std::memcpy(ev.nmea, text.data(), text.size());
    for (Client *c : clients().snapshot([&](const Client &x) { return x.id == id && (x.mask & LOC_EVENT_MASK_NMEA); })) {
      clients().run(c, [&] {
        locClientEventIndUnionType u{};
        u.pNmeaReportEvent = &ev;
        if (c->cbs.eventIndCb) c->cbs.eventIndCb(c, QMI_LOC_EVENT_NMEA_IND, u, c->cookie);
      });
    }
  } else if (m.verb == "loc.pos") {
    // Position report: the simulated engine sends its session state only,
    // or no payload at all when told to.
    long long id = m.num("client", -1);
    locClientEventPositionReportType pos{};
    pos.sessionStatus = 0;
    pos.sessionId = 1;
    bool null_payload = m.num("null", 0) != 0;
    for (Client *c : clients().snapshot(
             [&](const Client &x) { return x.id == id && (x.mask & LOC_EVENT_MASK_POSITION_REPORT); })) {
      clients().run(c, [&] {
        locClientEventIndUnionType u{};
        // A nonzero "null" field in the message gives the callback a null pointer, so it must test
        // before reading.
        u.pPositionReportEvent = null_payload ? nullptr : &pos;
        if (c->cbs.eventIndCb) c->cbs.eventIndCb(c, QMI_LOC_EVENT_POSITION_REPORT_IND, u, c->cookie);
      });
    }
  } else if (m.verb == "loc.resp") {
    long long id = m.num("client", -1);
    locClientRespIndStatusType st{static_cast<uint32_t>(m.num("status", 0))};
    uint32_t msg = static_cast<uint32_t>(m.num("msg", 0));
    for (Client *c : clients().snapshot([&](const Client &x) { return x.id == id; })) {
      clients().run(c, [&] {
        locClientRespIndUnionType u{};
        u.pStatus = &st;
        if (c->cbs.respIndCb) c->cbs.respIndCb(c, msg, u, c->cookie);
      });
    }
  } else if (m.verb == "link.lost") {
    // Goes to every client, whatever its mask and whether or not a session runs. The client stays
    // registered and still has to be closed.
    for (Client *c : clients().snapshot([](const Client &) { return true; })) {
      clients().run(c, [&] {
        if (c->cbs.errorCb) c->cbs.errorCb(c, eLOC_CLIENT_FAILURE_SERVICE_NOT_PRESENT, c->cookie);
      });
    }
  }
}

void ensure_subscribed() {
  static std::once_flag once;
  std::call_once(once, [] { qmisim::subscribe("loc.", "loc", on_event); });
}

bool call_ok(Msg q, Msg &r, int timeout_ms = 5000) {
  return qmisim::call(std::move(q), r, timeout_ms) == qmisim::CallResult::Ok && r.verb == "ok";
}

}  // namespace

extern "C" {

locClientStatusEnumType locClientOpen(locClientEventMaskType eventRegMask,
                                      const locClientCallbacksType *pLocClientCallbacks,
                                      locClientHandleType *pLocClientHandle, const void *pClientCookie) {
  // Only eventIndCb is required; the other callbacks are tested for null before use. A failure
  // here leaves *pLocClientHandle untouched, a later one leaves it invalid.
  if (!pLocClientCallbacks || !pLocClientHandle || !pLocClientCallbacks->eventIndCb)
    return eLOC_CLIENT_FAILURE_INVALID_PARAMETER;
  *pLocClientHandle = LOC_CLIENT_INVALID_HANDLE_VALUE;
  ensure_subscribed();
  Msg r;
  qmisim::CallResult res = qmisim::call(Msg('Q', "loc.open"), r, 5000);
  // Without an answer the service counts as not present; an answer that refuses is a general
  // failure.
  if (res != qmisim::CallResult::Ok) return eLOC_CLIENT_FAILURE_SERVICE_NOT_PRESENT;
  if (r.verb != "ok" || !r.has("client")) return eLOC_CLIENT_FAILURE_GENERAL;
  auto *c = new Client;
  c->id = r.num("client", 0);
  c->cbs = *pLocClientCallbacks;
  c->cookie = const_cast<void *>(pClientCookie);
  c->mask = eventRegMask;
  // The dispatcher thread can find the client from here on, so its fields are filled first.
  clients().add(c);
  *pLocClientHandle = c;
  return eLOC_CLIENT_SUCCESS;
}

locClientStatusEnumType locClientRegisterEventMask(locClientHandleType handle, locClientEventMaskType eventRegMask) {
  if (!clients().with(static_cast<Client *>(handle), [&](Client *c) { c->mask = eventRegMask; }))
    return eLOC_CLIENT_FAILURE_INVALID_HANDLE;
  return eLOC_CLIENT_SUCCESS;
}

// Takes the id under the registry lock and sends without it, because the wait can last 5 seconds
// and the dispatcher thread needs that lock. An unknown request id is turned down before anything
// is sent.
locClientStatusEnumType locClientSendReq(locClientHandleType handle, uint32_t reqId, locClientReqUnionType reqPayload) {
  long long id = 0;
  if (!clients().with(static_cast<Client *>(handle), [&](Client *c) { id = c->id; }))
    return eLOC_CLIENT_FAILURE_INVALID_HANDLE;
  Msg q('Q', "");
  q.setn("client", id);
  if (reqId == QMI_LOC_START_REQ) {
    const locClientStartReqType *s = reqPayload.pStartReq;
    if (!s) return eLOC_CLIENT_FAILURE_INVALID_PARAMETER;
    q.verb = "loc.start";
    q.setn("session", s->sessionId);
    // An optional field is sent only when its _valid flag is set, which keeps an omitted value
    // apart from a zero.
    if (s->fixRecurrence_valid) q.setn("recurrence", s->fixRecurrence);
    if (s->intermediateReportState_valid) q.setn("intermediate", s->intermediateReportState);
    if (s->minInterval_valid) q.setn("min_interval", s->minInterval);
    if (s->configAltitudeAssumed_valid) q.setn("altitude_assumed", s->configAltitudeAssumed);
  } else if (reqId == QMI_LOC_STOP_REQ) {
    const locClientStopReqType *s = reqPayload.pStopReq;
    if (!s) return eLOC_CLIENT_FAILURE_INVALID_PARAMETER;
    q.verb = "loc.stop";
    q.setn("session", s->sessionId);
  } else {
    return eLOC_CLIENT_FAILURE_UNSUPPORTED;
  }
  Msg r;
  return call_ok(q, r) ? eLOC_CLIENT_SUCCESS : eLOC_CLIENT_FAILURE_GENERAL;
}

// From another thread remove waits for this client's running callback, so the caller must not hold
// a lock that callback needs. From the client's own callback it returns Orphaned, and run deletes
// the client once the callback returns. A second close through the same variable finds the cleared
// handle and gets INVALID_HANDLE.
locClientStatusEnumType locClientClose(locClientHandleType *pLocClientHandle) {
  if (!pLocClientHandle) return eLOC_CLIENT_FAILURE_INVALID_PARAMETER;
  auto *c = static_cast<Client *>(*pLocClientHandle);
  long long id = 0;
  if (!clients().with(c, [&](Client *x) { id = x->id; })) return eLOC_CLIENT_FAILURE_INVALID_HANDLE;
  qmisim::Removed how = clients().remove(c, qmisim::on_dispatcher("loc"));
  if (how == qmisim::Removed::NotFound) return eLOC_CLIENT_FAILURE_INVALID_HANDLE;
  *pLocClientHandle = LOC_CLIENT_INVALID_HANDLE_VALUE;
  Msg q('Q', "loc.close");
  q.setn("client", id);
  Msg r;
  // The result is ignored and the wait kept to 1 second, so that the client is given up even when
  // the modem does not answer.
  call_ok(q, r, 1000);
  if (how == qmisim::Removed::DeleteNow) delete c;
  return eLOC_CLIENT_SUCCESS;
}

bool loc_sync_process_ind(locClientHandleType, uint32_t, void *) { return false; }

}  // extern "C"

namespace qmisim {
void loc_reset_for_tests() { clients().clear(); }
}  // namespace qmisim
