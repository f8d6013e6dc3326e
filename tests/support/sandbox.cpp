#include "support/sandbox.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"

namespace testsupport {

Sandbox::Sandbox() {
  char tmpl[] = "/tmp/iot-test-XXXXXX";
  const char *d = mkdtemp(tmpl);
  root_ = d ? d : "/tmp/iot-test";
  plat::reset_for_tests();
  plat::set_root(root_);
  auto cap = cap_;
  plat::set_console_sink([cap](std::string_view s) {
    std::lock_guard<std::mutex> g(cap->mu);
    cap->console.append(s);
  });
  // The error stream lands in the same text, and apart.
  plat::set_console_sink(plat::Stream::kErr, [cap](std::string_view s) {
    std::lock_guard<std::mutex> g(cap->mu);
    cap->console.append(s);
    cap->errors.append(s);
  });
  plat::set_exit_handler([cap](int status, const char *) {
    std::lock_guard<std::mutex> g(cap->mu);
    cap->exits.push_back(status);
  });
}

Sandbox::~Sandbox() {
  plat::set_console_sink(nullptr);
  plat::set_console_sink(plat::Stream::kErr, nullptr);
  plat::set_exit_handler(nullptr);
  if (!getenv("IOT_KEEP_SANDBOX")) {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
}

std::string Sandbox::path(const std::string &p) const { return plat::path(p); }

void Sandbox::write(const std::string &p, const std::string &data) const {
  std::string full = path(p);
  std::string dir = full.substr(0, full.rfind('/'));
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // The temporary stream closes at the end of the statement, so the data can be read back at once;
  // existing content is replaced.
  std::ofstream(full, std::ios::binary) << data;
}

// A file that cannot be opened reads as an empty string; exists() tells the two cases apart.
std::string Sandbox::read(const std::string &p) const {
  std::ifstream f(path(p), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool Sandbox::exists(const std::string &p) const { return access(path(p).c_str(), F_OK) == 0; }

std::vector<std::string> Sandbox::journal() const {
  std::vector<std::string> out;
  std::ifstream f(plat::journal_path());
  for (std::string line; std::getline(f, line);) out.push_back(line);
  return out;
}

std::string Sandbox::console() const {
  std::lock_guard<std::mutex> g(cap_->mu);
  return cap_->console;
}
void Sandbox::clear_console() {
  std::lock_guard<std::mutex> g(cap_->mu);
  cap_->console.clear();
  cap_->errors.clear();
}
std::string Sandbox::errors() const {
  std::lock_guard<std::mutex> g(cap_->mu);
  return cap_->errors;
}
std::vector<int> Sandbox::exits() const {
  std::lock_guard<std::mutex> g(cap_->mu);
  return cap_->exits;
}

std::string shared_testdata() {
  struct stat sb;
  const char *direct = getenv("IOT_TESTDATA");
  // A non-empty IOT_TESTDATA decides alone: if its path does not exist the result is empty, with
  // no fallback to the shared directory.
  if (direct && *direct) return stat(direct, &sb) == 0 ? std::string(direct) : std::string();
  const char *env = getenv("IOT_SHARED_DIR");
  std::string base = env ? env : IOT_SOURCE_DIR_FALLBACK;
  std::string p = base + "/testdata";
  return stat(p.c_str(), &sb) == 0 ? p : std::string();
}

}  // namespace testsupport
