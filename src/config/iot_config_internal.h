// Internals of the settings module, for its own files, its tests and its fuzz target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "iot/iot_types.h"

namespace config {

// The settings file every write goes to.
inline constexpr const char *kIniPath = "iot/conf/iot.ini";
inline constexpr const char *kSection = "IotCfg";

// ---- pure INI text operations (no lock, no file) ----
namespace ini {

struct Line {
  size_t begin = 0;          // first byte of the line
  size_t content_begin = 0;  // content: [content_begin, content_end)
  size_t content_end = 0;
  size_t comment = 0;        // comment part incl. the blanks before it; line end without comment
  size_t end = 0;            // line end, before the terminator
  size_t next = 0;           // start of the next line
  int kind = 0;              // INI_LINE_*
};

// Reads the line that starts at pos (pos < buf.size()).
Line read_line(std::string_view buf, size_t pos);
// Case-insensitive (ASCII A-Z only) comparison; <0, 0, >0.
int icompare(std::string_view a, std::string_view b);
std::string_view strip(std::string_view s);
// Name of a section line, key and value of a key line.
std::string_view section_name(std::string_view buf, const Line &l);
std::string_view key_of(std::string_view buf, const Line &l);
std::string_view value_of(std::string_view buf, const Line &l);

// The raw value of section/key (section nullptr: the lines before the first
// section); nullopt when missing or empty.
std::optional<std::string_view> lookup(std::string_view buf, const char *section, std::string_view key);
// One pair of enclosing quotes removed, as the string lookup returns values.
std::string_view unquote(std::string_view v);

// The new file content after setting (value non-null) or deleting (value
// nullptr) section/key, or nullopt when nothing is to be written: a deletion of
// a missing key, or a section, key or value the reader could not give back
// exactly (line breaks or NUL, a key with "=", "[", "]", ";", "#" or white
// space, a line longer than the reader sees, a comment character in the value).
std::optional<std::string> apply_set(std::string_view buf, const char *section, std::string_view key,
                                     const char *value);

}  // namespace ini

// ---- the store ----
// A copy of the loaded file, nullopt when the store is empty.
std::optional<std::string> store_snapshot();
// Changes with every load, write or release of the store. Read it before a
// lookup: a value cached with it is current while it stays the same.
uint32_t store_generation();

// Runs inside every settings write, after the new text is made and before the
// file is written and flushed (nullptr: nothing). Tests stall a write with it.
void set_write_hook_for_tests(void (*hook)());

// ---- module state for tests ----
// Empties the store and clears the in-memory flags, the IMEI and the module information.
void reset_for_tests();
void ini_reset_for_tests();
void flags_reset_for_tests();
void files_reset_for_tests();

// Numeric conversion of the catalogue: leading decimal digits with an optional
// sign, 0 without digits, clamped to the int range.
int to_int(std::string_view text);

}  // namespace config
