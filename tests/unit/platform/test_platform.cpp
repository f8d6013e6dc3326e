// The platform layer's sandbox root: replaced while other threads map paths,
// and the private root of a process that never chose one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/sandbox.h"

namespace {

bool is_dir(const std::string &p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(PlatformRoot, ReplacedWhileOtherThreadsMapPaths) {
  testsupport::Sandbox a, b;  // the later one is current; both trees exist
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        std::string p = plat::path("/iot/conf/iot.ini");
        if (p != a.root() + "/iot/conf/iot.ini" && p != b.root() + "/iot/conf/iot.ini") ++wrong;
      }
    });
  }
  for (int i = 0; i < 2000; ++i) plat::set_root(i % 2 ? a.root() : b.root());
  stop = true;
  for (auto &t : readers) t.join();
  EXPECT_EQ(0, wrong);
  plat::set_root(b.root());
}

// Runs body in a child process; its exit status.
int in_child(void (*body)(int fd), std::string *said) {
  int p[2];
  if (::pipe(p) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    body(p[1]);
    std::exit(0);  // exit handlers run, as at a normal end
  }
  ::close(p[1]);
  char buf[512];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) said->append(buf, size_t(n));
  ::close(p[0]);
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128;
}

void say(int fd, const std::string &s) {
  if (::write(fd, s.data(), s.size()) < 0) std::_Exit(3);
}

// A process that loads the layer without a root gets a private tree at first
// use only, removed when it exits (not when a child forked from it exits).
TEST(PlatformRoot, PrivateRootMadeAtFirstUseAndRemovedAtExit) {
  std::string said;
  int st = in_child(
      [](int fd) {
        // Forked from this test process, which chose roots: start over as a
        // process that never did.
        if (!plat::root_is_set()) std::_Exit(4);
        plat::set_root("");
        std::string root = plat::root();
        say(fd, root + "\n");
        if (!is_dir(root + "/iot/conf")) std::_Exit(5);
        pid_t g = ::fork();
        if (g == 0) std::exit(0);  // a child of it ends first
        int ws = 0;
        ::waitpid(g, &ws, 0);
        if (!is_dir(root)) std::_Exit(6);
      },
      &said);
  ASSERT_EQ(0, st) << said;
  std::string root = said.substr(0, said.find('\n'));
  EXPECT_EQ(0u, root.rfind("/tmp/iotsvr-root-", 0)) << root;
  EXPECT_FALSE(is_dir(root)) << root << " left behind";
}

}  // namespace
