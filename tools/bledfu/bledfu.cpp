// bledfu: updates the BLE chip of a sandbox unit from a DFU package, without
// the service: boot switch, transfer, result. Refuses while a unit (iotsvr)
// runs on the same root, since both would read the port's bytes.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dfu_host.h"

namespace {

void usage(FILE *f) {
  fprintf(f,
          "usage: bledfu --root DIR [--port NAME] [--lib FILE] [--time-scale X] [--verbose N] PACKAGE\n"
          "  Sends the DFU package (zip with manifest.json) to the BLE chip behind\n"
          "  DIR/dev/NAME (default ttyHSL2): switch to its bootloader, then transfer.\n"
          "  --root DIR        sandbox root of the unit (never /)\n"
          "  --port NAME       device name under /dev/ (at most 14 characters)\n"
          "  --lib FILE        library to load instead of the built one\n"
          "  --time-scale X    divide every wait by X (simulated peers only)\n"
          "  --verbose N       transfer log level 0..3 (0)\n"
          "exit status: 0 updated; 1 the transfer failed (reason printed); 2 bad usage;\n"
          "  3 a unit runs on that root; 4 the library or package cannot be used\n");
}

}  // namespace

int main(int argc, char **argv) {
  std::string root, port = "ttyHSL2", lib = IOTSVR_BUILD_LIB, package;
  double scale = 1.0;
  int level = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char *what) -> const char * {
      if (i + 1 >= argc) {
        fprintf(stderr, "bledfu: %s needs a value\n", what);
        exit(2);
      }
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    } else if (a == "--root") {
      root = value("--root");
    } else if (a == "--port") {
      port = value("--port");
    } else if (a == "--lib") {
      lib = value("--lib");
    } else if (a == "--time-scale") {
      char *end = nullptr;
      scale = strtod(value("--time-scale"), &end);
      if (!end || *end || !(scale > 0)) {
        fprintf(stderr, "bledfu: --time-scale needs a positive number\n");
        return 2;
      }
    } else if (a == "--verbose") {
      level = atoi(value("--verbose"));
      if (level < 0 || level > 3) {
        fprintf(stderr, "bledfu: --verbose takes 0 to 3\n");
        return 2;
      }
    } else if (!a.empty() && a[0] == '-') {
      fprintf(stderr, "bledfu: unknown option %s\n", a.c_str());
      return 2;
    } else if (package.empty()) {
      package = a;
    } else {
      fprintf(stderr, "bledfu: one package only\n");
      return 2;
    }
  }
  if (root.empty() || root == "/" || package.empty()) {
    fprintf(stderr, "bledfu: %s\n", package.empty() ? "no package given" : "--root DIR is required (never /)");
    usage(stderr);
    return 2;
  }
  char real[PATH_MAX];
  if (!realpath(root.c_str(), real)) {
    fprintf(stderr, "bledfu: root %s: %s\n", root.c_str(), strerror(errno));
    return 4;
  }
  root = real;
  char pkg[PATH_MAX];
  if (!realpath(package.c_str(), pkg)) {
    fprintf(stderr, "bledfu: package %s: %s\n", package.c_str(), strerror(errno));
    return 4;
  }
  // The launcher holds this lock while a unit runs on the root.
  std::string lock = root + "/run/iotsvr.lock";
  mkdir((root + "/run").c_str(), 0755);
  int lfd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lfd < 0 || flock(lfd, LOCK_EX | LOCK_NB) != 0) {
    fprintf(stderr, "bledfu: a unit runs on %s (%s is held); use iotsvr --dfu instead\n", root.c_str(), lock.c_str());
    return 3;
  }
  void *h = dlopen(lib.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (!h) {
    fprintf(stderr, "bledfu: cannot load %s: %s\n", lib.c_str(), dlerror());
    return 4;
  }
  auto set_root = reinterpret_cast<int (*)(const char *)>(dlsym(h, "iot_platform_set_root"));
  auto set_scale = reinterpret_cast<int (*)(double)>(dlsym(h, "iot_platform_set_time_scale"));
  dfuhost::Entry e = dfuhost::find(h);
  if (!set_root || !set_scale || !e.ok()) {
    fprintf(stderr, "bledfu: %s lacks the DFU entry points\n", lib.c_str());
    return 4;
  }
  set_root(root.c_str());
  if (scale != 1.0 && !set_scale(scale)) {
    fprintf(stderr, "bledfu: --time-scale needs the host backend\n");
    return 2;
  }
  int r = dfuhost::run(e, "bledfu", port, pkg, level);
  return r == 0 ? 0 : 1;
}
