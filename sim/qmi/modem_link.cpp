/*
 * Shares one Unix socket connection to the modem among the libraries of the process. A call
 * connects on demand, sends its request under a sequence number and sleeps until the reader thread
 * brings the answer with that number, the link ends or the time runs out. Indications go from the
 * reader to a dispatcher thread per library, so a callback may itself make a call without blocking
 * the reader it waits for. Subscribing alone does not connect. Where locks nest, life_mu_ comes
 * first, then write_mu_, then mu_.
 */
#include "qmi/modem_link.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace qmisim {
namespace {

// Runs queued work in order on a thread of its own.
class Dispatcher {
 public:
  Dispatcher() {
    std::thread t([this] { run(); });
    tid_ = t.get_id();
    t.detach();  // lives for the process, like the platform library threads
  }
  void post(std::function<void()> fn) {
    std::lock_guard<std::mutex> g(mu_);
    q_.push_back(std::move(fn));
    cv_.notify_one();
  }
  bool on_thread() const { return std::this_thread::get_id() == tid_; }
  // Drops queued work and waits until the running item (if any) is done.
  void quiesce() {
    std::unique_lock<std::mutex> l(mu_);
    q_.clear();
    // Waiting here for the item that is running this very code would never end, so only the queue
    // is emptied.
    if (on_thread()) return;
    idle_cv_.wait(l, [&] { return !busy_; });
  }

 private:
  void run() {
    for (;;) {
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait(l, [&] { return !q_.empty(); });
      auto fn = std::move(q_.front());
      q_.pop_front();
      busy_ = true;
      // Unlocked while fn runs, so that fn and other threads can post more work meanwhile.
      l.unlock();
      fn();
      l.lock();
      busy_ = false;
      idle_cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_, idle_cv_;
  std::deque<std::function<void()>> q_;
  bool busy_ = false;
  std::thread::id tid_;
};

struct Pending {
  bool done = false;
  bool lost = false;
  Msg resp;
};

struct Sub {
  std::string prefix;
  Dispatcher *disp;
  std::function<void(const Msg &)> fn;
};

class Link {
 public:
  CallResult call(Msg req, Msg &resp, int timeout_ms);
  void subscribe(const std::string &prefix, const std::string &lib, std::function<void(const Msg &)> fn) {
    Dispatcher *d = dispatcher(lib);
    std::lock_guard<std::mutex> g(subs_mu_);
    subs_.push_back(Sub{prefix, d, std::move(fn)});
  }
  Dispatcher *dispatcher(const std::string &lib) {
    std::lock_guard<std::mutex> g(subs_mu_);
    auto it = disps_.find(lib);
    if (it != disps_.end()) return it->second;
    Dispatcher *d = new Dispatcher;  // never destroyed (its thread is detached)
    disps_[lib] = d;
    return d;
  }
  void reset() {
    {
      std::lock_guard<std::mutex> life(life_mu_);
      teardown_locked(true);
    }
    // The reader has been stopped first, so it queues nothing more. The pointers are copied to
    // wait without subs_mu_, which a running item may need, for instance through on_dispatcher.
    std::vector<Dispatcher *> ds;
    {
      std::lock_guard<std::mutex> g(subs_mu_);
      for (auto &p : disps_) ds.push_back(p.second);
    }
    for (Dispatcher *d : ds) d->quiesce();
  }

 private:
  bool ensure_connected_locked();
  void teardown_locked(bool silent);
  void reader_main(int fd);
  void dispatch(const Msg &m);

  std::mutex life_mu_;  // connect and teardown, one at a time
  std::mutex mu_;       // fd state and pending requests
  std::condition_variable cv_;
  std::mutex write_mu_;
  int fd_ = -1;
  bool dead_ = false;
  bool silent_ = false;
  std::string path_;
  std::thread reader_;
  uint32_t next_seq_ = 1;
  std::map<uint32_t, std::shared_ptr<Pending>> pending_;

  std::mutex subs_mu_;
  std::vector<Sub> subs_;
  std::map<std::string, Dispatcher *> disps_;
};

Link &link() {
  static Link *l = new Link;  // never destroyed: callbacks may run during exit
  return *l;
}

bool Link::ensure_connected_locked() {
  std::string want = socket_path();
  {
    std::lock_guard<std::mutex> g(mu_);
    if (fd_ >= 0 && !dead_ && path_ == want) return true;
  }
  // Reached when the link is dead or the socket path has changed. A reader that has already ended
  // posted its own link.lost; one still running does so during this teardown.
  if (fd_ >= 0) teardown_locked(false);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // On Linux sun_path has 108 bytes, so 107 characters plus the terminator is the longest path
  // that fits.
  if (want.size() >= sizeof(sa.sun_path)) return false;
  std::memcpy(sa.sun_path, want.c_str(), want.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    return false;
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    fd_ = fd;
    dead_ = false;
    silent_ = false;
    path_ = want;
  }
  reader_ = std::thread([this, fd] { reader_main(fd); });
  return true;
}

// The caller holds life_mu_. The shutdown wakes the reader from its blocking read. It is joined
// before the close, so it cannot read from a descriptor number already reused, and without mu_
// held, because it takes mu_ on its way out.
void Link::teardown_locked(bool silent) {
  int fd;
  {
    std::lock_guard<std::mutex> g(mu_);
    fd = fd_;
    if (silent) silent_ = true;
  }
  if (fd < 0) return;
  ::shutdown(fd, SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
  std::lock_guard<std::mutex> w(write_mu_);
  std::lock_guard<std::mutex> g(mu_);
  ::close(fd_);
  fd_ = -1;
  dead_ = true;
}

void Link::reader_main(int fd) {
  modemwire::LineBuffer lb;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    lb.feed(buf, static_cast<size_t>(n));
    std::string line;
    while (lb.next(line)) {
      Msg m;
      if (!modemwire::decode(line, m)) continue;
      if (m.kind == 'R') {
        std::lock_guard<std::mutex> g(mu_);
        // No entry means the caller timed out and left; its late answer is dropped.
        auto it = pending_.find(m.seq);
        if (it != pending_.end()) {
          it->second->resp = std::move(m);
          it->second->done = true;
          cv_.notify_all();
        }
      } else if (m.kind == 'I') {
        dispatch(m);
      }
    }
    if (lb.overflow()) break;
  }
  bool notify;
  {
    std::lock_guard<std::mutex> g(mu_);
    dead_ = true;
    for (auto &p : pending_) p.second->lost = true;
    cv_.notify_all();
    notify = !silent_;
  }
  if (notify) dispatch(Msg('I', "link.lost"));
}

void Link::dispatch(const Msg &m) {
  std::lock_guard<std::mutex> g(subs_mu_);
  for (const Sub &s : subs_) {
    // A lost link concerns every subscriber, so it skips the prefix test. Otherwise "dsi.evt"
    // matches the prefix "dsi." by its first 4 characters.
    if (m.verb == "link.lost" || m.verb.compare(0, s.prefix.size(), s.prefix) == 0) {
      auto fn = s.fn;
      s.disp->post([fn, m] { fn(m); });
    }
  }
}

CallResult Link::call(Msg req, Msg &resp, int timeout_ms) {
  std::shared_ptr<Pending> p = std::make_shared<Pending>();
  uint32_t seq;
  int fd;
  {
    std::lock_guard<std::mutex> life(life_mu_);
    if (!ensure_connected_locked()) return CallResult::NoModem;
    std::lock_guard<std::mutex> g(mu_);
    // The request is registered before it is sent, since the answer may arrive before send
    // returns. After 4294967295 the counter wraps to 0 and is moved on to 1.
    seq = next_seq_++;
    if (next_seq_ == 0) next_seq_ = 1;
    pending_[seq] = p;
    fd = fd_;
  }
  req.kind = 'Q';
  req.seq = seq;
  std::string line = modemwire::encode(req);
  bool sent = true;
  {
    // Held for the whole line, because send may take only part of it and another thread's request
    // must not land in between.
    std::lock_guard<std::mutex> w(write_mu_);
    size_t off = 0;
    while (off < line.size()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that could
      // end the process.
      ssize_t n = ::send(fd, line.data() + off, line.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        sent = false;
        break;
      }
      off += static_cast<size_t>(n);
    }
  }
  std::unique_lock<std::mutex> l(mu_);
  CallResult r = CallResult::Ok;
  if (!sent) {
    r = CallResult::Lost;
  } else {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 1);
    // done is tested before lost, so an answer that arrived just before the link ended still
    // counts as Ok.
    if (!cv_.wait_until(l, deadline, [&] { return p->done || p->lost; }))
      r = CallResult::Timeout;
    else if (!p->done)
      r = CallResult::Lost;
    else
      resp = std::move(p->resp);
  }
  pending_.erase(seq);
  return r;
}

}  // namespace

std::string socket_path() { return plat::path("/run/modem.sock"); }

CallResult call(Msg req, Msg &resp, int timeout_ms) { return link().call(std::move(req), resp, timeout_ms); }

void subscribe(const std::string &prefix, const std::string &lib, std::function<void(const Msg &)> fn) {
  link().subscribe(prefix, lib, std::move(fn));
}

void post(const std::string &lib, std::function<void()> fn) { link().dispatcher(lib)->post(std::move(fn)); }

bool on_dispatcher(const std::string &lib) { return link().dispatcher(lib)->on_thread(); }

// The link goes first: it stops the reader and quiets the dispatchers, and the library resets then
// delete handles without waiting for callbacks.
void reset_for_tests() {
  link().reset();
  qmi_reset_for_tests();
  dsi_reset_for_tests();
  loc_reset_for_tests();
}

}  // namespace qmisim
