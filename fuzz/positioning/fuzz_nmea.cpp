// Arbitrary texts through the GNSS client's event callback, then one cycle of
// the GPS control loop and the getters. Each input line is one event; a line
// of 201 bytes or more fills the event's whole buffer without a terminator.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "modem/modem_sim.h"
#include "platform/platform.h"
#include "positioning/gps_handle.h"
#include "positioning/positioning_internal.h"
#include "positioning/rq215_gps.h"
#include "support/provider_fakes.h"
#include "qmi/loc_client.h"
#include "qmi/modem_link.h"

extern "C" void rq215_loc_api_event_ind_callback(locClientHandleType, uint32_t, const locClientEventIndUnionType,
                                                 void *);

namespace {
std::unique_ptr<modemsim::ModemSim> g_modem;
std::string g_root;

// At exit: the session, the modem and the sandbox go.
void cleanup() {
  rq215_loc_stop_navigation();
  qmisim::reset_for_tests();  // joins the stand-in's reader thread before its modem goes
  if (g_modem) g_modem->stop();
  if (!g_root.empty()) std::filesystem::remove_all(g_root);
}
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  char tmpl[] = "/tmp/iot-fuzz-nmea-XXXXXX";
  const char *root = mkdtemp(tmpl);
  if (!root) abort();
  g_root = root;
  std::atexit(cleanup);
  plat::set_root(root);
  plat::set_console_sink([](std::string_view) {});
  plat::set_exit_handler([](int, const char *) {});
  modemsim::Options o;
  o.root = root;
  o.scenario_text = "[gnss]\ninterval_ms = 600000\n";
  g_modem = std::make_unique<modemsim::ModemSim>(o);
  if (!g_modem->start(nullptr)) abort();
  g_modem->control("nmea manual");
  // The vehicle is on: the loop switches the receiver on again after every switch-off.
  struct BikeOn : fakes::Vehicle {
    int bike_on() override { return 1; }
  };
  providers::install(&fakes::leaked<BikeOn>());
  providers::install(&fakes::leaked<fakes::Imu>());
  if (gps_module_ctl(1) != 0) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *p = reinterpret_cast<const char *>(data);
  const char *end = p + size;
  while (p < end) {
    const char *nl = static_cast<const char *>(memchr(p, '\n', size_t(end - p)));
    size_t len = size_t((nl ? nl : end) - p);
    locClientEventNmeaType ev;
    std::memset(ev.nmea, 0, sizeof ev.nmea);
    std::memcpy(ev.nmea, p, len < sizeof ev.nmea ? len : sizeof ev.nmea);
    locClientEventIndUnionType u{};
    u.pNmeaReportEvent = &ev;
    rq215_loc_api_event_ind_callback(nullptr, QMI_LOC_EVENT_NMEA_IND, u, nullptr);
    p += len + 1;
  }
  gps_handle_task();
  gps_info_t g;
  if (iot_get_gps_info(&g) == 1 && (g.satellites < 3 || g.latitude < -4295 || g.latitude > 4295)) abort();
  gps_snr_data_t l;
  if (iot_get_gps_snr_data(&l) == 1 && (l.count < 0 || l.count > GPS_SNR_MAX)) abort();
  iot_get_gps_snr_num(20);
  return 0;
}
