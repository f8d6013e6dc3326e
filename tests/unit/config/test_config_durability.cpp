// The settings file under power loss (a writer killed mid-rewrite, a write that
// fails) and under concurrent readers and writers.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config_fixture.h"

namespace {

const char *kHead = "; unit settings\n[IotCfg]\nMqttHost=broker.example.net ; main\nMqttPort=1883\nMqttPing=60\n"
                    "MqttUserName=unit-42\nMqttUserPass=pw-42\nReportingInterval=3600\n";
const char *kTail = "L=" "0123456789012345678901234567890123456789012345678901234567890123456789\n"
                    "[Other]\nX=1\n";

std::string with_counter(long long n) {
  return std::string(kHead) + "Counter=" + std::to_string(n) + " ; bumped\n" + kTail;
}

using PowerLoss = ConfigTest;

TEST_F(PowerLoss, FailedWriteLeavesFileAndCopyUnchanged) {
  const std::string base = with_counter(0);
  struct {
    const char *name;
    const char *section, *key, *value;
  } writes[] = {{"replace", "IotCfg", "Counter", "1"},
                {"insert", "IotCfg", "New", "1"},
                {"delete", "IotCfg", "MqttPing", nullptr},
                {"new section", "Fresh", "A", "1"}};
  for (const auto &w : writes) {
    SCOPED_TRACE(w.name);
    load(base);
    plat::inject_atomic_write_failure(1);
    EXPECT_EQ(0, iniSetString(w.section, w.key, w.value));
    EXPECT_EQ(base, file());
    EXPECT_EQ(base, config::store_snapshot().value_or(""));
    char out[64];
    EXPECT_EQ(1, iniGetValue("IotCfg", "Counter", out, sizeof out, nullptr));
    EXPECT_STREQ("0", out);
    plat::inject_atomic_write_failure(0);
  }
  // and the setters built on the store say so
  load(base);
  plat::inject_atomic_write_failure(1);
  EXPECT_EQ(0, set_workingMode(1));
  plat::inject_atomic_write_failure(1);
  EXPECT_EQ(0, set_systerm_backup(1));
  EXPECT_EQ(10, get_workingMode());
  EXPECT_EQ(base, file());
}

TEST_F(PowerLoss, OldFileIsNeverRewrittenInPlace) {
  const std::string base = with_counter(0);
  load(base);
  std::string link = sb.path("/iot/conf/iot.ini.before");
  ASSERT_EQ(0, ::link(sb.path(kIni).c_str(), link.c_str()));
  ASSERT_EQ(1, iniSetString("IotCfg", "Counter", "1"));
  EXPECT_EQ(with_counter(1), file());
  EXPECT_EQ(base, sb.read("/iot/conf/iot.ini.before"));  // the old inode kept every byte
}

// A child rewrites the settings file back to back; the parent kills it at a
// random moment. Whatever the moment, the file must load and hold exactly the
// content before or after the write in progress.
TEST_F(PowerLoss, KilledWriterLeavesOldOrNewFile) {
  load(with_counter(0));
  std::mt19937 rng(12345);
  long long current = 0;
  int mid_write = 0;
  const int rounds = 80;
  for (int round = 0; round < rounds; ++round) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      for (long long i = current + 1;; ++i) {
        char msg[32];
        int n = snprintf(msg, sizeof msg, "s %lld\n", i);
        if (::write(fds[1], msg, size_t(n)) != n) _exit(2);
        if (iniSetString("IotCfg", "Counter", std::to_string(i).c_str()) != 1) _exit(3);
        n = snprintf(msg, sizeof msg, "d %lld\n", i);
        if (::write(fds[1], msg, size_t(n)) != n) _exit(2);
      }
    }
    ::close(fds[1]);
    std::uniform_int_distribution<int> delay(0, 4000);
    ::usleep(useconds_t(delay(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed with " << WEXITSTATUS(status);

    std::string msgs;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) msgs.append(buf, size_t(n));
    ::close(fds[0]);
    long long started = current, done = current;
    size_t pos = 0;
    while (pos < msgs.size()) {
      size_t nl = msgs.find('\n', pos);
      if (nl == std::string::npos) break;  // a message cut by the kill
      std::string line = msgs.substr(pos, nl - pos);
      (line[0] == 's' ? started : done) = std::stoll(line.substr(2));
      pos = nl + 1;
    }

    ASSERT_EQ(1, iniFileLoad("iot/conf/iot.ini")) << "round " << round;
    // The store removes the temporary a killed writer left behind when it loads.
    if (DIR *d = ::opendir(sb.path("/iot/conf").c_str())) {
      while (struct dirent *e = ::readdir(d))
        EXPECT_EQ(nullptr, strstr(e->d_name, "iot.ini.tmp")) << "round " << round << ": " << e->d_name;
      ::closedir(d);
    }
    std::string now = file();
    if (now == with_counter(done)) {
      current = done;
    } else {
      ASSERT_EQ(with_counter(started), now) << "round " << round << " done " << done << " started " << started;
      current = started;
    }
    if (started != done) ++mid_write;
  }
  // the kills must have hit writes in progress, or the test proved nothing
  EXPECT_GE(mid_write, 5);
  char out[64];
  EXPECT_EQ(1, iniGetValue("IotCfg", "Counter", out, sizeof out, nullptr));
  EXPECT_EQ(std::to_string(current), out);
}

using ConfigThreads = ConfigTest;

// Readers on several threads while two writers keep rewriting: no reader ever
// sees a setting missing or torn, and no writer loses the other's change.
TEST_F(ConfigThreads, ReadersSeeWholeSettingsWhileWritersRewrite) {
  load(with_counter(0));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<long long> reads{0};
  const int writes = 120;

  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      long long last = 0;
      for (int i = 0; !stop.load(); ++i) {
        char v[64];
        if (iniGetValue("IotCfg", "Counter", v, sizeof v, nullptr) != 1) ++bad;
        long long c = atoll(v);
        if (c < last) ++bad;  // a write is never seen undone
        last = c;
        if (get_mqtt_report_interval() != 3600) ++bad;
        if (iniGetInt("Other", "X", 0) != 1) ++bad;
        if ((i + t) % 64 == 0) {
          mqtt_conf conf{};
          if (get_mqttinfo(&conf) != 1 || strcmp(conf.hostip, "broker.example.net") != 0 || conf.port != 1883)
            ++bad;
        }
        ++reads;
      }
    });
  }
  std::thread w1([&] {
    for (int i = 1; i <= writes; ++i)
      if (iniSetString("IotCfg", "Counter", std::to_string(i).c_str()) != 1) ++bad;
  });
  std::thread w2([&] {
    for (int i = 1; i <= writes; ++i) {
      if (set_tidyData_report_interval(i) != 1) ++bad;
      if (i % 2 ? iniSetString("IotCfg", "Temp", "x") != 1 : iniSetString("IotCfg", "Temp", nullptr) != 1) ++bad;
    }
  });
  w1.join();
  w2.join();
  stop = true;
  for (auto &r : readers) r.join();

  EXPECT_EQ(0, bad.load());
  EXPECT_GT(reads.load(), 0);
  char v[64];
  EXPECT_EQ(1, iniGetValue("IotCfg", "Counter", v, sizeof v, nullptr));
  EXPECT_EQ(std::to_string(writes), v);
  EXPECT_EQ(writes, get_tidyData_report_interval());
  EXPECT_EQ(0, iniGetValue("IotCfg", "Temp", v, sizeof v, nullptr));
  std::string expect = std::string(kHead) + "Counter=" + std::to_string(writes) + " ; bumped\n" +
                       "TidyDataInterval=" + std::to_string(writes) + "\n" + kTail;
  EXPECT_EQ(expect, file());
  EXPECT_EQ(expect, config::store_snapshot().value_or(""));
}

std::atomic<bool> g_in_write{false}, g_release{false};

// A write stalled inside, before its file write and flush (the slow part on
// flash): lookups go on meanwhile with the old text, and see the new one after.
TEST_F(ConfigThreads, LookupsDoNotWaitForAWriteInProgress) {
  load(with_counter(0));
  g_in_write = false;
  g_release = false;
  config::set_write_hook_for_tests([] {
    g_in_write = true;
    for (int i = 0; i < 10000 && !g_release.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  std::thread writer([] { EXPECT_EQ(1, iniSetString("IotCfg", "Counter", "1")); });
  while (!g_in_write.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::atomic<bool> looked{false};
  std::string seen;
  std::thread reader([&] {
    char v[64];
    iniGetValue("IotCfg", "Counter", v, sizeof v, nullptr);
    seen = v;
    looked = true;
  });
  for (int i = 0; i < 2000 && !looked.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(looked.load()) << "a lookup waited for the write";
  g_release = true;
  reader.join();
  writer.join();
  config::set_write_hook_for_tests(nullptr);
  EXPECT_EQ("0", seen);
  char v[64];
  EXPECT_EQ(1, iniGetValue("IotCfg", "Counter", v, sizeof v, nullptr));
  EXPECT_STREQ("1", v);
  EXPECT_EQ(with_counter(1), file());
}

}  // namespace
