// The broker's bytes as the client library hands them over: arbitrary topics
// and payloads through MQTT_Message_Arrivd (the first code they reach), the
// cloud receive callback and the processing task; every publication is checked
// and dropped. The sandbox lives in /dev/shm (settings writes flush) and is
// removed at exit. Seeds: fuzz/cloud/make_seeds.py writes fuzz/cloud/seeds; give
// a scratch corpus first, so new inputs go there and not among the seeds:
//   fuzz_cloud_recv -max_total_time=300 /dev/shm/cloud-corpus fuzz/cloud/seeds
#include <sys/stat.h>

#include <MQTTAsync.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "cloud/cloud_deps.h"
#include "cloud/mqtt_handle.h"
#include "cloud/tarlo_handle.h"
#include "cloud/telemetry.h"
#include "config/iot_config.h"
#include "core/event_sink.h"
#include "core/providers.h"
#include "iot/iotsdk.h"
#include "platform/platform.h"
#include "support/provider_fakes.h"
#include "ks_common_api/ks_internal.h"
#include "update/tarlo_update.h"
#include "../fuzz_sandbox.h"

#include <netdb.h>
#include <sys/socket.h>
#include <cerrno>

// No network in the harness: an OTA request's download address comes from the
// input, so name lookups and connections fail here before reaching any host.
// The executable's definitions take the place of the C library's.
extern "C" int getaddrinfo(const char *, const char *, const struct addrinfo *, struct addrinfo **res) {
  if (res) *res = nullptr;
  return EAI_FAIL;
}
extern "C" int connect(int, const struct sockaddr *, socklen_t) {
  errno = ECONNREFUSED;
  return -1;
}

namespace {

int unit_imei(char *dst) {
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
const cloud::ExternalOps kOps = {one, one, zero, zero, one, one_i, ctrl, ctrl, ctrl};
struct Identity : providers::Identity {
  int imei(char *dst) override { return unit_imei(dst); }
  int iccid(char *) override { return 0; }
  int modem_info(char *) override { return 0; }
};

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

// The update's key line and vehicle polls do nothing here; its answers leave
// through the cloud's sink and the table above, checked like every other reply.
struct QuietVehicleLink : providers::VehicleLink {
  int set_key_line(int) override { return 1; }
  void pause_polls() override {}
  void resume_polls() override {}
};

const char kInitialSettings[] =
    "[IotCfg]\nWorkingMode=1\nMqttHost=127.0.0.1\nMqttPort=1883\nMqttPing=30\nMqttUserName=u\nMqttUserPass=p\n";

// Allocated as the client library allocates what it hands over: it frees both.
char *library_copy(const uint8_t *p, size_t n, bool terminate) {
  char *out = static_cast<char *>(MQTTAsync_malloc(n + (terminate ? 1 : 0)));
  if (!out) abort();
  if (n) std::memcpy(out, p, n);
  if (terminate) out[n] = '\0';
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzzsupport::make_sandbox("iot-fuzz-cloud");
  providers::install(&fakes::leaked<QuietVehicleLink>());
  events::install(&cloud::event_sink());
  // The extra-data reply asks the modem's services (absent here) with retries a second apart.
  plat::set_time_scale(1e6);  // so every wait shrinks to nothing
  plat::set_console_sink([](std::string_view) {});
  plat::set_exit_handler([](int, const char *) {});
  mkdir(plat::path("/iot").c_str(), 0755);
  mkdir(plat::path("/iot/conf").c_str(), 0755);
  std::ofstream(plat::path("/iot/conf/iot.ini")) << kInitialSettings;
  init_iotconfig();
  cloud::set_external_ops_for_tests(&kOps);
  providers::install(&fakes::leaked<Identity>());
  g_table.opencpu_mqtt_post = post;
  dev_opencpu_register(&g_table);
  opencpu_mqtt_recv_register(dev_yun_recv_handler);
  // The library's allocator keeps its books only once a client exists (never
  // connected here); without one, every block it hands out looks leaked.
  static MQTTAsync client = nullptr;
  if (MQTTAsync_create(&client, "tcp://127.0.0.1:1", "fuzz", MQTTCLIENT_PERSISTENCE_NONE, nullptr) !=
      MQTTASYNC_SUCCESS)
    abort();
  return 0;
}

// Input: byte 0 the topic length n, byte 1 the form (bit 0: prefix
// "tl/ebike/devices/<IMEI>/cmd/request/" before the topic; bit 1: topic_len 0,
// as the library passes for a topic without NUL inside; bit 2: no payload),
// n bytes of topic, then the payload.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  size_t n = data[0];
  const uint8_t form = data[1];
  if (n > size - 2) n = size - 2;
  std::string topic(reinterpret_cast<const char *>(data + 2), n);
  if (form & 1) topic = "tl/ebike/devices/860123456789012/cmd/request/" + topic;
  const uint8_t *payload = data + 2 + n;
  size_t payload_len = size - 2 - n;

  char *t = library_copy(reinterpret_cast<const uint8_t *>(topic.data()), topic.size(), true);
  auto *m = static_cast<MQTTAsync_message *>(MQTTAsync_malloc(sizeof(MQTTAsync_message)));
  if (!m) abort();
  *m = MQTTAsync_message_initializer;
  m->qos = 1;
  if (!(form & 4) && payload_len > 0) {
    m->payload = library_copy(payload, payload_len, false);
    m->payloadlen = int(payload_len);
  }
  int topic_len = (form & 2) ? 0 : int(topic.size());
  if (MQTT_Message_Arrivd(nullptr, t, topic_len, m) != 1) abort();  // always consumed
  handle_cloud_recv_task();
  // A server switch may have changed the record: start the next input from the same one.
  static int runs = 0;
  if (++runs % 64 == 0) {
    std::ofstream(plat::path("/iot/conf/iot.ini")) << kInitialSettings;
    iniFileLoad("iot/conf/iot.ini");
  }
  return 0;
}
