// The platform layer: every effect on the operating system goes through here.
// The device backend acts on the real system; the host backend (PC, tests,
// the armhf build under qemu) keeps every absolute path under a sandbox root and
// only records restart, power-off, clock changes and tool runs in a journal.
#pragma once

#include <netinet/in.h>

#include <csignal>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

// ---- sandbox and paths ----
// Sets the sandbox root (host backend). "" or "/" on the module. Creates the
// standard tree (dev, sys, proc, etc, iot, media/ram, tmp, run) under it.
void set_root(const std::string &root);
// The current root; on the host backend a private temporary one is made at
// first use and removed when the process exits. The string referred to is
// never changed or freed (a later set_root publishes a new one), so a thread
// may keep using it while another sets the root.
const std::string &root();
// Maps a service path to the real one: "/iot/conf/x" -> "<root>/iot/conf/x".
// Relative paths ("iot/conf/iot.ini") are taken relative to the root as well,
// since the service runs with "/" as its working directory on the module.
std::string path(std::string_view p);
bool is_host_backend();
// A host name or dotted address to an IPv4 address. Device: the system's
// resolver. Host: numeric, or a line of "<root>/etc/hosts"; nothing is asked
// of the machine's resolver.
bool resolve_ipv4(const char *name, struct in_addr *out);
// True once a root was chosen (explicitly or by first use).
bool root_is_set();
// Called after every set_root (e.g. to re-derive paths a signal handler needs).
void on_root_change(void (*fn)());

// ---- clocks ----
// Wall clock (seconds and nanoseconds since 1970), including a simulated set.
struct timespec wall_now();
time_t wall_time();                  // like time(nullptr)
int64_t wall_ms();
struct timespec mono_now();
int64_t mono_ms();
// Sets the wall clock. Device: settimeofday. Host: recorded, kept as an offset.
int set_clock(time_t seconds, long usec = 0);
// localtime_r of the platform's wall clock.
bool local_time(time_t t, struct tm *out);

// ---- sleeps ----
// Host: divided by the scale factor (set_time_scale) for long scenarios.
void sleep_ms(int64_t ms);
void sleep_s(int64_t s);
void set_time_scale(double factor);  // 1.0 = real time
double time_scale();

// ---- timers ----
// One-shot or periodic timers; the callback runs on a thread of the timer's
// own, never on the caller's. Device: the boot-time alarm clock (it runs in
// suspend and wakes the system) with a thread notification. Host: the
// monotonic clock, never an alarm clock nor the RTC's wake alarm; intervals
// are divided by the time scale and a test may fire timers at once.
using TimerFn = void (*)(union sigval);
// First expiry after first_ms, then every period_ms (0: one shot).
// 0 and the timer in *out; -1 when it could not be created, -2 when it could
// not be armed (errno tells why; nothing is left behind).
int timer_start(timer_t *out, TimerFn fn, union sigval arg, int64_t first_ms, int64_t period_ms);
// Deletes the timer: 0, or -1 (EINVAL) when it is not one of ours. A callback
// running at the time finishes first (unless it is the one deleting).
int timer_stop(timer_t t);
// Host: expires every armed timer now, as if its time had come, and returns
// once their callbacks have run (at most wait_ms). Gives how many fired.
int fire_timers(int wait_ms = 10000);
// Host: timers created and not deleted.
int timers_alive();

// ---- system control ----
// Device: sync, reboot(2) (the caller handles the AT fallback if it returns).
// Host: journal {"act":"reboot","how":...}, then the exit handler with kRestartStatus.
void restart(const char *how);
// Device: the caller sends "at+Poweroff". Host: journal {"act":"poweroff"}, exit handler.
void poweroff(const char *how);
// Ends the process (reload, NULL entry path). Journals {"act":"exit","status":N,"why":...}.
[[noreturn]] void exit_process(int status, const char *why);
void sync_fs();

// Process exit statuses the launcher understands.
constexpr int kRestartStatus = 75;
constexpr int kPoweroffStatus = 76;

// Tests replace what happens after a simulated restart/power-off/exit: the
// default ends the process with the status; a test hook may record and return.
using ExitHandler = std::function<void(int status, const char *why)>;
void set_exit_handler(ExitHandler h);   // nullptr restores the default

// ---- tools (ip, mount, umount, mkfs.ubifs, ubiformat) ----
// Device: fork/execvp with the argument vector, no shell; output captured; a
// tool still running after timeout_ms is killed and gives -1.
// Host: journal {"act":"tool","argv":[...],"status":N}; never executed.
constexpr int kToolTimeoutMs = 300000;  // formatting a flash partition takes minutes
int run_tool(const std::vector<std::string> &argv, std::string *output = nullptr, int timeout_ms = kToolTimeoutMs);
// Host: the status a simulated tool returns (per program name; default 0).
void set_tool_status(const std::string &program, int status);

// ---- shell (the exported execute_cmd helpers only) ----
// Device: popen. Host: never runs a shell; journals {"act":"shell","cmd":...}
// and answers from a handler a test may set (default: status 0, no output).
using ShellHandler = std::function<int(const std::string &cmd, std::string &out)>;
void set_shell_handler(ShellHandler h);
int run_shell(const std::string &cmd, std::string &out);   // returns a wait status

// ---- files ----
// Writes the bytes directly (sysfs, procfs, resolv.conf); path is mapped.
bool write_file(std::string_view service_path, std::string_view data);
// The same, telling an open failure (-1) from a write failure (-2); 0 done.
// On the host the write is journaled before it is tried.
int write_file_checked(std::string_view service_path, std::string_view data);
// Power-loss-safe replacement: temporary file in the same directory, every write
// checked, fsync, rename over the old one, directory fsync. On any failure the
// old file is untouched and false is returned. mode applies to the new file.
bool atomic_write_file(std::string_view service_path, std::string_view data, unsigned mode = 0644);
// Same, for a real (already mapped) path.
bool atomic_write_real(const std::string &real_path, std::string_view data, unsigned mode = 0644);
// Writes all n bytes to a descriptor, waiting up to wait_ms for room whenever a
// non-blocking descriptor is full. False on an error or when the wait runs out.
// Uses only write(2) and poll(2): safe in a signal handler.
bool write_all_fd(int fd, const char *data, size_t n, int wait_ms = 1000);

// A descriptor (-1: none) closed when the scope ends.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd();
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  bool ok() const { return fd >= 0; }
};
// Removes a directory tree of the real file system (an already mapped or
// temporary path), without a shell and without following links. True when gone.
bool remove_tree(const std::string &real_dir);
// Test hook: make the Nth subsequent write(2) inside atomic writes fail (0 = off).
void inject_atomic_write_failure(int nth);

// The steps of a durable replacement; a test makes the Nth next run of one
// fail (0 = off). Used by atomic writes, TempFile and rename_durable.
enum class FileStep { kWrite, kFlush, kRename, kDirFlush };
void inject_file_failure(FileStep step, int nth);

// A new file written beside its target ("<target>.tmpXXXXXX"), put in place
// by commit(): flush, rename over the target, flush the directory. A rename
// leaves a running process's mapped copy of the old file intact. Removed
// unless committed. Paths are real (already mapped).
class TempFile {
 public:
  explicit TempFile(const std::string &real_target, unsigned mode = 0644);
  ~TempFile();
  TempFile(const TempFile &) = delete;
  TempFile &operator=(const TempFile &) = delete;
  bool ok() const { return fd_ >= 0; }
  bool write(const void *data, size_t n);
  bool commit();
  const std::string &temp_path() const { return tmp_; }

 private:
  std::string target_, tmp_;
  int fd_ = -1;
  bool failed_ = false;
};
// rename(2) followed by a flush of the target's directory (real paths).
bool rename_durable(const std::string &from_real, const std::string &to_real);
// Removes the temporaries a killed writer left beside real_dir/base:
// "<base>.tmpXXXXXX" and the given extra suffixes ("<base><suffix>"). Returns the count.
int remove_stale_temporaries(const std::string &real_dir, const std::string &base,
                             const std::vector<std::string> &suffixes = {});
// Removes everything inside a directory without following links; the
// directory itself stays. True when it is empty afterwards.
bool remove_dir_contents(const std::string &real_dir);

// ---- console ----
// All console output of the service goes here. Two streams: information
// (default standard output) and errors (default standard error).
enum class Stream { kOut, kErr };
using ConsoleSink = std::function<void(std::string_view)>;
void set_console_sink(ConsoleSink s);  // the information stream; nullptr = standard output
void set_console_sink(Stream stream, ConsoleSink s);  // nullptr = the stream's default
void console_write(std::string_view text);
void console_write(Stream stream, std::string_view text);
int console_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// ---- journal ----
// <root>/run/platform.journal, one JSON object per line, appended atomically.
// Fields are pre-formatted JSON members without the braces ("\"act\":\"x\"").
void journal(const std::string &members);
std::string json_escape(std::string_view s);
std::string journal_path();

// Internal: a fresh simulation state (clock offset, time scale, handlers,
// tool statuses, injected failures); the root stays.
void reset_for_tests();

}  // namespace plat
