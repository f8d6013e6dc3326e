// One AT exchange on the modem's AT port: drain what an earlier exchange left
// unread, write the command, collect chunks until the answer is complete.
// The callers differ only in what completes an answer (EndRule) and in how
// they report the outcome.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

namespace plat::at {

// What the exchange reads from and writes to. The device port is a
// non-blocking descriptor; tests and the fuzzer supply their own.
class Io {
 public:
  virtual ~Io() = default;
  // Discards whatever is waiting to be read, without waiting.
  virtual void drain() = 0;
  virtual bool write_all(const char *data, size_t n, int wait_ms) = 0;
  // 1 readable, 0 the wait ran out, -1 the wait failed or the port hung up.
  virtual int wait_readable(int wait_ms) = 0;
  // Bytes read (> 0); 0 nothing after all (go back to waiting); -1 the port failed.
  virtual ssize_t read_some(char *dst, size_t n) = 0;
};

// The texts that complete an answer. Each must begin a line of the answer
// (after the command's echo); "OK" and "ERROR" must also make up the whole line,
// so "+CGMM: TOKEN" or an echoed command does not end the exchange.
struct EndRule {
  const std::string_view *finals;
  size_t count;
  size_t chunk;  // largest single read; 0 = as much as the buffer holds
};

// The final results of the modem's AT interpreter.
extern const EndRule kFinalResult;

enum class Outcome {
  kEnd,      // an end text arrived
  kFull,     // the buffer filled up before one did
  kTimeout,  // a wait ran out
  kFailed,   // the command was not written, a wait failed or the port hung up
};

struct Result {
  Outcome outcome;
  size_t collected;  // bytes in the buffer (always terminated)
};

// True when text (everything collected so far) holds an end text of rule in a
// line of its own, not counting the command's echo at its start.
bool answer_complete(std::string_view text, std::string_view command, const EndRule &rule);

// The exchange on io: drain, write command, then wait up to wait_ms per wait
// and append reads to buf (size bytes, terminated, never overrun) until the
// answer is complete, the buffer is full, or a wait runs out or fails.
Result exchange(Io &io, std::string_view command, char *buf, size_t size, const EndRule &rule, int wait_ms);

// Opens the device (mapped through plat::path; read/write, no controlling
// terminal, non-blocking, close-on-exec). nullptr when it cannot be opened.
std::unique_ptr<Io> open_port(const char *device);

// Tests and the fuzzer: every open_port returns what the factory makes
// instead (nullptr factory restores the device).
using IoFactory = std::function<std::unique_ptr<Io>(const char *device)>;
void set_io_factory_for_tests(IoFactory f);

}  // namespace plat::at
