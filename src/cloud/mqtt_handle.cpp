// MQTT session: one Paho asynchronous client, re-created by the supervision
// after failures; every publication of the service passes through here.
#include "cloud/mqtt_handle.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cloud/cloud_deps.h"
#include "config/iot_config.h"
#include "core/iot_log.h"
#include "core/kest_common.h"
#include "core/providers.h"
#include "platform/platform.h"
#include "platform/trace.h"

namespace cloud {
constexpr size_t kRequestHeadHex = 26;  // a request's 13-byte head as hex text
namespace {

// Keeps one broker session alive and sends messages through it. check_mqqt_connected drives it:
// when a callback asked for a rebuild or too many steps failed, it runs free_mqtt, waits, then
// runs connect_mqtt. opencpu_mqtt_connect creates the client and starts connecting; the result
// arrives in library callbacks, which subscribe and change the atomic flags and counters in
// MqttState that the next supervision step reads. Publications pass the subscribed flag and end in
// send_locked under the session lock, and reply_then can wait for their acknowledgement.
constexpr int kFailedAtLoad = 26;
constexpr const char *kReqTopics[4] = {
    "tl/ebike/devices/%s/extra_data/request/+",
    "tl/ebike/devices/%s/cmd/request/+",
    "tl/ebike/devices/%s/ota/request/+",
    "tl/ebike/devices/%s/battery/request/+",
};
// Paired by index with kReqTopics. Each format takes the line number, the function name and the
// finished topic, in that order.
constexpr const char *kTopicLabels[4] = {
    " %d /%s : extra data topic:%s\n",
    " %d /%s : cmd topic:%s\n",
    " %d /%s : ota topic:%s\n",
    " %d /%s : adv topic:%s\n",
};

// The flags and counters are atomics because library callbacks change them without the session
// lock.
struct MqttState {
  // Session lock: publishing, client creation, destruction and status reads
  // (recursive, for callers that hold it through mqtt_lock()). Never taken in
  // a library callback: the library holds its own lock while calling some.
  std::recursive_mutex mqtt_mutex;
  // Until init_mqtt sets this, mqtt_lock and mqtt_unlock do nothing; the functions here that lock
  // mqtt_mutex directly do not look at it.
  std::atomic<bool> mutex_created{false};
  // Orders a connect callback's use of the handle against its retirement;
  // no library call is made while holding it, except inside that callback.
  std::mutex handle_mutex;
  // Null while there is no client. Callbacks carry the handle as their context and compare it with
  // this value, so it changes only under handle_mutex.
  std::atomic<MQTTAsync> Mqtt_Client{nullptr};
  // Gate for publishing: 0 makes opencpu_mqtt_post and opencpu_mqtt_pub return before they touch
  // the client.
  std::atomic<int> mqtt_onSubscribel_success{0};
  // 1 asks the next supervision step for a new client. Callbacks only raise this request and leave
  // destroying the client to the supervision.
  std::atomic<int> mqtt_force_redial{0};
  // Starts at 26, above the limit of 20 in check_mqqt_connected, so the first step that finds the
  // data link up creates a client at once.
  std::atomic<int> mqtt_failed_count{kFailedAtLoad};
  // Rebuilds since the last connected step or radio toggle; the fifth one triggers the toggle.
  std::atomic<int> mqtt_retry_count{0};
  // Rises with mqtt_retry_count but is not cleared by the radio toggle, so it counts all rebuilds
  // since the session was last seen connected.
  std::atomic<int> mReLoadMQTTFailedCnt{0};
  std::atomic<mqtt_recv_cb> mqtt_callback{nullptr};
  std::array<char, 64> IotReqTopic_Buf{};
  std::array<char, 20> Imei_Buf{};
  // Connection strings outlive the connect call.
  std::array<char, 128> uri{};
  // Room for 19 characters and the terminator, which sets the upper length limit for the IMEI in
  // opencpu_mqtt_connect.
  std::array<char, 20> client_id{};
  std::array<char, 32> user{};
  std::array<char, 32> pass{};
  std::string ca_file;
  std::function<void(int)> sleep_fn;
  // The broker's port and, when the host is numeric, its address: what the
  // session's socket is recognised by (nodelay_broker_sockets).
  std::mutex peer_mutex;
  uint16_t broker_port = 0;
  sockaddr_storage broker_addr{};
  bool broker_addr_known = false;
};

// Never destroyed: the client library's threads may call back until exit.
MqttState &ms() {
  static MqttState *s = new MqttState;
  return *s;
}

void wait_ms(int ms_) {
  auto &s = ms();
  if (s.sleep_fn)
    s.sleep_fn(ms_);
  else
    plat::sleep_ms(ms_);
}

// Callbacks of a client that has since been destroyed change nothing.
bool is_current(void *context) { return context && context == ms().Mqtt_Client.load(); }

// Writes through a volatile pointer so that the compiler cannot drop the stores as dead when the
// array is not read again.
void wipe(std::array<char, 32> &a) {
  volatile char *p = a.data();
  for (size_t i = 0; i < a.size(); i++) p[i] = 0;
}

// Deliveries a thread waits for (reply_then): each tracked publication gets an
// id, passed to the library as the completion callbacks' context; the ids are
// never pointers, so a callback that comes after the wait gave up finds nothing.
struct Deliveries {
  std::mutex mu;
  std::condition_variable cv;
  std::set<uintptr_t> pending;
  // Starts at 1, so that 0 can mean an untracked publication in send_locked.
  uintptr_t next = 1;
};

Deliveries &dv() {
  static Deliveries *d = new Deliveries;  // library threads may call back until exit
  return *d;
}

// Belongs to one thread: while active, send_locked notes the id of each message this thread got
// accepted. Publications other threads make in the meantime are not waited for.
struct DeliveryWatch {
  bool active = false;
  std::vector<uintptr_t> ids;
};
thread_local DeliveryWatch t_watch;

void delivery_done(void *context) {
  auto &d = dv();
  {
    std::lock_guard<std::mutex> g(d.mu);
    // Nothing erased means that reply_then has already timed out and removed the id, so there is
    // no one to wake.
    if (d.pending.erase(reinterpret_cast<uintptr_t>(context)) == 0) return;
  }
  // Wakes every waiter, because several threads may wait on this one condition, each for its own
  // ids.
  d.cv.notify_all();
}

void on_delivered(void *context, MQTTAsync_successData *) { delivery_done(context); }
// A failed publication will not be delivered later: the wait ends as well.
void on_delivery_failed(void *context, MQTTAsync_failureData *) { delivery_done(context); }

void remember_broker(const char *host, uint16_t port) {
  auto &s = ms();
  std::lock_guard<std::mutex> g(s.peer_mutex);
  s.broker_port = port;
  s.broker_addr = sockaddr_storage{};
  auto *v4 = reinterpret_cast<sockaddr_in *>(&s.broker_addr);
  auto *v6 = reinterpret_cast<sockaddr_in6 *>(&s.broker_addr);
  if (inet_pton(AF_INET, host, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    s.broker_addr_known = true;
  } else if (inet_pton(AF_INET6, host, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    s.broker_addr_known = true;
  } else {
    s.broker_addr_known = false;  // a name: the port alone identifies the peer
  }
}

// A numeric host must match in family, address and port. For a host given by name, a connection to
// broker_port at any IPv4 or IPv6 address matches.
bool is_broker_peer(const sockaddr_storage &peer) {
  auto &s = ms();
  std::lock_guard<std::mutex> g(s.peer_mutex);
  if (peer.ss_family == AF_INET) {
    auto &p = reinterpret_cast<const sockaddr_in &>(peer);
    if (ntohs(p.sin_port) != s.broker_port) return false;
    if (!s.broker_addr_known) return true;
    auto &b = reinterpret_cast<const sockaddr_in &>(s.broker_addr);
    return b.sin_family == AF_INET && b.sin_addr.s_addr == p.sin_addr.s_addr;
  }
  if (peer.ss_family == AF_INET6) {
    auto &p = reinterpret_cast<const sockaddr_in6 &>(peer);
    if (ntohs(p.sin6_port) != s.broker_port) return false;
    if (!s.broker_addr_known) return true;
    auto &b = reinterpret_cast<const sockaddr_in6 &>(s.broker_addr);
    return b.sin6_family == AF_INET6 && std::memcmp(&b.sin6_addr, &p.sin6_addr, sizeof p.sin6_addr) == 0;
  }
  return false;
}

// Nagle's algorithm off on the session's socket. The client library never sets
// TCP_NODELAY and offers no socket hook, so once a connection is up (first
// connect and every automatic reconnect) the process's descriptors are looked
// through for TCP sockets connected to the broker's address and port. Without
// it a reply that follows an acknowledgement waits for the broker's delayed ACK
// (about 40 ms on every command). Returns the number of sockets changed.
int nodelay_broker_sockets() {
  rlimit rl{};
  // Caps the scan at 1,048,576 descriptors when the process limit is unlimited or larger. If the
  // limit cannot be read, 1024 is used.
  constexpr rlim_t kMost = 1 << 20;
  int limit = 1024;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0)
    limit = int(rl.rlim_cur == RLIM_INFINITY ? kMost : std::min(rl.rlim_cur, kMost));
  int changed = 0;
  // Open descriptors found a batch at a time: poll marks the closed ones POLLNVAL.
  constexpr int kBatch = 256;
  std::array<pollfd, kBatch> batch{};
  // With a limit of 1024 this makes four poll calls of 256 entries each, instead of one system
  // call for each possible descriptor.
  for (int base = 0; base < limit; base += kBatch) {
    int n = std::min(kBatch, limit - base);
    // No events are requested: poll reports POLLNVAL regardless, and the zero timeout below keeps
    // it from blocking.
    for (int i = 0; i < n; i++) batch[size_t(i)] = pollfd{base + i, 0, 0};
    if (::poll(batch.data(), nfds_t(n), 0) < 0) continue;
    for (int i = 0; i < n; i++) {
      if (batch[size_t(i)].revents & POLLNVAL) continue;
      int fd = base + i;
      int type = 0;
      socklen_t tl = sizeof type;
      // Drops descriptors that are not sockets, for which getsockopt fails, and datagram sockets.
      if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) != 0 || type != SOCK_STREAM) continue;
      sockaddr_storage peer{};
      socklen_t pl = sizeof peer;
      // getpeername fails on listening and unconnected sockets, so these are passed over too.
      if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &pl) != 0 || !is_broker_peer(peer)) continue;
      int one = 1;
      if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0) changed++;
    }
  }
  if (changed == 0) plat::console_printf(" %d /%s no socket to the broker found\n", __LINE__, __func__);
  return changed;
}

// A server switch (command 1004) names the broker's user and password: the
// recorder keeps only the request's head (13 bytes as hex text).
bool carries_credentials(std::string_view topic, std::string_view hex) {
  if (topic.find("/cmd/request/") == std::string_view::npos) return false;
  if (hex.size() < 22) return true;  // too short to tell: nothing of it kept beyond the head
  auto up = [](char c) { return char(c >= 'a' && c <= 'z' ? c - 32 : c); };
  std::string cmd;
  for (size_t i = 18; i < 22; ++i) cmd += up(hex[i]);
  return cmd == "EC03";
}

void on_connected(void *context, char *) {
  if (is_current(context)) trace::record(trace::Source::kCloud, trace::Dir::kEvent, "connected");
  auto &s = ms();
  std::lock_guard<std::mutex> g(s.handle_mutex);
  if (is_current(context)) nodelay_broker_sockets();
}

// Destroys a client without the session lock's bookkeeping (caller holds it).
void destroy_client_locked(bool unsubscribe) {
  auto &s = ms();
  MQTTAsync c;
  {
    std::lock_guard<std::mutex> g(s.handle_mutex);
    // Taking the handle out first makes is_current fail for later callbacks, and the lock waits
    // for one that is still using it. The library calls below come after the unlock, since a
    // callback can hold the library's lock while it waits for handle_mutex.
    c = s.Mqtt_Client.exchange(nullptr);
  }
  if (!c) return;
  if (unsubscribe) {
    // Success only means that the request was accepted; the broker's answer is not awaited before
    // the client is destroyed.
    int rc = MQTTAsync_unsubscribe(c, s.IotReqTopic_Buf.data(), nullptr);
    if (rc != MQTTASYNC_SUCCESS)
      plat::console_printf("%s MQTTAsync_unsubscribe failed\n", "free_mqtt");
    else
      plat::console_printf("%s MQTTAsync_unsubscribe success\n", "free_mqtt");
  }
  MQTTAsync_destroy(&c);
  // Wiped only after the client is gone, because the connection strings have to outlive the
  // connect call.
  wipe(s.pass);
}

int send_locked(const char *topic, const char *data, int len) {
  auto &s = ms();
  MQTTAsync c = s.Mqtt_Client.load();
  if (!c) {
    plat::console_write(" ## Mqtt_Client == NULL \r");
    return 0;
  }
  MQTTAsync_message msg = MQTTAsync_message_initializer;
  msg.payload = const_cast<char *>(data);
  msg.payloadlen = len;
  msg.qos = 1;
  msg.retained = 0;
  MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
  opts.onSuccess = onSend;
  opts.context = c;
  uintptr_t id = 0;
  if (t_watch.active) {
    auto &d = dv();
    {
      std::lock_guard<std::mutex> g(d.mu);
      id = d.next++;
      d.pending.insert(id);
    }
    opts.onSuccess = on_delivered;
    opts.onFailure = on_delivery_failed;
    opts.context = reinterpret_cast<void *>(id);
  }
  int rc = MQTTAsync_sendMessage(c, topic, &msg, &opts);
  trace::record(trace::Source::kCloud, trace::Dir::kOut, data, len > 0 ? size_t(len) : 0, topic ? topic : "",
                uint16_t((msg.qos << 2) | (rc != MQTTASYNC_SUCCESS ? trace::kRefused : 0)));
  if (rc != MQTTASYNC_SUCCESS) {
    if (id) delivery_done(reinterpret_cast<void *>(id));
    plat::console_printf("Failed to start sendMessage, return code %d\n", rc);
    return 0;
  }
  if (id) t_watch.ids.push_back(id);
  plat::console_write(" ##send Message successed ");
  return 1;
}

// Accepts up to 31 characters. Text without a terminator in the first 32 bytes is refused rather
// than cut, so a shortened user name or password is never used.
bool copy_text(std::array<char, 32> &dst, const char *src) {
  size_t n = strnlen(src, dst.size());
  if (n >= dst.size()) return false;
  std::memcpy(dst.data(), src, n + 1);
  return true;
}

}  // namespace

MqttCounters mqtt_counters() {
  auto &s = ms();
  // Each value is loaded on its own, so the result is not one consistent snapshot while callbacks
  // or the supervision are running.
  return MqttCounters{s.mqtt_failed_count.load(), s.mqtt_retry_count.load(), s.mReLoadMQTTFailedCnt.load(),
                      s.mqtt_force_redial.load(), s.mqtt_onSubscribel_success.load(),
                      s.Mqtt_Client.load() != nullptr};
}

// The registered receive callback and mutex_created keep their values; only the client, counters,
// topic and IMEI buffers and the sleep hook are reset.
void mqtt_reset_for_tests() {
  auto &s = ms();
  {
    std::lock_guard<std::recursive_mutex> g(s.mqtt_mutex);
    destroy_client_locked(false);
  }
  s.mqtt_onSubscribel_success.store(0);
  s.mqtt_force_redial.store(0);
  s.mqtt_failed_count.store(kFailedAtLoad);
  s.mqtt_retry_count.store(0);
  s.mReLoadMQTTFailedCnt.store(0);
  s.IotReqTopic_Buf.fill(0);
  s.Imei_Buf.fill(0);
  s.sleep_fn = nullptr;
}

void mqtt_set_sleep_for_tests(std::function<void(int)> fn) { ms().sleep_fn = std::move(fn); }

// Only messages that publish sends on the calling thread are tracked; one handed to another thread
// is not waited for. If nothing was accepted there is no wait, and then runs after a failed
// publish or a timeout as well.
int reply_then(const std::function<int()> &publish, const std::function<void()> &then, int wait_ms) {
  t_watch.active = true;
  t_watch.ids.clear();
  int result = publish ? publish() : 0;
  // Switched off before the wait, so that messages sent by then are not tracked.
  t_watch.active = false;
  std::vector<uintptr_t> ids;
  ids.swap(t_watch.ids);
  if (!ids.empty()) {
    auto &d = dv();
    std::unique_lock<std::mutex> lk(d.mu);
    auto all_done = [&] {
      for (uintptr_t id : ids)
        if (d.pending.count(id)) return false;
      return true;
    };
    // The wait releases the mutex, so callbacks can erase ids, and tests the condition first, so
    // acknowledgements that came earlier are not missed. A negative wait_ms counts as 0 and makes
    // this a single check.
    if (!d.cv.wait_for(lk, std::chrono::milliseconds(wait_ms < 0 ? 0 : wait_ms), all_done)) {
      // Removes what is still pending, so a late callback finds no id and the set does not grow
      // with each timeout.
      for (uintptr_t id : ids) d.pending.erase(id);
      plat::console_printf(" %d /%s reply not acknowledged within %d ms\n", __LINE__, __func__, wait_ms);
    }
  }
  // The delivery mutex is already released here, so then may publish or call reply_then itself.
  if (then) then();
  return result;
}

}  // namespace cloud

using cloud::ms;

extern "C" {

IOT_API int init_mqtt(void) {
  ms().mutex_created.store(true);
  return 0;
}

IOT_API void mqtt_lock(void) {
  // init_mqtt has to run before the first lock and unlock pair. If the flag changed between the
  // two, the unlock would release a mutex this thread does not hold.
  if (ms().mutex_created) ms().mqtt_mutex.lock();
}

IOT_API void mqtt_unlock(void) {
  if (ms().mutex_created) ms().mqtt_mutex.unlock();
}

// Returns 0 whatever happens. A failed start shows as a null handle or a missing subscription in
// the next check of check_mqqt_connected.
IOT_API int connect_mqtt(void) {
  auto &s = ms();
  std::lock_guard<std::recursive_mutex> g(s.mqtt_mutex);
  mqtt_conf conf{};
  if (get_mqttinfo(&conf) == 1)
    dev_mqtt_connect(&conf);
  else
    plat::console_printf("%s get_mqttinfo_failed\n", "connect_mqtt");
  // Clears the password from the stack copy; the volatile pointer keeps the compiler from removing
  // the loop.
  volatile char *p = conf.user_pass;
  for (size_t i = 0; i < sizeof conf.user_pass; i++) p[i] = 0;
  return 0;
}

IOT_API int opencpu_mqtt_connect(struct mqtt_conf *conf) {
  auto &s = ms();
  // A client left from an earlier call would keep a second session alive.
  cloud::destroy_client_locked(false);
  if (!conf) return -1;
  std::array<char, 32> imei{};
  if (providers::identity().imei(imei.data()) <= 0 || strnlen(imei.data(), imei.size()) <= 9 ||
      strnlen(imei.data(), imei.size()) >= s.client_id.size())
    return -1;
  s.Imei_Buf.fill(0);
  if (providers::identity().imei(s.Imei_Buf.data()) <= 0 || strnlen(s.Imei_Buf.data(), s.Imei_Buf.size()) >= s.Imei_Buf.size()) {
    s.Imei_Buf.fill(0);
    mlog(MLOG_ERROR, " %d /%s  get imei failed:\n", __LINE__, __func__);
    return -1;
  }
  std::memcpy(s.client_id.data(), imei.data(), strnlen(imei.data(), imei.size()) + 1);

  size_t host_len = strnlen(conf->hostip, sizeof conf->hostip);
  if (host_len == 0 || host_len >= sizeof conf->hostip) return -1;
  if (!cloud::copy_text(s.user, conf->user_name) || !cloud::copy_text(s.pass, conf->user_pass)) return -1;

  // Optional TLS: certificate and host name verified by the client library.
  const bool tls = iniGetInt("IotCfg", "MqttTls", 0) == 1;
  int n = std::snprintf(s.uri.data(), s.uri.size(), "%s://%s:%d", tls ? "ssl" : "tcp", conf->hostip,
                        int(conf->port));
  if (n <= 0 || n >= int(s.uri.size())) return -1;
  s.ca_file.clear();
  if (tls) {
    std::array<char, 256> ca{};
    iniGetString("IotCfg", "MqttCaFile", ca.data(), int(ca.size()), "");
    if (ca[0]) s.ca_file = plat::path(ca.data());
  }

  MQTTAsync client = nullptr;
  int rc = MQTTAsync_create(&client, s.uri.data(), s.client_id.data(), MQTTCLIENT_PERSISTENCE_NONE, nullptr);
  if (rc != MQTTASYNC_SUCCESS) {
    mlog(MLOG_ERROR, "Failed to create client, return code %d\n", rc);
    return -1;
  }
  mlog(MLOG_TRACE, "Login Mqtt Service:%s\n", s.uri.data());
  plat::console_printf("#imei--> %s", s.client_id.data());
  plat::console_printf("#service--> %s", s.uri.data());
  MQTTAsync_setCallbacks(client, client, MQTT_Connect_Lost, MQTT_Message_Arrivd, nullptr);
  MQTTAsync_setConnected(client, client, cloud::on_connected);
  cloud::remember_broker(conf->hostip, conf->port);

  MQTTAsync_connectOptions opts = MQTTAsync_connectOptions_initializer;
  opts.keepAliveInterval = conf->keepalive;
  opts.cleansession = 1;
  opts.username = s.user.data();
  opts.password = s.pass.data();
  opts.connectTimeout = 3;
  opts.retryInterval = 5;
  opts.automaticReconnect = 1;
  opts.minRetryInterval = 1;
  opts.maxRetryInterval = 60;
  opts.onSuccess = onConnect_Success;
  opts.onFailure = onConnect_Failure;
  opts.context = client;
  MQTTAsync_SSLOptions ssl = MQTTAsync_SSLOptions_initializer;
  if (tls) {
    ssl.enableServerCertAuth = 1;
    ssl.verify = 1;
    ssl.trustStore = s.ca_file.empty() ? nullptr : s.ca_file.c_str();
    opts.ssl = &ssl;
  }
  {
    std::lock_guard<std::mutex> g(s.handle_mutex);
    s.Mqtt_Client.store(client);
  }
  rc = MQTTAsync_connect(client, &opts);
  if (trace::enabled()) {
    // What the CONNECT carries, its credentials masked: the password is never recorded.
    std::string c = "connect " + std::string(s.uri.data()) + " client=" + s.client_id.data() +
                    " keepalive=" + std::to_string(conf->keepalive) + " user=" + (s.user[0] ? "***" : "") +
                    " password=" + (s.pass[0] ? "***" : "") + " rc=" + std::to_string(rc);
    trace::record(trace::Source::kCloud, trace::Dir::kEvent, c);
  }
  if (rc != MQTTASYNC_SUCCESS) {
    mlog(MLOG_ERROR, "Failed to start connect, return code %d\n", rc);
    cloud::destroy_client_locked(false);
    return -1;
  }
  plat::console_write("________________________________________________\r\n");
  plat::console_write("opencpu_mqtt_connect()\r\n");
  plat::console_printf("mqtt_conf->user_name: %s\r\n", s.user.data());
  plat::console_printf("ClientID_Buf: %s\r\n", s.client_id.data());
  plat::console_printf("MqttService_Buf: %s\r\n", s.uri.data());
  plat::console_write("________________________________________________\r\n");
  return 0;
}

IOT_API void free_mqtt(void) {
  auto &s = ms();
  {
    std::lock_guard<std::recursive_mutex> g(s.mqtt_mutex);
    cloud::destroy_client_locked(true);
  }
  // Closes the publishing gate until a new client has subscribed.
  s.mqtt_onSubscribel_success.store(0);
}

IOT_API void onConnect_Success(void *context, MQTTAsync_successData *) {
  auto &s = ms();
  // Held for the whole function, so destroy_client_locked cannot retire the client while the
  // subscriptions are being started.
  std::lock_guard<std::mutex> g(s.handle_mutex);
  if (!cloud::is_current(context)) return;
  MQTTAsync c = static_cast<MQTTAsync>(context);
  cloud::nodelay_broker_sockets();
  for (int i = 0; i < 4; i++) {
    // The longest pattern has 38 fixed characters; with a 19-character IMEI that makes 57, which
    // fits the 64 bytes.
    int n = std::snprintf(s.IotReqTopic_Buf.data(), s.IotReqTopic_Buf.size(), cloud::kReqTopics[i],
                          s.Imei_Buf.data());
    // A cut topic would subscribe to something else, so the function stops and asks for a new
    // client.
    if (n <= 0 || n >= int(s.IotReqTopic_Buf.size())) {
      s.mqtt_force_redial.store(1);
      return;
    }
    plat::console_printf(cloud::kTopicLabels[i], __LINE__, __func__, s.IotReqTopic_Buf.data());
    if (i == 1) mlog(MLOG_TRACE, cloud::kTopicLabels[i], __LINE__, __func__, s.IotReqTopic_Buf.data());
    MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
    opts.onSuccess = onSubscribe_Success;
    opts.onFailure = onSubscribe_Failure;
    opts.context = c;
    // The return code only tells whether the request was accepted; the broker's answer arrives in
    // onSubscribe_Success or onSubscribe_Failure. A refused request asks for a rebuild, but the
    // remaining topics are still tried.
    int rc = MQTTAsync_subscribe(c, s.IotReqTopic_Buf.data(), 1, &opts);
    if (rc != MQTTASYNC_SUCCESS) {
      plat::console_printf("Failed to start subscribe, return code %d\n", rc);
      s.mqtt_force_redial.store(1);
    }
  }
}

IOT_API void onConnect_Failure(void *context, MQTTAsync_failureData *response) {
  if (!cloud::is_current(context)) return;
  trace::record(trace::Source::kCloud, trace::Dir::kEvent,
                "connect failed rc=" + std::to_string(response ? response->code : 0));
  plat::console_printf(" %d /%s \n", __LINE__, __func__);
  ms().mqtt_onSubscribel_success.store(0);
  ms().mqtt_force_redial.store(1);
}

IOT_API void onSubscribe_Success(void *context, MQTTAsync_successData *) {
  if (!cloud::is_current(context)) return;
  ms().mqtt_failed_count.store(0);
  // Each accepted subscription stores 1, so publishing opens with the first of the four.
  ms().mqtt_onSubscribel_success.store(1);
  cloud::ext().set_dial_mqtt_success();
  plat::console_printf("%d /%s \n", __LINE__, __func__);
}

IOT_API void onSubscribe_Failure(void *context, MQTTAsync_failureData *response) {
  if (!cloud::is_current(context)) return;
  plat::console_printf("Subscribe failed, rc %d\n", response ? response->code : 0);
  ms().mqtt_onSubscribel_success.store(0);
  ms().mqtt_force_redial.store(1);
}

IOT_API void onSend(void *, MQTTAsync_successData *) {}

IOT_API void MQTT_Connect_Lost(void *context, char *cause) {
  if (!cloud::is_current(context)) return;
  trace::record(trace::Source::kCloud, trace::Dir::kEvent, std::string("connection lost") + (cause ? ": " : "") + (cause ? cause : ""));
  plat::console_printf(" %d /%s \n", __LINE__, __func__);
  ms().mqtt_force_redial.store(1);
  ms().mqtt_onSubscribel_success.store(0);
  cloud::ext().set_sysboot_code(0);
}

IOT_API int MQTT_Message_Arrivd(void *, char *topic, int topic_len, MQTTAsync_message *message) {
  // Every delivered message is freed and reported consumed: one reported as
  // unconsumed would be delivered again for ever.
  if (!message) {
    plat::console_printf("%d/%s : message is NULL\n", __LINE__, __func__);
    MQTTAsync_free(topic);
    return 1;
  }
  if (!message->payload || message->payloadlen <= 0) {
    plat::console_printf("%d/%s : message payload is NULL\n", __LINE__, __func__);
    MQTTAsync_freeMessage(&message);
    MQTTAsync_free(topic);
    return 1;
  }
  plat::console_printf("%d/%s : msg len:%d\n", __LINE__, __func__, message->payloadlen);
  ms().mqtt_failed_count.store(0);
  if (trace::enabled()) {
    std::string_view t =
        topic ? std::string_view(topic, topic_len > 0 ? size_t(topic_len) : std::strlen(topic)) : std::string_view();
    std::string_view body(static_cast<const char *>(message->payload), size_t(message->payloadlen));
    uint16_t flags = uint16_t((message->qos & 3) << 2);
    if (cloud::carries_credentials(t, body)) {
      body = body.substr(0, cloud::kRequestHeadHex);
      flags |= trace::kMasked;
    }
    trace::record(trace::Source::kCloud, trace::Dir::kIn, body.data(), body.size(), t, flags);
  }
  // A topic with an embedded NUL would be read as a shorter, different topic.
  bool topic_ok = topic && (topic_len == 0 || size_t(topic_len) == std::strlen(topic));
  mqtt_recv_cb cb = ms().mqtt_callback.load();
  if (cb && topic_ok) cb(topic, static_cast<const char *>(message->payload), message->payloadlen);
  MQTTAsync_freeMessage(&message);
  MQTTAsync_free(topic);
  return 1;
}

IOT_API int opencpu_mqtt_post(char *topic, char *data, int len) {
  auto &s = ms();
  // Checked before the lock, so a caller is not held up while a client is being replaced. The
  // message is not kept: a caller that gets 0 has to send it again itself. If the client vanishes
  // after this check, send_locked finds the null handle and also returns 0.
  if (s.mqtt_onSubscribel_success.load() == 0) {
    plat::console_write("opencpu_mqtt_post:---> save_offline_mqtt_data \r\n");
    return 0;
  }
  if (!topic || !data || len < 0) return 0;
  std::lock_guard<std::recursive_mutex> g(s.mqtt_mutex);
  return cloud::send_locked(topic, data, len);
}

IOT_API int opencpu_mqtt_pub(char *data, int len) {
  auto &s = ms();
  if (!data || len < 0) return 0;
  dhex("--->>> mqtt send --->>>", reinterpret_cast<const uint8 *>(data), len);
  if (s.mqtt_onSubscribel_success.load() == 0) {
    plat::console_write(" ## mqtt_onSubscribel_success == 0 ");
    return 0;
  }
  // Locked before the topic is built, because opencpu_mqtt_connect rewrites Imei_Buf under the
  // same lock.
  std::lock_guard<std::recursive_mutex> g(s.mqtt_mutex);
  std::array<char, 64> topic{};
  std::snprintf(topic.data(), topic.size(), "%s/%s", "/iotresp", s.Imei_Buf.data());
  return cloud::send_locked(topic.data(), data, len);
}

IOT_API int opencpu_mqtt_recv_register(mqtt_recv_cb cb) {
  ms().mqtt_callback.store(cb);
  return 0;
}

// True only with a client, a live connection and a subscription. The lock keeps the handle valid
// during the library call, so this may block while a client is created or destroyed;
// get_mqtt_status reads just the flag.
IOT_API int get_mqqt_connected(void) {
  auto &s = ms();
  std::lock_guard<std::recursive_mutex> g(s.mqtt_mutex);
  MQTTAsync c = s.Mqtt_Client.load();
  return (c && MQTTAsync_isConnected(c) && s.mqtt_onSubscribel_success.load() == 1) ? 1 : 0;
}

IOT_API int get_mqtt_subscribel(void) { return ms().mqtt_onSubscribel_success.load(); }

IOT_API int get_mqtt_status(void) { return ms().mqtt_onSubscribel_success.load() == 1 ? 1 : 0; }

// Takes effect at the next supervision step, and only a value of 1 requests a rebuild.
IOT_API int set_mqtt_Reregister(int v) {
  ms().mqtt_force_redial.store(v);
  return 1;
}

IOT_API int check_mqqt_connected(void) {
  auto &s = ms();
  if (providers::modes().factory() == 1) return 0;
  if (get_workingMode() != 1) {
    if (get_TestMode() != 1) {
      plat::console_write(" waiting activity");
      return 0;
    }
    plat::console_write(" test mode");
  }
  if (cloud::ext().get_lte_data_status() != 1) {
    s.mqtt_failed_count.store(cloud::kFailedAtLoad);
    return 0;
  }
  bool recreate;
  if (s.mqtt_force_redial.load() == 1) {
    if (s.mqtt_failed_count.load() <= 20) s.mqtt_failed_count.store(cloud::kFailedAtLoad);
    recreate = true;
  } else {
    recreate = s.mqtt_failed_count.load() > 20;
  }
  if (s.mqtt_failed_count.load() != 0)
    plat::console_printf("mqtt_failed_count:%d mqtt_retry_count:%d\n", s.mqtt_failed_count.load(),
                         s.mqtt_retry_count.load());
  if (recreate) {
    plat::console_printf(" %d /%s mqtt_failed_count:%d.\n", __LINE__, __func__, s.mqtt_failed_count.load());
    free_mqtt();
    cloud::wait_ms(2000);
    connect_mqtt();
    s.mqtt_retry_count.fetch_add(1);
    s.mReLoadMQTTFailedCnt.fetch_add(1);
    s.mqtt_force_redial.store(0);
    s.mqtt_failed_count.store(0);
    if (s.mqtt_retry_count.load() > 4) {
      plat::console_printf(" mqtt_failed_count:%d.release lte\n", 0);
      cloud::ext().release_lte();
      cloud::ext().network_set_airplane_on();
      cloud::wait_ms(2000);
      cloud::ext().network_set_airplane_off();
      cloud::wait_ms(5000);
      s.mqtt_retry_count.store(0);
    }
  }
  MQTTAsync c;
  int connected = 0;
  {
    std::lock_guard<std::recursive_mutex> g(s.mqtt_mutex);
    c = s.Mqtt_Client.load();
    if (c) connected = MQTTAsync_isConnected(c);
  }
  if (!c) {
    plat::console_printf(" %d /%s Mqtt_Client == NULL \n", __LINE__, __func__);
    s.mqtt_failed_count.fetch_add(1);
    return -1;
  }
  if (connected && s.mqtt_onSubscribel_success.load() == 1) {
    s.mqtt_failed_count.store(0);
    s.mqtt_retry_count.store(0);
    s.mReLoadMQTTFailedCnt.store(0);
    return 0;
  }
  s.mqtt_failed_count.fetch_add(1);
  plat::console_printf(" %d /%s mqtt_failed_count:%d ,Subscribel:%d .\n", __LINE__, __func__,
                       s.mqtt_failed_count.load(), s.mqtt_onSubscribel_success.load());
  return -1;
}

IOT_API void *mqtt_offline_data_loop(void *) { return nullptr; }

IOT_API int offline_data_handle(void) { return 0; }

}  // extern "C"
