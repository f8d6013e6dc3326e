// Test helpers: a private sandbox root per test, journal and console capture.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

// Makes a fresh sandbox root under the temporary directory, points the platform
// layer at it, captures the console and turns simulated restarts into records.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  const std::string &root() const { return root_; }
  std::string path(const std::string &service_path) const;  // <root> + path
  void write(const std::string &service_path, const std::string &data) const;
  std::string read(const std::string &service_path) const;
  bool exists(const std::string &service_path) const;
  std::vector<std::string> journal() const;          // lines of run/platform.journal
  std::string console() const;                       // everything printed so far
  void clear_console();
  std::string errors() const;                        // the error stream alone
  std::vector<int> exits() const;                    // statuses of simulated exits
 private:
  // Shared with the sinks: detached threads may still print after the sandbox is gone.
  struct Capture {
    std::mutex mu;
    std::string console;
    std::string errors;
    std::vector<int> exits;
  };
  std::string root_;
  std::shared_ptr<Capture> cap_ = std::make_shared<Capture>();
};

// Path of ../shared/testdata, or "" when absent (tests skip then).
std::string shared_testdata();

}  // namespace testsupport
