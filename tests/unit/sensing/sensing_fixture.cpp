/*
 * Resets the sensing module around each test, puts one fake object behind its providers and event
 * sink, and works on the IMU's sysfs nodes in the sandbox. Node paths come from
 * sensing::attr_path, so tests and module agree on them. Teardown resets sensing while the fake is
 * still installed.
 */
#include "sensing_fixture.h"

#include <sys/stat.h>

#include <filesystem>

namespace sensingtest {

void SensingTest::SetUp() { sensing::reset_for_tests(); }

void SensingTest::TearDown() {
  sensing::reset_for_tests();
  install_unit(nullptr);
}

void install_unit(UnitFakes *u) {
  providers::install(static_cast<providers::Modes *>(u));
  providers::install(static_cast<providers::Settings *>(u));
  providers::install(static_cast<providers::Vehicle *>(u));
  providers::install(static_cast<providers::Clock *>(u));
  events::install(u);
}

void SensingTest::attr(int dev, const std::string &name, const std::string &text) const {
  sb.write(sensing::attr_path(dev, name), text);
}

void SensingTest::block(int dev, const std::string &name) const {
  std::string p = sb.path(sensing::attr_path(dev, name));
  // create_directories fails where a plain file stands, so the attribute goes first.
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
}

std::vector<std::string> SensingTest::writes(size_t from) const {
  std::vector<std::string> out;
  auto lines = sb.journal();
  for (size_t i = from; i < lines.size(); ++i) {
    const std::string &l = lines[i];
    if (l.find("\"act\":\"write\"") == std::string::npos) continue;
    auto field = [&](const char *key) {
      std::string k = std::string("\"") + key + "\":\"";
      size_t b = l.find(k);
      if (b == std::string::npos) return std::string();
      // The value ends at the next quote, so journaled data must hold none.
      b += k.size();
      return l.substr(b, l.find('"', b) - b);
    };
    out.push_back(field("path") + "=" + field("data"));
  }
  return out;
}

}  // namespace sensingtest
