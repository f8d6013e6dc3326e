// Cloud receive pool and receive thread: the MQTT callback stores each message
// in a free slot, the cloud receive thread routes the ready slots by topic.
#include "cloud/tarlo_handle.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "cloud/cloud_deps.h"
#include "cloud/tarlo_internal.h"
#include "core/event_sink.h"
#include "core/kest_common.h"
#include "core/worker.h"
#include "platform/platform.h"

namespace cloud {
namespace {

struct TarloState {
  std::mutex cloud_cmd_mutex;                 // pool lock
  std::condition_variable cloud_recv_cond;    // wakes the receive thread
  std::array<cloud_recv_info_t, CLOUD_BUF_NUM> cloudbuf_list{};
  std::array<int, CLOUD_BUF_NUM> cloudbuf_list_v{};  // slot states
  core::Worker worker{"cloud receive"};
};

// Never destroyed: the detached receive thread may still wait on it at exit.
TarloState &ts() {
  static TarloState *s = new TarloState;
  return *s;
}

unsigned addr_bits(const void *p) { return unsigned(reinterpret_cast<uintptr_t>(p)); }

bool any_ready_locked(const TarloState &s) {
  for (int v : s.cloudbuf_list_v)
    if (v == CLOUD_BUF_READY) return true;
  return false;
}

// Takes the ready slot with the lowest index, or -1.
int get_new_data_cloudbuf(cloud_recv_info_t **slot) {
  auto &s = ts();
  std::lock_guard<std::mutex> g(s.cloud_cmd_mutex);
  for (int i = 0; i < CLOUD_BUF_NUM; i++) {
    if (s.cloudbuf_list_v[size_t(i)] == CLOUD_BUF_READY) {
      *slot = &s.cloudbuf_list[size_t(i)];
      plat::console_printf("get_new_data_cloudbuf: %d,%x,%x\r\n", i, addr_bits(*slot),
                           unsigned(s.cloudbuf_list_v[size_t(i)]));
      return i;
    }
  }
  return -1;
}

// The request identifier after "request/": up to the first white space. A
// longer one than fits is refused, so a reply never goes to a cut identifier.
bool read_request_id(const char *pos, char *id, size_t id_size) {
  constexpr std::string_view kReq = "request/";
  if (std::strncmp(pos, kReq.data(), kReq.size()) != 0) return false;
  const char *p = pos + kReq.size();
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (*p && is_space(*p)) p++;
  size_t n = 0;
  while (p[n] && !is_space(p[n])) n++;
  if (n >= id_size) return false;
  std::memcpy(id, p, n);
  id[n] = '\0';
  return true;
}

void process_slot(cloud_recv_info_t *info) {
  plat::console_printf(" cloud_recv_info_t_get: %x \n", addr_bits(info));
  plat::console_printf(" topic: %s \r\n", info->topic);
  const char *pos = std::strstr(info->topic, "request");
  if (!pos) {
    plat::console_write("!pos \r");
    return;
  }
  plat::console_printf("pos :%s \r\n", pos);
  char id[CLOUD_REQUEST_ID_MAX + 1] = {};
  if (!read_request_id(pos, id, sizeof id)) {
    plat::console_write("!ret \r");
    plat::console_printf("id: %s\r\n", id);
    return;
  }
  const char *topic = info->topic;
  if (std::strstr(topic, "extra_data")) {
    plat::console_write(" ## extra_data \r");
    post_iot_extra_message(id, info->payload, info->len);
  } else if (std::strstr(topic, "battery")) {
    plat::console_write(" ## battery \r");
    iot_battery_task_handle(id, info->payload, info->len);
  } else if (std::strstr(topic, "cmd")) {
    plat::console_write(" ## cmd \r");
    iot_cmd_task_handle(id, info->payload, info->len);
  } else if (std::strstr(topic, "ota")) {
    plat::console_write(" ## ota \r");
    events::ota_tasks().run(id, info->payload, info->len);
  }
}

}  // namespace

void tarlo_stop_thread_for_tests() { ts().worker.stop(20000); }

void tarlo_reset_for_tests() {
  tarlo_stop_thread_for_tests();
  auto &s = ts();
  std::lock_guard<std::mutex> g(s.cloud_cmd_mutex);
  s.cloudbuf_list_v.fill(CLOUD_BUF_FREE);
  for (auto &slot : s.cloudbuf_list) std::memset(&slot, 0, sizeof slot);
  tarlo_cmd_reset_for_tests();
}

int tarlo_slot_state(int index) {
  auto &s = ts();
  if (index < 0 || index >= CLOUD_BUF_NUM) return -1;
  std::lock_guard<std::mutex> g(s.cloud_cmd_mutex);
  return s.cloudbuf_list_v[size_t(index)];
}

void tarlo_mark_ready_no_signal_for_tests(int index) {
  auto &s = ts();
  if (index < 0 || index >= CLOUD_BUF_NUM) return;
  std::lock_guard<std::mutex> g(s.cloud_cmd_mutex);
  s.cloudbuf_list_v[size_t(index)] = CLOUD_BUF_READY;
}

}  // namespace cloud

using cloud::ts;

extern "C" {

IOT_API int get_new_cloudbuf(cloud_recv_info_t **slot) {
  if (!slot) return -1;
  auto &s = ts();
  std::lock_guard<std::mutex> g(s.cloud_cmd_mutex);
  for (int i = 0; i < CLOUD_BUF_NUM; i++) {
    if (s.cloudbuf_list_v[size_t(i)] == CLOUD_BUF_FREE) {
      cloud_recv_info_t *p = &s.cloudbuf_list[size_t(i)];
      std::memset(p, 0, sizeof *p);
      s.cloudbuf_list_v[size_t(i)] = CLOUD_BUF_FILLING;
      *slot = p;
      plat::console_printf("get_new_cloudbuf: %d,%x,%x\r\n", i, cloud::addr_bits(p),
                           unsigned(CLOUD_BUF_FILLING));
      return i;
    }
  }
  *slot = nullptr;
  return -1;
}

IOT_API int free_new_cloudbuf(cloud_recv_info_t *slot) {
  auto &s = ts();
  std::lock_guard<std::mutex> g(s.cloud_cmd_mutex);
  for (int i = 0; i < CLOUD_BUF_NUM; i++) {
    cloud_recv_info_t *p = &s.cloudbuf_list[size_t(i)];
    plat::console_printf("free_new_cloudbuf: %d,%x\r\n", i, cloud::addr_bits(p));
    if (p == slot) {
      s.cloudbuf_list_v[size_t(i)] = CLOUD_BUF_FREE;
      plat::console_printf("  -free_new_cloudbuf--- %d,%x\r\n", i, cloud::addr_bits(p));
      return 1;
    }
  }
  return 0;
}

IOT_API void dev_yun_recv_handler(const char *topic, const char *payload_text, int len) {
  if (!topic || !payload_text || len < 0) return;
  // Text that cannot fit the slot, and a topic longer than the slot holds, are
  // dropped as a full pool would drop them: never cut into another message.
  if (len > 2 * CLOUD_PAYLOAD_SIZE || std::strlen(topic) >= CLOUD_TOPIC_SIZE) {
    plat::console_write(" cloud get new buf failed ");
    return;
  }
  cloud_recv_info_t *slot = nullptr;
  int index = get_new_cloudbuf(&slot);
  if (index < 0) {
    plat::console_write(" cloud get new buf failed ");
    return;
  }
  plat::console_printf(" cloud_recv_info_t: %x \n", cloud::addr_bits(slot));
  std::memcpy(slot->topic, topic, std::strlen(topic) + 1);
  // Odd length or a non-hex character gives a count of 0.
  slot->len = at_chars_to_hex_n(payload_text, len, slot->payload, CLOUD_PAYLOAD_SIZE);
  auto &s = ts();
  {
    std::lock_guard<std::mutex> g(s.cloud_cmd_mutex);
    s.cloudbuf_list_v[size_t(index)] = CLOUD_BUF_READY;
    plat::console_printf("push_cloudbuf_to_handle: %d,%x \r\n", index, cloud::addr_bits(slot));
  }
  s.cloud_recv_cond.notify_one();
}

IOT_API int handle_cloud_recv_task(void) {
  for (;;) {
    cloud_recv_info_t *info = nullptr;
    if (cloud::get_new_data_cloudbuf(&info) < 0) return -1;
    cloud::process_slot(info);
    free_new_cloudbuf(info);
  }
}

IOT_API void *handle_cloud_recv_loop(void *) {
  auto &s = ts();
  const core::Stop *stop = core::this_stop();  // set on the receive worker
  auto stopping = [stop] { return stop && stop->requested(); };
  while (!stopping()) {
    {
      std::unique_lock<std::mutex> lk(s.cloud_cmd_mutex);
      // No time-out: a slot is made ready under this lock and signalled, and
      // the predicate sees slots made ready before this wait began, so an
      // idle session sleeps until a message or a stop.
      s.cloud_recv_cond.wait(lk, [&] { return stopping() || cloud::any_ready_locked(s); });
    }
    if (stopping()) break;
    handle_cloud_recv_task();
  }
  return nullptr;
}

IOT_API int init_tarlo_handle(void) {
  auto &s = ts();
  {
    std::lock_guard<std::mutex> g(s.cloud_cmd_mutex);
    s.cloudbuf_list_v.fill(CLOUD_BUF_FREE);
  }
  events::ota_tasks().reset();
  // A worker (a plain thread), not Thread_start: the MQTT client library
  // exports a Thread_start of its own, which may be the one a binary binds to.
  s.worker.set_waker([] {
    { std::lock_guard<std::mutex> g(ts().cloud_cmd_mutex); }
    ts().cloud_recv_cond.notify_all();
  });
  s.worker.start([](const core::Stop &) { handle_cloud_recv_loop(nullptr); });  // one receive thread
  return 1;
}

}  // extern "C"
