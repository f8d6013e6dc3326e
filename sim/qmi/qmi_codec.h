// Conversion of our QMI message structures to and from the wire's key=value
// form (keys in docs/modem-sim.md). Every text copied into a structure must
// fit its field with the terminator, every count must fit its array: a message
// that does not is refused, never cut.
#pragma once

#include <cstddef>

#include "qmi/modem_wire.h"

namespace qmisim {

struct Codec {
  const char *svc;
  unsigned msg_id;
  size_t req_size;   // 0: empty request, any (or no) buffer accepted
  size_t resp_size;
  bool (*enc_req)(const void *req, modemwire::Msg &out);
  bool (*dec_resp)(const modemwire::Msg &in, void *resp);
};

const Codec *find_codec(const char *svc, unsigned msg_id);
// Indications (NAS serving system only).
bool decode_indication(const char *svc, unsigned msg_id, const modemwire::Msg &in, void *dst, size_t dst_len);

}  // namespace qmisim
