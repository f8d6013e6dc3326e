// Arbitrary topics and payload texts through the cloud receive callback and
// the processing task; every publication is checked and dropped.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>

#include "cloud/cloud_deps.h"
#include "cloud/mqtt_handle.h"
#include "cloud/tarlo_handle.h"
#include "config/iot_config.h"
#include "iot/iotsdk.h"
#include "platform/platform.h"

namespace {

int imei(char *dst) {
  std::memcpy(dst, "860123456789012", 16);
  return 15;
}
int one(void) { return 1; }
int one_i(int) { return 1; }
int zero(void) { return 0; }
int ctrl(const uint8 *cmd, uint16 *ok) {
  *ok = cmd[0] & 1;
  return 0;
}
const cloud::ExternalOps kOps = {imei, one, one, zero, zero, one, one_i, zero, ctrl, ctrl, ctrl};

bool is_upper_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// A reply leaves as upper-case hex text of at most 1024 characters, on a
// response topic of this unit.
int post(char *topic, char *data, int len) {
  if (!topic || !data || len <= 0 || len > 1024 || (len & 1)) abort();
  for (int i = 0; i < len; i++)
    if (!is_upper_hex(data[i])) abort();
  if (std::strncmp(topic, "tl/ebike/devices/860123456789012/", 33) != 0 || !std::strstr(topic, "/response/"))
    abort();
  return 1;
}

dev_opencpu_t g_table = {};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  char tmpl[] = "/tmp/iot-fuzz-cloud-XXXXXX";
  const char *root = mkdtemp(tmpl);
  if (!root) abort();
  plat::set_root(root);
  plat::set_console_sink([](std::string_view) {});
  plat::set_exit_handler([](int, const char *) {});
  mkdir(plat::path("/iot").c_str(), 0755);
  mkdir(plat::path("/iot/conf").c_str(), 0755);
  std::ofstream(plat::path("/iot/conf/iot.ini")) << "[IotCfg]\nWorkingMode=1\n";
  init_iotconfig();
  cloud::set_external_ops_for_tests(&kOps);
  g_table.opencpu_mqtt_post = post;
  dev_opencpu_register(&g_table);
  return 0;
}

// Input: one byte n, then n bytes of topic (a known prefix is prepended when
// n is even, so routing is reached often), then the payload text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  size_t n = data[0];
  if (n > size - 1) n = size - 1;
  std::string topic(reinterpret_cast<const char *>(data + 1), n);
  if (n % 2 == 0) topic = "tl/ebike/devices/860123456789012/cmd/request/" + topic;
  std::string text(reinterpret_cast<const char *>(data + 1 + n), size - 1 - n);
  dev_yun_recv_handler(topic.c_str(), text.data(), int(text.size()));
  handle_cloud_recv_task();
  return 0;
}
