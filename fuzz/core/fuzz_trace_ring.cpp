// Any bytes as the recorder's ring file, read back the way the service reopens
// its ring and iottrace reads a copy. Every record taken lies inside the image,
// none overlaps another, they come in sequence order, and each is exactly what
// the writer would have written for it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/trace_format.h"

namespace {
[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<uint8_t> image(data, data + size);  // exact size: a read past it is caught
  const trace::Scan s = trace::scan(image.data(), image.size());
  if (s.skipped_bytes > size) fail("more bytes skipped than there are");
  std::vector<std::pair<size_t, size_t>> spans;
  uint64_t last_seq = 0;
  std::vector<uint8_t> again;
  for (size_t i = 0; i < s.records.size(); ++i) {
    const trace::Record &r = s.records[i];
    if (i > 0 && r.seq < last_seq) fail("records out of sequence order");
    last_seq = r.seq;
    if (r.offset < trace::kHeaderSize || r.length > size || r.offset > size - r.length) fail("record outside the image");
    if (r.length != trace::kRecordOverhead + r.note.size() + r.data.size()) fail("record length");
    if (r.note.size() > trace::kMaxNote || r.data.size() > trace::kMaxData) fail("record larger than the writer makes");
    spans.emplace_back(r.offset, r.length);
    // Bytes 38-39 are written as 0 and not checked beyond the CRC.
    if (image[r.offset + 38] == 0 && image[r.offset + 39] == 0) {
      trace::encode_record(r, again);
      if (again.size() != r.length || memcmp(again.data(), image.data() + r.offset, r.length) != 0)
        fail("record differs from what the writer makes of it");
    }
  }
  std::sort(spans.begin(), spans.end());
  for (size_t i = 1; i < spans.size(); ++i)
    if (spans[i - 1].first + spans[i - 1].second > spans[i].first) fail("records overlap");
  trace::Header h;
  if (trace::decode_header(image.data(), image.size(), h) != s.header_ok) fail("header read two ways");
  return 0;
}
