#include "quarlix/core/shared_library.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quarlix/core/errors.h"

namespace quarlix::dynlib {

namespace {

// Reads exactly `size` bytes at `offset`; false on an error or an early end.
bool read_exactly(int fd, void* into, std::size_t size, off_t offset) {
  auto* at = static_cast<char*>(into);
  while (size > 0) {
    const ssize_t n = ::pread(fd, at, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

// Whether the 64-bit ELF file open at `fd`, of `size` bytes, ends before its
// header, its program header table or the bytes of a loadable segment. The
// system loader maps segments without looking at the file's size, and the
// first touch of a page past the end kills the process with SIGBUS. A file
// that can't be read, or is not a 64-bit ELF file of this machine's byte
// order, is left to dlopen, which refuses it before mapping anything.
bool ends_too_soon(int fd, std::uint64_t size) {
  Elf64_Ehdr header;
  if (size < sizeof header) return true;
  if (!read_exactly(fd, &header, sizeof header, 0)) return false;
  const unsigned char native = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_ident[EI_DATA] != native || header.e_phentsize != sizeof(Elf64_Phdr))
    return false;
  const std::uint64_t table_size = std::uint64_t{header.e_phnum} * sizeof(Elf64_Phdr);
  if (header.e_phoff > size || table_size > size - header.e_phoff) return true;
  std::vector<Elf64_Phdr> segments(header.e_phnum);
  if (!read_exactly(fd, segments.data(), table_size, static_cast<off_t>(header.e_phoff))) return false;
  for (const Elf64_Phdr& s : segments)
    if (s.p_type == PT_LOAD && (s.p_offset > size || s.p_filesz > size - s.p_offset)) return true;
  return false;
}

// Refuses a library file cut short, in the loader's own words for a file
// shorter than its header. A file that can't be opened or examined is left to
// dlopen, which names the failure.
void refuse_if_cut_short(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  const bool short_file = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                          ends_too_soon(fd, static_cast<std::uint64_t>(st.st_size));
  ::close(fd);
  if (short_file) throw Error(path + ": file too short");
}

}  // namespace

std::string module_dir(const void* address, const char* who) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr)
    throw Error(std::string(who) + ": cannot find the module's own file");
  char* real = realpath(info.dli_fname, nullptr);
  if (real == nullptr)
    throw Error(std::string(who) + ": cannot resolve " + info.dli_fname + ": " + std::strerror(errno));
  const std::string path = real;
  std::free(real);
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Library::Library(const std::string& absolute_path, const char* who) : path_(absolute_path) {
  if (absolute_path.empty() || absolute_path[0] != '/')
    throw Error(std::string(who) + ": library path must be absolute: " + absolute_path);
  refuse_if_cut_short(absolute_path);
  handle_ = dlopen(absolute_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* e = dlerror();
    throw Error(e ? e : absolute_path + ": cannot open shared object file");
  }
}

Library::~Library() {
  if (handle_ != nullptr) dlclose(handle_);
}

void* Library::lookup(const char* symbol) {
  if (!error_.empty()) return nullptr;
  dlerror();
  void* p = dlsym(handle_, symbol);
  if (p == nullptr) {
    const char* e = dlerror();
    error_ = e ? e : path_ + ": undefined symbol: " + symbol;
  }
  return p;
}

void* Library::find_optional(const char* symbol) {
  dlerror();
  void* p = dlsym(handle_, symbol);
  dlerror();
  return p;
}

void* Library::keep() {
  if (!error_.empty()) {
    dlclose(handle_);
    handle_ = nullptr;
    throw Error(error_);
  }
  void* handle = handle_;
  handle_ = nullptr;
  return handle;
}

}  // namespace quarlix::dynlib
