// Helpers of the update tests: HEX records, an independent CRC-32/MPEG-2 and
// running a host tool.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace update_test {

using Bytes = std::vector<uint8_t>;

// One record ":LLAAAATT<data>CC" without line end; checksum_delta spoils the checksum.
std::string record(uint8_t type, uint16_t addr, const Bytes &data, int checksum_delta = 0);
std::string ext_linear(uint16_t upper);
std::string eof_record();
// Records of data from a 32-bit address, 16 bytes per line, ext records as needed.
std::string hex_image(uint32_t addr, const Bytes &data, const char *eol = "\r\n");

uint32_t crc32_mpeg2(const uint8_t *p, size_t n);

// Runs argv (PATH lookup) and waits; the exit status, -1 when it could not run.
int run(const std::vector<std::string> &argv, std::string *output = nullptr);
bool have_program(const std::string &name);
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &data);

}  // namespace update_test

namespace update_test {

// A server process we start on 127.0.0.1 and stop (by its pid) when done.
class ServerProcess {
 public:
  // Starts argv; the port is the first number that follows `after` on its standard output.
  ServerProcess(const std::vector<std::string> &argv, const std::string &after);
  ~ServerProcess();
  int port() const { return port_; }

 private:
  int pid_ = -1;
  int out_ = -1;
  int port_ = 0;
};

// A scripted peer (http_fault_server.py); steps as JSON, TLS when cert is given.
// steps_json "--directory DIR": python's http.server for DIR instead.
std::unique_ptr<ServerProcess> fault_server(const std::string &dir, const std::string &steps_json,
                                            const std::string &cert = "", const std::string &key = "");

// Test certificates made by openssl in dir: ca.pem, srv.pem/srv.key (IP 127.0.0.1),
// wrongip.pem/wrongip.key (IP 127.0.0.2), other_ca.pem. False when openssl is missing.
bool make_certificates(const std::string &dir);

}  // namespace update_test
