// A real mosquitto broker for tests and benchmarks: its own configuration in
// a private directory, a listener on 127.0.0.1 at a free port, optional
// password file and TLS listener. Also makes test certificates with openssl.
#pragma once

#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace testsupport {

struct BrokerOptions {
  // Users of the password file; empty: anonymous clients allowed.
  std::vector<std::pair<std::string, std::string>> users;
  // TLS listener when cert_file is set.
  std::string ca_file, cert_file, key_file;
};

class Broker {
 public:
  explicit Broker(BrokerOptions opts = {});
  ~Broker();
  Broker(const Broker &) = delete;
  Broker &operator=(const Broker &) = delete;

  // The port is chosen at construction, so a test may point a client at a
  // broker that is not running yet.
  // Starts mosquitto (the same port on every start) and waits until it
  // accepts connections. False when it did not come up.
  bool start();
  void stop();  // SIGTERM, waits for the process
  void kill();  // SIGKILL, waits for the process
  bool running() const { return pid_ > 0; }
  int port() const { return port_; }
  std::string url() const;  // "tcp://127.0.0.1:<port>" or "ssl://..."
  const std::string &dir() const { return dir_; }
  std::string log() const;
  // Source port of the last connection the broker logged for a client id, 0 if none.
  int client_port(const std::string &client_id) const;

  static int free_port();

 private:
  BrokerOptions opts_;
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// Runs a program with an argument vector (no shell); its exit status, -1 when
// it could not run. Standard output and error go to out_file when given.
int run_program(const std::vector<std::string> &argv, const std::string &out_file = "");

// Test certificates made with the openssl command line tool.
struct KeyPair {
  std::string cert, key;
};
// A self-signed certificate authority in dir: <name>.pem and <name>.key.
bool make_ca(const std::string &dir, const std::string &name, KeyPair *out);
// A server certificate signed by ca whose subjectAltName is san
// (for example "IP:127.0.0.1" or "DNS:other.example").
bool make_server_cert(const std::string &dir, const std::string &name, const KeyPair &ca,
                      const std::string &san, KeyPair *out);

// Removes a directory tree (no shell).
void remove_tree(const std::string &dir);

// This process's TCP sockets, to check the client library's sockets from a test.
struct TcpSocket {
  int fd;
  int local_port, peer_port;
};
std::vector<TcpSocket> tcp_sockets();
// TCP_NODELAY of a descriptor: 1 or 0, -1 when it cannot be read.
int tcp_nodelay(int fd);
// Sets TCP_NODELAY on every socket to peer_port that is not in `before` (the
// sockets a client opened since): the floor a plain client reaches.
int nodelay_new_sockets(const std::vector<TcpSocket> &before, int peer_port);

}  // namespace testsupport
