/*
 * Turns INI text into sections and entries in the order read, keeping repeated sections and keys
 * as separate items. parse_ini goes line by line, has trim strip each line and then each name, key
 * and value, and stops at the first bad line, leaving in out what came before it.
 */
#include "modem/modem_ini.h"

namespace modemsim {

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return std::string(s.substr(b, e - b));
}

bool parse_ini(std::string_view text, Ini &out, std::string &error) {
  out.sections.clear();
  out.sections.push_back(IniSection{});  // entries before any section
  size_t pos = 0;
  int lineno = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string line = trim(text.substr(pos, nl - pos));
    pos = nl + 1;
    ++lineno;
    if (line.empty() || line[0] == '#' || line[0] == ';') {
      if (nl == text.size()) break;
      continue;
    }
    if (line.front() == '[') {
      // "[]" is refused by the length test.
      if (line.back() != ']' || line.size() < 3) {
        error = "line " + std::to_string(lineno) + ": bad section";
        return false;
      }
      out.sections.push_back(IniSection{trim(std::string_view(line).substr(1, line.size() - 2)), {}});
    } else {
      size_t eq = line.find('=');
      // The first '=' splits the line, so a value may be empty or hold more '=' signs, but a key
      // may not be empty.
      if (eq == std::string::npos || eq == 0) {
        error = "line " + std::to_string(lineno) + ": expected key = value";
        return false;
      }
      out.sections.back().entries.emplace_back(trim(std::string_view(line).substr(0, eq)),
                                               trim(std::string_view(line).substr(eq + 1)));
    }
    if (nl == text.size()) break;
  }
  return true;
}

}  // namespace modemsim
