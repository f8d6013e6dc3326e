#include "replay_cloud.h"

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <condition_variable>
#include <mutex>

#include "MQTTAsync.h"

namespace iottrace {
namespace {

int64_t clock_ns(clockid_t c) {
  timespec t{};
  clock_gettime(c, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

class Feed : public CloudFeed {
 public:
  ~Feed() override {
    if (!h_) return;
    MQTTAsync_disconnectOptions d = MQTTAsync_disconnectOptions_initializer;
    d.timeout = 1000;
    MQTTAsync_disconnect(h_, &d);
    MQTTAsync_destroy(&h_);
  }

  bool start(const std::string &url, const std::vector<std::string> &topics, std::string &why) {
    std::string id = "iottrace-replay-" + std::to_string(getpid());
    if (MQTTAsync_create(&h_, url.c_str(), id.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr) != MQTTASYNC_SUCCESS) {
      why = "cannot use broker address " + url;
      return false;
    }
    MQTTAsync_setCallbacks(h_, this, nullptr, arrived, nullptr);
    MQTTAsync_connectOptions c = MQTTAsync_connectOptions_initializer;
    c.keepAliveInterval = 30;
    c.cleansession = 1;
    c.connectTimeout = 5;
    c.onSuccess = ok;
    c.onFailure = failed;
    c.context = this;
    if (!call([&] { return MQTTAsync_connect(h_, &c); })) {
      why = "broker " + url + " refused or unreachable";
      return false;
    }
    for (const auto &t : topics) {
      MQTTAsync_responseOptions r = MQTTAsync_responseOptions_initializer;
      r.onSuccess = ok;
      r.onFailure = failed;
      r.context = this;
      if (!call([&] { return MQTTAsync_subscribe(h_, t.c_str(), 1, &r); })) {
        why = "broker refused the subscription to " + t;
        return false;
      }
    }
    return true;
  }

  bool publish(const trace::Record &r) override {
    MQTTAsync_message m = MQTTAsync_message_initializer;
    m.payload = const_cast<uint8_t *>(r.data.data());
    m.payloadlen = int(r.data.size());
    m.qos = (r.flags & trace::kQosMask) >> 2;
    MQTTAsync_responseOptions o = MQTTAsync_responseOptions_initializer;
    return MQTTAsync_sendMessage(h_, r.note.c_str(), &m, &o) == MQTTASYNC_SUCCESS;
  }

  size_t count() override {
    std::lock_guard<std::mutex> g(mu_);
    return got_.size();
  }
  size_t sent(const std::string &key) override {
    std::lock_guard<std::mutex> g(mu_);
    auto it = sent_.find(key);
    return it == sent_.end() ? 0 : it->second;
  }
  std::vector<trace::Record> take() override {
    std::lock_guard<std::mutex> g(mu_);
    return got_;
  }

 private:
  template <typename F>
  bool call(F f) {
    {
      std::lock_guard<std::mutex> g(mu_);
      state_ = 1;
    }
    if (f() != MQTTASYNC_SUCCESS) return false;
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(10), [&] { return state_ != 1; });
    return state_ == 2;
  }
  static void ok(void *ctx, MQTTAsync_successData *) { static_cast<Feed *>(ctx)->done(2); }
  static void failed(void *ctx, MQTTAsync_failureData *) { static_cast<Feed *>(ctx)->done(3); }
  void done(int v) {
    std::lock_guard<std::mutex> g(mu_);
    state_ = v;
    cv_.notify_all();
  }
  static int arrived(void *ctx, char *topic, int topic_len, MQTTAsync_message *m) {
    auto *f = static_cast<Feed *>(ctx);
    trace::Record r;
    r.source = trace::Source::kCloud;
    r.dir = trace::Dir::kOut;
    r.mono_ns = clock_ns(CLOCK_MONOTONIC);
    r.wall_ns = clock_ns(CLOCK_REALTIME);
    r.note = topic_len > 0 ? std::string(topic, size_t(topic_len)) : std::string(topic);
    r.flags = uint16_t((m->qos & 3) << 2);
    if (m->payload && m->payloadlen > 0) {
      const auto *p = static_cast<const uint8_t *>(m->payload);
      r.data.assign(p, p + m->payloadlen);
    }
    MQTTAsync_freeMessage(&m);
    MQTTAsync_free(topic);
    std::lock_guard<std::mutex> g(f->mu_);
    f->sent_[r.note + '\0' + std::string(r.data.begin(), r.data.end())]++;
    r.seq = f->got_.size() + 1;
    f->got_.push_back(std::move(r));
    return 1;
  }

  MQTTAsync h_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  int state_ = 0;
  std::vector<trace::Record> got_;
  std::map<std::string, size_t> sent_;
};

}  // namespace

std::unique_ptr<CloudFeed> connect_cloud(const std::string &url, const std::vector<std::string> &topics,
                                         std::string &why) {
  auto f = std::make_unique<Feed>();
  if (!f->start(url, topics, why)) return nullptr;
  return f;
}

}  // namespace iottrace
