// The modem's side of a replay: the AT port answered from the recorded
// answers, the recorded GNSS epochs handed to the unit by the simulated
// modem's location service (its control commands), and the epochs the unit
// took read back from its own ring.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/trace_format.h"

namespace iottrace {

class ModemFeed {
 public:
  virtual ~ModemFeed() = default;
  // The AT port's end to poll for the unit's commands (-1: no AT traffic replayed).
  virtual int fd() const = 0;
  // Reads the unit's commands and queues their recorded answers.
  virtual void readable(int64_t now) = 0;
  // Writes the answers that are due; the time until the next one (ns), or -1.
  virtual int64_t due(int64_t now) = 0;
  // Hands the next recorded epoch to the unit; false while the unit has no
  // location session to take it (the epoch stays next).
  virtual bool step_epoch() = 0;
  virtual size_t commands() const = 0;
  // The unit's AT commands as recorded (masked as the unit masks them).
  virtual std::vector<trace::Record> take() = 0;
  // Commands the recording holds no (further) answer for: their number and the first.
  virtual size_t unanswered() const = 0;
  virtual std::string first_unanswered() const = 0;
  // The epochs the unit recorded taking since the start (empty when its ring is off).
  virtual std::vector<trace::Record> epochs_taken() = 0;
  // Gives the simulated modem its AT port back.
  virtual void finish() = 0;
};

// Sets up the replay of the recording's modem and GNSS records under root:
// takes ROOT/dev/smd7 for an AT port of its own when the recording has AT
// exchanges, and needs the simulated modem serving ROOT for its epochs.
// nullptr with why when it cannot.
std::unique_ptr<ModemFeed> start_modem(const std::string &root, const std::vector<trace::Record> &records,
                                       long slack_ms, std::string &why);

// Commands that carry the data call's credentials, as the unit records them (up to "=").
std::string masked_command(const std::string &command);

}  // namespace iottrace
