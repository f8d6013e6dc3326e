/*
 * Wraps the asynchronous Paho client in calls that block until the library reports a result.
 * connect() and subscribe() each hand the library a promise that its callbacks fulfil, and wait on
 * it with a time limit. Incoming messages arrive on the library's thread and are stored under a
 * mutex in two lists: one that take() consumes and one that keeps the history for all(). The rest
 * converts bytes to and from hex text and builds request frames.
 */
#include "integration/cloud/cloud_peer.h"

#include "support/broker.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>

namespace cloudtest {

namespace {
// A promise gives out its future and accepts a value only once, so each connect or subscribe uses
// its own Waiter.
struct Waiter {
  std::promise<bool> done;
};
void ok_cb(void *ctx, MQTTAsync_successData *) { static_cast<Waiter *>(ctx)->done.set_value(true); }
void fail_cb(void *ctx, MQTTAsync_failureData *) { static_cast<Waiter *>(ctx)->done.set_value(false); }
bool wait_for(Waiter &w, int timeout_ms) {
  auto f = w.done.get_future();
  // get() runs only when the result is ready, so a time-out and a reported failure both give
  // false.
  return f.wait_for(std::chrono::milliseconds(timeout_ms)) == std::future_status::ready && f.get();
}
}  // namespace

CloudPeer::CloudPeer(std::string url, std::string client_id, std::string user, std::string pass, std::string ca)
    : url_(std::move(url)), id_(std::move(client_id)), user_(std::move(user)), pass_(std::move(pass)),
      ca_(std::move(ca)) {
  MQTTAsync_create(&client_, url_.c_str(), id_.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr);
  // Paho wants the callbacks set before connecting. The object's address is the callback context,
  // which is why the class cannot be copied.
  MQTTAsync_setCallbacks(client_, this, nullptr, arrived, nullptr);
}

CloudPeer::~CloudPeer() {
  if (client_) {
    MQTTAsync_disconnectOptions d = MQTTAsync_disconnectOptions_initializer;
    d.timeout = 200;
    MQTTAsync_disconnect(client_, &d);
    MQTTAsync_destroy(&client_);
  }
}

bool CloudPeer::connect(int timeout_ms) {
  Waiter w;
  MQTTAsync_connectOptions o = MQTTAsync_connectOptions_initializer;
  o.keepAliveInterval = 30;
  o.cleansession = 1;
  o.connectTimeout = 3;
  if (!user_.empty()) o.username = user_.c_str();
  if (!pass_.empty()) o.password = pass_.c_str();
  // Declared outside the block because the connect options keep only a pointer to it, which must
  // still be valid at MQTTAsync_connect.
  MQTTAsync_SSLOptions ssl = MQTTAsync_SSLOptions_initializer;
  if (!ca_.empty()) {
    ssl.trustStore = ca_.c_str();
    ssl.enableServerCertAuth = 1;
    o.ssl = &ssl;
  }
  o.onSuccess = ok_cb;
  o.onFailure = fail_cb;
  o.context = &w;
  // Nagle off on the peer's socket too: a floor is the best a plain client gets.
  auto before = testsupport::tcp_sockets();
  if (MQTTAsync_connect(client_, &o) != MQTTASYNC_SUCCESS) return false;
  if (!wait_for(w, timeout_ms)) return false;
  size_t colon = url_.rfind(':');
  if (colon != std::string::npos) testsupport::nodelay_new_sockets(before, std::atoi(url_.c_str() + colon + 1));
  return true;
}

bool CloudPeer::subscribe(const std::string &topic, int qos, int timeout_ms) {
  Waiter w;
  MQTTAsync_responseOptions o = MQTTAsync_responseOptions_initializer;
  o.onSuccess = ok_cb;
  o.onFailure = fail_cb;
  o.context = &w;
  if (MQTTAsync_subscribe(client_, topic.c_str(), qos, &o) != MQTTASYNC_SUCCESS) return false;
  // Returns true after the broker's acknowledgement, so messages published from then on reach this
  // peer.
  return wait_for(w, timeout_ms);
}

bool CloudPeer::publish(const std::string &topic, const std::string &payload, int qos) {
  MQTTAsync_message m = MQTTAsync_message_initializer;
  m.payload = const_cast<char *>(payload.data());
  m.payloadlen = int(payload.size());
  m.qos = qos;
  // True means the library accepted the message, not that it was delivered. The library copies the
  // payload, so the caller's string may go away.
  return MQTTAsync_sendMessage(client_, topic.c_str(), &m, nullptr) == MQTTASYNC_SUCCESS;
}

int CloudPeer::arrived(void *ctx, char *topic, int topic_len, MQTTAsync_message *m) {
  auto *self = static_cast<CloudPeer *>(ctx);
  Msg msg;
  // Paho passes length 0 for an ordinary NUL-terminated topic, and the length only when the topic
  // contains NUL bytes.
  msg.topic = topic_len > 0 ? std::string(topic, size_t(topic_len)) : std::string(topic);
  if (m->payload && m->payloadlen > 0) msg.payload.assign(static_cast<char *>(m->payload), size_t(m->payloadlen));
  // Returning 1 makes the callback the owner of both the message and the topic, so they are freed
  // here, after being copied.
  MQTTAsync_freeMessage(&m);
  MQTTAsync_free(topic);
  // Called without the mutex held, so the hook may call all() or clear(); the message is not in
  // either list yet.
  if (self->hook_) self->hook_(msg);
  {
    std::lock_guard<std::mutex> g(self->mu_);
    self->queue_.push_back(msg);
    self->seen_.push_back(std::move(msg));
  }
  self->cv_.notify_all();
  return 1;
}

// Takes the oldest match and leaves other messages queued for later calls. match runs with the
// mutex held, so it must not call this peer's locking methods.
std::optional<Msg> CloudPeer::take(const std::function<bool(const Msg &)> &match, int timeout_ms) {
  std::unique_lock<std::mutex> lk(mu_);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (match(*it)) {
        Msg m = std::move(*it);
        queue_.erase(it);
        return m;
      }
    }
    // The wait releases the mutex, and each wake-up scans the whole queue again. After a time-out
    // one last scan catches a message that arrived just at the deadline.
    if (cv_.wait_until(lk, deadline) == std::cv_status::timeout) {
      for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (match(*it)) {
          Msg m = std::move(*it);
          queue_.erase(it);
          return m;
        }
      }
      return std::nullopt;
    }
  }
}

std::optional<Msg> CloudPeer::take_topic(const std::string &topic, int timeout_ms) {
  return take([&](const Msg &m) { return m.topic == topic; }, timeout_ms);
}

std::vector<Msg> CloudPeer::all() const {
  std::lock_guard<std::mutex> g(mu_);
  return seen_;
}

void CloudPeer::clear() {
  std::lock_guard<std::mutex> g(mu_);
  queue_.clear();
  seen_.clear();
}

std::string to_hex(const std::vector<uint8_t> &b) {
  static const char k[] = "0123456789ABCDEF";
  std::string s;
  for (uint8_t v : b) {
    s += k[v >> 4];
    s += k[v & 15];
  }
  return s;
}

// Accepts both letter cases. Empty text gives an empty vector, while an odd length or any other
// character gives nullopt.
std::optional<std::vector<uint8_t>> from_hex(const std::string &t) {
  if (t.size() % 2) return std::nullopt;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  for (size_t i = 0; i < t.size(); i += 2) {
    int hi = nib(t[i]), lo = nib(t[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(uint8_t(hi << 4 | lo));
  }
  return out;
}

std::vector<uint8_t> request_frame(uint32_t msg_id, uint8_t target, uint16_t cmd, const std::vector<uint8_t> &body,
                                   int stated_len) {
  // A stated length of 0 or more may differ from the real body, which is still appended whole.
  // Numbers are little-endian: command 1001 (0x03E9) is sent as E9 03, and a three-byte body as 03
  // 00.
  uint16_t n = uint16_t(stated_len < 0 ? body.size() : size_t(stated_len));
  std::vector<uint8_t> f = {0x01,
                            0x00,
                            0x00,
                            0x00,
                            uint8_t(msg_id),
                            uint8_t(msg_id >> 8),
                            uint8_t(msg_id >> 16),
                            uint8_t(msg_id >> 24),
                            target,
                            uint8_t(cmd),
                            uint8_t(cmd >> 8),
                            uint8_t(n),
                            uint8_t(n >> 8)};
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

std::string request_hex(uint32_t msg_id, uint8_t target, uint16_t cmd, const std::vector<uint8_t> &body) {
  return to_hex(request_frame(msg_id, target, cmd, body));
}

}  // namespace cloudtest
