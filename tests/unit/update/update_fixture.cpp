/*
 * Builds Intel HEX test images and runs the host programs that the update tests rely on. Child
 * processes are spawned with their output on a pipe: run() drains it and waits for the exit, while
 * ServerProcess reads just until it finds the port and keeps the child until destruction.
 * fault_server() puts a script on disk and starts such a server on it, and make_certificates()
 * calls openssl through run() for the TLS cases.
 */
#include "unit/update/update_fixture.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

extern char **environ;

namespace update_test {

// The count field has two digits, so data may hold at most 255 bytes.
std::string record(uint8_t type, uint16_t addr, const Bytes &data, int checksum_delta) {
  char buf[16];
  std::string s = ":";
  unsigned sum = unsigned(data.size()) + (addr >> 8) + (addr & 0xFF) + type;
  snprintf(buf, sizeof buf, "%02X%04X%02X", unsigned(data.size()), addr, type);
  s += buf;
  for (uint8_t b : data) {
    snprintf(buf, sizeof buf, "%02X", b);
    s += buf;
    sum += b;
  }
  // Two's complement of the byte sum. ext_linear(0x0800) sums 02+04+08 = 0x0E, giving F2 and the
  // record ":020000040800F2". The outer mask turns 0x100 into 00 when the sum's low byte is zero.
  snprintf(buf, sizeof buf, "%02X", unsigned((0x100 - (sum & 0xFF) + checksum_delta) & 0xFF));
  return s + buf;
}

std::string ext_linear(uint16_t upper) { return record(4, 0, {uint8_t(upper >> 8), uint8_t(upper)}); }
std::string eof_record() { return ":00000001FF"; }

// For 24 bytes at 0x0800FFF8 this gives an ext record 0800, 8 bytes at FFF8, an ext record 0801
// and 16 bytes at 0000, then the end record. Empty data gives the end record alone.
std::string hex_image(uint32_t addr, const Bytes &data, const char *eol) {
  std::string out;
  // Matches no 16-bit value, so the first data record is preceded by an ext record even for upper
  // half 0.
  int upper = -1;
  for (size_t i = 0; i < data.size();) {
    uint32_t a = addr + uint32_t(i);
    if (int(a >> 16) != upper) {
      upper = int(a >> 16);
      out += ext_linear(uint16_t(upper)) + eol;
    }
    size_t n = std::min<size_t>(16, data.size() - i);
    // keep every record inside one 64 KiB segment
    n = std::min<size_t>(n, 0x10000 - (a & 0xFFFF));
    out += record(0, uint16_t(a), Bytes(data.begin() + long(i), data.begin() + long(i + n))) + eol;
    i += n;
  }
  return out + eof_record() + eol;
}

// Most significant bit first, with no reflection and no final XOR; zero bytes of input return
// 0xFFFFFFFF.
uint32_t crc32_mpeg2(const uint8_t *p, size_t n) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    crc ^= uint32_t(p[i]) << 24;
    for (int k = 0; k < 8; ++k) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

// Standard output and standard error share one pipe. The output is handed over for a nonzero exit
// status too, but not when the spawn fails.
int run(const std::vector<std::string> &argv, std::string *output) {
  std::vector<char *> av;
  for (auto &a : argv) av.push_back(const_cast<char *>(a.c_str()));
  av.push_back(nullptr);
  int pipefd[2];
  if (pipe(pipefd) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  posix_spawn_file_actions_addclose(&fa, pipefd[0]);
  pid_t pid;
  int rc = posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // While the parent holds a write end, the read loop below would never see the end of the output.
  close(pipefd[1]);
  std::string out;
  char buf[4096];
  // Drain before waitpid: a child that fills the pipe blocks until someone reads, and waiting
  // first would hang both.
  for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  close(pipefd[0]);
  if (rc != 0) return -1;
  int st = 0;
  waitpid(pid, &st, 0);
  if (output) *output = out;
  // A child ended by a signal also counts as -1.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool have_program(const std::string &name) {
  const char *path = getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string d; std::getline(dirs, d, ':');)
    if (!d.empty() && access((d + "/" + name).c_str(), X_OK) == 0) return true;
  return false;
}

// A file that cannot be opened gives an empty string.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stream is flushed and closed on return, so a child started next can read the file.
void write_file(const std::string &path, const std::string &data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

}  // namespace update_test

#include <poll.h>
#include <signal.h>

namespace update_test {

// Blocks until the port is known, the output ends or about 10 s pass; in the last two cases port()
// stays 0.
ServerProcess::ServerProcess(const std::vector<std::string> &argv, const std::string &after) {
  std::vector<char *> av;
  for (auto &a : argv) av.push_back(const_cast<char *>(a.c_str()));
  av.push_back(nullptr);
  int p[2];
  if (pipe(p) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&fa, p[0]);
  pid_t pid;
  if (posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&fa);
  close(p[1]);
  // Kept open until destruction, since a server writing to a pipe without a reader would get
  // SIGPIPE or an error.
  out_ = p[0];
  std::string text;
  // Each pass counts as 50 ms even if data came sooner, so 200 passes are the limit.
  for (int waited = 0; pid_ > 0 && waited < 10000 && !port_; waited += 50) {
    struct pollfd pf{out_, POLLIN, 0};
    if (poll(&pf, 1, 50) <= 0) continue;
    char buf[256];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, size_t(n));
    size_t at = after.empty() ? 0 : text.find(after);
    if (at == std::string::npos) continue;
    at += after.size();
    size_t end = text.find_first_not_of("0123456789", at);
    // Accept the number only once a non-digit follows: a read may end after "543" of "54321".
    if (end != std::string::npos && end > at) port_ = std::stoi(text.substr(at, end - at));
  }
}

ServerProcess::~ServerProcess() {
  // The check matters: kill(-1) would signal every process we are allowed to signal.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // Reaps the child, so it is gone before the next server starts.
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
}

std::unique_ptr<ServerProcess> fault_server(const std::string &dir, const std::string &steps_json,
                                            const std::string &cert, const std::string &key) {
  // Gives each script its own name, so servers sharing a directory do not overwrite each other's
  // steps.
  static int serial = 0;
  std::vector<std::string> argv = {"python3", "-u", std::string(IOT_SOURCE_DIR) + "/tests/unit/update/http_fault_server.py"};
  // Prefix test; the prefix is 12 characters long, hence substr(12).
  if (steps_json.rfind("--directory ", 0) == 0) {
    argv.insert(argv.end(), {"--directory", steps_json.substr(12)});
  } else {
    std::string script = dir + "/steps" + std::to_string(++serial) + ".json";
    write_file(script, steps_json);
    argv.push_back(script);
  }
  if (!cert.empty()) {
    argv.insert(argv.end(), {"--cert", cert, "--key", key});
  }
  // The empty marker means the port must be the very first thing the script prints.
  return std::make_unique<ServerProcess>(argv, "");
}

bool make_certificates(const std::string &dir) {
  if (!have_program("openssl")) return false;
  // Makes a self-signed CA with its key.
  auto req = [&](const std::string &name, const std::string &cn) {
    return run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", dir + "/" + name + ".key", "-out", dir + "/" + name + ".pem", "-days", "2", "-subj",
                "/CN=" + cn, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                "keyUsage=critical,keyCertSign,cRLSign"}) == 0;
  };
  auto leaf = [&](const std::string &name, const std::string &ip) {
    // The address goes into subjectAltName, the field a client checks an IP address against.
    write_file(dir + "/" + name + ".ext", "subjectAltName=IP:" + ip + "\nbasicConstraints=CA:FALSE\n");
    return run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                dir + "/" + name + ".key", "-out", dir + "/" + name + ".csr", "-subj", "/CN=" + ip}) == 0 &&
           run({"openssl", "x509", "-req", "-in", dir + "/" + name + ".csr", "-CA", dir + "/ca.pem", "-CAkey",
                dir + "/ca.key", "-CAcreateserial", "-out", dir + "/" + name + ".pem", "-days", "2", "-extfile",
                dir + "/" + name + ".ext"}) == 0;
  };
  // The order matters: leaf() signs with ca.pem and ca.key, so "ca" must exist first. other_ca
  // signs nothing here and serves as the CA that must not match.
  return req("ca", "Update Test CA") && req("other_ca", "Other CA") && leaf("srv", "127.0.0.1") &&
         leaf("wrongip", "127.0.0.2");
}

}  // namespace update_test
