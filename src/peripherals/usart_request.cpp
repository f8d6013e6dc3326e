// Request/reply slot shared by the vehicle-MCU and BLE-MCU links.
#include "peripherals/usart_request.h"

#include <chrono>
#include <cstring>

#include "platform/platform.h"

namespace serial {

int ReplySlot::request(const uint8_t *req, int len, int wait_ms, uint8_t *reply, const Writer &write,
                       const char *name, const char *ready, int expect_id) {
  if (ready) plat::console_printf("%s", ready);
  std::lock_guard<std::recursive_mutex> serial_guard(request_mu_);
  if (!req || !reply || len <= 0) {
    plat::console_printf("%d/%s data is NULL.\n", __LINE__, name);
    return 0;
  }
  {
    // A reply captured after an earlier request timed out is stale: drop it.
    std::lock_guard<std::mutex> g(mu_);
    present_ = false;
    expect_ = expect_id != kSameId ? expect_id : len >= 5 ? int(req[3] | (req[4] << 8)) : kAnyId;
    pending_.store(1);
  }
  int result = 0;
  int written = write(req, len);
  if (written < len) {
    plat::console_printf("%d/%s write_com data .\n", __LINE__, name);
  } else {
    // A frame of another message id (the vehicle's own reports, a poll
    // answer) is not this reply: capture refuses it and the wait goes on.
    std::unique_lock<std::mutex> lk(mu_);
    bool got = cv_.wait_for(lk, std::chrono::milliseconds(wait_ms < 0 ? 0 : wait_ms), [this] { return present_; });
    if (!got) {
      plat::console_printf("----%d/%s---wait cond faild----\n", __LINE__, name);
    } else {
      result = (buf_[5] + 10) % 256;
      memcpy(reply, buf_.data(), size_t(result));
      present_ = false;
    }
  }
  std::lock_guard<std::mutex> g(mu_);
  pending_.store(0);
  return result;
}

bool ReplySlot::capture(const uint8_t *frame, int len) {
  if (!frame || len <= 0 || len > kReplySize) return false;
  std::lock_guard<std::mutex> g(mu_);
  if (!pending_.load() || present_) return false;
  if (expect_ != kAnyId && (len < 5 || int(frame[3] | (frame[4] << 8)) != expect_)) return false;
  buf_.fill(0);
  memcpy(buf_.data(), frame, size_t(len));
  present_ = true;
  cv_.notify_all();
  return true;
}

void ReplySlot::reset() {
  std::lock_guard<std::mutex> g(mu_);
  present_ = false;
  pending_.store(0);
  buf_.fill(0);
}

}  // namespace serial
