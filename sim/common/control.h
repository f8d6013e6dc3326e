// The control side every simulator program has: stop on SIGINT/SIGTERM, a Unix
// socket taking one command per connection, and command lines on standard input.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace simcommon {

// SIGINT and SIGTERM ask the program to stop; SIGPIPE is ignored.
void install_stop_signals();
bool stop_requested();

// Listens on a Unix socket at `path` (its folder made, a stale socket removed).
// Returns -1 on failure; *bind_failed is true when the socket was made but
// could not be bound or listened on (errno then tells why).
int listen_control(const std::string &path, int backlog, bool *bind_failed);

// The request line of one connection (without its newline), waiting up to a
// second for each piece; stops reading after max_bytes when that is not 0.
std::string read_request(int fd, size_t max_bytes);

void write_text(int fd, const std::string &s);

// Until a stop signal: hands each accepted connection to on_conn (which closes
// it) and answers every line on standard input with command(line), printed.
void serve_control(int listen_fd, const std::function<void(int)> &on_conn,
                   const std::function<std::string(const std::string &)> &command);

enum class Reach { ok, bad_path, no_connect, no_write, timed_out };

// How long a --send client waits for the whole reply.
constexpr int kSendWaitMs = 10000;

// Sends one command line to a control socket and reads the reply up to its
// newline, waiting at most wait_ms in all (below 0: kSendWaitMs); timed_out
// when no whole line came by then. On no_connect errno tells why.
Reach exchange(const std::string &path, const std::string &cmd, int wait_ms, std::string &reply);

// The one line a --send client prints for a failed exchange.
std::string reach_text(Reach r, const std::string &path, int wait_ms);

// A command line split at white space.
std::vector<std::string> words(const std::string &line);

// "on"/"1" and "off"/"0"; false for anything else, out then unchanged.
bool parse_onoff(const std::string &v, bool &out);

// The reply of every simulator to a command it does not know (inline: the
// modem and IMU simulators take only this header).
inline std::string unknown_command(const std::string &line) {
  size_t b = line.find_first_not_of(" \t\r\n");
  std::string name = b == std::string::npos ? std::string() : line.substr(b, line.find_first_of(" \t\r\n", b) - b);
  if (name.size() > 40) name = name.substr(0, 40) + "...";
  return "error unknown command '" + name + "'; 'help' lists the commands";
}

// Closes the control socket and removes its path.
void close_control(int listen_fd, const std::string &path);

}  // namespace simcommon
