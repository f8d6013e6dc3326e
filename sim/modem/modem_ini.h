// A small INI reader for scenarios and the modem's store: "[section]",
// "key = value", comments from '#' or ';' at the start of a line.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace modemsim {

struct IniSection {
  std::string name;
  std::vector<std::pair<std::string, std::string>> entries;
};

struct Ini {
  std::vector<IniSection> sections;
};

// false with the line number in error for a line that is neither.
bool parse_ini(std::string_view text, Ini &out, std::string &error);
std::string trim(std::string_view s);

}  // namespace modemsim
