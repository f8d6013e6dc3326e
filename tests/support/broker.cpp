/*
 * Runs child programs with fork and exec, and builds on that a mosquitto process owned by a Broker
 * object and short-lived openssl calls for certificates. A Broker picks its directory and port
 * when constructed; start() writes the configuration there, spawns the process and polls the port
 * until a connection succeeds. The pid is the shared state: above zero it names a child not yet
 * reaped, and the code that reaps it resets it to -1. The socket helpers at the end inspect this
 * process's own descriptors, so a snapshot must be taken before the client connects.
 */
#include "support/broker.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testsupport {
namespace {

bool accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// The argument array is built before fork, because in a threaded process the child could block on
// a heap lock another thread held. The parent gets the pid, or -1 when fork fails.
pid_t spawn(const std::vector<std::string> &argv, const std::string &out_file) {
  std::vector<char *> args;
  for (auto &s : argv) args.push_back(const_cast<char *>(s.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid != 0) return pid;
  int devnull = open("/dev/null", O_RDONLY);
  if (devnull >= 0) dup2(devnull, 0);
  if (!out_file.empty()) {
    // Appending lets successive runs share one log, as the openssl calls do.
    int fd = open(out_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
  }
  execvp(args[0], args.data());
  // Reached only when exec fails. _exit skips the parent's exit handlers and buffered output
  // copied by fork. A program that is not found therefore gives status 127, not -1.
  _exit(127);
}

int wait_status(pid_t pid) {
  int st = 0;
  // A signal handler may interrupt the wait, so EINTR tries again.
  while (waitpid(pid, &st, 0) < 0)
    if (errno != EINTR) return -1;
  // A child ended by a signal has no exit status and counts as -1.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

int run_program(const std::vector<std::string> &argv, const std::string &out_file) {
  if (argv.empty()) return -1;
  pid_t pid = spawn(argv, out_file);
  if (pid < 0) return -1;
  return wait_status(pid);
}

void remove_tree(const std::string &dir) {
  // The directory name is empty when mkdtemp failed in the Broker constructor.
  if (dir.empty() || dir == "/") return;
  // FTW_DEPTH visits contents before their directory, which remove() needs empty; FTW_PHYS removes
  // symbolic links without following them. The first failed removal ends the walk.
  nftw(
      dir.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return ::remove(p); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

// Binding to port 0 makes the kernel choose a port, which getsockname then reads back. The result
// is 0 on failure, and start() then asks again.
int Broker::free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

Broker::Broker(BrokerOptions opts) : opts_(std::move(opts)) {
  char tmpl[] = "/tmp/iot-broker-XXXXXX";
  const char *d = mkdtemp(tmpl);
  dir_ = d ? d : "";
  port_ = free_port();
}

Broker::~Broker() {
  // The process must be gone before its directory is removed, since it logs there.
  stop();
  if (!getenv("IOT_KEEP_SANDBOX")) remove_tree(dir_);
}

std::string Broker::url() const {
  return std::string(opts_.cert_file.empty() ? "tcp" : "ssl") + "://127.0.0.1:" + std::to_string(port_);
}

std::string Broker::log() const {
  std::ifstream f(dir_ + "/m.log");
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool Broker::start() {
  if (pid_ > 0) return true;
  if (dir_.empty()) return false;
  if (port_ == 0) port_ = free_port();
  if (port_ == 0) return false;
  std::ostringstream conf;
  // Stay root: the configuration lives in a private directory.
  conf << "user root\n"
       << "listener " << port_ << " 127.0.0.1\n"
       << "persistence false\n"
       // Without it, delayed acknowledgements put ~40 ms into every hop on loopback.
       << "set_tcp_nodelay true\n"
       // Tests publish thousands of QoS 1 messages at once: a subscriber slowed
       // by a loaded machine must not lose them to the default queue limit.
       << "max_queued_messages 0\n"
       << "log_dest file " << dir_ << "/m.log\n"
       << "log_type all\n";
  if (opts_.users.empty()) {
    conf << "allow_anonymous true\n";
  } else {
    std::string pw = dir_ + "/passwd";
    ::remove(pw.c_str());
    bool first = true;
    for (auto &[user, pass] : opts_.users) {
      std::vector<std::string> argv = {"mosquitto_passwd", "-b"};
      // The -c option creates the file anew, so only the first user gets it; on a later one it
      // would drop the users already added.
      if (first) argv.push_back("-c");
      argv.insert(argv.end(), {pw, user, pass});
      if (run_program(argv, dir_ + "/passwd.log") != 0) return false;
      first = false;
    }
    conf << "allow_anonymous false\npassword_file " << pw << "\n";
  }
  if (!opts_.cert_file.empty()) {
    conf << "cafile " << opts_.ca_file << "\ncertfile " << opts_.cert_file << "\nkeyfile " << opts_.key_file
         << "\n";
  }
  {
    // The block closes the stream, so the whole configuration is on disk before mosquitto reads
    // it.
    std::ofstream f(dir_ + "/m.conf");
    f << conf.str();
    if (!f) return false;
  }
  pid_ = spawn({"mosquitto", "-c", dir_ + "/m.conf"}, dir_ + "/stderr.log");
  if (pid_ < 0) {
    pid_ = -1;
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int st;
    // A broker that exits early, or whose exec failed, is noticed and reaped here instead of after
    // the full ten seconds. Clearing the pid keeps stop() from signalling a number the system may
    // reuse.
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    if (accepts(port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill();
  return false;
}

void Broker::stop() {
  // The guard matters beyond repeated calls: kill() with pid -1 would signal every process this
  // one may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  wait_status(pid_);
  pid_ = -1;
}

void Broker::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  wait_status(pid_);
  pid_ = -1;
}

int Broker::client_port(const std::string &client_id) const {
  // "New client connected from 127.0.0.1:41234 as <id> (...)"
  std::string text = log();
  // The trailing space keeps id "c1" from matching a client named "c10".
  std::string tail = " as " + client_id + " ";
  int port = 0;
  for (size_t p = text.find(tail); p != std::string::npos; p = text.find(tail, p + 1)) {
    size_t line = text.rfind('\n', p);
    line = line == std::string::npos ? 0 : line + 1;
    std::string head = text.substr(line, p - line);
    size_t colon = head.rfind(':');
    if (head.find("New client connected from ") == std::string::npos || colon == std::string::npos) continue;
    port = std::atoi(head.c_str() + colon + 1);
  }
  return port;
}

std::vector<TcpSocket> tcp_sockets() {
  std::vector<TcpSocket> out;
  for (int fd = 0; fd < 4096; fd++) {
    if (fcntl(fd, F_GETFD) < 0) continue;
    int type = 0;
    socklen_t tl = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) != 0 || type != SOCK_STREAM) continue;
    sockaddr_in local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    // The family field comes first in any socket address, so it is valid even when a longer IPv6
    // address is cut to fit.
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &ll) != 0 || local.sin_family != AF_INET) continue;
    // Listening and unconnected sockets have no peer and drop out here.
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &pl) != 0) continue;
    out.push_back({fd, ntohs(local.sin_port), ntohs(peer.sin_port)});
  }
  return out;
}

int tcp_nodelay(int fd) {
  int v = 0;
  socklen_t l = sizeof v;
  if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &l) != 0) return -1;
  return v ? 1 : 0;
}

int nodelay_new_sockets(const std::vector<TcpSocket> &before, int peer_port) {
  int n = 0;
  for (const TcpSocket &s : tcp_sockets()) {
    if (s.peer_port != peer_port) continue;
    bool old = false;
    // Descriptor numbers are reused, so the local port must match too: 7 with port 41000 before
    // and 7 with port 41002 now is a new socket.
    for (const TcpSocket &b : before) old |= b.fd == s.fd && b.local_port == s.local_port;
    int one = 1;
    if (!old && setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0) n++;
  }
  return n;
}

bool make_ca(const std::string &dir, const std::string &name, KeyPair *out) {
  KeyPair kp{dir + "/" + name + ".pem", dir + "/" + name + ".key"};
  // With -nodes the key is stored unencrypted, so nothing has to ask for a passphrase.
  int rc = run_program({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", kp.key, "-out",
                        kp.cert, "-days", "2", "-subj", "/CN=" + name, "-addext",
                        "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
                       dir + "/openssl.log");
  if (rc != 0) return false;
  if (out) *out = kp;
  return true;
}

bool make_server_cert(const std::string &dir, const std::string &name, const KeyPair &ca,
                      const std::string &san, KeyPair *out) {
  KeyPair kp{dir + "/" + name + ".pem", dir + "/" + name + ".key"};
  std::string csr = dir + "/" + name + ".csr";
  std::string ext = dir + "/" + name + ".ext";
  {
    // The extensions go in a file for the signing step, because openssl x509 -req does not by
    // default copy them from the request.
    std::ofstream f(ext);
    f << "subjectAltName=" << san << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  }
  std::string log = dir + "/openssl.log";
  if (run_program({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", kp.key, "-out", csr, "-subj",
                   "/CN=" + name},
                  log) != 0)
    return false;
  if (run_program({"openssl", "x509", "-req", "-in", csr, "-CA", ca.cert, "-CAkey", ca.key, "-CAcreateserial",
                   "-out", kp.cert, "-days", "2", "-extfile", ext},
                  log) != 0)
    return false;
  if (out) *out = kp;
  return true;
}

}  // namespace testsupport
