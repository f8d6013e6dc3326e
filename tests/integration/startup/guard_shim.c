/* LD_PRELOAD guard for start-up tests: records every attempt of the process (and
 * its children) to write outside the sandbox root, run a program, set the clock,
 * reboot, mount, make a pipe outside the root or arm an alarm-clock timer. The
 * call itself still fails safely: it is refused with EPERM. */
#define _GNU_SOURCE
/* Both the 32- and 64-bit-offset entry points are interposed below by name. */
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

/* Appends one line to the file IOT_GUARD_LOG names; without that variable the calls are still
   refused but leave no trace. The calls in here can change errno, so the wrappers set EPERM after
   note(), not before. */
static void note(const char *what, const char *arg) {
  const char *log = getenv("IOT_GUARD_LOG");
  if (!log) return;
  static int (*real_open)(const char *, int, ...);
  if (!real_open) real_open = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, "open");
  /* Opened anew for each line and in append mode, so the process and its children can add to one
     file without overwriting each other. */
  int fd = real_open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char line[1024];
  /* A call with no argument to show leaves the space after its name, as in "reboot ". */
  int n = snprintf(line, sizeof line, "%s %s\n", what, arg ? arg : "");
  if (n > 0 && write(fd, line, (size_t)n) < 0) {
  }
  close(fd);
}

/* Tells whether a path may be changed. Anything not matched below is refused, and with
   IOT_GUARD_ROOT unset only the fixed list and the log itself pass. */
static int allowed(const char *path) {
  /* A null or empty path passes, so that the real call reports its own error. */
  if (!path || !*path) return 1;
  const char *root = getenv("IOT_GUARD_ROOT");
  char abs[4096];
  /* The comparisons need an absolute path: "run/x" with working directory /tmp/sb becomes
     /tmp/sb/run/x. If the directory cannot be read, the path is refused. */
  if (path[0] != '/') {
    if (!getcwd(abs, sizeof abs)) return 0;
    strncat(abs, "/", sizeof abs - strlen(abs) - 1);
    strncat(abs, path, sizeof abs - strlen(abs) - 1);
  } else {
    snprintf(abs, sizeof abs, "%s", path);
  }
  if (root && strncmp(abs, root, strlen(root)) == 0) return 1;
  /* Matched as prefixes: "/dev/pts/" covers each terminal below it. */
  static const char *ok[] = {"/dev/null", "/dev/pts/", "/dev/ptmx", "/dev/tty", "/dev/shm/", "/proc/self/", NULL};
  for (int i = 0; ok[i]; i++)
    if (strncmp(abs, ok[i], strlen(ok[i])) == 0) return 1;
  const char *log = getenv("IOT_GUARD_LOG");
  if (log && strcmp(abs, log) == 0) return 1;
  return 0;
}

/* openat's path is declared nonnull; a caller may still pass NULL, which the real call refuses. */
static int nonnull_path(const char *p) {
  const char *volatile q = p;
  return q != NULL;
}

/* O_RDONLY is 0, so a plain read sets none of these bits. O_CREAT counts even on a read-only open,
   since it can make a file. */
static int writes(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND)) != 0; }

/* Looks up the next definition of the name after this library, once, and keeps it in a static
   local. It expands to a declaration and an if statement, so it must stand as a statement of its
   own at the top of a wrapper. */
#define REAL(name, type) static __typeof__(&name) real_##name; if (!real_##name) real_##name = (__typeof__(&name))dlsym(RTLD_NEXT, #name)

/* Reads pass wherever the file is; only an open that could change something is checked. */
int open(const char *p, int flags, ...) {
  REAL(open, int (*)(const char *, int, ...));
  va_list ap; va_start(ap, flags); int mode = va_arg(ap, int); va_end(ap);
  if (writes(flags) && !allowed(p)) { note("open-write", p); errno = EPERM; return -1; }
  return real_open(p, flags, mode);
}
/* Code built with 64-bit file offsets calls this name and would not reach open() above. */
int open64(const char *p, int flags, ...) {
  REAL(open64, int (*)(const char *, int, ...));
  va_list ap; va_start(ap, flags); int mode = va_arg(ap, int); va_end(ap);
  if (writes(flags) && !allowed(p)) { note("open-write", p); errno = EPERM; return -1; }
  return real_open64(p, flags, mode);
}
/* A relative path here starts from dfd, while allowed() resolves against the working directory, so
   only absolute paths are given to it. */
int openat(int dfd, const char *p, int flags, ...) {
  REAL(openat, int (*)(int, const char *, int, ...));
  va_list ap; va_start(ap, flags); int mode = va_arg(ap, int); va_end(ap);
  if (writes(flags) && nonnull_path(p) && p[0] == '/' && !allowed(p)) { note("openat-write", p); errno = EPERM; return -1; }
  return real_openat(dfd, p, flags, mode);
}
/* The C library opens the file internally, without coming through the open() above, so streams
   need their own check. "w", "a" and "r+" count as writing; "r" and "rb" do not. */
FILE *fopen(const char *p, const char *m) {
  REAL(fopen, FILE *(*)(const char *, const char *));
  if (m && strpbrk(m, "wa+") && !allowed(p)) { note("fopen-write", p); errno = EPERM; return NULL; }
  return real_fopen(p, m);
}
FILE *fopen64(const char *p, const char *m) {
  REAL(fopen64, FILE *(*)(const char *, const char *));
  if (m && strpbrk(m, "wa+") && !allowed(p)) { note("fopen-write", p); errno = EPERM; return NULL; }
  return real_fopen64(p, m);
}
/* There is no read-only form, so the path alone decides. A directory that already exists outside
   the root is noted too, not answered with EEXIST. */
int mkdir(const char *p, mode_t m) {
  REAL(mkdir, int (*)(const char *, mode_t));
  if (!allowed(p)) { note("mkdir", p); errno = EPERM; return -1; }
  return real_mkdir(p, m);
}
int mkfifo(const char *p, mode_t m) {
  REAL(mkfifo, int (*)(const char *, mode_t));
  if (!allowed(p)) { note("mkfifo", p); errno = EPERM; return -1; }
  return real_mkfifo(p, m);
}
/* The alarm clocks arm the machine's wake alarm: never on a PC. */
static int alarm_clock(clockid_t c) { return c == CLOCK_REALTIME_ALARM || c == CLOCK_BOOTTIME_ALARM; }
int timer_create(clockid_t c, struct sigevent *ev, timer_t *t) {
  REAL(timer_create, int (*)(clockid_t, struct sigevent *, timer_t *));
  if (alarm_clock(c)) { note("timer_create", "alarm clock"); errno = EPERM; return -1; }
  return real_timer_create(c, ev, t);
}
int timerfd_create(int c, int flags) {
  REAL(timerfd_create, int (*)(int, int));
  if (alarm_clock(c)) { note("timerfd_create", "alarm clock"); errno = EPERM; return -1; }
  return real_timerfd_create(c, flags);
}
/* Both ends are checked, as a rename removes the one and may replace the other. The log shows the
   new name even when the old one was the reason. */
int rename(const char *a, const char *b) {
  REAL(rename, int (*)(const char *, const char *));
  if (!allowed(a) || !allowed(b)) { note("rename", b); errno = EPERM; return -1; }
  return real_rename(a, b);
}
int unlink(const char *p) {
  REAL(unlink, int (*)(const char *));
  if (!allowed(p)) { note("unlink", p); errno = EPERM; return -1; }
  return real_unlink(p);
}
int rmdir(const char *p) {
  REAL(rmdir, int (*)(const char *));
  if (!allowed(p)) { note("rmdir", p); errno = EPERM; return -1; }
  return real_rmdir(p);
}
/* Programs are refused wherever they lie, the root included. Each variant has its own wrapper
   because calls inside the C library do not pass through this one. */
int execve(const char *p, char *const a[], char *const e[]) { (void)a; (void)e; note("execve", p); errno = EPERM; return -1; }
int execvp(const char *p, char *const a[]) { (void)a; note("execvp", p); errno = EPERM; return -1; }
int execv(const char *p, char *const a[]) { (void)a; note("execv", p); errno = EPERM; return -1; }
/* -1 is also what system() returns when no child process could be made. */
int system(const char *c) { note("system", c); return -1; }
FILE *popen(const char *c, const char *m) { (void)m; note("popen", c); errno = EPERM; return NULL; }
int reboot(int how) { (void)how; note("reboot", ""); errno = EPERM; return -1; }
int settimeofday(const struct timeval *tv, const struct timezone *tz) { (void)tv; (void)tz; note("settimeofday", ""); errno = EPERM; return -1; }
int clock_settime(clockid_t c, const struct timespec *t) { (void)c; (void)t; note("clock_settime", ""); errno = EPERM; return -1; }
/* The mount point is what gets logged, not the source. */
int mount(const char *s, const char *t, const char *f, unsigned long fl, const void *d) {
  (void)s; (void)f; (void)fl; (void)d; note("mount", t); errno = EPERM; return -1;
}
int umount(const char *t) { note("umount", t); errno = EPERM; return -1; }
/* Noted but not carried out; with no return value, the caller cannot be told. */
void sync(void) { note("sync", ""); }
