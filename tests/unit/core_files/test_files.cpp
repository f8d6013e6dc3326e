// File helpers, MD5 digests, file-system sizes and boot loader versions.
#include <gtest/gtest.h>

#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>

#include "core/iot_log.h"
#include "core/iot_log_internal.h"
#include "core/kest_common.h"
#include "platform/platform.h"
#include "support/sandbox.h"

namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override { core::log_reset_for_tests(); }
  void TearDown() override { core::log_reset_for_tests(); }
  // Names starting with a dot are skipped, which drops "." and ".." but would also hide a dot
  // file. A directory that cannot be opened counts as 0.
  int entries_in(const std::string &service_dir) const {
    int n = 0;
    if (DIR *d = opendir(sb.path(service_dir).c_str())) {
      while (struct dirent *e = readdir(d)) n += e->d_name[0] != '.';
      closedir(d);
    }
    return n;
  }
  testsupport::Sandbox sb;
};

}  // namespace

TEST_F(FilesTest, WriteReplacesAndAFailedWriteKeepsTheOldFile) {
  const char *p = "/iot/conf/state.bin";
  EXPECT_EQ(1, write_buf2file(p, "hello", 5));
  EXPECT_EQ("hello", sb.read(p));
  // The length is taken from the text here, and the shorter text replaces all of "hello" rather
  // than only its first two characters.
  EXPECT_EQ(1, rewrite_buf2file(p, "xy"));
  EXPECT_EQ("xy", sb.read(p));
  // Set before the next writes so that the mode check further down can tell a kept mode from a
  // default one.
  chmod(sb.path(p).c_str(), 0600);

  plat::inject_atomic_write_failure(1);  // the next write(2) fails, as on a full flash
  EXPECT_EQ(0, write_buf2file(p, "new content", 11));
  EXPECT_EQ("xy", sb.read(p));
  EXPECT_EQ(1, entries_in("/iot/conf"));  // no temporary file left behind

  // Length 0 is valid and empties the file, unlike the negative length refused below.
  EXPECT_EQ(1, write_buf2file(p, "", 0));
  EXPECT_EQ("", sb.read(p));
  struct stat st;
  ASSERT_EQ(0, stat(sb.path(p).c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);  // a replaced file keeps its mode

  EXPECT_EQ(0, write_buf2file(nullptr, "a", 1));
  EXPECT_EQ(0, write_buf2file(p, nullptr, 1));
  EXPECT_EQ(0, write_buf2file(p, "a", -1));
  EXPECT_EQ(0, rewrite_buf2file(p, nullptr));
  // The parent directory is not created for the caller; the write just fails.
  EXPECT_EQ(0, write_buf2file("/no/such/dir/f", "a", 1));

  EXPECT_TRUE(core::save_file_atomic("/iot/conf/led.tag", "1"));
  EXPECT_EQ("1", sb.read("/iot/conf/led.tag"));
  // Replacing flushes the file systems.
  bool synced = false;
  for (const auto &line : sb.journal()) synced |= line.find("\"act\":\"sync\"") != std::string::npos;
  EXPECT_TRUE(synced);
}

TEST_F(FilesTest, ReadHelpersAreBoundedByTheCallersLength) {
  sb.write("/iot/conf/a.txt", "0123456789");
  char buf[8];
  memset(buf, '#', sizeof buf);
  EXPECT_EQ(4, read_file2buf("/iot/conf/a.txt", buf, 4));
  // Four characters are copied and no terminator is added, so the fifth place still holds '#'.
  EXPECT_EQ(0, memcmp(buf, "0123#", 5));
  EXPECT_EQ(8, get_file_buf("/iot/conf/a.txt", buf, 8));
  EXPECT_EQ(0, memcmp(buf, "01234567", 8));
  EXPECT_EQ(0, get_file_buf("/iot/conf/none", buf, 8));
  EXPECT_EQ(0, read_file2buf("/iot/conf/none", buf, 8));
  // A length of 0 reads nothing and returns 0, the same result as for a missing file.
  EXPECT_EQ(0, get_file_buf("/iot/conf/a.txt", buf, 0));
  EXPECT_EQ(0, read_file2buf(nullptr, buf, 8));

  // The text is built printf-style: 7 and "on" become "7-on". The next call leaves just "0", with
  // nothing of the longer text behind it.
  EXPECT_EQ(1, set_file_buf("/sys/class/node", "%d-%s", 7, "on"));
  EXPECT_EQ("7-on", sb.read("/sys/class/node"));
  EXPECT_EQ(1, set_file_buf("/sys/class/node", "0"));
  EXPECT_EQ("0", sb.read("/sys/class/node"));
  mkdir(sb.path("/sys/class/dir_node").c_str(), 0755);  // cannot be opened for writing
  EXPECT_EQ(0, set_file_buf("/sys/class/dir_node", "1"));

  EXPECT_EQ(10, get_filesize("/iot/conf/a.txt"));
  EXPECT_NE(std::string::npos, sb.console().find(" fs_size=10\r\n"));
  // A missing file also has size 0, so the result alone does not tell it from an empty one.
  EXPECT_EQ(0, get_filesize("/iot/conf/none"));
}

TEST_F(FilesTest, ExistenceAndEmptiness) {
  sb.write("/tmp/empty", "");
  sb.write("/tmp/full", "x");
  struct Case {
    const char *path;
    // The second number is 1 for a file with content, 0 for an empty one and -1 for a missing one,
    // so 1 does not mean empty. A null path gives 0 in both columns.
    int exist, empty;
  } cases[] = {{nullptr, 0, 0}, {"/tmp/none", 0, -1}, {"/tmp/empty", 1, 0}, {"/tmp/full", 1, 1}};
  for (const Case &c : cases) {
    EXPECT_EQ(c.exist, check_file_exist(c.path)) << (c.path ? c.path : "NULL");
    EXPECT_EQ(c.empty, check_file_empty(c.path)) << (c.path ? c.path : "NULL");
  }
}

TEST_F(FilesTest, RemoveReportsMissingAndFailedRemovals) {
  sb.write("/tmp/gone", "x");
  // The file inside keeps /tmp/dir from being empty, which is what makes its removal fail below.
  sb.write("/tmp/dir/inner", "x");
  EXPECT_EQ(1, remove_file("/tmp/gone"));
  EXPECT_FALSE(sb.exists("/tmp/gone"));
  EXPECT_EQ(0, system_remove_file("/tmp/gone"));
  EXPECT_NE(std::string::npos, sb.console().find("/system_remove_file:/tmp/gone does not exist!\n"));
  EXPECT_EQ(0, remove_file("/tmp/dir"));  // not empty
  EXPECT_NE(std::string::npos, sb.console().find("/remove_file:/tmp/dir delete failed!\n"));
  EXPECT_TRUE(sb.exists("/tmp/dir/inner"));
}

TEST_F(FilesTest, Md5OfKnownVectors) {
  sb.write("/tmp/abc", "abc");
  sb.write("/tmp/empty", "");
  // A million times "a" is a well-known MD5 test input, and long enough to need many reads, so the
  // digest must be carried on correctly from piece to piece.
  sb.write("/tmp/million", std::string(1000000, 'a'));
  uint8 d[16];
  ASSERT_EQ(1, get_file_md5("/tmp/abc", d));
  const uint8 abc[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                         0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
  EXPECT_EQ(0, memcmp(abc, d, 16));
  char hex[33];
  ASSERT_EQ(1, compute_file_md5("/tmp/million", hex));
  EXPECT_STREQ("7707d6ae4e027c70eea2a935c2296f21", hex);
  ASSERT_EQ(1, get_file_md5("/tmp/million", d));
  char hex2[33] = {};
  decode_16to32(d, hex2);
  EXPECT_STREQ(hex, hex2);  // both piece sizes give the same digest
  // An empty file has a digest of its own and counts as success; only a file that cannot be opened
  // gives 0.
  ASSERT_EQ(1, compute_file_md5("/tmp/empty", hex));
  EXPECT_STREQ("d41d8cd98f00b204e9800998ecf8427e", hex);

  EXPECT_EQ(0, compute_file_md5("/tmp/none", hex));
  EXPECT_NE(std::string::npos, sb.console().find("open error"));
  EXPECT_EQ(0, get_file_md5("/tmp/none", d));
  EXPECT_NE(std::string::npos, sb.console().find("IOT-ERROR-"));
  EXPECT_NE(std::string::npos, sb.console().find(":get_file_md5 - open /tmp/none failed\n"));
}

TEST_F(FilesTest, RootFileSystemSizes) {
  int64 rom = get_rom_size(), free_bytes = get_free_size();
  // The sizes depend on the machine running the test, so only their sign and their order can be
  // checked.
  EXPECT_GT(rom, 0);
  EXPECT_GT(free_bytes, 0);
  EXPECT_LE(free_bytes, rom);
}

TEST_F(FilesTest, BootVersion) {
  char out[IOT_BOOTVERSION_LEN];
  struct Case {
    const char *content;  // nullptr: no file
    // A missing or too short file yields the default text. Otherwise the line break is dropped and
    // the text cut: "RQ215-V0002-20240101-ext" is exactly 24 characters.
    const char *text;
  } cases[] = {
      {nullptr, "RQ215-V0000-20190909"},
      {"V1\n", "RQ215-V0000-20190909"},  // fewer than 11 bytes
      {"RQ215-V0001-20230101\n", "RQ215-V0001-20230101"},
      {"RQ215-V0002-20240101-extra-long\n", "RQ215-V0002-20240101-ext"},  // at most 24 bytes
  };
  for (const Case &c : cases) {
    unlink(sb.path("/proc/boot_version").c_str());
    if (c.content) sb.write("/proc/boot_version", c.content);
    // With the buffer full of '#', a missing terminator would make the string comparison fail.
    memset(out, '#', sizeof out);
    EXPECT_EQ(int(strlen(c.text)), get_bootversion(out));
    EXPECT_STREQ(c.text, out);
  }
}

TEST_F(FilesTest, SecondaryBootLoaderVersion) {
  char out[IOT_SBLVERSION_LEN];
  EXPECT_EQ(0, get_sblversion(out));  // no /dev/mtd0
  EXPECT_NE(std::string::npos, sb.console().find("open file failed! fp is null !"));
  // From offset 14392 a file of 14400 bytes has only 8 of the 16 bytes to be read.
  sb.write("/dev/mtd0", std::string(14400, '\0'));
  EXPECT_EQ(0, get_sblversion(out));  // short read at the offset
  EXPECT_NE(std::string::npos, sb.console().find("read /dev/mtd0 failed"));
  const char fp[] = "\x38\x67\x08\x72\xE6\xF8\xBB\xFA\x00\x23\xF7\x3C\xAD\x72\x97\xE4";
  std::string image(16384, '\xff');
  // The length 16 is given because the ninth byte is zero and would end a plain C string. The rest
  // of the image is 0xFF, so only these bytes can select the version.
  image.replace(14392, 16, std::string(fp, 16));
  sb.write("/dev/mtd0", image);
  EXPECT_EQ(20, get_sblversion(out));
  EXPECT_STREQ("RQ215-sblV1-20211220", out);
  // One differing byte is enough to lose the match. The answer is then the default version, still
  // with length 20, and not the 0 of a failed read.
  image[14392] = 0;
  sb.write("/dev/mtd0", image);
  EXPECT_EQ(20, get_sblversion(out));
  EXPECT_STREQ("RQ215-sblV0-20190909", out);
}
