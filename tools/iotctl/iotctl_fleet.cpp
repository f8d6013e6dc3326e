// iotctl fleet-watch: the cloud's view of a whole fleet. One MQTT session
// subscribed to every unit's reports and answers, counting per unit what
// arrived at the broker; command waves (one command to every unit at once)
// read from standard input, each answer timed from its request.
#include "iotctl_fleet.h"

#include <MQTTAsync.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <sys/random.h>
#include <unistd.h>
#include <vector>

#include "iotctl_decode.h"

namespace iotctl {
namespace {

double now_s() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct Arrival {
  std::string topic, payload;
  double at;
};

struct Watcher {
  MQTTAsync handle = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Arrival> inbox;
  std::deque<std::string> lines;  // from standard input
  bool input_closed = false;
  std::atomic<int> connects{0}, losses{0};
  std::vector<std::string> topics;

  static int arrived(void *ctx, char *topic, int topic_len, MQTTAsync_message *m) {
    auto *w = static_cast<Watcher *>(ctx);
    double at = now_s();
    auto [t, p] = take_message(topic, topic_len, m);
    {
      std::lock_guard<std::mutex> g(w->mu);
      w->inbox.push_back({std::move(t), std::move(p), at});
    }
    w->cv.notify_all();
    return 1;
  }
  static void lost(void *ctx, char *) { static_cast<Watcher *>(ctx)->losses++; }
  // After the first connect and every automatic reconnect: a clean session
  // has no subscriptions, so they are made again.
  static void connected(void *ctx, char *) {
    auto *w = static_cast<Watcher *>(ctx);
    w->connects++;
    std::vector<char *> names;
    std::vector<int> qos;
    for (auto &t : w->topics) {
      names.push_back(const_cast<char *>(t.c_str()));
      qos.push_back(1);
    }
    MQTTAsync_responseOptions r = MQTTAsync_responseOptions_initializer;
    MQTTAsync_subscribeMany(w->handle, int(names.size()), names.data(), qos.data(), &r);
  }
};

struct Unit {
  std::map<std::string, long> count;  // per kind ("tidy/data", ...)
  std::map<std::string, double> first, last, max_gap;
};

struct Wave {
  std::string name;
  double sent_at = 0;
  std::map<std::string, double> sent, rtt;  // per IMEI
  std::map<std::string, int> result;
  long resent = 0;
};

// "tl/ebike/devices/<IMEI>/<kind...>": the IMEI and the kind without a trailing
// slash; response kinds keep their request id apart.
bool split_topic(const std::string &t, std::string &imei, std::string &kind, std::string &rid) {
  static const std::string pre = "tl/ebike/devices/";
  if (t.compare(0, pre.size(), pre) != 0) return false;
  size_t s = t.find('/', pre.size());
  if (s == std::string::npos) return false;
  imei = t.substr(pre.size(), s - pre.size());
  kind = t.substr(s + 1);
  while (!kind.empty() && kind.back() == '/') kind.pop_back();
  rid.clear();
  size_t r = kind.find("/response/");
  if (r != std::string::npos) {
    rid = kind.substr(r + 10);
    kind = kind.substr(0, r + 9);
  }
  return true;
}

void json_str(std::ostream &o, const std::string &s) {
  o << '"';
  for (char c : s) {
    if (c == '"' || c == '\\') o << '\\' << c;
    else if (static_cast<unsigned char>(c) < 0x20) o << ' ';
    else o << c;
  }
  o << '"';
}

volatile std::sig_atomic_t g_stop = 0;

}  // namespace

std::pair<std::string, std::string> take_message(char *topic, int topic_len, MQTTAsync_message *m) {
  std::string t = topic_len > 0 ? std::string(topic, size_t(topic_len)) : std::string(topic);
  std::string p = (m->payload && m->payloadlen > 0)
                      ? std::string(static_cast<char *>(m->payload), size_t(m->payloadlen))
                      : std::string();
  MQTTAsync_freeMessage(&m);
  MQTTAsync_free(topic);
  return {std::move(t), std::move(p)};
}

void session_options(const std::string &broker, const std::string &user, const std::string &password,
                     const std::string &cafile, MQTTAsync_connectOptions &c, MQTTAsync_SSLOptions &ssl) {
  c.keepAliveInterval = 30;
  c.cleansession = 1;
  c.connectTimeout = 5;
  if (!user.empty()) c.username = user.c_str();
  if (!password.empty()) c.password = password.c_str();
  if (broker.rfind("ssl://", 0) == 0) {
    ssl.enableServerCertAuth = 1;
    ssl.verify = 1;
    if (!cafile.empty()) ssl.trustStore = cafile.c_str();
    c.ssl = &ssl;
  }
}

int run_fleet_watch(const FleetWatchOptions &o) {
  std::vector<std::string> imeis;
  {
    std::ifstream f(o.imeis_file);
    if (!f) {
      std::fprintf(stderr, "iotctl: fleet-watch: cannot read the IMEI list %s\n", o.imeis_file.c_str());
      return 3;
    }
    std::string l;
    while (std::getline(f, l)) {
      while (!l.empty() && (l.back() == '\r' || l.back() == ' ')) l.pop_back();
      if (l.empty() || l[0] == '#') continue;
      if (l.find_first_of("/+# ") != std::string::npos) {
        std::fprintf(stderr, "iotctl: fleet-watch: '%s' in %s is no IMEI\n", l.c_str(), o.imeis_file.c_str());
        return 3;
      }
      imeis.push_back(l);
    }
  }
  if (imeis.empty()) {
    std::fprintf(stderr, "iotctl: fleet-watch: %s lists no IMEI\n", o.imeis_file.c_str());
    return 3;
  }
  std::set<std::string> known(imeis.begin(), imeis.end());
  std::map<std::string, Unit> units;
  std::vector<Wave> waves;
  struct Pending {
    size_t wave;
    std::string imei, topic, hex;
    double last_sent;
    int tries;
  };
  std::map<std::string, Pending> pending;  // request id -> what was sent
  std::vector<std::pair<double, std::string>> marks;
  long foreign = 0;

  // Never destroyed: the standard input reader may still hold it when the process ends.
  Watcher &w = *new Watcher;
  for (const char *k : {"tidy/data/", "battery/data/", "evt/data/", "common/data/", "cmd/response/+"})
    w.topics.push_back(std::string("tl/ebike/devices/+/") + k);
  // Unique even for watchers started in the same instant: a broker drops the
  // older of two sessions with one client id.
  uint64_t r = 0;
  if (getrandom(&r, sizeof r, 0) != sizeof r) r = uint64_t(now_s() * 1e6);
  char idbuf[48];
  std::snprintf(idbuf, sizeof idbuf, "iotctl-fleet-%ld-%08llx", long(getpid()), static_cast<unsigned long long>(r & 0xffffffffu));
  std::string id = idbuf;
  if (MQTTAsync_create(&w.handle, o.broker.c_str(), id.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr) !=
      MQTTASYNC_SUCCESS) {
    std::fprintf(stderr, "iotctl: fleet-watch: bad broker URL %s\n", o.broker.c_str());
    return 3;
  }
  MQTTAsync_setCallbacks(w.handle, &w, Watcher::lost, Watcher::arrived, nullptr);
  MQTTAsync_setConnected(w.handle, &w, Watcher::connected);
  MQTTAsync_connectOptions c = MQTTAsync_connectOptions_initializer;
  MQTTAsync_SSLOptions ssl = MQTTAsync_SSLOptions_initializer;
  session_options(o.broker, o.user, o.password, o.cafile, c, ssl);
  // The broker may go away on purpose (an outage): the watcher comes back by itself.
  c.automaticReconnect = 1;
  c.minRetryInterval = 1;
  c.maxRetryInterval = 2;
  if (MQTTAsync_connect(w.handle, &c) != MQTTASYNC_SUCCESS) {
    std::fprintf(stderr, "iotctl: fleet-watch: cannot start connecting to %s\n", o.broker.c_str());
    return 4;
  }
  const double start = now_s();
  for (int i = 0; i < o.timeout_s * 10 && w.connects.load() == 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (w.connects.load() == 0) {
    std::fprintf(stderr, "iotctl: fleet-watch: cannot connect to %s\n", o.broker.c_str());
    MQTTAsync_destroy(&w.handle);
    return 4;
  }
  std::fprintf(stderr, "iotctl: fleet-watch: watching %zu units on %s\n", imeis.size(), o.broker.c_str());
  std::printf("{\"event\":\"ready\",\"at\":%.3f}\n", now_s());
  std::fflush(stdout);

  // Standard input: "wave NAME CMD [BODY_HEX]", "mark TEXT", "stop" (or its end).
  std::thread([wp = &w] {
    Watcher &w = *wp;
    std::string l;
    while (std::getline(std::cin, l)) {
      std::lock_guard<std::mutex> g(w.mu);
      w.lines.push_back(l);
      w.cv.notify_all();
    }
    std::lock_guard<std::mutex> g(w.mu);
    w.input_closed = true;
    w.cv.notify_all();
  }).detach();
  std::signal(SIGINT, [](int) { g_stop = 1; });
  std::signal(SIGTERM, [](int) { g_stop = 1; });

  double next_progress = start + o.progress_s;
  bool stop = false;
  while (!stop && !g_stop) {
    std::deque<Arrival> got;
    std::deque<std::string> cmds;
    {
      std::unique_lock<std::mutex> lk(w.mu);
      w.cv.wait_for(lk, std::chrono::milliseconds(200),
                    [&] { return !w.inbox.empty() || !w.lines.empty() || w.input_closed; });
      got.swap(w.inbox);
      cmds.swap(w.lines);
      if (w.input_closed && o.stop_at_eof) stop = true;
    }
    for (auto &a : got) {
      std::string imei, kind, rid;
      if (!split_topic(a.topic, imei, kind, rid) || !known.count(imei)) {
        foreign++;
        continue;
      }
      Unit &u = units[imei];
      if (u.count[kind]++ == 0) u.first[kind] = a.at;
      else u.max_gap[kind] = std::max(u.max_gap[kind], a.at - u.last[kind]);
      u.last[kind] = a.at;
      auto p = pending.find(rid);
      if (kind == "cmd/response" && p != pending.end() && p->second.imei == imei) {
        Wave &wv = waves[p->second.wave];
        wv.rtt[imei] = a.at - wv.sent[imei];
        auto b = from_hex(a.payload);
        int result = -1;
        if (b && b->size() >= 14) result = b->size() >= 15 ? int((*b)[13] | (*b)[14] << 8) : (*b)[13];
        wv.result[imei] = result;
        pending.erase(p);
      }
    }
    for (auto &l : cmds) {
      std::istringstream in(l);
      std::string verb;
      in >> verb;
      if (verb == "stop") {
        stop = true;
      } else if (verb == "mark") {
        std::string text;
        std::getline(in, text);
        marks.emplace_back(now_s(), text.empty() ? text : text.substr(1));
      } else if (verb == "wave") {
        std::string name, body_hex;
        long cmd = -1;
        in >> name >> cmd >> body_hex;
        auto body = from_hex(body_hex);
        if (name.empty() || cmd < 0 || cmd > 65535 || !body || body->size() > 499) {
          std::fprintf(stderr, "iotctl: fleet-watch: ignored '%s': wants wave NAME CMD [BODY_HEX]\n", l.c_str());
          continue;
        }
        Wave wv;
        wv.name = name;
        wv.sent_at = now_s();
        size_t wi = waves.size();
        uint32_t n = 0;
        for (auto &imei : imeis) {
          std::string rid = name + "-" + std::to_string(wi) + "-" + std::to_string(n);
          uint32_t msg_id = uint32_t(wi) << 24 | n++;
          Bytes f = {0x01, 0x00, 0x00, 0x00, uint8_t(msg_id), uint8_t(msg_id >> 8), uint8_t(msg_id >> 16),
                     uint8_t(msg_id >> 24), 0, uint8_t(cmd), uint8_t(cmd >> 8), uint8_t(body->size()),
                     uint8_t(body->size() >> 8)};
          f.insert(f.end(), body->begin(), body->end());
          std::string hex = to_hex(f);
          std::string topic = "tl/ebike/devices/" + imei + "/cmd/request/" + rid;
          MQTTAsync_message m = MQTTAsync_message_initializer;
          m.payload = const_cast<char *>(hex.data());
          m.payloadlen = int(hex.size());
          m.qos = 1;
          MQTTAsync_responseOptions r = MQTTAsync_responseOptions_initializer;
          wv.sent[imei] = now_s();
          // A request the client did not take is sent again with the retries.
          MQTTAsync_sendMessage(w.handle, topic.c_str(), &m, &r);
          pending[rid] = {wi, imei, topic, hex, wv.sent[imei], 1};
        }
        waves.push_back(std::move(wv));
        std::fprintf(stderr, "iotctl: fleet-watch: wave %s sent to %zu units\n", name.c_str(), imeis.size());
      } else if (!verb.empty()) {
        std::fprintf(stderr, "iotctl: fleet-watch: ignored '%s': wants wave, mark or stop\n", l.c_str());
      }
    }
    double t = now_s();
    // The cloud sends an unanswered request again, as a real one does: a unit
    // with a clean session misses what was sent while it was away. The round
    // trip still counts from the first request.
    if (o.retry_s > 0) {
      for (auto &kv : pending) {
        Pending &pd = kv.second;
        if (pd.tries > o.retries || t - pd.last_sent < o.retry_s) continue;
        MQTTAsync_message m = MQTTAsync_message_initializer;
        m.payload = const_cast<char *>(pd.hex.data());
        m.payloadlen = int(pd.hex.size());
        m.qos = 1;
        MQTTAsync_responseOptions r = MQTTAsync_responseOptions_initializer;
        MQTTAsync_sendMessage(w.handle, pd.topic.c_str(), &m, &r);
        pd.last_sent = t;
        pd.tries++;
        waves[pd.wave].resent++;
      }
    }
    if (o.duration_s > 0 && t - start >= o.duration_s) stop = true;
    if (o.progress_s > 0 && t >= next_progress) {
      next_progress = t + o.progress_s;
      long reports = 0, answered = 0, asked = 0;
      size_t seen = 0;
      for (auto &kv : units) {
        if (!kv.second.count.empty()) seen++;
        for (auto &k : kv.second.count)
          if (k.first != "cmd/response") reports += k.second;
      }
      for (auto &wv : waves) {
        asked += long(wv.sent.size());
        answered += long(wv.rtt.size());
      }
      std::fprintf(stderr, "iotctl: fleet-watch: %.0f s: %zu/%zu units heard, %ld reports, %ld/%ld answers\n",
                   t - start, seen, imeis.size(), reports, answered, asked);
    }
  }
  const double end = now_s();
  std::ostringstream out;
  out.setf(std::ios::fixed);
  out.precision(3);
  out << "{\"start\":" << start << ",\"end\":" << end << ",\"broker_connects\":" << w.connects.load()
      << ",\"broker_losses\":" << w.losses.load() << ",\"foreign\":" << foreign << ",\"marks\":[";
  for (size_t i = 0; i < marks.size(); i++) {
    out << (i ? "," : "") << "{\"at\":" << marks[i].first << ",\"text\":";
    json_str(out, marks[i].second);
    out << "}";
  }
  out << "],\"units\":{";
  bool firstu = true;
  for (auto &imei : imeis) {
    Unit &u = units[imei];
    out << (firstu ? "" : ",");
    firstu = false;
    json_str(out, imei);
    out << ":{";
    bool fk = true;
    for (auto &k : u.count) {
      out << (fk ? "" : ",");
      fk = false;
      json_str(out, k.first);
      out << ":{\"count\":" << k.second << ",\"first\":" << u.first[k.first] << ",\"last\":" << u.last[k.first]
          << ",\"max_gap\":" << u.max_gap[k.first];
      auto e = o.expect.find(k.first);
      if (e != o.expect.end() && e->second > 0) {
        long expected = long((end - u.first[k.first]) / e->second) + 1;
        out << ",\"expected\":" << expected << ",\"missing\":" << std::max(0L, expected - k.second);
      }
      out << "}";
    }
    out << "}";
  }
  out << "},\"retry_s\":" << o.retry_s << ",\"waves\":[";
  for (size_t i = 0; i < waves.size(); i++) {
    auto &wv = waves[i];
    out << (i ? "," : "") << "{\"name\":";
    json_str(out, wv.name);
    out << ",\"sent_at\":" << wv.sent_at << ",\"sent\":" << wv.sent.size() << ",\"resent\":" << wv.resent
        << ",\"answers\":{";
    bool fa = true;
    for (auto &r : wv.rtt) {
      out << (fa ? "" : ",");
      fa = false;
      json_str(out, r.first);
      out << ":{\"rtt\":" << r.second << ",\"result\":" << wv.result[r.first] << "}";
    }
    out << "}}";
  }
  out << "]}\n";
  if (o.out_file.empty()) {
    std::fputs(out.str().c_str(), stdout);
  } else {
    std::string tmp = o.out_file + ".tmp";
    std::ofstream f(tmp);
    f << out.str();
    f.close();
    if (!f || std::rename(tmp.c_str(), o.out_file.c_str()) != 0) {
      std::fprintf(stderr, "iotctl: fleet-watch: cannot write %s\n", o.out_file.c_str());
      MQTTAsync_destroy(&w.handle);
      return 4;
    }
  }
  std::fflush(stdout);
  MQTTAsync_disconnectOptions d = MQTTAsync_disconnectOptions_initializer;
  d.timeout = 500;
  MQTTAsync_disconnect(w.handle, &d);
  MQTTAsync_destroy(&w.handle);
  return 0;
}

}  // namespace iotctl
