// Internals of the simulated modem. One event-loop thread serves the socket,
// the AT pseudo-terminal and the timers; every state change happens under mu_,
// whether it comes from the loop or from a control call of a test.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "modem/modem_ini.h"
#include "modem/modem_sim.h"
#include "qmi/modem_wire.h"

namespace modemsim {

using modemwire::Msg;

struct NgbrCell {
  int pci = 0;
  int rsrp = 0;  // tenths of dBm
  int rsrq = 0;  // tenths of dB
  int rssi = 0;  // tenths of dBm
};

// Everything a scenario sets.
struct Config {
  // identity
  std::string imei = "866123045678901", esn = "80D5A1C2", meid = "A1000049B3C2D1";
  std::string firmware = "SKX090CN_V01.02.03", serial = "SKX0E2412000123";
  std::string model = "SKX090", manufacturer = "KESTE", hardware = "V1.0";
  // SIM
  std::string sim_state = "ready";  // ready, absent, busy, error
  int pin_state = 3;                // UIM PIN1 state
  std::string pin = "1234", puk = "12345678";
  int pin_retries = 3, puk_retries = 10;
  std::string iccid = "89860121801097564807", imsi = "460012345678901", msisdn;
  // network
  std::string reg = "registered";  // registered, roaming, searching, not_registered, denied, unknown
  std::string operator_name = "China Unicom";
  int mcc = 460;
  std::string mnc = "01";
  std::string sysmode = "lte";  // lte, gsm, wcdma, tdscdma, cdma, hdr, none
  std::string psrat = "FDD LTE";
  long long tac = 0x2A1F, cell_id = 0x0B4C2D1;
  int pci = 122, earfcn = 1650;
  int rsrp = -95, rssi = -67, ber = 0, csq = 23;
  std::vector<NgbrCell> ngbr;
  bool lte_info = true;
  int reg_delay_ms = 500;
  // data calls
  std::string data_behaviour = "connect";  // connect, refuse, fail, hang
  int connect_delay_ms = 1000;
  std::string iface = "rmnet_data0";
  std::string ipv4 = "10.64.0.2", gw4 = "10.64.0.1", dns4a = "127.0.0.1", dns4b = "127.0.0.1";
  std::string ipv6, gw6, dns6a, dns6b;
  int mask4 = 30, mask6 = 64;
  int bearer = 14;
  // location
  std::string nmea_file;
  bool synthetic = false;
  double lat = 22.5431, lon = 114.0579;
  int nmea_interval_ms = 1000;
  // AT port
  std::string at_mode = "split";  // split, joined, chunked, echo_only, silent
  int at_delay_ms = 10;
  // factory contents of the modem's store (used when <root>/modem/store.ini is absent)
  std::map<int, StoredProfile> profiles;
  std::map<std::string, std::string> nv;   // item -> hex value
  std::map<std::string, std::string> efs;  // path -> hex value
  int nvburs = 0;
};

struct Conn {
  int fd = -1;
  modemwire::LineBuffer in;
  std::string out;
  bool dead = false;
};

struct Call {
  long long id = 0;
  int conn = -1;
  enum State { Idle, Connecting, Connected } st = Idle;
  int profile = 0;
  int ip = 4;
  std::string apn;
  uint64_t timer = 0;
};

struct Timer {
  int64_t due = 0;
  uint64_t id = 0;
  std::function<void()> fn;
};

class Modem {
 public:
  explicit Modem(Options o) : opt_(std::move(o)) {}
  ~Modem() { stop(); }
  bool start(std::string *error);
  void stop();
  bool running() const { return running_; }

  std::string control(std::string_view command);

  std::string pty_path() const;
  std::vector<std::string> at_commands() const;
  int request_count(std::string_view svc, unsigned msg_id) const;
  std::vector<StoredProfile> profiles() const;
  std::string last_loc_start() const;
  std::string nv(std::string_view item) const;
  std::string efs(std::string_view path) const;

  // Scenario parsing (modem_control.cpp); also used by tests through control("scenario ...").
  static bool apply_scenario(const Ini &ini, const std::string &base_dir, Config &cfg, std::string &error);

 private:
  // ---- loop, sockets, timers (modem_core.cpp) ----
  std::string load_config();
  void loop();
  void wake();
  void accept_conn();
  void read_conn(Conn &c);
  void flush_conn(Conn &c);
  void send(int conn, const Msg &m);
  void broadcast(const Msg &m);
  uint64_t after(int64_t ms, std::function<void()> fn);
  void cancel(uint64_t id);
  void run_due_timers();
  void log(const std::string &line);
  std::string store_path() const;
  void load_store();
  void save_store();

  // ---- requests (modem_qmi.cpp) ----
  void handle_request(Conn &c, const Msg &q, Msg &r);
  void qmi_request(const Msg &q, Msg &r);
  void qmi_dms(unsigned msg, const Msg &q, Msg &r);
  void qmi_nas(unsigned msg, const Msg &q, Msg &r);
  void qmi_uim(unsigned msg, const Msg &q, Msg &r);
  void qmi_wds(unsigned msg, const Msg &q, Msg &r);
  void dsi_request(Conn &c, const Msg &q, Msg &r);
  void loc_request(Conn &c, const Msg &q, Msg &r);
  void serving_system(Msg &m) const;
  void update_registration();
  void call_event(Call &call, int evt);
  void drop_calls();
  void forget_conn(int fd);
  bool sim_usable() const;
  int effective_reg() const;
  bool effective_roam() const;
  std::vector<uint8_t> plmn_bytes() const;
  int create_profile(int pdp_type, int context, const std::string &apn, uint16_t &ext);

  // ---- AT port (modem_at.cpp) ----
  void at_read();
  void at_line(const std::string &line);
  std::vector<std::string> at_answer(const std::string &line);
  void at_write(const std::string &bytes);
  void radio(bool on);

  // ---- location (modem_nmea.cpp) ----
  bool load_nmea_file(const std::string &path, std::string &error);
  std::vector<std::string> next_epoch();
  std::string nmea_control(const std::vector<std::string> &w, std::string_view command);
  std::string gnss_status() const;
  void nmea_tick();
  void ensure_nmea_timer();

  // ---- control (modem_control.cpp) ----
  std::string control_locked(std::string_view command);
  std::string status_locked() const;

  Options opt_;
  mutable std::mutex mu_;
  Config cfg_;
  std::string scenario_dir_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int pty_master_ = -1;
  int pty_slave_ = -1;
  std::string pty_name_;
  std::string sock_path_, link_path_;

  std::map<int, Conn> conns_;
  std::vector<Timer> timers_;
  uint64_t next_timer_ = 1;
  long long next_id_ = 1;

  // QMI
  struct QmiClient {
    int conn;
    std::string svc;
  };
  std::map<long long, QmiClient> qmi_clients_;
  std::set<std::string> svc_down_;
  struct Fault {
    int error = 0;
    int count = -1;  // -1: until cleared
  };
  std::map<std::pair<std::string, unsigned>, Fault> faults_;
  int create_ext_error_ = 0, create_ext_count_ = 0;
  std::map<std::pair<std::string, unsigned>, int> counts_;

  // registration
  bool radio_on_ = true;
  bool reg_ready_ = true;
  uint64_t reg_timer_ = 0;
  int last_reg_ = -1;
  bool last_roam_ = false;
  std::string last_plmn_;

  // data calls
  std::map<long long, Call> calls_;
  bool dsi_refuse_ = false;

  // store
  std::map<int, StoredProfile> profiles_;
  std::map<std::string, std::string> nv_, efs_;
  int nvburs_ = 0;
  bool simlock_on_ = false;
  std::vector<std::string> simlock_codes_;

  // location
  struct LocClient {
    int conn;
    bool started = false;
  };
  std::map<long long, LocClient> loc_clients_;
  std::vector<std::vector<std::string>> epochs_;
  size_t epoch_pos_ = 0;
  uint64_t nmea_timer_ = 0;
  bool nmea_manual_ = false;  // no timer: each "nmea step" sends one epoch
  bool nmea_loop_ = true;     // off: silent after the last epoch
  bool nmea_silent_ = false;  // the engine reports nothing
  bool nmea_nofix_ = false;   // the epoch as a receiver without a fix sends it
  bool nmea_freeze_ = false;  // the current epoch again and again
  bool nmea_posnull_ = false; // position reports without a payload
  bool loc_refuse_ = false;   // start requests are refused
  std::vector<std::string> last_epoch_;
  std::string last_loc_start_;  // fields of the last start request

  // AT
  std::string at_buf_;
  std::string at_echo_;
  bool at_echo_on_ = true;
  std::vector<uint64_t> at_timers_;  // answer writes still to come
  std::vector<std::string> at_log_;
};

}  // namespace modemsim
