#include "lib_choice.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace iotsvr {

std::string read_record(const std::string &root) {
  std::string p = root + kRecord;
  FILE *f = fopen(p.c_str(), "r");
  if (!f) return "";
  char buf[128] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  std::string s(buf, n);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  // Only the two library copies are valid record contents.
  if (s == kLibMain || s == kLibAlt) return s;
  return "";
}

std::vector<Candidate> candidates(const std::string &root, const std::string &forced, const std::string &build_lib) {
  if (!forced.empty()) return {{forced, forced}};
  std::string rec = read_record(root);
  std::string first = rec.empty() ? kLibMain : rec;
  std::string second = first == kLibMain ? kLibAlt : kLibMain;
  return {{root + first, first}, {root + second, second}, {build_lib, build_lib}};
}

#if defined(__LP64__)
using Ehdr = Elf64_Ehdr;
using Phdr = Elf64_Phdr;
constexpr unsigned char kClass = ELFCLASS64;
#else
using Ehdr = Elf32_Ehdr;
using Phdr = Elf32_Phdr;
constexpr unsigned char kClass = ELFCLASS32;
#endif

bool looks_loadable(const std::string &file, std::string &why) {
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    why = std::string("cannot open: ") + strerror(errno);
    return false;
  }
  struct stat st{};
  fstat(fd, &st);
  const uint64_t size = uint64_t(st.st_size);
  Ehdr h{};
  bool ok = pread(fd, &h, sizeof h, 0) == ssize_t(sizeof h);
  if (!ok || memcmp(h.e_ident, ELFMAG, SELFMAG) != 0) {
    close(fd);
    why = "not an ELF file";
    return false;
  }
  if (h.e_ident[EI_CLASS] != kClass || h.e_type != ET_DYN || h.e_phentsize != sizeof(Phdr) ||
      h.e_phoff > size || uint64_t(h.e_phnum) * sizeof(Phdr) > size - h.e_phoff ||
      (h.e_shnum != 0 && (h.e_shoff > size || uint64_t(h.e_shnum) * h.e_shentsize > size - h.e_shoff))) {
    close(fd);
    why = "not a shared object of this class, or its header tables run past the end of the file";
    return false;
  }
  for (unsigned i = 0; i < h.e_phnum && ok; ++i) {
    Phdr ph{};
    ok = pread(fd, &ph, sizeof ph, off_t(h.e_phoff + i * sizeof(Phdr))) == ssize_t(sizeof ph);
    if (ok && ph.p_type == PT_LOAD && (ph.p_offset > size || ph.p_filesz > size - ph.p_offset)) ok = false;
  }
  close(fd);
  if (!ok) why = "a loaded segment runs past the end of the file";
  return ok;
}

}  // namespace iotsvr
