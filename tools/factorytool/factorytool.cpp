// factorytool: drives the running simulated factory tester over its control socket.
//   factorytool [--root DIR | --control SOCKET] [--wait S] run
//        factory mode on, every row, factory mode off: one PASS/FAIL/SKIP line
//        per row, then a JSON summary; exit 0 when no row failed, 1 otherwise
//   factorytool ... send ID [HEX]     one frame to the unit (ID as F40A), the answer decoded
//   factorytool ... soak SECONDS      line faults with good queries between them (JSON)
//   factorytool ... status | ble on|off|auto | timeout MS | pace on|off
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

int usage(FILE *to = stderr) {
  fprintf(to,
          "usage: factorytool [--root DIR | --control SOCKET] [--wait S] run | send ID [HEX] | soak SECONDS |\n"
          "                   status | ble on|off|auto | timeout MS | pace on|off | help\n"
          "exit: 0 passed or answered, 1 a row failed, no answer or the tester unreachable, 2 bad arguments\n");
  return 2;
}

// Sends one command line and returns everything the simulator answers until it closes.
bool ask(const std::string &sock, const std::string &cmd, int wait_s, std::string &reply) {
  sockaddr_un a;
  memset(&a, 0, sizeof(a));
  a.sun_family = AF_UNIX;
  if (sock.size() >= sizeof(a.sun_path)) return false;
  memcpy(a.sun_path, sock.c_str(), sock.size());
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
    fprintf(stderr, "factorytool: cannot reach %s: %s\n", sock.c_str(), strerror(errno));
    if (fd >= 0) close(fd);
    return false;
  }
  std::string line = cmd + "\n";
  if (write(fd, line.data(), line.size()) != ssize_t(line.size())) {
    close(fd);
    return false;
  }
  char buf[1024];
  struct pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, wait_s * 1000) > 0) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    reply.append(buf, size_t(n));
  }
  close(fd);
  return !reply.empty();
}

std::string last_line(const std::string &s) {
  std::string t = s;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  size_t nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

// "02 09 06 0A F4 08 00 ..." -> decoded fields; false for a frame whose
// length field does not match its bytes.
bool print_decoded(const std::string &hexline) {
  std::vector<unsigned> b;
  for (size_t i = 0; i + 2 <= hexline.size(); i += 3) {
    b.push_back(unsigned(strtoul(hexline.substr(i, 2).c_str(), nullptr, 16)));
  }
  if (b.size() < 10) {
    printf("%s\n", hexline.c_str());
    return false;
  }
  unsigned n = b[5] | (b[6] << 8);
  // The length field is the frame's own claim: checked against the bytes present.
  if (size_t(n) + 10 != b.size()) {
    printf("frame   %s\n", hexline.c_str());
    printf("length %u does not match the frame's %zu bytes\n", n, b.size());
    return false;
  }
  printf("frame   %s\n", hexline.c_str());
  printf("dst %02X src %02X id %04X length %u\n", b[1], b[2], b[3] | (b[4] << 8), n);
  std::string payload, text;
  for (unsigned i = 0; i < n; ++i) {
    char h[4];
    snprintf(h, sizeof(h), i ? " %02X" : "%02X", b[7 + i]);
    payload += h;
    text += (b[7 + i] >= 0x20 && b[7 + i] < 0x7F) ? char(b[7 + i]) : '.';
  }
  printf("payload %s\n", payload.empty() ? "(none)" : payload.c_str());
  if (!text.empty()) printf("text    %s\n", text.c_str());
  if (n == 4 || n == 8 || n == 12) {
    printf("u32     ");
    for (unsigned i = 0; i + 4 <= n; i += 4) {
      unsigned long v = b[7 + i] | (b[8 + i] << 8) | (b[9 + i] << 16) | (static_cast<unsigned long>(b[10 + i]) << 24);
      printf("%lu (i32 %d) ", v, int(uint32_t(v)));
    }
    printf("\n");
  }
  return true;
}

unsigned long member(const std::string &json, const char *key) {
  std::string k = std::string("\"") + key + "\":";
  size_t p = json.find(k);
  return p == std::string::npos ? 0 : strtoul(json.c_str() + p + k.size(), nullptr, 10);
}

// A long soak in pieces of a few seconds, each with a seed of its own, and a
// progress line on standard error after each; the summary JSON as one soak's.
int soak_with_progress(const std::string &control, int total) {
  constexpr int kPiece = 5;
  unsigned long faults = 0, queries = 0, answered = 0;
  for (int done = 0, n = 0; done < total; ++n) {
    const int piece = total - done < kPiece ? total - done : kPiece;
    std::string reply;
    if (!ask(control, "soak " + std::to_string(piece) + " " + std::to_string(7 + n), piece + 60, reply)) return 1;
    std::string last = last_line(reply);
    if (last.rfind("ok ", 0) != 0) {
      printf("%s\n", last.c_str());
      return 1;
    }
    faults += member(last, "faults");
    queries += member(last, "queries");
    answered += member(last, "answered");
    done += piece;
    fprintf(stderr, "soak: %d of %d s (%d%%), %lu faults, %lu of %lu queries answered\n", done, total,
            done * 100 / total, faults, answered, queries);
  }
  printf("ok {\"faults\":%lu,\"queries\":%lu,\"answered\":%lu}\n", faults, queries, answered);
  return answered == queries ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  std::string root, control;
  int wait_s = 0;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      usage(stdout);
      return 0;
    }
    if (a == "--root" && i + 1 < argc) root = argv[++i];
    else if (a == "--control" && i + 1 < argc) control = argv[++i];
    else if (a == "--wait" && i + 1 < argc) wait_s = atoi(argv[++i]);
    else break;
  }
  if (i >= argc) return usage();
  if (control.empty()) {
    if (root.empty()) return usage();
    control = root + "/run/factory-sim.sock";
  }
  std::string cmd;
  for (int k = i; k < argc; ++k) cmd += (k > i ? " " : "") + std::string(argv[k]);
  std::string verb = argv[i];
  if (wait_s <= 0) wait_s = verb == "soak" ? atoi(i + 1 < argc ? argv[i + 1] : "0") + 60 : 120;
  if (verb == "soak" && i + 2 == argc) {
    const int total = atoi(argv[i + 1]);
    if (total < 1 || total > 3600) {
      fprintf(stderr, "factorytool: soak wants seconds, 1 to 3600; see factorytool --help\n");
      return 2;
    }
    return soak_with_progress(control, total);
  }
  std::string reply;
  if (!ask(control, cmd, wait_s, reply)) return 1;
  std::string last = last_line(reply);
  if (verb == "send" && last.rfind("ok ", 0) == 0) {
    std::string body = last.substr(3);
    if (body == "none") {
      printf("no answer\n");
      return 1;
    }
    return print_decoded(body) ? 0 : 1;
  }
  if (verb == "run") {
    // Row lines as they are, the summary without its status word.
    fputs(reply.substr(0, reply.size() - last.size() - (reply.back() == '\n' ? 1 : 0)).c_str(), stdout);
    size_t sp = last.find(' ');
    printf("%s\n", sp == std::string::npos ? last.c_str() : last.substr(sp + 1).c_str());
    return last.rfind("ok", 0) == 0 ? 0 : 1;
  }
  fputs(reply.c_str(), stdout);
  if (!reply.empty() && reply.back() != '\n') putchar('\n');
  return last.rfind("ok", 0) == 0 ? 0 : 1;
}
