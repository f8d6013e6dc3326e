// Download addresses and the HTTP(S) download against real servers on 127.0.0.1.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "support/sandbox.h"
#include "unit/update/update_fixture.h"
#include "config/iot_config.h"
#include "platform/platform.h"
#include "update/tarlo_update.h"

using namespace update_test;

TEST(UrlParse, Table) {
  // Named variables rather than temporaries, because the table keeps h63.c_str() and the string
  // has to live as long as the rows. 63 characters plus the terminator fill the 64-byte host
  // buffer.
  const std::string h63(63, 'h'), h64(64, 'h');
  // The text after the scheme is "h:1/" plus these 123 characters, 127 in total; the next row adds
  // one and is refused.
  const std::string p(123, 'p');
  struct Case {
    std::string url;
    bool ok;
    bool tls;
    const char *host;
    int port;
    std::string path;
  } cases[] = {
      {"http://127.0.0.1:8080/fw/a.hex?x=1", true, false, "127.0.0.1", 8080, "/fw/a.hex?x=1"},
      {"http://127.0.0.1/fw/a.hex", false, false, "", 0, ""},  // the plain scheme needs its port
      {"https://127.0.0.1/fw/a.hex", true, true, "127.0.0.1", 443, "/fw/a.hex"},
      {"https://ota.example.com:8443/a", true, true, "ota.example.com", 8443, "/a"},
      {"  see http://10.0.0.1:80/x.hex trailing", true, false, "10.0.0.1", 80, "/x.hex"},
      {"http://1*.0.0.1:80/a", false, false, "", 0, ""},
      {"http://1{.0.0.1:80/a", false, false, "", 0, ""},
      {"https://ho*st/a", false, false, "", 0, ""},
      {"http://host:80", false, false, "", 0, ""},  // no path
      {"http://h:80/a?next=https://evil.example/x", true, false, "h", 80, "/a?next=https://evil.example/x"},
      {"http://h:65616/a", false, false, "", 0, ""},
      {"http://h:80x/a", false, false, "", 0, ""},
      {"http://h:0/a", false, false, "", 0, ""},
      {"http://h:/a", false, false, "", 0, ""},
      {"http://h:65535/a", true, false, "h", 65535, "/a"},
      {"https://h:-1/a", false, false, "", 0, ""},
      {"ftp://h:21/a", false, false, "", 0, ""},
      {"http://" + h63 + ":1/a", true, false, h63.c_str(), 1, "/a"},
      {"http://" + h64 + ":1/a", false, false, "", 0, ""},
      // the text after the scheme: 127 characters at most
      {"http://h:1/" + p, true, false, "h", 1, "/" + p},
      {"http://h:1/" + p + "q", false, false, "", 0, ""},
      // the whole URL: 255 characters at most
      {std::string(255 - 11, ' ') + "http://h:1/", true, false, "h", 1, "/"},
      {std::string(256 - 11, ' ') + "http://h:1/", false, false, "", 0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.url);
    ota::Url u;
    ASSERT_EQ(c.ok, ota::parse_url(c.url.c_str(), u));
    char host[64], path[128];
    uint16_t port = 7;
    EXPECT_EQ(c.ok ? 1 : 0, get_url_info(c.url.c_str(), host, &port, path));
    if (!c.ok) {
      // host is not initialised before the call, so the zero shows that get_url_info() empties the
      // name when it fails.
      EXPECT_EQ(0, host[0]);
      continue;
    }
    // TLS is read from the ota::Url, as get_url_info() has no output for it.
    EXPECT_EQ(c.tls, u.tls);
    EXPECT_STREQ(c.host, host);
    EXPECT_EQ(c.port, port);
    EXPECT_EQ(c.path, path);
  }
}

namespace {

constexpr const char *kSave = "/iot/conf/GD32.hex";

// The length is whatever the caller announces and need not match what the server sends; several
// rows depend on that difference. The text ends with the blank line that closes the header.
std::string header(int64_t length, const char *status = "HTTP/1.1 200 OK") {
  return std::string(status) + "\r\nServer: t\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

std::string pattern(size_t n) {
  std::string s(n, 0);
  // The period 251 does not divide the usual power-of-two buffer sizes: 4096 leaves a remainder of
  // 80. A block that is lost or repeated therefore shifts the content and shows up in the
  // comparison. The server's "body" steps have to produce the same sequence.
  for (size_t i = 0; i < n; ++i) s[i] = char(i % 251);
  return s;
}

// Escapes carriage return, line feed and the double quote, which is enough for header(). A
// backslash or another control character would pass through unescaped, so the input must not
// contain one.
std::string json_str(const std::string &s) {
  std::string o = "\"";
  for (char c : s) {
    if (c == '\r') o += "\\r";
    else if (c == '\n') o += "\\n";
    else if (c == '"') o += "\\\"";
    else o += c;
  }
  return o + "\"";
}

// Runs ota::download() inside a sandbox against a server on the loopback address. The save path is
// a service path, while dir_ is the real directory where the helper programs find their files.
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sb_ = std::make_unique<testsupport::Sandbox>();
    dir_ = sb_->path("/tmp");
  }
  // The CA override is set through a free function and outlives the test. The empty string drops
  // it, so later downloads go by the configured file again.
  void TearDown() override { ota::set_ca_file_for_tests(""); }
  // Fills the ota::Url directly instead of going through parse_url(), so these tests cover the
  // transfer alone. The default limit is 1 MiB.
  bool get(int port, bool tls, int64_t limit = 1 << 20, const char *host = "127.0.0.1") {
    ota::Url u;
    u.tls = tls;
    snprintf(u.host, sizeof u.host, "%s", host);
    u.port = uint16_t(port);
    snprintf(u.path, sizeof u.path, "/fw/a.hex");
    return ota::download(u, kSave, limit, nullptr);
  }
  std::unique_ptr<testsupport::Sandbox> sb_;
  std::string dir_;
};

}  // namespace

TEST_F(HttpTest, AnswerTable) {
  const std::string body = pattern(10240);
  // The rows pin down the boundaries: a length of 10239 is refused and 10240 accepted, bytes after
  // the announced length are not saved, and "2000" must not pass as status 200. In the separator
  // row the length 10242 is the 2 line feeds plus 10240, so the line feeds after the header belong
  // to the body.
  struct Case {
    const char *name;
    std::string steps;  // JSON list
    bool ok;
    std::string saved;  // the file afterwards when ok
    int64_t limit = 1 << 20;
  } cases[] = {
      {"10239 bytes", "[[\"send\"," + json_str(header(10239)) + "],[\"body\",10239]]", false, ""},
      {"10240 bytes", "[[\"send\"," + json_str(header(10240)) + "],[\"body\",10240]]", true, body},
      {"no Content-Length", "[[\"send\",\"HTTP/1.1 200 OK\\r\\nServer: t\\r\\n\\r\\n\"],[\"body\",10240]]", false, ""},
      {"header, separator and length split by pauses",
       "[[\"send\",\"HTTP/1.1 200 OK\\r\\nContent-Le\"],[\"sleep\",0.2],[\"send\",\"ngth: 10\"],[\"sleep\",0.2],"
       "[\"send\",\"240\\r\\n\\r\"],[\"sleep\",0.2],[\"send\",\"\\n\"],[\"body\",10240]]",
       true, body},
      {"body in the header's receive", "[[\"sendhex\",\"" + [&] {
         // Joins header and body into a single send step, so that one receive can bring the end of
         // the header together with the first body bytes.
         std::string h = header(10240) + body, x;
         char b[3];
         // The bytes must be unsigned: the pattern goes up to 250, and a negative char would be
         // widened and print as ffffff80 instead of 80, overrunning the two digits that fit in b.
         for (unsigned char c : h) snprintf(b, sizeof b, "%02x", c), x += b;
         return x;
       }() + "\"]]",
       true, body},
      {"bytes past the length", "[[\"send\"," + json_str(header(10240)) + "],[\"body\",10300]]", true, body},
      {"earliest separator wins", "[[\"send\"," + json_str(header(10242)) + "],[\"send\",\"\\n\\n\"],[\"body\",10240]]",
       true, "\n\n" + body},
      {"2.5 s silence after the header", "[[\"send\"," + json_str(header(10240)) + "],[\"sleep\",2.5],[\"body\",10240]]",
       false, ""},
      {"early close", "[[\"send\"," + json_str(header(10240)) + "],[\"body\",5000],[\"close\"]]", false, ""},
      {"404 with a long body", "[[\"send\"," + json_str(header(20000, "HTTP/1.1 404 Not Found")) + "],[\"body\",20000]]",
       false, ""},
      {"over the limit", "[[\"send\"," + json_str(header(20000)) + "],[\"body\",20000]]", false, "", 15000},
      {"HTTP/1.0 200", "[[\"send\"," + json_str(header(10240, "HTTP/1.0 200 OK")) + "],[\"body\",10240]]", true, body},
      {"HTTP/1.1 2000", "[[\"send\"," + json_str(header(10240, "HTTP/1.1 2000 OK")) + "],[\"body\",10240]]", false, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Written again for each row, since a successful row before it has replaced the content.
    sb_->write(kSave, "old");
    auto srv = fault_server(dir_, c.steps);
    ASSERT_GT(srv->port(), 0);
    EXPECT_EQ(c.ok, get(srv->port(), false, c.limit)) << sb_->console();
    // A failure keeps the previous file; no temporary file stays behind.
    EXPECT_EQ(c.ok ? c.saved : std::string("old"), sb_->read(kSave));
    EXPECT_FALSE(sb_->exists(std::string(kSave) + ".part"));
  }
}

TEST_F(HttpTest, SlowBodyWithGapsUnderTheWait) {
  // Each pause is 1.5 s, and together they last 3 s, longer than the 2.5 s silence that fails in
  // the answer table. The download therefore has to limit each wait for data, not the sum of the
  // waits.
  auto srv = fault_server(dir_, "[[\"send\"," + json_str(header(12000)) + "],[\"body\",4000],[\"sleep\",1.5],"
                                "[\"body\",4000],[\"sleep\",1.5],[\"body\",4000]]");
  ASSERT_GT(srv->port(), 0);
  // The server repeats the pattern from 0 for every "body" step.
  std::string part = pattern(4000);
  EXPECT_TRUE(get(srv->port(), false));
  EXPECT_EQ(part + part + part, sb_->read(kSave));
}

namespace {

// Descriptors of this process that lack close-on-exec, among the sockets and
// the files whose path ends in `suffix`.
std::vector<std::string> inheritable(const std::string &suffix) {
  std::vector<std::string> bad;
  DIR *d = opendir("/proc/self/fd");
  if (!d) return bad;
  while (struct dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char link[512] = {};
    std::string fd_path = std::string("/proc/self/fd/") + e->d_name;
    // readlink() does not terminate the text, so the length comes from n. One byte is held back
    // and the buffer starts zeroed.
    ssize_t n = readlink(fd_path.c_str(), link, sizeof link - 1);
    // The download runs in another thread, so a descriptor listed a moment ago may already be
    // closed; such an entry is passed over.
    if (n <= 0) continue;
    std::string target(link, size_t(n));
    bool watched = target.rfind("socket:", 0) == 0 ||
                   (target.size() >= suffix.size() && target.compare(target.size() - suffix.size(), suffix.size(), suffix) == 0);
    if (!watched) continue;
    std::ifstream info(std::string("/proc/self/fdinfo/") + e->d_name);
    std::string key, flags;
    // Reads the lines as pairs of name and value and stops at "flags:", leaving its value in
    // flags. If the entry vanished or has no such line, key differs and the test below skips it.
    while (info >> key >> flags && key != "flags:") {
    }
    // The kernel prints these flags in octal, hence base 8; read as decimal, the close-on-exec bit
    // would be looked for in the wrong number.
    if (key == "flags:" && !(std::stoul(flags, nullptr, 8) & O_CLOEXEC)) bad.push_back(target);
  }
  closedir(d);
  return bad;
}

}  // namespace

// A server that trickles holds the download only until the deadline the
// announced length gives at the minimum average rate ("OtaMinRate", 1 KiB/s,
// never under 60 s); scaled 1000 times here.
TEST_F(HttpTest, TricklingServerMeetsTheOverallDeadline) {
  std::string steps = "[[\"send\"," + json_str(header(12000)) + "]";
  // 100 rounds of 120 bytes deliver exactly the announced 12000 bytes, so a download that is
  // allowed to go on does finish.
  for (int i = 0; i < 100; ++i) steps += ",[\"body\",120],[\"sleep\",0.006]";  // 0.6 s or more
  steps += "]";
  plat::set_time_scale(1000);
  // Resets the clock on every way out of the test, including a failed ASSERT, which returns early.
  // The fixture's TearDown() does not do this.
  struct Unscale {
    ~Unscale() { plat::set_time_scale(1.0); }
  } unscale;
  // With 12000 bytes, 1 KiB/s would allow about 12 s, so the 60 s floor applies: 60 ms after
  // scaling, well under the 0.6 s the server takes. At 10 bytes a second the limit is 1200 s, or
  // 1.2 s scaled, and the transfer fits.
  struct Case {
    const char *name;
    const char *settings;
    bool ok;
  } cases[] = {
      {"default: 60 s", "", false},
      {"10 bytes a second: 1200 s", "OtaMinRate=10\n", true},
      {"not a rate: the default", "OtaMinRate=fast\n", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sb_->write("/iot/conf/iot.ini", std::string("[IotCfg]\n") + c.settings);
    // Reads the settings again, so the rate just written applies to this row.
    ASSERT_EQ(1, init_iotconfig());
    sb_->write(kSave, "old");
    sb_->clear_console();
    auto srv = fault_server(dir_, steps);
    ASSERT_GT(srv->port(), 0);
    // A separate thread leaves this one free to look at the open descriptors during the transfer.
    // dl is declared after srv and so is destroyed first, and its destructor waits for the
    // download: the server outlives it even if an assertion fails.
    auto dl = std::async(std::launch::async, [&] { return get(srv->port(), false); });
    // While it runs, neither the connection nor the file may pass to a tool the unit runs.
    const std::string part = sb_->path(std::string(kSave) + ".part");
    // Waits up to 500 * 2 ms = 1 s for the temporary file, the sign that the header is in and the
    // body is being stored.
    for (int i = 0; i < 500 && !sb_->exists(std::string(kSave) + ".part"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(std::vector<std::string>{}, inheritable(".part"));
    EXPECT_EQ(c.ok, dl.get()) << sb_->console();
    EXPECT_EQ(!c.ok, sb_->console().find("too slow") != std::string::npos);
    if (!c.ok) {
      EXPECT_TRUE(sb_->read(kSave) == "old") << "the previous file stays";
    }
  }
}

// On a PC a host name comes from the sandbox's hosts file, never from the
// machine's resolver.
TEST_F(HttpTest, HostNamesFromTheSandboxHostsFile) {
  // Mixes a comment line, tabs, repeated spaces, two names on one line and a trailing comment, so
  // the lookup has to cope with each of them. The cases also expect names to match regardless of
  // letter case.
  sb_->write("/etc/hosts", "# test peers\n10.9.9.9 other.example.test\n127.0.0.1\tlocalpeer  fw.example.test # the server\n");
  const std::string steps = "[[\"send\"," + json_str(header(10240)) + "],[\"body\",10240]]";
  struct Case {
    const char *host;
    bool ok;
  } cases[] = {{"fw.example.test", true}, {"FW.Example.Test", true}, {"localpeer", true}, {"missing.example.test", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.host);
    // Started for the missing name too, so that row fails on the name and not on a closed port.
    auto srv = fault_server(dir_, steps);
    ASSERT_GT(srv->port(), 0);
    EXPECT_EQ(c.ok, get(srv->port(), false, 1 << 20, c.host)) << sb_->console();
  }
  struct in_addr a;
  // A numeric address resolves although the hosts file lists it as an address and not as a name;
  // an empty name is refused.
  EXPECT_TRUE(plat::resolve_ipv4("127.0.0.1", &a));
  EXPECT_FALSE(plat::resolve_ipv4("", &a));
}

TEST_F(HttpTest, PythonHttpServer) {
  const std::string www = dir_ + "/www";
  mkdir(www.c_str(), 0755);
  mkdir((www + "/fw").c_str(), 0755);
  const std::string body = pattern(70000);
  write_file(www + "/fw/a.hex", body);
  // Port 0 lets the system choose a free port, which is then read from the server's output after
  // the text "port ". The -u option turns off output buffering, so that line arrives at once
  // instead of staying in the pipe.
  ServerProcess srv({"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", www}, "port ");
  ASSERT_GT(srv.port(), 0);
  uint8_t digest[16] = {};
  EXPECT_EQ(1, http_get("127.0.0.1", unsigned(srv.port()), "/fw/a.hex", kSave, digest));
  EXPECT_EQ(body, sb_->read(kSave));
  // Checks that the digest was written at all: the buffer starts zeroed, and its value is not
  // compared with a computed one.
  EXPECT_NE(0, digest[0] | digest[1] | digest[15]);
  // Progress in tenths, then the time.
  EXPECT_NE(std::string::npos, sb_->console().find("download 10% ("));
  EXPECT_NE(std::string::npos, sb_->console().find("download 50% ("));
  EXPECT_NE(std::string::npos, sb_->console().find("download 100% (70000/70000)"));
  EXPECT_NE(std::string::npos, sb_->console().find("download time "));
  EXPECT_EQ(0, http_get("127.0.0.1", unsigned(srv.port()), "/fw/missing.hex", kSave, nullptr));
  // The answer for the missing file must leave the earlier download in place.
  EXPECT_EQ(body, sb_->read(kSave));
  char out[512];
  EXPECT_EQ(1, http_get_lib_info("127.0.0.1", unsigned(srv.port()), "/fw/a.hex", out));
  // Python's http.server answers with HTTP/1.0 by default, hence this version in the status line.
  EXPECT_EQ(0, strncmp(out, "HTTP/1.0 200", 12));
  EXPECT_EQ(0, http_get("127.0.0.1", 0, "/fw/a.hex", kSave, nullptr));
}

TEST_F(HttpTest, HttpsVerifiesPeer) {
  if (!make_certificates(dir_)) GTEST_SKIP() << "openssl not installed";
  const std::string steps = "[[\"send\"," + json_str(header(10240)) + "],[\"body\",10240]]";
  // Four servers stay up for the whole table. They differ in one respect at a time: a good
  // certificate, one for another address, no TLS at all, and Python's own file server behind the
  // good certificate.
  auto good = fault_server(dir_, steps, dir_ + "/srv.pem", dir_ + "/srv.key");
  auto wrong_ip = fault_server(dir_, steps, dir_ + "/wrongip.pem", dir_ + "/wrongip.key");
  auto plain = fault_server(dir_, steps);
  const std::string www = dir_ + "/www";
  mkdir(www.c_str(), 0755);
  mkdir((www + "/fw").c_str(), 0755);
  write_file(www + "/fw/a.hex", pattern(30000));
  auto files = fault_server(dir_, "--directory " + www, dir_ + "/srv.pem", dir_ + "/srv.key");
  ASSERT_GT(files->port(), 0);
  ASSERT_GT(good->port(), 0);
  ASSERT_GT(wrong_ip->port(), 0);
  ASSERT_GT(plain->port(), 0);
  // The CA comes from the setting "OtaCaFile" (a service path).
  sb_->write("/iot/conf/ota_ca.pem", read_file(dir_ + "/ca.pem"));
  sb_->write("/iot/conf/iot.ini", "[IotCfg]\nOtaCaFile=/iot/conf/ota_ca.pem\n");
  ASSERT_EQ(1, iniFileLoad("iot/conf/iot.ini"));
  struct Case {
    const char *name;
    int port;
    std::string ca;  // "" = the setting
    bool ok;
    size_t bytes = 10240;
  } cases[] = {
      {"good", good->port(), "", true},
      {"python's http.server under TLS", files->port(), "", true, 30000},
      {"wrong CA", good->port(), dir_ + "/other_ca.pem", false},
      {"wrong IP", wrong_ip->port(), "", false},
      {"plain HTTP behind https", plain->port(), "", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sb_->write(kSave, "old");
    // Set on every row, also when empty. Otherwise the override of the "wrong CA" row would carry
    // over, and "wrong IP" would fail because of the CA instead of the address.
    ota::set_ca_file_for_tests(c.ca);
    EXPECT_EQ(c.ok, get(c.port, true)) << sb_->console();
    EXPECT_EQ(c.ok ? pattern(c.bytes) : std::string("old"), sb_->read(kSave));
  }
  // Comes after the loop, because the rows with an empty CA take it from the loaded settings.
  iniFileFree();
}
