/*
 * Builds the command line for one program, starts it with posix_spawnp and waits for it to end.
 * The emulator's words come first, then any extra environment, the program and its arguments. The
 * pid that comes back goes to the wait once, which also reaps the child.
 */
#include "support/spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char **environ;

namespace testsupport {

#ifndef IOT_TEST_EMULATOR
#define IOT_TEST_EMULATOR ""
#endif

const std::vector<std::string> &emulator() {
  // CMAKE_CROSSCOMPILING_EMULATOR with '|' between its words.
  static const std::vector<std::string> words = [] {
    std::vector<std::string> w;
    std::string word;
    // "qemu-arm|-L|/" gives three words. Empty pieces are dropped, so "a||b" gives two and an
    // empty macro gives none.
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
    // Without an emulator the entries are not applied here; the caller must put them into the
    // child's environment.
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

int spawn_program(const std::string &program, const std::vector<std::string> &args, const std::string &out_file) {
  std::vector<std::string> words = program_argv(program, args);
  std::vector<char *> argv = c_argv(words);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Must follow the open: it copies descriptor 1, which by then is the file.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? int(pid) : -1;
}

int wait_program(int pid) {
  int st = 0;
  // Zero or a negative pid would make waitpid wait for some other child.
  if (pid <= 0 || waitpid(pid_t(pid), &st, 0) != pid) return -1;
  // A child killed by signal 9 gives 137.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

}  // namespace testsupport
