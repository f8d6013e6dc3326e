// Running one of our programs from a test. A cross build's programs cannot be
// exec'd directly (the machine has no binfmt handler for them): they run under
// the build's emulator, so the emulator and its options go in front.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// The emulator command of this build ("qemu-arm", "-L", "/" for the module
// build); empty on a native build.
const std::vector<std::string> &emulator();
inline bool under_emulator() { return !emulator().empty(); }

// What to exec: argv[0] is a command looked up in PATH (execvp, posix_spawnp).
// env holds the VAR=VALUE entries the child still has to put into its own
// environment; under the emulator they are in argv as "-E VAR=VALUE" instead,
// so that they reach the program and not the emulator (LD_PRELOAD of a guest
// library, for one).
struct ProgramCommand {
  std::vector<std::string> argv;
  std::vector<std::string> env;
};

ProgramCommand program_command(const std::string &program, const std::vector<std::string> &args,
                               const std::vector<std::string> &env);

// The argv that runs program with args on this build (no extra environment).
std::vector<std::string> program_argv(const std::string &program, const std::vector<std::string> &args = {});

// Null-terminated pointers into strings, for exec and posix_spawn; valid as
// long as strings is alive and unchanged.
std::vector<char *> c_argv(std::vector<std::string> &strings);

// Starts program with args (under the emulator of a cross build), its standard
// output and error going to out_file; the pid, or -1.
int spawn_program(const std::string &program, const std::vector<std::string> &args, const std::string &out_file);
// Waits for a child: its exit status, or 128 + the signal that ended it; -1 on an error.
int wait_program(int pid);

}  // namespace testsupport
