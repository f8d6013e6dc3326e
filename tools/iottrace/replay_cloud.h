// The cloud's side of a replay: a client of the bench's broker that publishes
// the recorded requests and collects what the unit publishes on the topics it
// published on in the recording.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/trace_format.h"

namespace iottrace {

class CloudFeed {
 public:
  virtual ~CloudFeed() = default;
  // Publishes a recorded inbound message as it was (topic, QoS, payload).
  virtual bool publish(const trace::Record &r) = 0;
  // The unit's messages so far; how often it sent one (topic, a 0, payload).
  virtual size_t count() = 0;
  virtual size_t sent(const std::string &key) = 0;
  virtual std::vector<trace::Record> take() = 0;
};
// Connects and subscribes to topics; nullptr with why when it cannot.
std::unique_ptr<CloudFeed> connect_cloud(const std::string &url, const std::vector<std::string> &topics,
                                         std::string &why);

}  // namespace iottrace
