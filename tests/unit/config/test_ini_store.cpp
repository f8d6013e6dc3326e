// The INI store: line reader, lookups, unquoting and writes, as tables of
// file in / call / file out.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "config_fixture.h"

using namespace std::string_literals;

namespace {

// These lengths sit on both sides of the reader's limit of 63 content characters. "K=" plus 61 is
// 63 and still a key line, "K=" plus 62 is 64 and no longer one. The 60 is for a new section,
// where the key goes out as "K = ", so 4 plus 60 is 64 again.
const std::string k62(62, 'x');
const std::string v61(61, 'v');
const std::string v60(60, 'v');

// Offsets count from the start of text. content_end is one past the last content character, and
// comment is where the tail after the content begins, blanks included: in "  A = 1  # c\n" the
// content runs from 2 to 7 and comment is 7, although the '#' stands at 9. next is the offset for
// the following call.
struct LineCase {
  std::string text;
  int kind;
  int content_start, content_end, comment, next;
};

TEST(IniLineReader, KindsAndPositions) {
  // An unterminated last line gives a next equal to the text length, 11 in the "A='x;y' ; c" row.
  // The row with the NUL needs the s suffix, because a std::string made from the plain literal
  // would stop at the NUL and lose "B=2".
  const LineCase cases[] = {
      {"A=1\n", INI_LINE_KEY, 0, 3, 3, 4},
      {"  A = 1  # c\n", INI_LINE_KEY, 2, 7, 7, 13},
      {"; only a comment\n", INI_LINE_EMPTY, 0, 0, 0, 17},
      {"   \t\n", INI_LINE_EMPTY, 4, 4, 4, 5},  // all white space: no content
      {"[IotCfg] ; s\n", INI_LINE_SECTION, 0, 8, 8, 13},
      {"just text\n", INI_LINE_OTHER, 0, 9, 9, 10},
      {"A='x;y' ; c", INI_LINE_KEY, 0, 7, 7, 11},       // quoted ';' is content
      {"A=\"it's\"#c\n", INI_LINE_KEY, 0, 8, 8, 11},    // single quote inside double quotes
      {"A=1\r\n", INI_LINE_KEY, 0, 3, 3, 4},            // CR ends the line, LF is one more
      {"A=1\0B=2"s, INI_LINE_KEY, 0, 3, 3, 4},          // NUL ends the line
  };
  for (const auto &c : cases) {
    // No offset can be -1, so an output that GetLine leaves unset shows up as a mismatch.
    int cs = -1, ce = -1, cm = -1, nx = -1;
    EXPECT_EQ(c.kind, GetLine(c.text.data(), int(c.text.size()), 0, &cs, &ce, &cm, &nx)) << c.text;
    // An empty line has no content, so the content offsets in its rows are not compared; comment
    // and next are checked for it too.
    if (c.kind != INI_LINE_EMPTY) {
      EXPECT_EQ(c.content_start, cs) << c.text;
      EXPECT_EQ(c.content_end, ce) << c.text;
    }
    EXPECT_EQ(c.comment, cm) << c.text;
    EXPECT_EQ(c.next, nx) << c.text;
  }
  // 63 characters of content are a key line, 64 an other line.
  std::string at63 = "K=" + std::string(61, 'v'), at64 = "K=" + k62;
  // Null output pointers are accepted when the caller wants the kind alone.
  EXPECT_EQ(INI_LINE_KEY, GetLine(at63.data(), int(at63.size()), 0, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(INI_LINE_OTHER, GetLine(at64.data(), int(at64.size()), 0, nullptr, nullptr, nullptr, nullptr));
  // A start offset equal to the length means that no line is left, and the result is 0.
  EXPECT_EQ(0, GetLine("A", 1, 1, nullptr, nullptr, nullptr, nullptr));
}

TEST(IniText, CompareAndStrip) {
  EXPECT_EQ(0, StriCmp("GPSInterval", "gpsinterval"));
  EXPECT_LT(StriCmp("a", "b"), 0);
  EXPECT_NE(0, StriCmp("\xC4", "\xE4"));  // only A-Z fold
  // Tab, vertical tab, CR and LF are stripped at the ends like blanks, while the blank between x
  // and y stays.
  char s[] = " \t\v x y \r\n";
  EXPECT_STREQ("x y", StrStrip(s));
}

// The two lookups are compared on the same file: iniGetValue hands out the text with its quotes,
// iniGetString removes them. When a lookup returns 0, the expected text is the default that was
// copied to the buffer.
struct LookupCase {
  std::string file;
  const char *section;
  const char *key;
  int value_ret;       // iniGetValue
  const char *value;   // raw value, or the default "D"
  int string_ret;      // iniGetString
  const char *string;  // unquoted
};

using IniLookup = ConfigTest;

TEST_F(IniLookup, Table) {
  // "L=" plus 62 characters is 64, one over the limit, so the reader classes the line as other and
  // the key is not found.
  const std::string long_line = "[IotCfg]\nL=" + k62 + "\n";
  // The first '=' splits key from value, so "A = b = c" yields "b = c". A lone quote counts as a
  // value: it is found with return 1 although unquoting leaves an empty string, whereas "A=" with
  // nothing behind it counts as missing.
  const LookupCase cases[] = {
      {"[IotCfg]\nGPSInterval = 15\n", "iotcfg", "gpsinterval", 1, "15", 1, "15"},
      {"[IotCfg]\nA=\n", "IotCfg", "A", 0, "D", 0, "D"},
      {"[IotCfg]\nA='x'\n", "IotCfg", "A", 1, "'x'", 1, "x"},
      {"[IotCfg]\nA=\"x y\"\n", "IotCfg", "A", 1, "\"x y\"", 1, "x y"},
      {"[IotCfg]\nA='\n", "IotCfg", "A", 1, "'", 1, ""},
      {"[IotCfg]\nA=x#y\n", "IotCfg", "A", 1, "x", 1, "x"},
      {"[IotCfg]\nA=1 # c   \n", "IotCfg", "A", 1, "1", 1, "1"},
      {"[IotCfg]\nA='x;y' ; c\n", "IotCfg", "A", 1, "'x;y'", 1, "x;y"},
      {"[IotCfg]\nA = b = c\n", "IotCfg", "A", 1, "b = c", 1, "b = c"},
      {"A=1\n[IotCfg]\nB=2\n", "IotCfg", "A", 0, "D", 0, "D"},      // before the first section
      {"A=1\n[IotCfg]\nB=2\n", nullptr, "A", 1, "1", 1, "1"},       // no section: the preamble
      {"A=1\n[IotCfg]\nB=2\n", nullptr, "B", 0, "D", 0, "D"},
      {"[S]\nA=1\n[S]\nB=2\n", "S", "B", 0, "D", 0, "D"},           // second [S] never searched
      {"[S]\nA=1\nA=2\n", "S", "A", 1, "1", 1, "1"},                // first match decides
      {"[S]\nA=\nA=2\n", "S", "A", 0, "D", 0, "D"},                 // even when empty
      {"[S]\r\nA=1\r\n", "S", "A", 1, "1", 1, "1"},
      {"[S]\nA=1\0B=2\n"s, "S", "B", 1, "2", 1, "2"},
      {"[ S ]\nA=1", "s", "A", 1, "1", 1, "1"},
      {long_line, "IotCfg", "L", 0, "D", 0, "D"},           // too long to be seen
  };
  for (const auto &c : cases) {
    load(c.file);
    char out[64];
    EXPECT_EQ(c.value_ret, iniGetValue(c.section, c.key, out, sizeof out, "D")) << c.file;
    EXPECT_STREQ(c.value, out) << c.file;
    EXPECT_EQ(c.string_ret, iniGetString(c.section, c.key, out, sizeof out, "D")) << c.file;
    EXPECT_STREQ(c.string, out) << c.file;
  }
}

TEST_F(IniLookup, OutputIsCutToTheBufferAndAnEmptyStoreGivesDefaults) {
  char out[8];
  strcpy(out, "junk");
  EXPECT_EQ(0, iniGetValue("S", "A", out, sizeof out, "D"));  // empty store: cleared, no default
  EXPECT_STREQ("", out);
  // The default is cut like a value: 8 bytes hold the 7 characters of "default" and the
  // terminator.
  EXPECT_EQ(0, iniGetString("S", "A", out, sizeof out, "default-text"));
  EXPECT_STREQ("default", out);
  EXPECT_EQ(7, iniGetInt("S", "A", 7));

  load("[S]\nA=12345\nQ='abcdef'\n");
  // Three bytes leave room for two characters. A cut value still returns 1, so the return value
  // alone does not tell the caller that text was lost.
  char small[3];
  EXPECT_EQ(1, iniGetValue("S", "A", small, sizeof small, nullptr));
  EXPECT_STREQ("12", small);
  // With no buffer and size 0 the call merely tells whether the key has a value.
  EXPECT_EQ(1, iniGetValue("S", "A", nullptr, 0, nullptr));
  EXPECT_EQ(0, iniGetValue("S", nullptr, out, sizeof out, "D"));
  // Cutting the raw text first would leave a quote and one letter in the buffer, so the order
  // decides the result.
  EXPECT_EQ(1, iniGetString("S", "Q", small, sizeof small, nullptr));  // unquoted, then cut
  EXPECT_STREQ("ab", small);
}

TEST_F(IniLookup, NumbersWithBaseDetectionAndTruncatedDoubles) {
  // The integer getter takes the base from the prefix, so "010" is 8 and "0x1F" is 31. The double
  // getter cuts the fraction towards zero: -3.9 gives -3.0, where rounding down would give -4.0.
  load("[S]\nD=10\nH=0x1F\nO=010\nN=-5\nT=abc\nX=0xffffffff\nF=3.9\nG=-3.9\nE=1e3\n");
  EXPECT_EQ(10, iniGetInt("S", "D", 0));
  EXPECT_EQ(31, iniGetInt("S", "H", 0));
  EXPECT_EQ(8, iniGetInt("S", "O", 0));
  EXPECT_EQ(-5, iniGetInt("S", "N", 0));
  // The key is present, so text that is no number reads as 0; the default 9 is for a missing key.
  EXPECT_EQ(0, iniGetInt("S", "T", 9));
  EXPECT_EQ(-1, iniGetInt("S", "X", 0));  // the pattern iniSetInt writes for -1
  EXPECT_EQ(9, iniGetInt("S", "missing", 9));
  EXPECT_EQ(3.0, iniGetDouble("S", "F", 0));
  EXPECT_EQ(-3.0, iniGetDouble("S", "G", 0));
  EXPECT_EQ(1000.0, iniGetDouble("S", "E", 0));
  EXPECT_EQ(0.0, iniGetDouble("S", "H", 5));  // decimal only
  // The default is handed back as it is, without losing its fraction.
  EXPECT_EQ(2.5, iniGetDouble("S", "missing", 2.5));

  // Radix 8 and 16 put "0" or "0x" in front, which is what lets iniGetInt detect the base again.
  // Negative numbers in these bases are written as their 32-bit two's complement pattern, so -2
  // becomes 037777777776, while radix 10 keeps the minus sign.
  struct {
    int value, radix;
    const char *text;
  } sets[] = {{8, 8, "010"}, {255, 16, "0xff"}, {-7, 10, "-7"}, {-1, 16, "0xffffffff"}, {-2, 8, "037777777776"}};
  for (const auto &s : sets) {
    ASSERT_EQ(1, iniSetInt("S", "I", s.value, s.radix));
    char out[64];
    iniGetValue("S", "I", out, sizeof out, nullptr);
    EXPECT_STREQ(s.text, out);
    EXPECT_EQ(s.value, iniGetInt("S", "I", 0)) << s.text;  // every form reads back
  }
}

// Each row is one iniSetString call on a freshly loaded file. The expected text is the whole file,
// so a change to a byte outside the edited line fails the row as well.
struct WriteCase {
  const char *name;
  std::string in;
  const char *section;
  const char *key;
  const char *value;  // nullptr deletes
  int ret;
  std::string out;    // the file afterwards (unchanged when ret is 0)
};

using IniWrite = ConfigTest;

TEST_F(IniWrite, Table) {
  const std::string long_key_line = "[IotCfg]\nL=" + k62 + "\nA=1\n";
  // A replacement rewrites the line from its start to the end of the content, hence "  a = 1   ;
  // c" becomes "A=5   ; c" with the three blanks kept. A new key goes behind the last key line of
  // the first matching section, or directly behind the header if there is none. A missing section
  // is appended after a blank line, with blanks around '='.
  const WriteCase cases[] = {
      {"replace keeps comment", "[IotCfg]\nA=1 # note\n", "IotCfg", "A", "2", 1, "[IotCfg]\nA=2 # note\n"},
      {"replace drops blanks and old spelling", "[IotCfg]\n  a = 1   ; c\n", "IotCfg", "A", "5", 1,
       "[IotCfg]\nA=5   ; c\n"},
      {"caller's spelling", "[IotCfg]\nGPSInterval=15\n", "iotcfg", "gpsinterval", "20", 1,
       "[IotCfg]\ngpsinterval=20\n"},
      {"add after last key", "[IotCfg]\nA=1\n\n; end\n", "IotCfg", "B", "2", 1, "[IotCfg]\nA=1\nB=2\n\n; end\n"},
      {"add to header only", "[IotCfg]\n; c\n[X]\nQ=1\n", "IotCfg", "B", "2", 1, "[IotCfg]\nB=2\n; c\n[X]\nQ=1\n"},
      {"add to a new section", "[Other]\nA=1\n", "IotCfg", "A", "2", 1, "[Other]\nA=1\n\n[IotCfg]\nA = 2\n"},
      {"add to the first of two sections", "[IotCfg]\nA=1\n[IotCfg]\nB=2\n", "IotCfg", "B", "3", 1,
       "[IotCfg]\nA=1\nB=3\n[IotCfg]\nB=2\n"},
      {"key before the first section is not the section's", "A=1\n[IotCfg]\nB=2\n", "IotCfg", "A", "3", 1,
       "A=1\n[IotCfg]\nB=2\nA=3\n"},
      {"no section: preamble replace", "A=1\n[IotCfg]\nB=2\n", nullptr, "A", "3", 1, "A=3\n[IotCfg]\nB=2\n"},
      {"no section: preamble add", "A=1\n[S]\n", nullptr, "C", "4", 1, "A=1\nC=4\n[S]\n"},
      {"no section: preamble without keys", "; hdr\n[S]\nB=1\n", nullptr, "C", "4", 1, "; hdr\nC=4\n[S]\nB=1\n"},
      {"delete", "[IotCfg]\nA=1\nB=2\n", "IotCfg", "A", nullptr, 1, "[IotCfg]\nB=2\n"},
      {"delete missing key", "[IotCfg]\nB=2\n", "IotCfg", "A", nullptr, 0, "[IotCfg]\nB=2\n"},
      {"delete in missing section", "[X]\nA=2\n", "IotCfg", "A", nullptr, 0, "[X]\nA=2\n"},
      {"long line survives", long_key_line, "IotCfg", "A", "2", 1, "[IotCfg]\nL=" + k62 + "\nA=2\n"},
      {"empty value", "[IotCfg]\nA=1\n", "IotCfg", "A", "", 1, "[IotCfg]\nA=\n"},
      {"quoted comment character", "[IotCfg]\n", "IotCfg", "A", "'x;y'", 1, "[IotCfg]\nA='x;y'\n"},
      {"63 characters", "[IotCfg]\n", "IotCfg", "K", v61.c_str(), 1, "[IotCfg]\nK=" + v61 + "\n"},
      // a key inserted after a last line without terminator starts on its own line
      {"last key line unterminated", "[IotCfg]\nA=1", "IotCfg", "B", "2", 1, "[IotCfg]\nA=1\nB=2\n"},
      {"header unterminated", "[IotCfg]", "IotCfg", "B", "2", 1, "[IotCfg]\nB=2\n"},
      {"NUL terminated line", std::string("[IotCfg]\nA=1\0", 13), "IotCfg", "B", "2", 1,
       std::string("[IotCfg]\nA=1\0B=2\n", 17)},
      // CRLF files stay CRLF: a pair is never split
      {"CRLF add", "[IotCfg]\r\nA=1\r\n", "IotCfg", "B", "2", 1, "[IotCfg]\r\nA=1\r\nB=2\r\n"},
      {"CRLF replace", "[IotCfg]\r\nA=1 ; c\r\n", "IotCfg", "A", "2", 1, "[IotCfg]\r\nA=2 ; c\r\n"},
      {"CRLF delete", "[IotCfg]\r\nA=1\r\nB=2\r\n", "IotCfg", "A", nullptr, 1, "[IotCfg]\r\nB=2\r\n"},
      // refused: nothing the reader could not give back is stored
      {"value with LF", "[IotCfg]\nA=1\n", "IotCfg", "A", "2\nB=3", 0, "[IotCfg]\nA=1\n"},
      {"value with CR", "[IotCfg]\nA=1\n", "IotCfg", "A", "2\r", 0, "[IotCfg]\nA=1\n"},
      {"key with blank", "[IotCfg]\n", "IotCfg", "A B", "1", 0, "[IotCfg]\n"},
      {"key with =", "[IotCfg]\n", "IotCfg", "A=B", "1", 0, "[IotCfg]\n"},
      {"key with [", "[IotCfg]\n", "IotCfg", "[A", "1", 0, "[IotCfg]\n"},
      {"key with ]", "[IotCfg]\n", "IotCfg", "A]", "1", 0, "[IotCfg]\n"},
      {"key with ;", "[IotCfg]\n", "IotCfg", "A;", "1", 0, "[IotCfg]\n"},
      {"key with #", "[IotCfg]\n", "IotCfg", "#A", "1", 0, "[IotCfg]\n"},
      {"empty key", "[IotCfg]\n", "IotCfg", "", "1", 0, "[IotCfg]\n"},
      {"64 characters", "[IotCfg]\nK=1\n", "IotCfg", "K", k62.c_str(), 0, "[IotCfg]\nK=1\n"},
      {"64 characters in a new section", "", "IotCfg", "K", v60.c_str(), 0, ""},
      {"comment character in value", "[IotCfg]\nA=1\n", "IotCfg", "A", "ab#cd", 0, "[IotCfg]\nA=1\n"},
      {"blank around value", "[IotCfg]\nA=1\n", "IotCfg", "A", " x", 0, "[IotCfg]\nA=1\n"},
      {"open quote would swallow the comment", "[IotCfg]\nA=1 ; c\n", "IotCfg", "A", "it's", 0,
       "[IotCfg]\nA=1 ; c\n"},
      {"section the reader cannot match", "[X]\n", "Iot;Cfg", "A", "1", 0, "[X]\n"},
      {"section with line break", "[X]\n", "Iot\nCfg", "A", "1", 0, "[X]\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    load(c.in);
    EXPECT_EQ(c.ret, iniSetString(c.section, c.key, c.value));
    EXPECT_EQ(c.out, file());
    // the copy mirrors the file
    EXPECT_EQ(c.out, config::store_snapshot().value_or("<empty>"));
    // Deletions and empty values are left out, since an empty value reads back as a missing key.
    // For the others the raw text has to return unchanged, quotes included.
    if (c.ret == 1 && c.value && *c.value) {
      char out[64];
      EXPECT_EQ(1, iniGetValue(c.section, c.key, out, sizeof out, nullptr));
      EXPECT_STREQ(c.value, out);
    }
  }
}

TEST_F(IniWrite, NothingIsWrittenWithoutALoadedFile) {
  // No load has happened yet. The setter refuses and must not create the file either; the same
  // holds after the failed load below.
  EXPECT_EQ(0, iniSetString("IotCfg", "A", "1"));
  EXPECT_FALSE(sb.exists(kIni));
  EXPECT_EQ(0, iniFileLoad("iot/conf/iot.ini"));
  EXPECT_NE(std::string::npos, sb.console().find(" no_ini_file \n"));
  EXPECT_EQ(0, iniSetString("IotCfg", "A", "1"));
  EXPECT_FALSE(sb.exists(kIni));
  EXPECT_EQ(0, iniSetString("IotCfg", nullptr, "1"));
}

// Reading may come from any path given to iniFileLoad, but a write stores the current copy in the
// settings file, so the source file stays as it was.
TEST_F(IniWrite, LoadReleasesThePreviousCopyAndWritesGoToTheSettingsFile) {
  load("[IotCfg]\nA=1\n");
  sb.write("/iot/conf/other.ini", "[IotCfg]\nB=2\n");
  ASSERT_EQ(1, iniFileLoad("/iot/conf/other.ini"));
  // The length is the 9 bytes of "[IotCfg]\n" plus the 4 of "B=2\n".
  EXPECT_NE(std::string::npos, sb.console().find(" ini_file_len: 13\n"));
  char out[8];
  EXPECT_EQ(0, iniGetValue("IotCfg", "A", out, sizeof out, nullptr));
  ASSERT_EQ(1, iniSetString("IotCfg", "C", "3"));
  // The settings file now holds the copy of other.ini plus the new key. Its earlier "A=1" is gone,
  // because the write replaces the whole file and does not merge.
  EXPECT_EQ("[IotCfg]\nB=2\nC=3\n", file());
  EXPECT_EQ("[IotCfg]\nB=2\n", sb.read("/iot/conf/other.ini"));
  EXPECT_EQ(0, iniFileLoad("/iot/conf/none.ini"));  // a failed load leaves the store empty
  EXPECT_EQ(0, iniGetValue("IotCfg", "B", out, sizeof out, nullptr));
  iniFileFree();
  // After a free there is no snapshot at all, which differs from a loaded file of length 0.
  EXPECT_FALSE(config::store_snapshot().has_value());
}

TEST_F(IniWrite, EmptyFileIsALoadedStore) {
  load("");
  // A loaded file without any bytes accepts writes, unlike a store with nothing loaded. The
  // section is appended with its leading blank line even when nothing stands before it.
  ASSERT_EQ(1, iniSetString("IotCfg", "A", "1"));
  EXPECT_EQ("\n[IotCfg]\nA = 1\n", file());
  // Deleting the last key removes its line alone; the header and the blank line before it stay.
  ASSERT_EQ(1, iniSetString("IotCfg", "A", nullptr));
  EXPECT_EQ("\n[IotCfg]\n", file());
}

TEST_F(IniWrite, SettingsFileIsOwnerOnly) {
  load("[IotCfg]\nA=1\n");
  ::chmod(sb.path(kIni).c_str(), 0644);
  // The file was opened to group and others just above, so the mode found afterwards comes from
  // the write.
  ASSERT_EQ(1, iniSetString("IotCfg", "A", "2"));
  EXPECT_EQ(0600u, mode(kIni));
}

}  // namespace
