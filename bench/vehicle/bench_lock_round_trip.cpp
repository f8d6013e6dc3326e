// Lock command round trip, cloud request to cloud response: mosquitto on
// loopback, the unit's cloud session and command dispatch, the vehicle link
// with its poll running, and the simulated vehicle paced at 38400 baud on a
// pseudo-terminal. Beside it, in the same run, the floor: the broker's own
// round trip for the same payload plus the wire time of the lock request and
// reply frames (12 + 12 bytes, 10 bits each, at 38400 baud).
// Counters: p50/p99 of both in microseconds over kRequests sequential commands;
// serial_p50_us, the serial exchange alone (get_ctrl_lock_info called
// directly); waits_out, request waits that ran out (a reply lost on the line,
// answered by the next try 2 s later), which make the slow tail.
//
// unit_over_100ms counts the commands slower than 100 ms.
//
// The argument is the QoS of the requests. 1 is what the cloud (and iotctl)
// sends. The Paho client sets no TCP_NODELAY itself; the unit turns Nagle off
// on its session's socket and the floor's clients (CloudPeer) on theirs, and
// the broker runs with set_tcp_nodelay, so no packet waits for a delayed ACK
// (about 40 ms on Linux) on either side. With QoS 0 requests the receiver
// acknowledges nothing before it answers.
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
#include "peripherals/usart_lock_handle.h"
#include "peripherals/usart_port.h"
#include "platform/platform.h"
#include "../support/vehicle_stack.h"

namespace {

constexpr int kRequests = 1000;
constexpr int kGapMs = 60;
constexpr double kWireUs = (12 + 12) * 10 * 1e6 / 38400.0;  // 6250 us

using benchsupport::g_waits_out;
using benchsupport::kImei;
using benchsupport::pct;

void BM_LockRoundTrip(benchmark::State &state) {
  const int qos = int(state.range(0));
  benchsupport::VehicleStack s("vehicle");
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
  // The echo answers as the unit does, with QoS 1.
  echo.on_message([&](const cloudtest::Msg &m) { echo.publish("bench/plain/resp", m.payload, 1); });
  echo.subscribe("bench/plain/req", qos);
  plain.subscribe("bench/plain/resp");
  cloud.subscribe(dev + "/cmd/response/+");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  for (auto _ : state) {
    g_waits_out = 0;
    std::vector<double> unit_us, broker_us;
    int confirmed = 0;
    for (int i = 0; i < kRequests; i++) {
      uint8_t v = uint8_t(i & 1 ? 0 : 1);
      std::string req = cloudtest::request_hex(0x1000u + unsigned(i), 0x06, 2, {v, 0});
      // Commands come one at a time, apart: let the previous exchange's delayed
      // ACKs go out first, so no command waits for the one before it.
      std::this_thread::sleep_for(std::chrono::milliseconds(kGapMs));
      auto t0 = std::chrono::steady_clock::now();
      cloud.publish(dev + "/cmd/request/b" + std::to_string(i), req, qos);
      auto m = cloud.take_topic(dev + "/cmd/response/b" + std::to_string(i), 10000);
      auto t1 = std::chrono::steady_clock::now();
      if (!m) {
        state.SkipWithError("a lock command went unanswered");
        return;
      }
      unit_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      if (s.sim->scenario().locked == (v == 1) && m->payload.size() >= 4 &&
          m->payload.substr(m->payload.size() - 4) == "0100")
        ++confirmed;
      std::this_thread::sleep_for(std::chrono::milliseconds(kGapMs));
      t0 = std::chrono::steady_clock::now();
      plain.publish("bench/plain/req", req, qos);
      auto p = plain.take_topic("bench/plain/resp", 5000);
      t1 = std::chrono::steady_clock::now();
      if (p) broker_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    state.counters["waits_out"] = g_waits_out.load();
    // The serial exchange alone, called as the command handler calls it.
    std::vector<double> serial_us;
    for (int i = 0; i < 50; i++) {
      const uint8 cmd[2] = {uint8(i & 1), 0};
      uint16 ok = 0;
      auto t0 = std::chrono::steady_clock::now();
      get_ctrl_lock_info(cmd, &ok);
      serial_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    state.counters["serial_p50_us"] = pct(serial_us, 0.5);
    double b50 = pct(broker_us, 0.5), b99 = pct(broker_us, 0.99);
    const double u50 = pct(unit_us, 0.5);
    int slow = 0, over_100ms = 0;
    for (double u : unit_us) {
      slow += u > 3 * u50 ? 1 : 0;
      over_100ms += u > 100000 ? 1 : 0;
    }
    state.counters["unit_over_100ms"] = over_100ms;
    state.counters["unit_max_us"] = *std::max_element(unit_us.begin(), unit_us.end());
    state.counters["unit_over_3x_p50"] = slow;
    state.counters["qos"] = qos;
    state.counters["unit_p50_us"] = pct(unit_us, 0.5);
    state.counters["unit_p99_us"] = pct(unit_us, 0.99);
    state.counters["floor_p50_us"] = b50 + kWireUs;
    state.counters["floor_p99_us"] = b99 + kWireUs;
    state.counters["broker_p50_us"] = b50;
    state.counters["wire_us"] = kWireUs;
    state.counters["p50_over_floor"] = pct(unit_us, 0.5) / (b50 + kWireUs);
    state.counters["confirmed"] = confirmed;
    state.counters["requests"] = kRequests;
  }
}
BENCHMARK(BM_LockRoundTrip)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
