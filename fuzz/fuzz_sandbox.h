// The sandbox root of a fuzz target: a fresh folder in memory (/dev/shm, so
// that file writes and fsync cost little), set as the platform root and
// removed when the run ends. A run that ends on a finding skips the removal:
// scripts/fuzz-all names a parent of its own in IOT_FUZZ_SANDBOX and removes
// that.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <string>

#include "platform/platform.h"

namespace fuzzsupport {

inline std::string &sandbox_dir() {
  static std::string dir;
  return dir;
}

inline void remove_sandbox() { plat::remove_tree(sandbox_dir()); }

// Makes and sets the root (once); a run without one stops at once.
inline const std::string &make_sandbox(const char *name) {
  std::string &dir = sandbox_dir();
  if (!dir.empty()) return dir;
  const char *parent = getenv("IOT_FUZZ_SANDBOX");
  std::string tmpl = std::string(parent && *parent ? parent : "/dev/shm") + "/" + name + "-XXXXXX";
  if (!mkdtemp(tmpl.data())) std::abort();
  dir = tmpl;
  std::atexit(remove_sandbox);
  plat::set_root(dir);
  return dir;
}

}  // namespace fuzzsupport
