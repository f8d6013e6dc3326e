// powerctl: the module's power-management side for a unit on the bench.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "powerctl_lib.h"

namespace {

// The caller picks the stream: main sends the help someone asked for to stdout and returns 0,
// while wrong usage gets one line on stderr and status 2.
void usage(FILE *to) {
  fprintf(to,
          "usage: powerctl --root DIR COMMAND\n"
          "  event N      write wake-up event N into the root's wake-up pipe\n"
          "               (1 SMS, 2 call, 3 call end, 4/5 MCU GPIO, 6 RTC alarm)\n"
          "  usb on|off   the USB cable present or absent\n"
          "  otg N        the wake-source count of the msm_otg line (1: USB lock held)\n"
          "  fire         fire the unit's timers now (a unit started with iotsvr --lpm)\n"
          "  status       the low-power machine's state (0 begin, 1 waiting, 2 asleep, 3 main power)\n"
          "exit status: 0 done, 1 the unit or the root refused or is not there, 2 wrong usage\n");
}

// Takes digits only, so a sign, a space or an empty string fails and leaves out untouched. Nine
// digits at most keep the largest value, 999999999, inside a 32-bit int, so atoi cannot overflow.
// "007" gives 7.
bool to_int(const std::string &s, int &out) {
  if (s.empty() || s.size() > 9) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  out = atoi(s.c_str());
  return true;
}

int fail(const std::string &why) {
  fprintf(stderr, "powerctl: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  std::string root;
  int i = 1;
  // Options end at the first word that is not one, so --root has to stand before the command.
  // Given twice, the last --root counts.
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    }
    if (a == "--root" && i + 1 < argc) {
      root = argv[++i];
      continue;
    }
    break;
  }
  if (root.empty()) {
    fprintf(stderr, "powerctl: --root DIR is required\n");
    return 2;
  }
  if (i >= argc) {
    fprintf(stderr, "powerctl: no command (see --help)\n");
    return 2;
  }
  std::string cmd = argv[i++];
  // A missing argument becomes "", which to_int and the on/off test reject, and which fire and
  // status require.
  std::string arg = i < argc ? argv[i++] : "";
  if (i < argc) {
    fprintf(stderr, "powerctl: unexpected '%s'\n", argv[i]);
    return 2;
  }
  int n = 0;
  std::string err, reply;
  if (cmd == "event") {
    if (!to_int(arg, n)) {
      fprintf(stderr, "powerctl: event wants a number, not '%s'\n", arg.c_str());
      return 2;
    }
    err = powerctl::send_event(root, n);
  } else if (cmd == "usb") {
    if (arg != "on" && arg != "off") {
      fprintf(stderr, "powerctl: usb wants on or off, not '%s'\n", arg.c_str());
      return 2;
    }
    err = powerctl::set_usb(root, arg == "on");
  } else if (cmd == "otg") {
    if (!to_int(arg, n)) {
      fprintf(stderr, "powerctl: otg wants a count, not '%s'\n", arg.c_str());
      return 2;
    }
    err = powerctl::set_otg_count(root, n);
  } else if (cmd == "fire" || cmd == "status") {
    if (!arg.empty()) {
      fprintf(stderr, "powerctl: %s takes no argument\n", cmd.c_str());
      return 2;
    }
    // These two commands alone fill reply; after the others it stays empty and nothing is printed.
    err = cmd == "fire" ? powerctl::fire_timers(root, &reply) : powerctl::lpm_status(root, &reply);
  } else {
    fprintf(stderr, "powerctl: unknown command '%s' (see --help)\n", cmd.c_str());
    return 2;
  }
  // The library reports trouble as text, so an empty err means done; anything else ends with
  // status 1.
  if (!err.empty()) return fail(err);
  if (!reply.empty()) printf("%s\n", reply.c_str());
  return 0;
}
