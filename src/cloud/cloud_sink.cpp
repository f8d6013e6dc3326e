// The cloud's event sink: what the modules below report goes out as the
// cloud's reports and responses.
#include <cstdio>
#include <cstring>

#include "cloud/mqtt_handle.h"
#include "cloud/telemetry.h"
#include "core/event_sink.h"
#include "core/kest_common.h"
#include "core/providers.h"
#include "iot/iotsdk.h"
#include "platform/platform.h"

namespace cloud {
namespace {

class CloudSink final : public events::Sink {
 public:
  int event(int code) override { return post_iot_event_trigger_message(code); }

  // "tl/ebike/devices/<IMEI>/ota/response/<id>"; the IMEI segment stays empty
  // when it cannot be read, so the server still learns the task ended.
  int ota_result(const char *id, const uint8_t *body, int n) override {
    if (!body || n <= 0) return 0;
    plat::console_printf("hex_len = %d\r\n", n);
    plat::console_printf(" id: %s \r\n", id ? id : "");
    char imei[32] = {};
    if (providers::identity().imei(imei) <= 0) imei[0] = 0;
    imei[sizeof imei - 1] = 0;
    char topic[160];
    int tn = snprintf(topic, sizeof topic, "tl/ebike/devices/%s/ota/response/%s", imei, id ? id : "");
    if (tn <= 0 || tn >= int(sizeof topic)) return 0;
    plat::console_printf(" %d /%s : pub topic:%s\n", __LINE__, __func__, topic);
    char text[1024] = {};  // the converter writes no terminator
    int hn = at_hex_to_chars(body, n, text, int(sizeof text) - 1);
    if (hn <= 0) return 0;
    plat::console_printf(" \r\n mqtt_post: %s \r\n", text);
    return dev_mqtt_post(topic, text, hn);
  }

  int ota_result_then(const char *id, const uint8_t *body, int n, const std::function<void()> &then) override {
    return reply_then([&] { return ota_result(id, body, n); }, then);
  }
};

}  // namespace

events::Sink &event_sink() {
  static CloudSink *s = new CloudSink;  // never destroyed: threads may report until exit
  return *s;
}

}  // namespace cloud
