// iotctl's decoding of what a unit publishes: one JSON line per message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace iotctl {

using Bytes = std::vector<uint8_t>;

struct Command {
  const char *name;
  uint16_t id;
};
extern const Command kCommands[];
extern const size_t kCommandCount;
const char *command_name(unsigned id);

std::string to_hex(const Bytes &b);
std::optional<Bytes> from_hex(const std::string &t);
std::string json_str(const std::string &s);

// One JSON line (no newline) for a message on a topic of the unit with this
// IMEI; frames it does not know come out as "raw" hex text.
std::string decode(const std::string &topic, const std::string &payload, const std::string &imei);

}  // namespace iotctl
