// Power cuts during the unit's own update: the installing process is killed at
// a random point of the serial or the cloud path (uniform over the path's
// measured duration, the record switch included). After every cut the
// launcher finds a library that loads, the record names a complete file, and
// after the next start no temporary file is left.
// IOT_POWER_CUT_TRIALS sets the number of cuts (default 1000, about 10 s).
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "cloud/telemetry.h"
#include "config/iot_config.h"
#include "core/event_sink.h"
#include "core/providers.h"
#include "iot/iotsdk.h"
#include "platform/platform.h"
#include "support/provider_fakes.h"
#include "support/sandbox.h"
#include "support/spawn.h"
#include "unit/update/update_fixture.h"
#include "update/tarlo_update.h"
#include "vehicle/vehicle_sim.h"

using namespace update_test;

namespace {

std::string slurp(const std::string &p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

int imei(char *out) {
  snprintf(out, 20, "866123045678901");
  return 1;
}
int post(char *, char *, int) { return 1; }
int no_reply(const char *, int n) { return n; }
struct Identity : providers::Identity {
  int imei(char *out) override { return ::imei(out); }
  int iccid(char *) override { return 0; }
  int modem_info(char *) override { return 0; }
};
// The IMEI, and the responses published into a device table that drops them.
void install_unit() {
  static dev_opencpu_t table{};
  table.opencpu_mqtt_post = post;
  dev_opencpu_unregister();
  dev_opencpu_register(&table);
  providers::install(&fakes::leaked<Identity>());
  events::install(&cloud::event_sink());
}

Bytes frame(const Bytes &p) { return vehiclesim::VehicleSim::frame(0x06, 0xAA, 7, p); }

void serial_install(const std::string &lib) {
  Bytes image(lib.begin(), lib.end());
  uint32_t c = crc32_mpeg2(image.data(), image.size());
  for (int i = 0; i < 4; ++i) image.push_back(uint8_t(c >> (8 * i)));
  auto send = [](const Bytes &f) { handle_opencpu_upgrade_task(1, f.data(), int(f.size())); };
  send(frame({0x20}));
  const uint32_t total = uint32_t(image.size());
  for (size_t off = 0; off < image.size(); off += 256) {
    uint16_t n = uint16_t(std::min<size_t>(256, image.size() - off));
    Bytes p{0x08, uint8_t(total), uint8_t(total >> 8), uint8_t(total >> 16), uint8_t(total >> 24), uint8_t(n),
            uint8_t(n >> 8)};
    p.insert(p.end(), image.begin() + long(off), image.begin() + long(off + n));
    send(frame(p));
  }
  send(frame({0x10}));
}

void cloud_install(const std::string &url) {
  std::string r = {1, 0, 0, 0, 1, 2, 3, 4, 6, char(url.size()), 0};
  r += std::string(url.rbegin(), url.rend());
  handle_openCPU_ota_task("p", reinterpret_cast<const uint8_t *>(r.data()), int(r.size()));
}

}  // namespace

TEST(PowerCut, EveryCutLeavesALoadableLibraryAndNoTemporary) {
  if (!have_program("python3")) GTEST_SKIP() << "python3 missing";
  const char *env = getenv("IOT_POWER_CUT_TRIALS");
  const int trials = env ? atoi(env) : 1000;
  testsupport::Sandbox sb;
  std::string lib = slurp(FAKE_SERVICE_LIB);
  // Downloads are at least 10240 bytes; bytes after the ELF's tables change nothing.
  if (lib.size() < 12288) lib.resize(12288, '\0');
  sb.write("/iot/lib/libIotSvr.so", lib);
  sb.write("/iot/conf/libiot.ini", "/iot/lib/libIotSvr.so");
  sb.write("/iot/conf/iot.ini", "[IotCfg]\nBleAuth=0\n");
  ASSERT_EQ(1, iniFileLoad("iot/conf/iot.ini"));
  const std::string www = sb.path("/tmp/www");
  mkdir(www.c_str(), 0755);
  write_file(www + "/lib.so", lib);
  auto server = fault_server(sb.path("/tmp"), "--directory " + www);
  ASSERT_TRUE(server && server->port() > 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + "/lib.so";

  // One install in a child of its own; killed after delay_us (< 0: never).
  auto install = [&](bool serial, int64_t delay_us) {
    pid_t pid = fork();
    if (pid == 0) {
      ota::reset_self_update_for_tests();
      ota::set_serial_reply_for_tests(no_reply);
      install_unit();
      plat::set_exit_handler([](int, const char *) { _exit(0); });  // the restart after the install
      if (serial) serial_install(lib);
      else cloud_install(url);
      _exit(0);
    }
    if (delay_us >= 0) {
      usleep(useconds_t(delay_us));
      kill(pid, SIGKILL);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return st;
  };
  auto measure = [&](bool serial) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(0, install(serial, -1));
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
  };
  const int64_t dur[2] = {measure(false), measure(true)};
  std::mt19937 rng(20);
  int killed = 0, failures = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < trials; ++i) {
    const bool serial = i % 2 == 1;
    const int64_t at = std::uniform_int_distribution<int64_t>(0, dur[serial])(rng);
    const int st = install(serial, at);
    killed += WIFSIGNALED(st);
    std::string out;
    const std::string o = sb.path("/tmp/which.out");
    int rc = testsupport::wait_program(testsupport::spawn_program(IOTSVR_BIN, {"--root", sb.root(), "--which"}, o));
    out = slurp(o);
    // 0: the record names a file that loads, and it is the choice.
    if (rc != 0 || out.find("runs: /iot/lib/") == std::string::npos) {
      ADD_FAILURE() << "trial " << i << (serial ? " serial" : " cloud") << " cut at " << at << " us: " << out;
      ++failures;
    }
    rc = testsupport::wait_program(testsupport::spawn_program(IOTSVR_BIN, {"--root", sb.root(), "--once"}, o));
    EXPECT_EQ(0, rc) << slurp(o);
    // The service's own start loads the settings store (the stand-in library does not).
    EXPECT_EQ(1, iniFileLoad("iot/conf/iot.ini"));
    std::string left;
    run({"find", sb.path("/iot/lib"), sb.path("/iot/conf"), "-name", "*.tmp*", "-o", "-name", "*.new*"}, &left);
    if (!left.empty()) {
      ADD_FAILURE() << "trial " << i << ": left after the next start: " << left;
      ++failures;
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  printf("power cuts: %d trials, %d killed mid-install, %d failures, %.1f s (cloud %lld us, serial %lld us)\n", trials,
         killed, failures, secs, (long long)dur[0], (long long)dur[1]);
  EXPECT_EQ(0, failures);
  EXPECT_GE(killed, trials / 4) << "the cuts must hit installs in progress";
}
