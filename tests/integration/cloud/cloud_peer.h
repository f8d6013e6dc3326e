// The cloud side for tests and benchmarks: a plain Paho asynchronous client
// with blocking helpers, and the request frame encoder.
#pragma once

#include <MQTTAsync.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace cloudtest {

struct Msg {
  std::string topic;
  std::string payload;
};

class CloudPeer {
 public:
  CloudPeer(std::string url, std::string client_id, std::string user = "", std::string pass = "",
            std::string ca_file = "");
  ~CloudPeer();
  CloudPeer(const CloudPeer &) = delete;
  CloudPeer &operator=(const CloudPeer &) = delete;

  bool connect(int timeout_ms = 5000);
  bool subscribe(const std::string &topic, int qos = 1, int timeout_ms = 5000);
  bool publish(const std::string &topic, const std::string &payload, int qos = 1);
  // Waits for the first received message (not yet taken) that matches; takes it.
  std::optional<Msg> take(const std::function<bool(const Msg &)> &match, int timeout_ms);
  std::optional<Msg> take_topic(const std::string &topic, int timeout_ms);
  std::vector<Msg> all() const;
  void clear();
  // Called on the library's thread for each message (before it is queued).
  void on_message(std::function<void(const Msg &)> fn) { hook_ = std::move(fn); }

 private:
  static int arrived(void *ctx, char *topic, int topic_len, MQTTAsync_message *m);
  MQTTAsync client_ = nullptr;
  std::string url_, id_, user_, pass_, ca_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Msg> queue_;
  std::vector<Msg> seen_;
  std::function<void(const Msg &)> hook_;
};

// Upper-case hex text of bytes, and back ("" / nullopt on bad text).
std::string to_hex(const std::vector<uint8_t> &b);
std::optional<std::vector<uint8_t>> from_hex(const std::string &t);

// A command request: IoTVersion 01 00 00 00, MsgId, TargetAddress, CmdId,
// body length (stated, defaults to the body's size) and body.
std::vector<uint8_t> request_frame(uint32_t msg_id, uint8_t target, uint16_t cmd, const std::vector<uint8_t> &body,
                                   int stated_len = -1);
std::string request_hex(uint32_t msg_id, uint8_t target, uint16_t cmd, const std::vector<uint8_t> &body);

}  // namespace cloudtest
