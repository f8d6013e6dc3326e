// Device operation table, forwarding functions and the exported SDK facade.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "core/instance.h"
#include "core/startup_deps.h"
#include "iot/iot_svr.h"
#include "iot/iotsdk.h"
#include "platform/platform.h"

namespace {
// Written once at entry before any thread exists; atomic so late readers on other
// threads never see a torn pointer.
struct Registry {
  std::atomic<dev_opencpu_t *> table{nullptr};
  std::atomic<void (*)(const char *, int)> bt_cb{nullptr};
  std::atomic<void (*)(const char *, const char *)> event_cb{nullptr};
};

core::Instance<Registry> &registry_instance() {
  static auto *i = new core::Instance<Registry>;  // never destroyed, as every module's state
  return *i;
}
Registry &registry() { return registry_instance().get(); }

const char kSdkVersion[] = "iot_tarlo_V1.2.2.1-2023.04.10";

// Returns -1 when the file cannot be opened, and 0 when it is empty, unreadable or does not start
// with a number.
int read_reason(const char *service_path) {
  int fd = ::open(plat::path(service_path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[9] = {};
  // Reading 8 bytes into a zeroed buffer of 9 keeps the text terminated for atoi: "12\n" gives 12.
  ssize_t n = ::read(fd, buf, 8);
  ::close(fd);
  if (n <= 0) return 0;
  return atoi(buf);
}
}  // namespace

extern "C" {

IOT_API int opencpu_deinit(void) { return 0; }
static int opencpu_mqtt_disconnect(void) { return 0; }

// The entries are matched by position, so their order must follow the fields of dev_opencpu_t. Two
// swapped functions with the same signature would still compile and send data to the wrong device.
IOT_API dev_opencpu_t dev_opencpu = {
    opencpu_init,
    opencpu_deinit,
    opencpu_mqtt_connect,
    opencpu_mqtt_disconnect,
    opencpu_mqtt_pub,
    opencpu_mqtt_post,
    opencpu_mqtt_recv_register,
    write_data_to_bluetooth,
    write_data_to_GD,
    write_data_to_ecu,
    opencpu_bluetooth_recv_register,
    opencpu_GD32_recv_register,
    opencpu_ECU_recv_register,
    opencpu_get_gsensor_info,
    opencpu_get_gyroscope_info,
};

IOT_API int dev_opencpu_register(dev_opencpu_t *table) {
  dev_opencpu_t *expected = nullptr;
  if (!table) return 0;
  return registry().table.compare_exchange_strong(expected, table) ? 1 : 0;
}

IOT_API int dev_opencpu_unregister(void) {
  dev_opencpu_t *t = registry().table.exchange(nullptr);
  if (t && t->opencpu_deinit) t->opencpu_deinit();
  return 1;
}

#define IOT_FORWARD(slot, ...)                  \
  dev_opencpu_t *t = registry().table.load();            \
  if (!t || !t->slot) return 0;                 \
  return t->slot(__VA_ARGS__)

IOT_API int dev_opencpu_init(void) { IOT_FORWARD(opencpu_init); }
IOT_API int dev_opencpu_deinit(void) { IOT_FORWARD(opencpu_deinit); }
IOT_API int dev_mqtt_connect(struct mqtt_conf *conf) { IOT_FORWARD(opencpu_mqtt_connect, conf); }
IOT_API int dev_mqtt_disconnect(void) { IOT_FORWARD(opencpu_mqtt_disconnect); }
IOT_API int dev_mqtt_pub(char *data, int len) { IOT_FORWARD(opencpu_mqtt_pub, data, len); }
IOT_API int dev_mqtt_post(char *topic, char *data, int len) { IOT_FORWARD(opencpu_mqtt_post, topic, data, len); }
IOT_API int dev_mqtt_recv_register(mqtt_recv_cb cb) { IOT_FORWARD(opencpu_mqtt_recv_register, cb); }
IOT_API int dev_send_to_bluetooth(const char *data, int len) { IOT_FORWARD(write_data_to_bluetooth, data, len); }
IOT_API int dev_send_to_GD32(const char *data, int len) { IOT_FORWARD(write_data_to_GD, data, len); }
IOT_API int dev_send_to_ECU(const char *data, int len) { IOT_FORWARD(write_data_to_ecu, data, len); }
IOT_API int dev_bluetooth_recv_register(serial_recv_cb cb) { IOT_FORWARD(opencpu_bluetooth_recv_register, cb); }
IOT_API int dev_GD32_recv_register(serial_recv_cb cb) { IOT_FORWARD(opencpu_GD32_recv_register, cb); }
IOT_API int dev_ECU_recv_register(serial_recv_cb cb) { IOT_FORWARD(opencpu_ECU_recv_register, cb); }
IOT_API int dev_get_gsensor_info(gsensor_info_t *out) { IOT_FORWARD(opencpu_get_gsensor_info, out); }
IOT_API int dev_get_gyroscope_info(gyroscope_info_t *out) { IOT_FORWARD(opencpu_get_gyroscope_info, out); }

#undef IOT_FORWARD

IOT_API int init_rq215(void) { return 1; }

IOT_API int init_iot(const void *) {
  init_lte_gpio();
  init_lna_gpio();
  init_can_gpio();
  sensor_mdm_init();
  // Everything below is skipped when this fails, while the results of the four calls above are not
  // looked at.
  if (init_mcu_usart() != 1) {
    plat::console_write("## init_mcu_usart failed\r\n");
    return 0;
  }
  // Success only when every step succeeded: OR-ing the results let one success hide five failures.
  const int results[] = {init_lock_usart(), init_factory_usart(), init_tarlo_ecu(),
                         mcu_bt_init(),     init_gps(),           init_rq215()};
  // The array has already run all six steps in order, so a failure does not stop the later ones.
  // Only an exact 1 counts: 1, 1, 0, 1, 1, 1 gives 0.
  int ret = 1;
  for (int r : results)
    if (r != 1) ret = 0;
  if (ret == 1) {
    plat::console_printf("%s/%s SDK Version:%s\n", __DATE__, __TIME__, kSdkVersion);
    return 1;
  }
  plat::console_write("## ret != IOT_SUCCESS\r\n");
  return 0;
}

IOT_API int free_iot(void) {
  mcu_bt_deinit();
  return 1;
}

IOT_API int iot_onoff_pwr(int target, int on) {
  if (target != 0) return 0;
  // Any value of on other than 1 switches the module off, including 2 or -1.
  gps_module_ctl(on == 1 ? 1 : 0);
  return 1;
}

IOT_API int iot_get_onoff_pwr(int selector) { return (selector == 5 || selector == 9) ? 1 : 0; }

IOT_API int iot_get_ver(int selector, char *out) {
  if (selector < 1 || selector > 9) return 0;
  // A null buffer just asks whether the selector is valid.
  if (!out) return 1;
  switch (selector) {
    case 1: memcpy(out, "tarlo_v1.0.0", 13); break;
    // Reports success but leaves the buffer as it was, so the caller should clear it first.
    case 2: break;
    // The longest text: the buffer needs 30 bytes, terminator included.
    case 3: memcpy(out, kSdkVersion, sizeof kSdkVersion); break;
    case 4:
    case 5: memcpy(out, "NA", 2); break;  // no terminator, as hosts expect
    case 6: memcpy(out, "rq218_main_V1.0.0", 18); break;
    default: memcpy(out, "NA", 3); break;
  }
  return 1;
}

IOT_API int init_cb(iot_cb_t *cb) {
  if (cb) {
    Registry &r = registry();
    r.bt_cb.store(cb->bt_msg);
    r.event_cb.store(cb->event_msg);
  }
  return 1;
}

IOT_API void cb_bt_msg(const char *data, int len) {
  auto f = registry().bt_cb.load();
  if (data && f) f(data, len);
}

IOT_API void cb_event_msg(const char *source, const char *event) {
  auto f = registry().event_cb.load();
  if (source && event && f) f(source, event);
}

// Only the level is passed on; the other two arguments exist for the callers' signature.
IOT_API int iot_set_measure_gsensor(int level, int, int) { return set_mdm_measure_gsensor_para_cmd(level) == 1 ? 1 : 0; }

IOT_API int iot_get_measure_gsensor(int *level, ...) {
  int v = 0;
  int r = get_mdm_measure_gsensor_para(&v);
  // Written on failure too; the level is then 0 unless the getter stored something, so the return
  // value has to be checked.
  if (level) *level = v;
  return r == 1 ? 1 : 0;
}

IOT_API int iot_get_gsensor_info(gsensor_info_t *out) { return get_mdm_measure_gsensor_info(out); }
IOT_API int opencpu_get_gsensor_info(gsensor_info_t *out) { return get_mdm_measure_gsensor_info(out); }
// Reduces the result to 1 or 0, while the opencpu_ variant used in the device table passes it
// through unchanged.
IOT_API int iot_get_gyroscope_info(gyroscope_info_t *out) { return get_mdm_gyroscope_info(out) == 1 ? 1 : 0; }
IOT_API int opencpu_get_gyroscope_info(gyroscope_info_t *out) { return get_mdm_gyroscope_info(out); }

IOT_API int iot_set_mcu_locked(void *flag, ...) {
  // Only the pointer itself counts: any non-null value locks, and what it points to is never read.
  // A pointer to a variable holding 0 therefore still locks.
  iot_set_mcu_locked_mdm(flag != nullptr ? 1 : 0);
  return 1;
}

IOT_API int sent2bt(const void *data, int len) { return forward_date_lte2bt(data, len) == 1 ? 1 : 0; }
IOT_API int iot_get_bt_mac(void *) { return 1; }
IOT_API int iot_get_battery_info(void) { return 0; }
IOT_API int check_on_reson(void) { return read_reason("/sys/bus/spmi/drivers/qcom,qpnp-power-on/on_reason"); }
IOT_API int check_off_reson(void) { return read_reason("/sys/bus/spmi/drivers/qcom,qpnp-power-on/off_reason"); }

}  // extern "C"

namespace core {
void reset_device_table_for_tests() { registry_instance().renew(); }
}  // namespace core
