// Host names to IPv4 addresses. On a PC no lookup may leave the machine: a
// name is numeric or listed in the sandbox's "/etc/hosts", never asked of the
// machine's resolver.
#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace plat {
namespace {

#ifndef IOT_PLATFORM_DEVICE
// First IPv4 line of the sandbox's hosts file that names the host (name or alias).
bool from_sandbox_hosts(const char *name, struct in_addr *out) {
  FILE *f = std::fopen(path("/etc/hosts").c_str(), "re");
  if (!f) return false;
  char line[512];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, f)) {
    if (!std::strchr(line, '\n') && !std::feof(f)) {  // longer than any hosts line we accept: skip it whole
      int c;
      while ((c = std::fgetc(f)) != EOF && c != '\n') {
      }
      continue;
    }
    if (char *hash = std::strchr(line, '#')) *hash = 0;
    char *save = nullptr;
    char *addr = strtok_r(line, " \t\r\n", &save);
    struct in_addr a;
    if (!addr || inet_pton(AF_INET, addr, &a) != 1) continue;
    for (char *n = strtok_r(nullptr, " \t\r\n", &save); n; n = strtok_r(nullptr, " \t\r\n", &save))
      if (strcasecmp(n, name) == 0) {
        *out = a;
        found = true;
        break;
      }
  }
  std::fclose(f);
  return found;
}
#endif

}  // namespace

bool resolve_ipv4(const char *name, struct in_addr *out) {
  if (!name || !*name || !out) return false;
  if (inet_pton(AF_INET, name, out) == 1) return true;
#ifdef IOT_PLATFORM_DEVICE
  struct addrinfo hints{}, *res = nullptr;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(name, nullptr, &hints, &res) != 0 || !res) return false;
  bool ok = false;
  for (struct addrinfo *ai = res; ai && !ok; ai = ai->ai_next)
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(struct sockaddr_in)) {
      *out = reinterpret_cast<const struct sockaddr_in *>(ai->ai_addr)->sin_addr;
      ok = true;
    }
  freeaddrinfo(res);
  return ok;
#else
  return from_sandbox_hosts(name, out);
#endif
}

}  // namespace plat
