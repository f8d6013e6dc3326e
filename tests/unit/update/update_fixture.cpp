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
  snprintf(buf, sizeof buf, "%02X", unsigned((0x100 - (sum & 0xFF) + checksum_delta) & 0xFF));
  return s + buf;
}

std::string ext_linear(uint16_t upper) { return record(4, 0, {uint8_t(upper >> 8), uint8_t(upper)}); }
std::string eof_record() { return ":00000001FF"; }

std::string hex_image(uint32_t addr, const Bytes &data, const char *eol) {
  std::string out;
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

uint32_t crc32_mpeg2(const uint8_t *p, size_t n) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    crc ^= uint32_t(p[i]) << 24;
    for (int k = 0; k < 8; ++k) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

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
  close(pipefd[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  close(pipefd[0]);
  if (rc != 0) return -1;
  int st = 0;
  waitpid(pid, &st, 0);
  if (output) *output = out;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool have_program(const std::string &name) {
  const char *path = getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string d; std::getline(dirs, d, ':');)
    if (!d.empty() && access((d + "/" + name).c_str(), X_OK) == 0) return true;
  return false;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string &path, const std::string &data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

}  // namespace update_test
