// Round trip of the diagnosis echo (1001) through mosquitto on loopback,
// beside the broker's own round trip for the same payload measured in the
// same run, request by request in turn: a plain Paho client that republishes
// what it receives. Target: at most +0.1 ms at the median.
// Counters: p50_us, p99_us over kRequests sequential requests. The floor's
// clients (CloudPeer) set TCP_NODELAY, as the unit does on its session's socket.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "cloud/cloud_deps.h"
#include "cloud/mqtt_handle.h"
#include "cloud/tarlo_handle.h"
#include "config/iot_config.h"
#include "core/providers.h"
#include "integration/cloud/cloud_peer.h"
#include "iot/iotsdk.h"
#include "platform/platform.h"
#include "support/provider_fakes.h"
#include "support/broker.h"

namespace {

constexpr int kRequests = 1000;
const std::string kImei = "860123456789012";

int unit_imei(char *dst) {
  std::memcpy(dst, kImei.c_str(), kImei.size() + 1);
  return int(kImei.size());
}
int one(void) { return 1; }
int one_i(int) { return 1; }
int zero(void) { return 0; }
int ctrl(const uint8 *, uint16 *ok) {
  *ok = 1;
  return 0;
}
const cloud::ExternalOps kOps = {one, one, zero, zero, one, one_i, ctrl, ctrl, ctrl};
struct Identity : providers::Identity {
  int imei(char *dst) override { return unit_imei(dst); }
  int iccid(char *) override { return 0; }
  int modem_info(char *) override { return 0; }
};
dev_opencpu_t g_table = {};

struct Stats {
  double p50, p99;
};

Stats percentiles(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[std::min(us.size() - 1, size_t(q * double(us.size())))]; };
  return {at(0.50), at(0.99)};
}

// One timed request/response pair; microseconds, or -1 when unanswered.
double round_trip(cloudtest::CloudPeer &pub, cloudtest::CloudPeer &sub, const std::string &req_topic,
                  const std::string &resp_topic, const std::string &payload) {
  auto t0 = std::chrono::steady_clock::now();
  pub.publish(req_topic, payload);
  auto m = sub.take_topic(resp_topic, 5000);
  auto t1 = std::chrono::steady_clock::now();
  return m ? std::chrono::duration<double, std::micro>(t1 - t0).count() : -1;
}

struct Setup {
  std::unique_ptr<testsupport::Broker> broker;
  std::string root;
  bool ok = false;

  Setup() {
    char tmpl[] = "/tmp/iot-bench-cloud-XXXXXX";
    const char *d = mkdtemp(tmpl);
    if (!d) return;
    root = d;
    plat::set_root(root);
    // The unit's console lines are discarded, as on a module without a terminal.
    plat::set_console_sink([](std::string_view) {});
    plat::set_exit_handler([](int, const char *) {});
    broker = std::make_unique<testsupport::Broker>();
    if (!broker->start()) return;
    mkdir(plat::path("/iot").c_str(), 0755);
    mkdir(plat::path("/iot/conf").c_str(), 0755);
    std::ofstream(plat::path("/iot/conf/iot.ini"))
        << "[IotCfg]\nWorkingMode=1\nMqttHost=127.0.0.1\nMqttPort=" << broker->port()
        << "\nMqttPing=30\nMqttUserName=unit\nMqttUserPass=unit-pass\n";
    init_iotconfig();
    cloud::set_external_ops_for_tests(&kOps);
  providers::install(&fakes::leaked<Identity>());
    cloud::mqtt_set_sleep_for_tests([](int) {});
    g_table.opencpu_mqtt_connect = opencpu_mqtt_connect;
    g_table.opencpu_mqtt_post = opencpu_mqtt_post;
    g_table.opencpu_mqtt_recv_register = opencpu_mqtt_recv_register;
    dev_opencpu_register(&g_table);
    dev_mqtt_recv_register(dev_yun_recv_handler);
    init_mqtt();
    init_tarlo_handle();
    for (int i = 0; i < 200 && !(check_mqqt_connected() == 0 && get_mqqt_connected() == 1); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ok = get_mqqt_connected() == 1;
  }
  ~Setup() {
    cloud::mqtt_reset_for_tests();
    cloud::tarlo_stop_thread_for_tests();
    broker.reset();
    if (!root.empty()) testsupport::remove_tree(root);
  }
};

void BM_EchoRoundTrip(benchmark::State &state) {
  Setup s;
  if (!s.ok) {
    state.SkipWithError("the unit did not connect to the broker");
    return;
  }
  std::vector<uint8_t> body(32);
  for (size_t i = 0; i < body.size(); i++) body[i] = uint8_t(i * 7);
  const std::string request = cloudtest::request_hex(0x12345678, 0x06, 1001, body);
  const std::string dev = "tl/ebike/devices/" + kImei;

  // The broker's own round trip: request and answer of the same size through
  // two hops, by a plain client that republishes from its callback.
  cloudtest::CloudPeer echo(s.broker->url(), "bench-echo");
  cloudtest::CloudPeer publisher(s.broker->url(), "bench-publisher");
  cloudtest::CloudPeer subscriber(s.broker->url(), "bench-subscriber");
  if (!echo.connect() || !publisher.connect() || !subscriber.connect()) {
    state.SkipWithError("cloud-side clients did not connect");
    return;
  }
  echo.on_message([&](const cloudtest::Msg &m) { echo.publish("bench/plain/resp", m.payload); });
  echo.subscribe("bench/plain/req");
  subscriber.subscribe("bench/plain/resp");
  subscriber.subscribe(dev + "/cmd/response/+");

  for (auto _ : state) {
    // Alternating, so both see the same machine load at the same moments.
    // A publisher and a separate subscriber on the cloud side, so neither
    // measurement waits on the requester's own acknowledgements.
    std::vector<double> unit_us, broker_us;
    for (int i = 0; i < kRequests; i++) {
      double u = round_trip(publisher, subscriber, dev + "/cmd/request/bench", dev + "/cmd/response/bench", request);
      double b = round_trip(publisher, subscriber, "bench/plain/req", "bench/plain/resp", request);
      if (u < 0 || b < 0) {
        state.SkipWithError("a request went unanswered");
        return;
      }
      unit_us.push_back(u);
      broker_us.push_back(b);
    }
    Stats u = percentiles(unit_us), b = percentiles(broker_us);
    state.counters["unit_p50_us"] = u.p50;
    state.counters["unit_p99_us"] = u.p99;
    state.counters["broker_p50_us"] = b.p50;
    state.counters["broker_p99_us"] = b.p99;
    state.counters["added_p50_us"] = u.p50 - b.p50;
    state.counters["added_p99_us"] = u.p99 - b.p99;
    state.counters["requests"] = kRequests;
    state.counters["target_met"] = u.p50 - b.p50 <= 100;
  }
}
BENCHMARK(BM_EchoRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
