// Zip archives of log directories and single files.
#include <set>
#include <string>

#include <zip.h>

#include "log_fixture.h"

namespace {

// Returns the entry names as a set, so the order in the archive does not matter. An archive that
// cannot be opened gives an empty set. zip_discard closes it without writing anything back.
std::set<std::string> zip_names(const std::string &real_path) {
  std::set<std::string> names;
  int err = 0;
  zip_t *za = zip_open(real_path.c_str(), ZIP_RDONLY, &err);
  if (!za) return names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); i++) names.insert(zip_get_name(za, zip_uint64_t(i), 0));
  zip_discard(za);
  return names;
}

// A missing archive gives a marker text and a missing entry an empty string, so a failed
// comparison shows which one it was.
std::string zip_entry(const std::string &real_path, const std::string &name) {
  int err = 0;
  zip_t *za = zip_open(real_path.c_str(), ZIP_RDONLY, &err);
  if (!za) return "<no archive>";
  std::string out;
  if (zip_file_t *f = zip_fopen(za, name.c_str(), 0)) {
    char buf[256];
    // zip_fread returns 0 at the end and a negative value on error, and both end the loop.
    zip_int64_t n;
    while ((n = zip_fread(f, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    zip_fclose(f);
  }
  zip_discard(za);
  return out;
}

}  // namespace

TEST_F(LogTest, DirectoryArchiveHoldsAtMost64Files) {
  iot_log_init(2, 1);
  std::set<std::string> all;
  // Makes f00.log to f69.log, six more than fit. Each file holds its own name, so mixed-up
  // contents would show.
  for (int i = 0; i < 70; i++) {
    char name[16];
    snprintf(name, sizeof name, "f%02d.log", i);
    sb.write(std::string("/iot/log/20240101/") + name, std::string("content ") + name);
    all.insert(name);
  }
  mkdir_p("/iot/log/20240101/sub");  // not a regular file
  sb.write("/media/ram/outside.txt", "x");
  link("/media/ram/outside.txt", "/iot/log/20240101/link.log");  // nor is a link
  EXPECT_EQ(1, iot_dir_compresse("/iot/log/20240101", "/tmp/logs.zip"));
  std::set<std::string> archived = zip_names(sb.path("/tmp/logs.zip"));
  EXPECT_EQ(64u, archived.size());
  std::string out = sb.console();
  std::set<std::string> refused;
  // Collects the name after each " file:", which is six characters long, up to the end of the
  // line. The search then goes on from there, so each message is read once.
  for (size_t pos = 0; (pos = out.find(" file:", pos)) != std::string::npos;) {
    size_t end = out.find('\n', pos);
    refused.insert(out.substr(pos + 6, end - pos - 6));
    pos = end;
  }
  EXPECT_EQ(6u, refused.size()) << out;
  std::set<std::string> both = archived;
  both.insert(refused.begin(), refused.end());
  // Equality also shows that neither sub nor link.log was archived or reported, as they are not in
  // the full set.
  EXPECT_EQ(all, both);  // each file either archived or named once in an error line
  EXPECT_NE(std::string::npos, out.find("SDK-ERROR-"));
  // Which 64 files get in depends on the order the directory is read in, so the test takes a name
  // that is really there.
  const std::string first = *archived.begin();
  EXPECT_EQ("content " + first, zip_entry(sb.path("/tmp/logs.zip"), first));
}

TEST_F(LogTest, DirectoryArchiveWithNothingToArchive) {
  iot_log_init(2, 1);
  mkdir_p("/iot/log/20240102");
  EXPECT_EQ(0, rq215_dir_zip_compresse("/iot/log/20240102", "/tmp/empty.zip"));
  EXPECT_NE(std::string::npos, sb.console().find("rq215_dir_zip_compresse no files compressed"));
  // When nothing was added, no archive file is left behind.
  EXPECT_FALSE(sb.exists("/tmp/empty.zip"));
  sb.clear_console();
  EXPECT_EQ(0, rq215_dir_zip_compresse("/iot/log/missing", "/tmp/none.zip"));
  EXPECT_NE(std::string::npos, sb.console().find("--no dir /iot/log/missing\n"));
  EXPECT_EQ(0, compresse_test());  // fixed directory absent, empty archive path
}

TEST_F(LogTest, SingleFileArchiveAndExtraction) {
  sb.write("/iot/log/iot_seg.txt", "backtrace line\n");
  // The second argument is an output that receives the archive's name. The filler text shows
  // whether it was written to.
  char name[16] = "untouched";
  EXPECT_EQ(1, iot_file_compresse("/iot/log/iot_seg.txt", name));
  EXPECT_STREQ(".zip", name);
  // The entry is stored under its bare file name, without the directories.
  EXPECT_EQ(std::set<std::string>{"iot_seg.txt"}, zip_names(sb.path(".zip")));

  EXPECT_EQ(1, iot_zip_file_decompresse(".zip", "/tmp/extracted.txt"));
  EXPECT_EQ("backtrace line\n", sb.read("/tmp/extracted.txt"));
  EXPECT_NE(std::string::npos, sb.console().find("read file success!"));

  // A missing file is a failure, not an archive.
  strcpy(name, "untouched");
  EXPECT_EQ(0, iot_file_compresse("/iot/log/nothing.txt", name));
  // On failure the caller's buffer keeps its old content.
  EXPECT_STREQ("untouched", name);
  sb.write("/tmp/not.zip", "plain text");
  EXPECT_EQ(0, iot_zip_file_decompresse("/tmp/not.zip", "/tmp/out.txt"));
  EXPECT_NE(std::string::npos, sb.console().find("ERROR : Cannot open ZIP package file!"));
  // The archive is opened before any output is created, so a bad one leaves no file.
  EXPECT_FALSE(sb.exists("/tmp/out.txt"));
}
