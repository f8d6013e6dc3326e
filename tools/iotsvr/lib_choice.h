// The launcher's choice of the library file: the record the service keeps,
// the two copies in /iot/lib and the build's own, and the look at a file's
// ELF tables before dlopen may map it.
#pragma once

#include <string>
#include <vector>

namespace iotsvr {

constexpr const char *kLibMain = "/iot/lib/libIotSvr.so";
constexpr const char *kLibAlt = "/iot/lib/libIotSvrEx.so";
constexpr const char *kRecord = "/iot/conf/libiot.ini";

// The record under root: one of the two library paths, else "" (missing,
// unreadable or naming anything else). Trailing line ends and spaces are ignored.
std::string read_record(const std::string &root);

struct Candidate {
  std::string file;  // what dlopen gets
  std::string svc;   // the path the service is told
};

// The record's file, the other file, build_lib; a forced file alone.
std::vector<Candidate> candidates(const std::string &root, const std::string &forced, const std::string &build_lib);

// Before dlopen: a file cut short maps pages past its end, and touching them
// would kill the launcher's child before it could try the next file. False
// with why when the file is no shared object of this class or a table or a
// loaded segment runs past its end.
bool looks_loadable(const std::string &file, std::string &why);

}  // namespace iotsvr
