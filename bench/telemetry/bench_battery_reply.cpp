// Battery reply for three batteries, cloud request to the third reply:
// mosquitto on loopback, the unit's cloud session and receive thread, the
// vehicle link with its poll running, and the simulated vehicle paced at
// 38400 baud on a pseudo-terminal. One request takes 48 query exchanges (16
// per battery) and publishes three 84-byte replies.
// Beside it, in the same run, the floor: the broker's own round trip of the
// request and three 84-byte replies (an echo client answers each request with
// three publications) plus the wire time of the 48 queries and their replies
// at 10 bits a byte. Counters: p50/p99 of both in microseconds over kRequests
// sequential requests, p50_over_floor (target at most 1.5), waits_out (query
// waits that ran out: a reply lost on the line, retried 2 s later), and
// serial_p50_us, the 48 exchanges alone (the three record queries called
// directly).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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
#include "integration/cloud/cloud_peer.h"
#include "iot/iotsdk.h"
#include "peripherals/tarlo_ecu.h"
#include "peripherals/tarlo_ecu_battery.h"
#include "peripherals/usart_lock_handle.h"
#include "peripherals/usart_port.h"
#include "platform/platform.h"
#include "../support/vehicle_stack.h"

namespace {

constexpr int kRequests = 60;
constexpr int kGapMs = 60;
// 48 queries of 10 bytes; answers of 10 bytes of frame around the payloads of
// one battery's record (77 bytes from offset 7), three times.
constexpr int kWireBytes = 48 * 10 + 3 * (16 * 10 + 77);
constexpr double kWireUs = kWireBytes * 10 * 1e6 / 38400.0;

using benchsupport::g_waits_out;
using benchsupport::kImei;
using benchsupport::pct;

// Waits for n messages on a topic; false on time-out.
bool take_n(cloudtest::CloudPeer &c, const std::string &topic, int n, int timeout_ms, std::vector<std::string> *out) {
  for (int k = 0; k < n; k++) {
    auto m = c.take_topic(topic, timeout_ms);
    if (!m) return false;
    if (out) out->push_back(m->payload);
  }
  return true;
}

void BM_BatteryReply(benchmark::State &state) {
  benchsupport::VehicleStack s("battery");
  // The battery count comes from the system-status check; here all three are present.
  battery::update([](battery_info_t &b) {
    b.BatteryNumber = 3;
    b.Battery1Address = 0x05;
    b.Battery2Address = 0x15;
    b.Battery3Address = 0x25;
  });
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const std::string dev = "tl/ebike/devices/" + kImei;
  cloudtest::CloudPeer echo(s.broker->url(), "bench-echo");
  cloudtest::CloudPeer plain(s.broker->url(), "bench-plain");
  cloudtest::CloudPeer cloud(s.broker->url(), "bench-cloud");
  if (!echo.connect() || !plain.connect() || !cloud.connect()) {
    state.SkipWithError("cloud-side clients did not connect");
    return;
  }
  const std::string reply(2 * BATTERY_RESPONSE_SIZE, 'F');
  echo.on_message([&](const cloudtest::Msg &) {
    for (int k = 0; k < 3; k++) echo.publish("bench/plain/resp", reply, 1);
  });
  echo.subscribe("bench/plain/req", 1);
  plain.subscribe("bench/plain/resp");
  cloud.subscribe(dev + "/battery/response/+");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  for (auto _ : state) {
    g_waits_out = 0;
    std::vector<double> unit_us, broker_us;
    int whole = 0;
    for (int i = 0; i < kRequests; i++) {
      std::string req = cloudtest::to_hex(cloudtest::request_frame(0x2000u + unsigned(i), 0, 0, {}));
      std::this_thread::sleep_for(std::chrono::milliseconds(kGapMs));
      std::string topic = dev + "/battery/response/q" + std::to_string(i);
      std::vector<std::string> got;
      auto t0 = std::chrono::steady_clock::now();
      cloud.publish(dev + "/battery/request/q" + std::to_string(i), req, 1);
      bool ok = take_n(cloud, topic, 3, 60000, &got);
      auto t1 = std::chrono::steady_clock::now();
      if (!ok) {
        state.SkipWithError("a battery request went unanswered");
        return;
      }
      unit_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      // Whole: the first and the last query of the record answered.
      for (auto &g : got) {
        auto b = cloudtest::from_hex(g);
        whole += b && b->size() == BATTERY_RESPONSE_SIZE && (*b)[7] != 0xFF && !((*b)[82] == 0xFF && (*b)[83] == 0xFF);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(kGapMs));
      t0 = std::chrono::steady_clock::now();
      plain.publish("bench/plain/req", req, 1);
      ok = take_n(plain, "bench/plain/resp", 3, 5000, nullptr);
      t1 = std::chrono::steady_clock::now();
      if (ok) broker_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    // The 48 exchanges alone, called as the reply calls them.
    std::vector<double> serial_us;
    for (int i = 0; i < 20; i++) {
      uint8_t rec[BATTERY_RESPONSE_SIZE];
      auto t0 = std::chrono::steady_clock::now();
      get_battery1_response_info(rec);
      get_battery2_response_info(rec);
      get_battery3_response_info(rec);
      serial_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    state.counters["serial_p50_us"] = pct(serial_us, 0.5);
    double b50 = pct(broker_us, 0.5), b99 = pct(broker_us, 0.99);
    state.counters["waits_out"] = g_waits_out.load();
    state.counters["unit_p50_us"] = pct(unit_us, 0.5);
    state.counters["unit_p99_us"] = pct(unit_us, 0.99);
    state.counters["floor_p50_us"] = b50 + kWireUs;
    state.counters["floor_p99_us"] = b99 + kWireUs;
    state.counters["broker_p50_us"] = b50;
    state.counters["wire_us"] = kWireUs;
    state.counters["p50_over_floor"] = pct(unit_us, 0.5) / (b50 + kWireUs);
    state.counters["whole_replies"] = whole;
    state.counters["requests"] = kRequests;
  }
}
BENCHMARK(BM_BatteryReply)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
