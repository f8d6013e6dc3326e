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
#include "support/broker.h"
#include "vehicle/vehicle_sim.h"

namespace {

constexpr int kRequests = 1000;
constexpr int kGapMs = 60;
const std::string kImei = "860123456789012";
constexpr double kWireUs = (12 + 12) * 10 * 1e6 / 38400.0;  // 6250 us

int imei(char *dst) {
  std::memcpy(dst, kImei.c_str(), kImei.size() + 1);
  return int(kImei.size());
}
int one(void) { return 1; }
int one_i(int) { return 1; }
int zero(void) { return 0; }
const cloud::ExternalOps kOps = {imei, one, one, zero, zero, one, one_i, zero,
                                 get_ctrl_ecu_info, get_ctrl_lock_info, get_ctrl_light_info};
dev_opencpu_t g_table = {};
std::atomic<int> g_waits_out{0};

double pct(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

struct Setup {
  std::unique_ptr<testsupport::Broker> broker;
  std::unique_ptr<vehiclesim::VehicleSim> sim;
  std::string root;
  std::string error;

  Setup() {
    char tmpl[] = "/tmp/iot-bench-vehicle-XXXXXX";
    const char *d = mkdtemp(tmpl);
    if (!d) return;
    root = d;
    plat::set_root(root);
    // Console discarded; a request wait that ran out (a lost reply, then a retry) is counted.
    plat::set_console_sink([](std::string_view t) {
      if (t.find("wait cond faild") != std::string_view::npos) g_waits_out.fetch_add(1);
    });
    plat::set_exit_handler([](int, const char *) {});
    broker = std::make_unique<testsupport::Broker>();
    if (!broker->start()) {
      error = "broker did not start";
      return;
    }
    mkdir(plat::path("/iot").c_str(), 0755);
    mkdir(plat::path("/iot/conf").c_str(), 0755);
    std::ofstream(plat::path("/iot/conf/iot.ini"))
        << "[IotCfg]\nWorkingMode=1\nMqttHost=127.0.0.1\nMqttPort=" << broker->port()
        << "\nMqttPing=30\nMqttUserName=unit\nMqttUserPass=unit-pass\n";
    init_iotconfig();
    cloud::set_external_ops_for_tests(&kOps);
    cloud::mqtt_set_sleep_for_tests([](int) {});

    vehiclesim::VehicleSim::Options o;
    o.root = root;
    o.pace = true;
    sim = std::make_unique<vehiclesim::VehicleSim>(o);
    if (!sim->start(&error)) return;

    g_table.opencpu_mqtt_connect = opencpu_mqtt_connect;
    g_table.opencpu_mqtt_post = opencpu_mqtt_post;
    g_table.opencpu_mqtt_recv_register = opencpu_mqtt_recv_register;
    g_table.write_data_to_GD = write_data_to_GD;
    g_table.opencpu_GD32_recv_register = opencpu_GD32_recv_register;
    dev_opencpu_register(&g_table);
    dev_mqtt_recv_register(dev_yun_recv_handler);
    dev_GD32_recv_register(dev_GD32_recv_handler);
    init_lock_usart();  // port, receive and delivery threads, the poll at its 300 ms pace
    com_uart_read_thread_create();  // the poll again when an earlier run stopped it
    init_mqtt();
    init_tarlo_handle();
    for (int i = 0; i < 200 && !(check_mqqt_connected() == 0 && get_mqqt_connected() == 1); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (get_mqqt_connected() != 1) error = "the unit did not connect to the broker";
  }
  ~Setup() {
    com_uart_read_thread_destroy();
    lock_usart_CloseCom();
    cloud::mqtt_reset_for_tests();
    cloud::tarlo_stop_thread_for_tests();
    sim.reset();
    broker.reset();
    if (!root.empty()) testsupport::remove_tree(root);
  }
};

void BM_LockRoundTrip(benchmark::State &state) {
  const int qos = int(state.range(0));
  Setup s;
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
