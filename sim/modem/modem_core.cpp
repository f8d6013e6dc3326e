// Life cycle, the event loop, the socket clients, timers and the store.
#include "modem/modem_core.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/platform.h"

namespace modemsim {

namespace {

// Each pass lengthens the prefix by one component and creates it: "/a/b" gives "/a", then "/a/b".
// The result of mkdir is ignored because it also fails for a directory that exists; one that could
// not be made shows up later, when the socket, the link or the store is created in it.
void mkdir_p(const std::string &dir) {
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    cur = dir.substr(0, pos);
    if (!cur.empty()) ::mkdir(cur.c_str(), 0755);
  }
}

bool read_text(const std::string &path, std::string &out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::stringstream ss;
  ss << f.rdbuf();
  out = ss.str();
  return true;
}

bool set_nonblock(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  return fl >= 0 && ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

// True when a modem already answers on this socket.
bool socket_in_use(const std::string &path) {
  // A socket file whose owner has died refuses the connection, so it counts as free and start()
  // may replace it. Only an accepted connection proves a live modem.
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The path needs room for its terminating NUL, so a length equal to the array is already too
  // long. start() rejects such a path before it asks here, so this false is not mistaken there for
  // a free socket.
  if (path.size() >= sizeof(sa.sun_path)) return false;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool used = ::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0;
  ::close(fd);
  return used;
}

}  // namespace

// ---------------------------------------------------------------- life cycle

// The scenario and the stored state; "" or what went wrong.
std::string Modem::load_config() {
  // Going back to the defaults keeps settings of an earlier run from leaking into a restart. The
  // caller holds mu_.
  cfg_ = Config{};
  epochs_.clear();
  if (!opt_.scenario_file.empty()) {
    std::string text, err;
    if (!read_text(opt_.scenario_file, text)) return "cannot read scenario " + opt_.scenario_file;
    Ini ini;
    size_t slash = opt_.scenario_file.rfind('/');
    // Directory of the scenario file, handed to apply_scenario() as its base: "/x/y.ini" gives
    // "/x", a bare "y.ini" gives ".".
    scenario_dir_ = slash == std::string::npos ? "." : opt_.scenario_file.substr(0, slash);
    if (!parse_ini(text, ini, err) || !apply_scenario(ini, scenario_dir_, cfg_, err))
      return "scenario " + opt_.scenario_file + ": " + err;
  }
  // The inline text is applied after the file and to the same cfg_, so both may be given together.
  if (!opt_.scenario_text.empty()) {
    Ini ini;
    std::string err;
    if (!parse_ini(opt_.scenario_text, ini, err) || !apply_scenario(ini, ".", cfg_, err)) return "scenario: " + err;
  }
  if (!cfg_.nmea_file.empty()) {
    std::string err;
    if (!load_nmea_file(cfg_.nmea_file, err)) return err;
  }
  // Has to come after the scenarios, since the factory contents it starts from are taken from
  // cfg_.
  load_store();
  dsi_refuse_ = cfg_.data_behaviour == "refuse";
  radio_on_ = true;
  reg_ready_ = true;
  last_reg_ = -1;
  return "";
}

// Opens the socket, the pseudo-terminal, the link and the wake pipe in turn, and starts the thread
// only when all of them exist. A failure on the way goes through fail(), whose stop() releases
// what was opened so far, so a later start() begins from a clean state.
bool Modem::start(std::string *error) {
  auto fail = [&](const std::string &why) {
    if (error) *error = why;
    stop();
    return false;
  };
  // Does not go through fail(), because its stop() would shut down the modem that is running.
  if (running_) {
    if (error) *error = "already running";
    return false;
  }
  if (opt_.root.empty()) return fail("no root");
  std::string why;
  {
    // The lock is dropped before the result is looked at: fail() calls stop(), which takes mu_
    // itself and would deadlock.
    std::lock_guard<std::mutex> g(mu_);
    why = load_config();
  }
  if (!why.empty()) return fail(why);

  mkdir_p(opt_.root + "/dev");
  mkdir_p(opt_.root + "/run");
  mkdir_p(opt_.root + "/modem");
  sock_path_ = opt_.root + "/run/modem.sock";
  link_path_ = opt_.root + "/dev/smd7";

  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (sock_path_.size() >= sizeof(sa.sun_path)) return fail("socket path too long: " + sock_path_);
  // Must precede the unlink, which would cut a live modem off from new clients. listen_fd_ is
  // still -1 here, so the stop() inside fail() leaves the other modem's socket file alone.
  if (socket_in_use(sock_path_)) return fail("another modem serves " + opt_.root);
  ::unlink(sock_path_.c_str());
  std::memcpy(sa.sun_path, sock_path_.c_str(), sock_path_.size() + 1);
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0 ||
      ::listen(listen_fd_, 16) != 0)
    return fail(std::string("socket: ") + std::strerror(errno));
  ::chmod(sock_path_.c_str(), 0660);
  // accept_conn() accepts until the call fails; on a blocking socket it would hang there with mu_
  // held.
  set_nonblock(listen_fd_);

  // The AT port: a real pseudo-terminal in raw mode. We keep the slave side
  // open so that its settings stay and the master never sees a hang-up.
  pty_master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (pty_master_ < 0 || ::grantpt(pty_master_) != 0 || ::unlockpt(pty_master_) != 0)
    return fail(std::string("pty: ") + std::strerror(errno));
  char name[128];
  if (::ptsname_r(pty_master_, name, sizeof name) != 0) return fail("ptsname failed");
  pty_name_ = name;
  pty_slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (pty_slave_ < 0) return fail(std::string("pty slave: ") + std::strerror(errno));
  termios tio{};
  if (::tcgetattr(pty_slave_, &tio) == 0) {
    ::cfmakeraw(&tio);
    ::tcsetattr(pty_slave_, TCSANOW, &tio);
  }
  ::fcntl(pty_master_, F_SETFD, FD_CLOEXEC);
  set_nonblock(pty_master_);
  ::unlink(link_path_.c_str());
  if (::symlink(pty_name_.c_str(), link_path_.c_str()) != 0)
    return fail("cannot link " + link_path_ + ": " + std::strerror(errno));

  // Both ends are non-blocking: the loop drains the pipe until a read fails, and wake() must not
  // stall when the pipe is full.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return fail("pipe failed");
  // An earlier stop() leaves this flag set, and loop() would then return at once, so it is cleared
  // before the thread starts.
  stop_ = false;
  running_ = true;
  {
    std::lock_guard<std::mutex> g(mu_);
    update_registration();
  }
  thread_ = std::thread([this] { loop(); });
  return true;
}

// May be called repeatedly and after a partial start, since each descriptor is set to -1 once
// closed. It must not be called from a timer or request handler, because those run on the thread
// that is joined here.
void Modem::stop() {
  stop_ = true;
  wake();
  // Joined before mu_ is taken: the loop needs that mutex to finish its current turn. After the
  // join nothing polls the descriptors closed below.
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> g(mu_);
  for (auto &p : conns_) ::close(p.first);
  conns_.clear();
  qmi_clients_.clear();
  calls_.clear();
  loc_clients_.clear();
  timers_.clear();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    ::unlink(sock_path_.c_str());
  }
  if (pty_master_ >= 0) {
    char target[256];
    // The link is removed only while it still names our own terminal; one that has been pointed
    // elsewhere stays. readlink() adds no NUL, hence the length n.
    ssize_t n = ::readlink(link_path_.c_str(), target, sizeof target - 1);
    if (n > 0 && pty_name_ == std::string(target, static_cast<size_t>(n))) ::unlink(link_path_.c_str());
    ::close(pty_master_);
    pty_master_ = -1;
  }
  if (pty_slave_ >= 0) {
    ::close(pty_slave_);
    pty_slave_ = -1;
  }
  for (int &fd : wake_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  running_ = false;
}

void Modem::wake() {
  if (wake_[1] >= 0) {
    char c = 1;
    // A failed write on a full pipe does no harm: the bytes already waiting make poll() return
    // anyway.
    ssize_t n = ::write(wake_[1], &c, 1);
    (void)n;
  }
}

void Modem::log(const std::string &line) {
  if (opt_.verbose) plat::console_printf("modem: %s\n", line.c_str());
}

// ---------------------------------------------------------------- event loop

void Modem::loop() {
  std::vector<pollfd> fds;
  while (!stop_) {
    int timeout = -1;
    fds.clear();
    {
      // The poll set is rebuilt each turn under the lock, while poll() itself runs without it so
      // that control calls can get in. Slots 0 to 2 are fixed and connections start at 3; the code
      // after poll() relies on that order.
      std::lock_guard<std::mutex> g(mu_);
      fds.push_back({wake_[0], POLLIN, 0});
      fds.push_back({listen_fd_, POLLIN, 0});
      fds.push_back({pty_master_, POLLIN, 0});
      // POLLOUT is requested only while output is waiting; an idle socket is nearly always
      // writable and would keep the loop spinning.
      for (auto &p : conns_) fds.push_back({p.first, static_cast<short>(POLLIN | (p.second.out.empty() ? 0 : POLLOUT)), 0});
      if (!timers_.empty()) {
        int64_t due = timers_.front().due;
        for (const Timer &t : timers_) due = std::min(due, t.due);
        int64_t d = due - plat::mono_ms();
        // A timer due at 1500 with the clock at 1200 gives 300 ms, an overdue one gives 0, and a
        // distant one is capped to fit an int. Without timers the timeout stays -1, and poll()
        // waits for a descriptor or wake().
        timeout = d <= 0 ? 0 : static_cast<int>(std::min<int64_t>(d, INT_MAX));
      }
    }
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) break;
    std::lock_guard<std::mutex> g(mu_);
    if (n > 0) {
      if (fds[0].revents & POLLIN) {
        char buf[64];
        while (::read(wake_[0], buf, sizeof buf) > 0) {
        }
      }
      if (fds[1].revents & POLLIN) accept_conn();
      if (fds[2].revents & POLLIN) at_read();
      for (size_t i = 3; i < fds.size(); ++i) {
        auto it = conns_.find(fds[i].fd);
        if (it == conns_.end()) continue;
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) read_conn(it->second);
        if (!it->second.dead && (fds[i].revents & POLLOUT)) flush_conn(it->second);
      }
    }
    run_due_timers();
    for (auto it = conns_.begin(); it != conns_.end();) {
      // Sends what requests and timers queued in this turn at once, without waiting for another
      // poll().
      if (!it->second.dead && !it->second.out.empty()) flush_conn(it->second);
      if (it->second.dead) {
        int fd = it->first;
        ::close(fd);
        // The entry is erased before forget_conn() runs, so a send() to this descriptor finds no
        // connection. The iterator has already moved on by then.
        it = conns_.erase(it);
        forget_conn(fd);
      } else {
        ++it;
      }
    }
  }
}

void Modem::accept_conn() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    Conn c;
    c.fd = fd;
    conns_[fd] = std::move(c);
  }
}

// Takes in all bytes at hand first, then answers the complete lines in order. Requests that
// arrived just before the end of the stream are therefore still carried out.
void Modem::read_conn(Conn &c) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(c.fd, buf, sizeof buf);
    if (n > 0) {
      c.in.feed(buf, static_cast<size_t>(n));
      continue;
    }
    // An interrupted read may leave data behind, but poll() reports it again on the next turn.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
    c.dead = true;  // end of stream or error
    break;
  }
  std::string line;
  while (c.in.next(line)) {
    Msg q;
    if (!modemwire::decode(line, q) || q.kind != 'Q') continue;  // not a request: ignored
    // The reply starts as "ok", so a handler changes it only to report something else or to add
    // fields.
    Msg r('R', "ok");
    r.seq = q.seq;
    handle_request(c, q, r);
    // Set again after the handler, which may have replaced the whole message; the client needs the
    // sequence number to match the reply. An indication sent to this client by the handler is
    // already in c.out and goes out ahead of the reply.
    r.kind = 'R';
    r.seq = q.seq;
    c.out += modemwire::encode(r);
  }
  if (c.in.overflow()) c.dead = true;
}

// A partial send removes only the bytes that were taken. What is left keeps POLLOUT requested in
// loop(), which resumes here when the socket has room.
void Modem::flush_conn(Conn &c) {
  while (!c.out.empty()) {
    // Without MSG_NOSIGNAL a client that has gone away would raise SIGPIPE, which by default ends
    // the process.
    ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n > 0) {
      c.out.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    c.dead = true;
    return;
  }
}

// Only queues an indication, with sequence number 0 as it answers no request; the loop thread does
// the writing. The caller holds mu_. The wake matters for control calls, which come from another
// thread while poll() may be waiting without POLLOUT.
void Modem::send(int conn, const Msg &m) {
  auto it = conns_.find(conn);
  if (it == conns_.end() || it->second.dead) return;
  Msg ind = m;
  ind.kind = 'I';
  ind.seq = 0;
  it->second.out += modemwire::encode(ind);
  wake();
}

void Modem::broadcast(const Msg &m) {
  for (auto &p : conns_) send(p.first, m);
}

// Negative delays count as zero. The caller holds mu_, and fn later runs on the loop thread with
// mu_ held, so it must not lock it again. The wake makes poll() take the new due time into
// account.
uint64_t Modem::after(int64_t ms, std::function<void()> fn) {
  Timer t;
  t.due = plat::mono_ms() + std::max<int64_t>(ms, 0);
  t.id = next_timer_++;
  t.fn = std::move(fn);
  timers_.push_back(std::move(t));
  wake();
  return timers_.back().id;
}

void Modem::cancel(uint64_t id) {
  // Ids start at 1, so 0 can stand for "no timer". Cancelling one that has already fired does
  // nothing, as its entry is gone and ids are not reused.
  if (!id) return;
  timers_.erase(std::remove_if(timers_.begin(), timers_.end(), [&](const Timer &t) { return t.id == id; }),
                timers_.end());
}

// Looks for the earliest timer afresh after each callback, because callbacks may add or cancel
// timers.
void Modem::run_due_timers() {
  for (;;) {
    int64_t now = plat::mono_ms();
    auto it = std::min_element(timers_.begin(), timers_.end(),
                               [](const Timer &a, const Timer &b) { return a.due < b.due; });
    if (it == timers_.end() || it->due > now) return;
    // The function is moved out and the entry erased before the call: fn may itself call after()
    // or cancel(), which would invalidate the iterator.
    auto fn = std::move(it->fn);
    timers_.erase(it);
    fn();
  }
}

// ---------------------------------------------------------------- store

std::string Modem::store_path() const { return opt_.root + "/modem/store.ini"; }

// Begins with the factory contents from cfg_, which stay in force when the file is absent or
// cannot be parsed.
void Modem::load_store() {
  profiles_ = cfg_.profiles;
  nv_ = cfg_.nv;
  efs_ = cfg_.efs;
  nvburs_ = cfg_.nvburs;
  simlock_on_ = false;
  simlock_codes_.clear();
  std::string text, err;
  if (!read_text(store_path(), text)) return;
  Ini ini;
  if (!parse_ini(text, ini, err)) {
    log("store unreadable, factory contents used: " + err);
    return;
  }
  // Cleared only after a successful parse. From here the file replaces these three maps as a
  // whole, so an item deleted earlier does not return from the factory contents. nvburs_ keeps its
  // factory value unless the file sets it.
  profiles_.clear();
  nv_.clear();
  efs_.clear();
  for (const IniSection &s : ini.sections) {
    for (const auto &e : s.entries) {
      std::string key, val;
      if (!modemwire::unescape(e.first, key)) continue;
      if (s.name == "profiles") {
        // index = pdp_type context auth apn user password (escaped words)
        std::istringstream ws(e.second);
        // Example: "3 = 0 1 0 internet - -" gives index 3, pdp_type 0, context 1, auth 0, APN
        // "internet" and an empty user and password.
        std::string w[6];
        for (auto &x : w) ws >> x;
        long long idx = 0, pdp = 0, ctx = 0, auth = 0;
        StoredProfile p;
        // A malformed entry, or an index outside 1 to 24, drops that profile alone; the rest of
        // the file is still loaded.
        if (!modemwire::parse_int(key, idx) || !modemwire::parse_int(w[0], pdp) || !modemwire::parse_int(w[1], ctx) ||
            !modemwire::parse_int(w[2], auth) || idx < 1 || idx > 24)
          continue;
        auto field = [](const std::string &x, std::string &out) { return x == "-" ? (out.clear(), true) : modemwire::unescape(x, out); };
        if (!field(w[3], p.apn) || !field(w[4], p.user) || !field(w[5], p.password)) continue;
        p.index = static_cast<int>(idx);
        p.pdp_type = static_cast<int>(pdp);
        p.context = static_cast<int>(ctx);
        p.auth = static_cast<int>(auth);
        profiles_[p.index] = p;
      } else if (s.name == "nv") {
        nv_[key] = e.second;
      } else if (s.name == "efs") {
        efs_[key] = e.second;
      } else if (s.name == "modem") {
        if (key == "nvburs") nvburs_ = std::atoi(e.second.c_str());
        if (key == "simlock") simlock_on_ = e.second == "1";
        if (key == "simlock_codes") {
          std::istringstream cs(e.second);
          // "11,22" gives two codes. Empty pieces are skipped, so the bare "simlock_codes = " that
          // save_store() writes for an empty list gives none.
          for (std::string c; std::getline(cs, c, ',');)
            if (!c.empty()) simlock_codes_.push_back(c);
        }
      }
    }
  }
}

// Writes everything load_store() reads, so section names, keys and word order must change in both
// together. Once the file exists, its profiles, nv and efs take precedence over a scenario's
// factory contents. The caller holds mu_.
void Modem::save_store() {
  std::string out = "# The simulated modem's non-volatile store.\n[modem]\n";
  out += "nvburs = " + std::to_string(nvburs_) + "\n";
  out += std::string("simlock = ") + (simlock_on_ ? "1" : "0") + "\n";
  std::string codes;
  for (const auto &c : simlock_codes_) codes += (codes.empty() ? "" : ",") + c;
  out += "simlock_codes = " + codes + "\n[profiles]\n";
  // Words are split at white space on loading, so an empty field would vanish and shift the ones
  // after it; "-" holds its place.
  auto word = [](const std::string &s) { return s.empty() ? std::string("-") : modemwire::escape(s); };
  for (const auto &p : profiles_) {
    const StoredProfile &sp = p.second;
    out += std::to_string(sp.index) + " = " + std::to_string(sp.pdp_type) + " " + std::to_string(sp.context) + " " +
           std::to_string(sp.auth) + " " + word(sp.apn) + " " + word(sp.user) + " " + word(sp.password) + "\n";
  }
  out += "[nv]\n";
  // Keys are escaped and values are not, matching load_store(), which unescapes the key and takes
  // the value as it stands.
  for (const auto &p : nv_) out += modemwire::escape(p.first) + " = " + p.second + "\n";
  out += "[efs]\n";
  for (const auto &p : efs_) out += modemwire::escape(p.first) + " = " + p.second + "\n";
  // A failed write is only logged; the state in memory stays valid but is lost at the next load.
  if (!plat::atomic_write_real(store_path(), out, 0600)) log("store not written");
}

// ---------------------------------------------------------------- observations

std::string Modem::pty_path() const { return pty_name_; }

// Returns a copy made under the lock, since the loop thread may change the log at the same time.
std::vector<std::string> Modem::at_commands() const {
  std::lock_guard<std::mutex> g(mu_);
  return at_log_;
}

int Modem::request_count(std::string_view svc, unsigned msg_id) const {
  std::lock_guard<std::mutex> g(mu_);
  // Uses find() so that asking for a message that was never counted returns 0 without adding an
  // entry.
  auto it = counts_.find({std::string(svc), msg_id});
  return it == counts_.end() ? 0 : it->second;
}

std::vector<StoredProfile> Modem::profiles() const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<StoredProfile> out;
  for (const auto &p : profiles_) out.push_back(p.second);
  return out;
}

// An empty result can mean a missing item as well as an empty value.
std::string Modem::nv(std::string_view item) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = nv_.find(std::string(item));
  return it == nv_.end() ? std::string() : it->second;
}

std::string Modem::efs(std::string_view path) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = efs_.find(std::string(path));
  return it == efs_.end() ? std::string() : it->second;
}

std::string Modem::control(std::string_view command) {
  // The lock is held for the whole command, so the loop sees its changes all at once or not at
  // all. The wake then lets it send queued output and recompute its timeout.
  std::lock_guard<std::mutex> g(mu_);
  std::string r = control_locked(command);
  wake();
  return r;
}

// ---------------------------------------------------------------- ModemSim

ModemSim::ModemSim(Options opts) : m_(std::make_unique<Modem>(std::move(opts))) {}
// Destroying the Modem runs its stop(), so a simulator that is still running is shut down and its
// thread joined.
ModemSim::~ModemSim() = default;
bool ModemSim::start(std::string *error) { return m_->start(error); }
void ModemSim::stop() { m_->stop(); }
bool ModemSim::running() const { return m_->running(); }
std::string ModemSim::control(std::string_view command) { return m_->control(command); }
std::string ModemSim::pty_path() const { return m_->pty_path(); }
std::vector<std::string> ModemSim::at_commands() const { return m_->at_commands(); }
int ModemSim::request_count(std::string_view svc, unsigned msg_id) const { return m_->request_count(svc, msg_id); }
std::vector<StoredProfile> ModemSim::profiles() const { return m_->profiles(); }
std::string ModemSim::nv(std::string_view item) const { return m_->nv(item); }
std::string ModemSim::efs(std::string_view path) const { return m_->efs(path); }

}  // namespace modemsim
