// iottrace's comparison of two recordings and its live replay of the serial
// links into a unit on the bench.
#pragma once

#include <string>
#include <vector>

#include "platform/trace_format.h"

namespace iottrace {

// A record as dump prints it (one JSON object).
std::string record_line(const trace::Record &r);

// The unit's outbound traffic of a recording in comparable units: serial
// writes cut into frames, phone packages and caret frames; cloud messages as
// topic and payload; AT commands as sent.
struct Unit {
  trace::Record rec;  // data: one unit
};
std::vector<Unit> outbound(const std::vector<trace::Record> &records, trace::Source s);
std::vector<std::vector<uint8_t>> split_serial(const std::vector<uint8_t> &bytes);

// Compares the outbound units per source (only those in sources): prints
// one JSON line per source, with the first difference decoded. True when
// every source is the same.
// What a source's line adds (",\"key\":value..."), and whether it makes a difference.
struct SourceNote {
  trace::Source source;
  std::string fields;
  bool differ = false;
};
bool compare(const std::vector<trace::Record> &recorded, const std::vector<trace::Record> &replayed,
             const std::vector<trace::Source> &sources, FILE *out, const std::vector<SourceNote> &notes = {});

int diff_main(int argc, char **argv);
int replay_main(int argc, char **argv);

}  // namespace iottrace
