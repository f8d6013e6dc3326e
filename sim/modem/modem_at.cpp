// The modem's AT interpreter on the pseudo-terminal: echo first, then the
// answer, as one write, as separate chunks, or not at all (see at_mode).
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "modem/modem_core.h"
#include "qmi/qmi_msgs.h"

namespace modemsim {

namespace {

// Turns bytes from the pseudo-terminal into command lines and writes back echo and answers.
// at_read gathers bytes in at_buf_, cuts them at CR or LF and hands each non-empty line to
// at_line, which logs it, gets the answer from at_answer and schedules it through at_write. State
// changes happen inside at_answer, so a later command sees them even while the earlier answer
// still waits for its delay. cfg_.at_mode decides how echo and answer are spread over writes.
constexpr size_t kMaxAtLine = 1024;

std::string upper(std::string_view s) {
  std::string o(s);
  for (char &c : o) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return o;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool all_hex(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Splits "a,\"b,c\",d" into a / b,c / d; false on an unterminated quote.
bool split_args(std::string_view s, std::vector<std::string> &out, std::vector<bool> &quoted) {
  out.clear();
  quoted.clear();
  size_t i = 0;
  // The test includes i == size so that an empty string still gives one empty, unquoted argument.
  while (i <= s.size()) {
    std::string arg;
    bool q = false;
    if (i < s.size() && s[i] == '"') {
      size_t end = s.find('"', i + 1);
      if (end == std::string_view::npos) return false;
      arg = std::string(s.substr(i + 1, end - i - 1));
      q = true;
      i = end + 1;
      // After a closing quote only a comma or the end may follow, so "a"b is refused.
      if (i < s.size() && s[i] != ',') return false;
    } else {
      size_t end = s.find(',', i);
      if (end == std::string_view::npos) end = s.size();
      arg = std::string(s.substr(i, end - i));
      i = end;
    }
    out.push_back(arg);
    quoted.push_back(q);
    if (i >= s.size()) break;
    ++i;  // the comma
    // A trailing comma stands for one more empty argument: 1,2, gives three.
    if (i == s.size()) {
      out.emplace_back();
      quoted.push_back(false);
      break;
    }
  }
  return true;
}

std::string info(const std::string &line) { return "\r\n" + line + "\r\n"; }
const std::string kOk = "\r\nOK\r\n";
const std::string kError = "\r\nERROR\r\n";

// Any type other than 2 and 3 reads as IP; AT+CGDCONT= below does the reverse and stores 0 for it.
const char *pdp_name(int t) { return t == 2 ? "IPV6" : t == 3 ? "IPV4V6" : "IP"; }

}  // namespace

void Modem::at_write(const std::string &bytes) {
  if (pty_master_ < 0 || bytes.empty()) return;
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(pty_master_, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nobody reads and the terminal is full: the modem drops it
    off += static_cast<size_t>(n);
  }
}

void Modem::at_read() {
  char buf[512];
  for (;;) {
    ssize_t n = ::read(pty_master_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::string chunk(buf, static_cast<size_t>(n));
    if (at_buf_.empty() && at_echo_.empty()) {
      // A new exchange: what the last one left unread, or had still to come,
      // is gone with its reader, as on the module's port.
      ::tcflush(pty_slave_, TCIFLUSH);
      // Answers still scheduled would otherwise be written into the middle of the new exchange.
      for (uint64_t t : at_timers_) cancel(t);
      at_timers_.clear();
    }
    const std::string &mode = cfg_.at_mode;
    // In joined mode the echo is held back in at_echo_ so that it can leave in the same write as
    // the answer. The other echoing modes write it at once, before the line is even complete.
    if (at_echo_on_ && mode != "silent") {
      if (mode == "joined")
        at_echo_ += chunk;
      else
        at_write(chunk);
    }
    at_buf_ += chunk;
    for (;;) {
      // CR and LF each end a line, so "AT\r\n" gives "AT" and an empty line, which is skipped.
      size_t end = at_buf_.find_first_of("\r\n");
      if (end == std::string::npos) break;
      std::string line = at_buf_.substr(0, end);
      at_buf_.erase(0, end + 1);
      if (!line.empty()) at_line(line);
    }
    // Complete lines are already gone here, so the limit applies to an unfinished line alone.
    if (at_buf_.size() > kMaxAtLine) {
      at_buf_.clear();
      at_echo_.clear();
      if (mode != "silent" && mode != "echo_only") at_write(kError);
    }
  }
}

void Modem::at_line(const std::string &line) {
  log("AT " + line);
  // At 10000 entries the oldest 5000 go in one step, which avoids shifting the vector on each
  // command.
  if (at_log_.size() >= 10000) at_log_.erase(at_log_.begin(), at_log_.begin() + 5000);
  at_log_.push_back(line);
  const std::string mode = cfg_.at_mode;
  // Returning before at_answer means that commands in these modes are logged but change nothing.
  if (mode == "silent" || mode == "echo_only") {
    at_echo_.clear();
    return;
  }
  std::vector<std::string> chunks = at_answer(line);
  int delay = cfg_.at_delay_ms;
  if (mode == "chunked") {
    for (size_t i = 0; i < chunks.size(); ++i) {
      std::string c = chunks[i];
      // Chunk i goes out at delay * (i + 1): with a delay of 20, two chunks leave at 20 and 40 ms.
      // The text is captured by copy because the timer runs after this function has returned.
      at_timers_.push_back(after(static_cast<int64_t>(delay) * static_cast<int64_t>(i + 1), [this, c] { at_write(c); }));
    }
    return;
  }
  std::string all = mode == "joined" ? at_echo_ : std::string();
  at_echo_.clear();
  for (const auto &c : chunks) all += c;
  at_timers_.push_back(after(delay, [this, all] { at_write(all); }));
}

// Cancelling the timer first keeps an older power-on from marking registration ready after a later
// switch-off. Switching on sets reg_ready_ only after reg_delay_ms, and doing so while already on
// starts that wait again.
void Modem::radio(bool on) {
  radio_on_ = on;
  cancel(reg_timer_);
  reg_timer_ = 0;
  reg_ready_ = false;
  update_registration();
  if (on) {
    reg_timer_ = after(cfg_.reg_delay_ms, [this] {
      reg_timer_ = 0;
      reg_ready_ = true;
      update_registration();
    });
  }
}

// The answer of one command as the chunks the modem writes; side effects happen now.
std::vector<std::string> Modem::at_answer(const std::string &line) {
  // Commands are matched on the upper-case copy, but arguments are cut from the original line so
  // that APNs and file names keep their case. Both have the same length, so offsets fit either.
  const std::string up = upper(line);
  auto ok1 = [&](const std::string &l) { return std::vector<std::string>{info(l), kOk}; };
  const std::vector<std::string> ok{kOk};
  const std::vector<std::string> error{kError};
  // The card state is tested before the PIN state, so an absent card hides a PIN request. An empty
  // result means the card can be used.
  auto sim_error = [&]() -> std::string {
    const std::string &st = cfg_.sim_state;
    if (st == "absent") return "+CME ERROR: SIM not inserted";
    if (st == "busy") return "+CME ERROR: SIM busy";
    if (st == "error" || cfg_.pin_state == UIM_PIN_STATE_PERMANENTLY_BLOCKED) return "+CME ERROR: SIM failure";
    if (cfg_.pin_state == UIM_PIN_STATE_ENABLED_NOT_VERIFIED) return "+CME ERROR: SIM PIN required";
    if (cfg_.pin_state == UIM_PIN_STATE_BLOCKED) return "+CME ERROR: SIM PUK required";
    return "";
  };
  auto args_of = [&](size_t prefix_len, std::vector<std::string> &a, std::vector<bool> &q) {
    return split_args(std::string_view(line).substr(prefix_len), a, q);
  };
  std::vector<std::string> a;
  std::vector<bool> q;

  if (up == "AT") return ok;
  // The echo of this command was handled in at_read before the switch, so ATE0 itself is still
  // echoed.
  if (up == "ATE0" || up == "ATE1") {
    at_echo_on_ = up == "ATE1";
    return ok;
  }
  if (up == "AT+CSQ") return ok1("+CSQ: " + std::to_string(radio_on_ ? cfg_.csq : 99) + ",99");
  if (up == "AT+CPIN?") {
    std::string e = sim_error();
    // A pending PIN or PUK is a normal answer to this query, while AT+CIMI and AT+CNUM report it
    // as an error.
    if (e == "+CME ERROR: SIM PIN required") return ok1("+CPIN: SIM PIN");
    if (e == "+CME ERROR: SIM PUK required") return ok1("+CPIN: SIM PUK");
    if (!e.empty()) return {info(e)};
    return ok1("+CPIN: READY");
  }
  if (up == "AT+PSRAT" || up == "AT+PSRAT?")
    return ok1("+PSRAT:" + (effective_reg() == NAS_REGISTERED ? cfg_.psrat : std::string("NONE")));
  if (up == "AT+CFUN?") return ok1(std::string("+CFUN: ") + (radio_on_ ? "1" : "0"));
  if (up == "AT+CFUN=0" || up == "AT+CFUN=1") {
    radio(up == "AT+CFUN=1");
    return ok;
  }
  if (up == "AT+RESET") {
    // The modem restarts: radio off at once, back after the registration delay.
    after(50, [this] { radio(false); });
    // Registration is ready 100 ms plus reg_delay_ms after the command, for example 1100 ms with a
    // delay of 1000. These two timers are not in at_timers_, so a new exchange does not cancel
    // them.
    after(100, [this] { radio(true); });
    return ok;
  }
  if (up == "AT+POWEROFF") {
    after(50, [this] { radio(false); });
    return ok;
  }
  if (up == "AT+LCTSN=0,5") return ok1("+LCTSN: \"" + cfg_.serial + "\"");
  if (up == "AT+CGMM") return ok1("+CGMM: " + cfg_.model);
  if (up == "AT+CGMI") return ok1("+CGMI: " + cfg_.manufacturer);
  if (up == "AT+CGMR") return ok1("+CGMR: " + cfg_.firmware);
  if (up == "AT+SFHW") return ok1("HardwareVersion: " + cfg_.hardware);
  if (up == "AT+CGSN") return ok1(cfg_.imei);
  if (up == "AT+CIMI") {
    std::string e = sim_error();
    return e.empty() ? ok1(cfg_.imsi) : std::vector<std::string>{info(e)};
  }
  if (up == "AT+CNUM") {
    std::string e = sim_error();
    if (!e.empty()) return {info(e)};
    // A card without a stored number answers a bare OK, not an error.
    if (cfg_.msisdn.empty()) return ok;
    return ok1("+CNUM: \"\",\"" + cfg_.msisdn + "\",129");
  }
  // The form 0,item reads and 1,item,"hex" writes. The item number must be unquoted and the data
  // quoted.
  if (up.rfind("AT+NVRW=", 0) == 0) {
    if (!args_of(8, a, q)) return error;
    if (a.size() == 2 && a[0] == "0" && all_digits(a[1]) && !q[1]) {
      auto it = nv_.find(a[1]);
      if (it == nv_.end()) return error;
      return ok1("+NVRW:\"" + it->second + "\"");
    }
    if (a.size() == 3 && a[0] == "1" && all_digits(a[1]) && !q[1] && q[2] && all_hex(a[2])) {
      nv_[a[1]] = upper(a[2]);
      save_store();
      return ok;
    }
    return error;
  }
  // The second argument must be 0 in both forms, and the quoted name is the key exactly as typed,
  // case included.
  if (up.rfind("AT+EFSRW=", 0) == 0) {
    if (!args_of(9, a, q)) return error;
    if (a.size() == 3 && a[0] == "0" && a[1] == "0" && q[2] && !a[2].empty()) {
      auto it = efs_.find(a[2]);
      if (it == efs_.end()) return error;
      return ok1("+EFSRW:" + it->second);
    }
    if (a.size() == 4 && a[0] == "1" && a[1] == "0" && q[2] && !a[2].empty() && q[3] && all_hex(a[3])) {
      efs_[a[2]] = upper(a[3]);
      save_store();
      return ok;
    }
    return error;
  }
  if (up == "AT+NVBURS=2") return ok1("+nvburs: " + std::to_string(nvburs_));
  if (up == "AT+NVBURS=0" || up == "AT+NVBURS=1") {
    nvburs_ = up.back() - '0';
    save_store();
    return ok;
  }
  // Each profile is a chunk of its own, so chunked mode sends them one delay apart with OK last.
  if (up == "AT+CGDCONT?") {
    std::vector<std::string> out;
    for (const auto &p : profiles_) {
      const StoredProfile &sp = p.second;
      out.push_back(info("+CGDCONT: " + std::to_string(sp.context) + ",\"" + pdp_name(sp.pdp_type) + "\",\"" + sp.apn +
                         "\",\"0.0.0.0\",0,0"));
    }
    out.push_back(kOk);
    return out;
  }
  if (up.rfind("AT+CGDCONT=", 0) == 0) {
    // The limit of two digits keeps std::stoi from throwing on a huge number; the range 1 to 24 is
    // tested after it.
    if (!args_of(11, a, q) || a.empty() || !all_digits(a[0]) || a[0].size() > 2) return error;
    int idx = std::stoi(a[0]);
    if (idx < 1 || idx > 24) return error;
    if (a.size() == 1) {
      profiles_.erase(idx);  // deletes the context with that number
    } else {
      // Creates the profile when it is new. An existing one keeps its user and password, while a
      // missing APN argument empties the APN.
      StoredProfile &p = profiles_[idx];
      p.index = idx;
      p.context = idx;
      std::string t = upper(a[1]);
      p.pdp_type = t == "IPV6" ? 2 : t == "IPV4V6" ? 3 : 0;
      p.apn = a.size() > 2 ? a[2] : "";
    }
    save_store();
    return ok;
  }
  if (up.rfind("AT+SIMLOCKCFG=", 0) == 0) {
    if (!args_of(14, a, q)) return error;
    if (a.size() == 1 && a[0] == "0") {
      // Unlocking keeps simlock_codes_, but they have no effect on the state query while the lock
      // is off.
      simlock_on_ = false;
      save_store();
      return ok;
    }
    if (a.size() == 2 && a[0] == "1" && q[1]) {
      std::vector<std::string> codes;
      std::vector<bool> qq;
      // The quoted list is split a second time: 1,"00101,00102" gives two codes. All of them are
      // checked before anything is stored, so a bad list leaves the old lock as it was.
      if (!split_args(a[1], codes, qq) || codes.empty() || codes.size() > 10) return {info("+CME ERROR: 3")};
      for (const auto &c : codes)  // PLMN codes
        if (!all_digits(c) || c.size() < 5 || c.size() > 6) return {info("+CME ERROR: 3")};
      simlock_on_ = true;
      simlock_codes_ = codes;
      save_store();
      return ok;
    }
    return {info("+CME ERROR: 3")};
  }
  if (up == "AT+SIMLOCKSTATE?") {
    if (!simlock_on_) return ok1("+SIMLOCKSTATE: UNLOCK");
    // A code matches when the IMSI begins with it, so 00101 accepts an IMSI such as
    // 001010000000001.
    bool match = std::any_of(simlock_codes_.begin(), simlock_codes_.end(),
                             [&](const std::string &c) { return cfg_.imsi.rfind(c, 0) == 0; });
    return ok1(std::string("+SIMLOCKSTATE: ") + (match ? "VALID SIM" : "INVALID SIM"));
  }
  return error;
}

}  // namespace modemsim
