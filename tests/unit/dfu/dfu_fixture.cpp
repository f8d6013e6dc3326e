#include "unit/dfu/dfu_fixture.h"

#include <fstream>
#include <sstream>
#include <zip.h>

#include "platform/platform.h"
#include "update/dfu/dfu.h"

namespace dfu_test {

std::string write_zip(const std::string &path, const Entries &entries) {
  int err = 0;
  zip_t *za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(za, nullptr);
  if (!za) return path;
  for (auto &[name, data] : entries) {
    zip_source_t *src = zip_source_buffer(za, data.data(), data.size(), 0);
    EXPECT_GE(zip_file_add(za, name.c_str(), src, ZIP_FL_OVERWRITE), 0);
  }
  EXPECT_EQ(zip_close(za), 0);
  return path;
}

std::string read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string read_zip_entry(const std::string &zip, const std::string &name) {
  int err = 0;
  zip_t *za = zip_open(zip.c_str(), ZIP_RDONLY, &err);
  if (!za) return {};
  std::string out;
  zip_stat_t st;
  if (zip_stat(za, name.c_str(), 0, &st) == 0) {
    zip_file_t *f = zip_fopen(za, name.c_str(), 0);
    out.resize(size_t(st.size));
    if (f) {
      zip_fread(f, out.data(), st.size);
      zip_fclose(f);
    }
  }
  zip_discard(za);
  return out;
}

Bytes pattern(size_t n, unsigned seed) {
  Bytes b(n);
  unsigned x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    b[i] = uint8_t(x >> 16);
    if (i % 97 == 0) b[i] = 0xC0;  // SLIP specials in the data
    if (i % 89 == 0) b[i] = 0xDB;
  }
  return b;
}

std::string text(const Bytes &b) { return std::string(b.begin(), b.end()); }

std::string app_manifest(const char *bin, const char *dat) {
  return std::string("{\"manifest\":{\"application\":{\"bin_file\":\"") + bin + "\",\"dat_file\":\"" + dat + "\"}}}";
}

void DfuSimTest::SetUp() {
  sb_ = std::make_unique<testsupport::Sandbox>();
  plat::set_time_scale(20.0);  // 5 s read wait -> 250 ms, delay_connect -> 250 ms
  dfu::reset_for_tests();
  dfu::set_progress(nullptr);
  logger_set_info_level(0);
  blesim::BleSim::Options o;
  o.root = sb_->root();
  sim_ = std::make_unique<blesim::BleSim>(o);
  std::string err;
  ASSERT_TRUE(sim_->start(&err)) << err;
  sim_->set_mode(blesim::BleSim::Mode::kBootloader);
}

void DfuSimTest::TearDown() {
  if (uart_.tty_fd >= 0) uart_slip_close(&uart_);
  sim_.reset();
  plat::set_time_scale(1.0);
  sb_.reset();
}

int DfuSimTest::open_port() { return uart_slip_open(&uart_); }

int DfuSimTest::send(const std::string &pkg) {
  if (uart_.tty_fd < 0 && open_port() != 0) return -1;
  dfu_param_t p{&uart_, pkg.c_str()};
  return dfu_send_package(&p);
}

}  // namespace dfu_test
