// The simulated modem: what the module's modem processor offers the service.
// It serves the QMI, DSI and location requests of our stand-in libraries on
// the Unix socket <root>/run/modem.sock and the AT interpreter on a real
// pseudo-terminal linked at <root>/dev/smd7. Stored profiles, NV items and EFS
// files persist in <root>/modem/store.ini.
//
// Tests run it in a thread of their own process; the bench runs the program
// iot-modem-sim. Both are driven by the same control commands (see
// docs/modem-sim.md), e.g. control("call drop"), control("reg roaming").
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace modemsim {

struct Options {
  std::string root;           // sandbox root
  std::string scenario_file;  // optional scenario (INI)
  std::string scenario_text;  // optional scenario text, applied after the file
  bool verbose = false;       // print requests and AT commands on the console
};

struct StoredProfile {
  int index = 0;
  int pdp_type = 0;  // 0 IPv4, 2 IPv6, 3 IPv4v6
  int context = 0;   // PDP context number
  std::string apn, user, password;
  int auth = 0;
};

class Modem;

class ModemSim {
 public:
  explicit ModemSim(Options opts);
  ~ModemSim();
  ModemSim(const ModemSim &) = delete;
  ModemSim &operator=(const ModemSim &) = delete;

  // Loads the scenario and the stored state, creates the socket and the AT
  // pseudo-terminal and starts serving. false (with a reason) on any failure,
  // also when another modem already serves this root.
  bool start(std::string *error = nullptr);
  void stop();
  bool running() const;

  // A control command; the answer begins with "OK" or "ERROR".
  std::string control(std::string_view command);
  bool ok(std::string_view command) { return control(command).rfind("OK", 0) == 0; }

  // Shortcuts for the commands tests use most.
  void drop_call() { control("call drop"); }
  void remove_sim() { control("sim remove"); }
  void insert_sim() { control("sim insert"); }
  void set_registration(std::string_view state) { control(std::string("reg ") + std::string(state)); }

  // What the modem saw and holds.
  std::string pty_path() const;
  std::vector<std::string> at_commands() const;         // AT command lines, in order
  int request_count(std::string_view svc, unsigned msg_id) const;  // QMI requests served
  std::vector<StoredProfile> profiles() const;
  std::string nv(std::string_view item) const;          // "" when absent
  std::string efs(std::string_view path) const;         // hex text, "" when absent
  // The last location start request, "session=1 recurrence=1 ..." ("" before any).
  std::string last_loc_start() const;

 private:
  std::unique_ptr<Modem> m_;
};

// Runs the program's command line: "--root DIR [--scenario FILE] [--verbose]"
// serves until SIGINT/SIGTERM; "--root DIR ctl COMMAND..." sends one control
// command to the modem serving DIR and prints its answer. Returns the exit status.
int run_main(int argc, char **argv);

}  // namespace modemsim
