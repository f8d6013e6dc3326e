// iotctl: the cloud side of a unit, for people and tests. Sends command
// frames as the cloud does and prints what the unit publishes as JSON lines.
#include <MQTTAsync.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <sys/random.h>
#include <vector>

#include "iotctl_decode.h"
#include "iotctl_fleet.h"

namespace {

// Exit statuses (docs/iotctl.md).
constexpr int kExitOk = 0;         // answered, result 1 (or the echo)
// Also the status when the reply isn't hex or has the wrong length; the raw line has been printed
// by then.
constexpr int kExitRefused = 1;    // answered, result 0
constexpr int kExitTimeout = 2;    // no answer in time
constexpr int kExitUsage = 3;      // bad arguments
// Covers a failed subscribe or publish too, and in watch mode a connection lost later on.
constexpr int kExitBroker = 4;     // broker unreachable or refused the login

using iotctl::Bytes;
using iotctl::decode;
using iotctl::from_hex;
using iotctl::kCommands;
using iotctl::to_hex;

// Filled in by main from the command line and then only read by the run_ functions.
struct Options {
  std::string broker = "tcp://127.0.0.1:1883";
  std::string imei;
  std::string user, password, cafile;
  int timeout_s = 10;
  // Lets run_ota tell an explicit --timeout 10 from the default 10, because it waits far longer
  // when none was given.
  bool timeout_given = false;
  int count = 0;  // watch: stop after this many messages, battery: replies (0 = no limit)
  uint8_t target = 0;
  // Optional because 0 is a valid id that --msg-id accepts; when unset, each frame gets a random
  // one.
  std::optional<uint32_t> msg_id;
  std::optional<std::string> new_password;  // switch-server: from a file or standard input
};

void usage(FILE *to = stderr) {
  std::fprintf(to,
               "usage: iotctl [options] interval report|tidy|sleep|battery SECONDS\n"
               "       iotctl [options] lock on|off | light on|off | power on|off\n"
               "       iotctl [options] switch-server HOST:PORT USER   (the password: first line of standard input)\n"
               "       iotctl [options] cmd NAME|ID [BODY_HEX]\n"
               "       iotctl [options] switch-server HOST:PORT,USER,PASS\n"
               "       iotctl [options] --new-password-file FILE|- switch-server HOST:PORT,USER\n"
               "       iotctl [options] watch\n"
               "       iotctl [options] extra | battery\n"
               "       iotctl [options] ota TARGET URL [--mcu-id N]\n"
               "       iotctl [options] fleet-watch --imeis FILE [--out FILE] [--duration S] [--progress S]\n"
               "                        [--expect KIND=SECONDS]... [--retry S]   (no --imei; waves from standard input)\n"
               "options: --broker URL  --imei IMEI  --user NAME  --password-file FILE  --cafile FILE\n"
               "         --timeout SECONDS  --count N  --target N  --msg-id N\n"
               "exit: 0 done (result 1), 1 refused (result 0), 2 no answer in time, 3 bad arguments,\n"
               "      4 broker unreachable, login refused or connection lost\n"
               "command names for cmd:");
  for (size_t i = 0; i < iotctl::kCommandCount; i++)
    std::fprintf(to, " %s(%u)", kCommands[i].name, unsigned(kCommands[i].id));
  std::fprintf(to, "\n(docs/iotctl.md: every command's body and answer)\n");
}

// A usage error: what was wrong, in one line.
int bad_usage(const std::string &why) {
  std::fprintf(stderr, "iotctl: %s; see iotctl --help\n", why.c_str());
  return kExitUsage;
}

// Where a refusal's reason is: the unit writes one line per command to its hour log.
void point_at_reason() {
  std::fprintf(stderr,
               "iotctl: the unit refused (result 0); its reason is in the unit's hour log "
               "(on the bench: ROOT/iot/log/<day>/<hour>.log, docs/bench.md)\n");
}

// ---- the client ----

struct Client {
  MQTTAsync handle = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<std::string, std::string>> inbox;
  int pending = 0;  // 1 waiting, 2 done ok, 3 failed
  bool lost = false;

  static int arrived(void *ctx, char *topic, int topic_len, MQTTAsync_message *m) {
    auto *c = static_cast<Client *>(ctx);
    auto [t, p] = iotctl::take_message(topic, topic_len, m);
    {
      std::lock_guard<std::mutex> g(c->mu);
      c->inbox.emplace_back(std::move(t), std::move(p));
    }
    c->cv.notify_all();
    return 1;
  }
  static void lost_cb(void *ctx, char *) {
    auto *c = static_cast<Client *>(ctx);
    std::lock_guard<std::mutex> g(c->mu);
    c->lost = true;
    c->cv.notify_all();
  }
  static void ok_cb(void *ctx, MQTTAsync_successData *) { static_cast<Client *>(ctx)->finish(2); }
  static void fail_cb(void *ctx, MQTTAsync_failureData *) { static_cast<Client *>(ctx)->finish(3); }
  void finish(int v) {
    std::lock_guard<std::mutex> g(mu);
    pending = v;
    cv.notify_all();
  }
  bool wait_pending(int timeout_s) {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait_for(lk, std::chrono::seconds(timeout_s), [&] { return pending != 1; });
    return pending == 2;
  }

  bool connect(const Options &o, const std::string &client_id) {
    if (MQTTAsync_create(&handle, o.broker.c_str(), client_id.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr) !=
        MQTTASYNC_SUCCESS)
      return false;
    MQTTAsync_setCallbacks(handle, this, lost_cb, arrived, nullptr);
    MQTTAsync_connectOptions c = MQTTAsync_connectOptions_initializer;
    MQTTAsync_SSLOptions ssl = MQTTAsync_SSLOptions_initializer;
    iotctl::session_options(o.broker, o.user, o.password, o.cafile, c, ssl);
    c.onSuccess = ok_cb;
    c.onFailure = fail_cb;
    c.context = this;
    pending = 1;
    if (MQTTAsync_connect(handle, &c) != MQTTASYNC_SUCCESS) return false;
    return wait_pending(o.timeout_s);
  }
  bool subscribe(const std::string &topic, int timeout_s) {
    MQTTAsync_responseOptions r = MQTTAsync_responseOptions_initializer;
    r.onSuccess = ok_cb;
    r.onFailure = fail_cb;
    r.context = this;
    pending = 1;
    if (MQTTAsync_subscribe(handle, topic.c_str(), 1, &r) != MQTTASYNC_SUCCESS) return false;
    return wait_pending(timeout_s);
  }
  bool publish(const std::string &topic, const std::string &payload, int timeout_s) {
    MQTTAsync_message m = MQTTAsync_message_initializer;
    m.payload = const_cast<char *>(payload.data());
    m.payloadlen = int(payload.size());
    m.qos = 1;
    MQTTAsync_responseOptions r = MQTTAsync_responseOptions_initializer;
    r.onSuccess = ok_cb;
    r.onFailure = fail_cb;
    r.context = this;
    pending = 1;
    if (MQTTAsync_sendMessage(handle, topic.c_str(), &m, &r) != MQTTASYNC_SUCCESS) return false;
    return wait_pending(timeout_s);
  }
  // Next message, or nullopt at the deadline or when the connection is lost.
  std::optional<std::pair<std::string, std::string>> next(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait_until(lk, deadline, [&] { return !inbox.empty() || lost; });
    if (inbox.empty()) return std::nullopt;
    auto m = std::move(inbox.front());
    inbox.pop_front();
    return m;
  }
  bool is_lost() {
    std::lock_guard<std::mutex> g(mu);
    return lost;
  }
  ~Client() {
    if (handle) {
      MQTTAsync_disconnectOptions d = MQTTAsync_disconnectOptions_initializer;
      d.timeout = 500;
      MQTTAsync_disconnect(handle, &d);
      MQTTAsync_destroy(&handle);
    }
  }
};

uint64_t random64() {
  uint64_t v = 0;
  // If getrandom fails or returns fewer than 8 bytes, two 32-bit draws from random_device form the
  // high and low halves.
  if (getrandom(&v, sizeof v, 0) != sizeof v) v = uint64_t(std::random_device{}()) << 32 | std::random_device{}();
  return v;
}

std::string fresh_id() {
  char b[24];
  // Padded to 16 hex digits, so 0x2A gives 000000000000002a. The result goes into client ids and
  // topics, where it holds no separator or wildcard.
  std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(random64()));
  return b;
}

// long long: a message id needs 32 unsigned bits, more than long holds on the module.
std::optional<long long> parse_num(const std::string &s, long long lo, long long hi) {
  if (s.empty()) return std::nullopt;
  // strtoll reports overflow only through errno and never clears it, so an old value would reject
  // a good number. Base 0 takes 0x10 as 16 and 010 as 8. The *end test refuses trailing text such
  // as 12a.
  errno = 0;
  char *end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 0);
  if (errno || !end || *end || v < lo || v > hi) return std::nullopt;
  return v;
}

// IoTVersion 01 00 00 00, MsgId (given or fresh), TargetAddress, CmdId, body length, body.
Bytes request_frame(const Options &o, uint16_t cmd, const Bytes &body) {
  uint32_t msg_id = o.msg_id ? *o.msg_id : uint32_t(random64());
  // Thirteen header bytes, numbers low byte first. Command 1002 is 0x03EA and goes out as EA 03; a
  // two-byte body gives the length 02 00. Callers keep the body short enough for the 16-bit
  // length.
  Bytes f = {0x01, 0x00, 0x00, 0x00, uint8_t(msg_id), uint8_t(msg_id >> 8), uint8_t(msg_id >> 16),
             uint8_t(msg_id >> 24), o.target, uint8_t(cmd), uint8_t(cmd >> 8), uint8_t(body.size()),
             uint8_t(body.size() >> 8)};
  f.resize(13 + body.size());
  std::copy(body.begin(), body.end(), f.begin() + 13);
  return f;
}

// extra_data / battery: a 13-byte request; each reply printed as a JSON line.
// The extra-data request has one reply; the battery request one per battery,
// so it waits until --count replies or --timeout seconds without one.
int run_query(const Options &o, const std::string &kind) {
  std::string rid = fresh_id();
  std::string base = "tl/ebike/devices/" + o.imei + "/" + kind + "/";
  std::string resp_topic = base + "response/" + rid;
  Client c;
  if (!c.connect(o, "iotctl-" + rid)) {
    std::fprintf(stderr, "iotctl: cannot connect to %s\n", o.broker.c_str());
    return kExitBroker;
  }
  if (!c.subscribe(resp_topic, o.timeout_s) ||
      !c.publish(base + "request/" + rid, to_hex(request_frame(o, 0, {})), o.timeout_s)) {
    std::fprintf(stderr, "iotctl: broker refused the request\n");
    return kExitBroker;
  }
  int want = kind == "battery" ? o.count : 1;
  int seen = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.timeout_s);
  while (auto m = c.next(deadline)) {
    if (m->first != resp_topic) continue;
    std::printf("%s\n", decode(m->first, m->second, o.imei).c_str());
    std::fflush(stdout);
    if (++seen == want) break;
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.timeout_s);
  }
  if (seen > 0) return kExitOk;
  if (c.is_lost()) {
    std::fprintf(stderr, "iotctl: connection to the broker lost\n");
    return kExitBroker;
  }
  std::fprintf(stderr, "iotctl: no answer within %d s\n", o.timeout_s);
  return kExitTimeout;
}

int run_cmd(const Options &o, uint16_t cmd, const Bytes &body) {
  if (body.size() > 499) {
    std::fprintf(stderr, "iotctl: body longer than a frame allows\n");
    return kExitUsage;
  }
  Bytes f = request_frame(o, cmd, body);
  std::string rid = fresh_id();
  std::string base = "tl/ebike/devices/" + o.imei + "/cmd/";
  Client c;
  if (!c.connect(o, "iotctl-" + rid)) {
    std::fprintf(stderr, "iotctl: cannot connect to %s\n", o.broker.c_str());
    return kExitBroker;
  }
  std::string resp_topic = base + "response/" + rid;
  if (!c.subscribe(resp_topic, o.timeout_s) || !c.publish(base + "request/" + rid, to_hex(f), o.timeout_s)) {
    std::fprintf(stderr, "iotctl: broker refused the request\n");
    return kExitBroker;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.timeout_s);
  while (auto m = c.next(deadline)) {
    if (m->first != resp_topic) continue;
    std::printf("%s\n", decode(m->first, m->second, o.imei).c_str());
    std::fflush(stdout);
    auto b = from_hex(m->second);
    if (!b || b->size() < 13) return kExitRefused;
    Bytes rb(b->begin() + 13, b->end());
    if (cmd == 1001) return rb == body ? kExitOk : kExitRefused;
    unsigned result = rb.empty() ? 0 : (rb.size() >= 2 ? unsigned(rb[0] | rb[1] << 8) : rb[0]);
    if (result == 1) return kExitOk;
    point_at_reason();
    return kExitRefused;
  }
  if (c.is_lost()) {
    std::fprintf(stderr, "iotctl: connection to the broker lost\n");
    return kExitBroker;
  }
  std::fprintf(stderr, "iotctl: no answer within %d s\n", o.timeout_s);
  return kExitTimeout;
}

// OTA request: no command id; the URL travels reversed, the motor
// controller's type byte (--mcu-id) follows it unchanged.
int run_ota(const Options &o, uint8_t target, const std::string &url, std::optional<long long> mcu_id) {
  if (url.empty() || url.size() > 1000) {
    std::fprintf(stderr, "iotctl: URL empty or too long\n");
    return kExitUsage;
  }
  const int timeout_s = o.timeout_given ? o.timeout_s : 600;
  uint32_t msg_id = o.msg_id ? *o.msg_id : uint32_t(random64());
  Bytes f = {0x01, 0x00, 0x00, 0x00, uint8_t(msg_id), uint8_t(msg_id >> 8), uint8_t(msg_id >> 16),
             uint8_t(msg_id >> 24), target, uint8_t(url.size()), uint8_t(url.size() >> 8)};
  f.insert(f.end(), url.rbegin(), url.rend());
  if (mcu_id) f.push_back(uint8_t(*mcu_id));
  std::string rid = fresh_id();
  std::string base = "tl/ebike/devices/" + o.imei + "/ota/";
  Client c;
  if (!c.connect(o, "iotctl-" + rid)) {
    std::fprintf(stderr, "iotctl: cannot connect to %s\n", o.broker.c_str());
    return kExitBroker;
  }
  std::string resp_topic = base + "response/" + rid;
  if (!c.subscribe(resp_topic, o.timeout_s) || !c.publish(base + "request/" + rid, to_hex(f), o.timeout_s)) {
    std::fprintf(stderr, "iotctl: broker refused the request\n");
    return kExitBroker;
  }
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::seconds(timeout_s);
  std::fprintf(stderr, "iotctl: update of target %u sent; waiting up to %d s for its answer\n", unsigned(target),
               timeout_s);
  // One progress line each time the elapsed figure changes (every 10 s), never
  // a line per wake-up: a lost connection ends the wait at once.
  for (auto tick = start + std::chrono::seconds(10);; tick += std::chrono::seconds(10)) {
    auto until = std::min(tick, deadline);
    while (auto m = c.next(until)) {
      if (m->first != resp_topic) continue;
      std::printf("%s\n", decode(m->first, m->second, o.imei).c_str());
      std::fflush(stdout);
      auto b = from_hex(m->second);
      if (!b || b->size() != 11) return kExitRefused;
      if ((*b)[9] == 1) return kExitOk;
      point_at_reason();
      return kExitRefused;
    }
    if (c.is_lost()) {
      std::fprintf(stderr, "iotctl: connection to the broker lost during the update (after %ld s)\n",
                   long(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
                            .count()));
      return kExitBroker;
    }
    if (until >= deadline) break;
    long waited = long(std::chrono::duration_cast<std::chrono::seconds>(tick - start).count());
    std::fprintf(stderr, "iotctl: waiting for the update: %ld s of %d s\n", waited, timeout_s);
  }
  std::fprintf(stderr, "iotctl: no answer within %d s\n", timeout_s);
  return kExitTimeout;
}

// Set by the signal handlers and polled by run_watch; sig_atomic_t is a type a handler may write
// without a data race with the code it interrupts.
volatile std::sig_atomic_t g_stop = 0;

int run_watch(const Options &o) {
  Client c;
  if (!c.connect(o, "iotctl-watch-" + fresh_id())) {
    std::fprintf(stderr, "iotctl: cannot connect to %s\n", o.broker.c_str());
    return kExitBroker;
  }
  std::string dev = "tl/ebike/devices/" + o.imei + "/";
  // In MQTT a + stands for exactly one topic level, so the first filter takes the responses of
  // every kind and request id. The trailing slash of the others is an empty last level and part of
  // the topic; without it nothing would match.
  for (const std::string t : {"+/response/+", "tidy/data/", "battery/data/", "evt/data/", "common/data/"}) {
    if (!c.subscribe(dev + t, o.timeout_s)) {
      std::fprintf(stderr, "iotctl: cannot subscribe %s\n", (dev + t).c_str());
      return kExitBroker;
    }
  }
  std::signal(SIGINT, [](int) { g_stop = 1; });
  std::signal(SIGTERM, [](int) { g_stop = 1; });
  std::fprintf(stderr, "iotctl: watching %s\n", o.imei.c_str());
  int seen = 0;
  while (!g_stop) {
    // The short deadline bounds how long a stop signal goes unnoticed, since the handler doesn't
    // wake the condition variable.
    auto m = c.next(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
    if (!m) {
      // nullopt may mean a quiet 200 ms or a lost connection. lost is written on a Paho thread, so
      // it is read under the mutex, which next() has already released.
      std::lock_guard<std::mutex> g(c.mu);
      if (c.lost) {
        std::fprintf(stderr, "iotctl: connection lost\n");
        return kExitBroker;
      }
      continue;
    }
    std::printf("%s\n", decode(m->first, m->second, o.imei).c_str());
    std::fflush(stdout);
    // Without --count the first test fails and seen is not even incremented.
    if (o.count > 0 && ++seen >= o.count) break;
  }
  return kExitOk;
}

// The first line of a file, or of standard input for "-".
bool read_password_file(const std::string &path, std::string &out) {
  out.clear();
  if (path == "-") {
    std::getline(std::cin, out);
    if (std::cin.bad()) return false;
  } else {
    std::ifstream f(path);
    if (!f) return false;
    // getline removes the newline only; the loop below strips the carriage return a CRLF file
    // leaves at the end.
    std::getline(f, out);
  }
  while (!out.empty() && (out.back() == '\r' || out.back() == '\n')) out.pop_back();
  return true;
}

}  // namespace

// Typed bodies: what the unit reads from each command's body.
struct Interval {
  const char *word;
  uint16_t cmd;
};
constexpr Interval kIntervals[] = {{"report", 1002}, {"tidy", 1003}, {"sleep", 1005}, {"battery", 1006}};

bool on_off(const std::string &w, bool &on) {
  if (w == "on") on = true;
  else if (w == "off") on = false;
  else return false;
  return true;
}

// fleet-watch has options of its own besides the broker's.
int fleet_watch_main(int argc, char **argv) {
  iotctl::FleetWatchOptions f;
  f.broker = "tcp://127.0.0.1:1883";
  bool duration_given = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i], v;
    auto value = [&](std::string &dst) {
      if (i + 1 >= argc) return false;
      dst = argv[++i];
      return true;
    };
    if (a == "fleet-watch") continue;
    if (a == "--broker") {
      if (!value(f.broker)) return bad_usage("--broker needs a URL");
    } else if (a == "--user") {
      if (!value(f.user)) return bad_usage("--user needs a name");
    } else if (a == "--password-file") {
      if (!value(v)) return bad_usage("--password-file needs a file");
      if (!read_password_file(v, f.password)) return bad_usage("cannot read the password file " + v);
    } else if (a == "--cafile") {
      if (!value(f.cafile)) return bad_usage("--cafile needs a file");
    } else if (a == "--timeout") {
      auto n = value(v) ? parse_num(v, 1, 3600) : std::nullopt;
      if (!n) return bad_usage("--timeout wants seconds, 1 to 3600");
      f.timeout_s = int(*n);
    } else if (a == "--imeis") {
      if (!value(f.imeis_file)) return bad_usage("--imeis needs a file with one IMEI a line");
    } else if (a == "--out") {
      if (!value(f.out_file)) return bad_usage("--out needs a file");
    } else if (a == "--duration" || a == "--progress") {
      auto n = value(v) ? parse_num(v, 0, 86400) : std::nullopt;
      if (!n) return bad_usage(a + " wants seconds, 0 to 86400");
      if (a == "--duration") {
        f.duration_s = double(*n);
        duration_given = *n > 0;
      } else {
        f.progress_s = double(*n);
      }
    } else if (a == "--retry") {
      auto n = value(v) ? parse_num(v, 0, 3600) : std::nullopt;
      if (!n) return bad_usage("--retry wants seconds, 0 to 3600");
      f.retry_s = double(*n);
    } else if (a == "--expect") {
      size_t eq;
      if (!value(v) || (eq = v.find('=')) == std::string::npos || eq == 0)
        return bad_usage("--expect wants KIND=SECONDS, for example tidy/data=5");
      auto n = parse_num(v.substr(eq + 1), 1, 86400);
      if (!n) return bad_usage("--expect: seconds must be 1 to 86400 in '" + v + "'");
      f.expect[v.substr(0, eq)] = double(*n);
    } else if (a == "-h" || a == "--help") {
      usage(stdout);
      return kExitOk;
    } else {
      return bad_usage("fleet-watch: unknown option or word " + a);
    }
  }
  if (f.imeis_file.empty()) return bad_usage("fleet-watch needs --imeis FILE");
  // With a duration the end of standard input does not end the watch.
  f.stop_at_eof = !duration_given;
  return iotctl::run_fleet_watch(f);
}

int main(int argc, char **argv) {
  for (int i = 1; i < argc; i++)
    if (std::string(argv[i]) == "fleet-watch") return fleet_watch_main(argc, argv);
  Options o;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&](std::string &dst) {
      if (i + 1 >= argc) return false;
      dst = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--broker") {
      if (!value(o.broker)) return bad_usage("--broker needs a URL");
    } else if (a == "--imei") {
      if (!value(o.imei)) return bad_usage("--imei needs the unit's IMEI");
    } else if (a == "--user") {
      if (!value(o.user)) return bad_usage("--user needs a name");
    } else if (a == "--password-file") {
      if (!value(v)) return bad_usage("--password-file needs a file");
      if (!read_password_file(v, o.password)) return bad_usage("cannot read the password file " + v);
    } else if (a == "--new-password-file") {
      std::string pw;
      if (!value(v)) return bad_usage("--new-password-file needs a file or -");
      if (!read_password_file(v, pw)) return bad_usage("cannot read the password file " + v);
      o.new_password = pw;
    } else if (a == "--cafile") {
      if (!value(o.cafile)) return bad_usage("--cafile needs a file");
    } else if (a == "--timeout") {
      auto n = value(v) ? parse_num(v, 1, 3600) : std::nullopt;
      if (!n) return bad_usage("--timeout wants seconds, 1 to 3600");
      o.timeout_s = int(*n);
      o.timeout_given = true;
    } else if (a == "--count") {
      auto n = value(v) ? parse_num(v, 0, 1000000) : std::nullopt;
      if (!n) return bad_usage("--count wants a number, 0 to 1000000");
      o.count = int(*n);
    } else if (a == "--target") {
      auto n = value(v) ? parse_num(v, 0, 255) : std::nullopt;
      if (!n) return bad_usage("--target wants a number, 0 to 255");
      o.target = uint8_t(*n);
    } else if (a == "--msg-id") {
      auto n = value(v) ? parse_num(v, 0, 0xFFFFFFFFLL) : std::nullopt;
      if (!n) return bad_usage("--msg-id wants a number, 0 to 4294967295");
      o.msg_id = uint32_t(*n);
    } else if (a == "-h" || a == "--help") {
      usage(stdout);
      return kExitOk;
    } else if (a.size() > 2 && a.compare(0, 2, "--") == 0 && a != "--mcu-id") {
      return bad_usage("unknown option " + a);
    } else {
      rest.push_back(a);
    }
  }
  if (rest.empty()) return bad_usage("no command given");
  if (o.imei.empty()) return bad_usage("--imei IMEI is required");
  if (o.imei.find_first_of("/+#") != std::string::npos) return bad_usage("the IMEI may not hold '/', '+' or '#'");
  const std::string &verb = rest[0];
  if (verb == "watch" && rest.size() == 1) return run_watch(o);
  if (verb == "extra" && rest.size() == 1) return run_query(o, "extra_data");
  if (verb == "battery" && rest.size() == 1) return run_query(o, "battery");
  if (verb == "interval") {
    if (rest.size() != 3) return bad_usage("interval wants report|tidy|sleep|battery SECONDS");
    const Interval *which = nullptr;
    for (const auto &k : kIntervals)
      if (rest[1] == k.word) which = &k;
    if (!which) return bad_usage("interval: '" + rest[1] + "' is not report, tidy, sleep or battery");
    // Decimal seconds; the unit reads a 16-bit little-endian value.
    auto n = parse_num(rest[2], 0, 65535);
    if (!n || rest[2].find_first_not_of("0123456789") != std::string::npos)
      return bad_usage("interval: seconds must be a decimal number, 0 to 65535, not '" + rest[2] + "'");
    return run_cmd(o, which->cmd, Bytes{uint8_t(*n), uint8_t(*n >> 8)});
  }
  if (verb == "lock" || verb == "light" || verb == "power") {
    bool on = false;
    if (rest.size() != 2 || !on_off(rest[1], on)) return bad_usage(verb + " wants on or off");
    // Lock and light: the first two body bytes go to the vehicle; power: the first byte, not 0 = on.
    if (verb == "lock") return run_cmd(o, 2, Bytes{uint8_t(on ? 1 : 0), 0});
    if (verb == "light") return run_cmd(o, 3, Bytes{uint8_t(on ? 1 : 0), 0});
    return run_cmd(o, 1, Bytes{uint8_t(on ? 1 : 0)});
  }
  if (verb == "ota") {
    if (!(rest.size() == 3 || (rest.size() == 5 && rest[3] == "--mcu-id")))
      return bad_usage("ota wants TARGET URL [--mcu-id N]");
    auto target = parse_num(rest[1], 0, 255);
    if (!target) return bad_usage("ota: target must be 1, 3, 6 or 8, not '" + rest[1] + "'");
    // The unit answers only these; any other target (7, the BLE chip, included) is never answered.
    if (*target != 1 && *target != 3 && *target != 6 && *target != 8)
      return bad_usage("ota: the unit never answers target " + rest[1] +
                       " (updates: 1 motor controller, 3 display, 6 the service, 8 vehicle MCU)");
    std::optional<long long> mcu;
    if (rest.size() == 5 && !(mcu = parse_num(rest[4], 0, 255))) return bad_usage("--mcu-id wants 0 to 255");
    return run_ota(o, uint8_t(*target), rest[2], mcu);
  }
  if (verb == "switch-server" && rest.size() == 3) {
    // HOST:PORT USER, the password from the first line of standard input (or --new-password-file).
    if (rest[1].find(':') == std::string::npos || rest[1].find(',') != std::string::npos)
      return bad_usage("switch-server wants HOST:PORT USER");
    if (rest[2].empty() || rest[2].find(',') != std::string::npos)
      return bad_usage("switch-server: the user name may not be empty or hold ','");
    std::string pw;
    if (o.new_password) pw = *o.new_password;
    else if (!read_password_file("-", pw)) return bad_usage("cannot read the password from standard input");
    std::string text = rest[1] + "," + rest[2] + "," + pw;
    std::string t(text.rbegin(), text.rend());
    return run_cmd(o, 1004, Bytes(t.begin(), t.end()));
  }
  if (verb == "switch-server" && rest.size() == 2) {
    std::string text = rest[1];
    if (o.new_password) {
      // HOST:PORT,USER here, the password from the file: given twice is a mistake.
      size_t colon = text.find(':');
      if (colon == std::string::npos || std::count(text.begin() + long(colon), text.end(), ',') != 1)
        return bad_usage("with --new-password-file the server is HOST:PORT,USER");
      text += "," + *o.new_password;
    }
    // The cloud sends the text back to front.
    std::string t(text.rbegin(), text.rend());
    return run_cmd(o, 1004, Bytes(t.begin(), t.end()));
  }
  if (verb == "cmd") {
    if (rest.size() != 2 && rest.size() != 3) return bad_usage("cmd wants NAME|ID [BODY_HEX]");
    std::optional<long long> id;
    for (size_t i = 0; i < iotctl::kCommandCount; i++)
      if (rest[1] == kCommands[i].name) id = kCommands[i].id;
    if (!id) id = parse_num(rest[1], 0, 65535);
    if (!id) return bad_usage("cmd: '" + rest[1] + "' is neither a command name nor a number 0-65535");
    Bytes body;
    if (rest.size() == 3) {
      auto b = from_hex(rest[2]);
      if (!b) return bad_usage("cmd: the body must be hex text (for intervals use: interval report SECONDS)");
      body = *b;
    }
    return run_cmd(o, uint16_t(*id), body);
  }
  return bad_usage("unknown command or wrong arguments: " + verb);
}
