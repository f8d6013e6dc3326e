#include "support/spawn.h"

namespace testsupport {

#ifndef IOT_TEST_EMULATOR
#define IOT_TEST_EMULATOR ""
#endif

const std::vector<std::string> &emulator() {
  // CMAKE_CROSSCOMPILING_EMULATOR with '|' between its words.
  static const std::vector<std::string> words = [] {
    std::vector<std::string> w;
    std::string word;
    for (char ch : std::string(IOT_TEST_EMULATOR)) {
      if (ch != '|') {
        word += ch;
      } else if (!word.empty()) {
        w.push_back(word);
        word.clear();
      }
    }
    if (!word.empty()) w.push_back(word);
    return w;
  }();
  return words;
}

ProgramCommand program_command(const std::string &program, const std::vector<std::string> &args,
                               const std::vector<std::string> &env) {
  ProgramCommand c;
  c.argv = emulator();
  if (c.argv.empty()) {
    c.env = env;
  } else {
    for (const auto &e : env) {
      c.argv.push_back("-E");
      c.argv.push_back(e);
    }
  }
  c.argv.push_back(program);
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  return c;
}

std::vector<std::string> program_argv(const std::string &program, const std::vector<std::string> &args) {
  return program_command(program, args, {}).argv;
}

std::vector<char *> c_argv(std::vector<std::string> &strings) {
  std::vector<char *> v;
  v.reserve(strings.size() + 1);
  for (auto &s : strings) v.push_back(s.data());
  v.push_back(nullptr);
  return v;
}

}  // namespace testsupport
