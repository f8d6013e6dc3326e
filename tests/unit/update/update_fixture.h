// Helpers of the update tests: HEX records, an independent CRC-32/MPEG-2 and
// running a host tool.
#pragma once

#include <cstdint>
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
