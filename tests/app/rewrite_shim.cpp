// A library the tests preload into the quarlix program to write a file over
// while the program reads it, at a point of the reading chosen by the test:
// deterministic, and nothing of it is in the program itself.
//
//   QX_REWRITE_FILE  the file to write over (as the program reads it)
//   QX_REWRITE_WITH  a file whose bytes are written over it
//   QX_REWRITE_HOW   "in-place": written over from its start (rsync
//                    --inplace); "in-place-same-times": the same, then its
//                    access and modification times set back (rsync -t,
//                    cp -p); "truncate": cut to nothing, then written
//                    (cp, a shell's >); "rename": a new file with them
//                    renamed over it (an export that replaces the file)
//   QX_REWRITE_AT    where: "read" right after the first read(2) or
//                    pread(2) of the file returns; a number n (0-999) when
//                    the program first touches the page at n/1000 of a
//                    mapping of it (that page is kept unreadable until then;
//                    the file is written over in the fault's handler, and
//                    the read goes on)
// One rewrite per process. Without QX_REWRITE_FILE nothing happens.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

struct Plan {
  bool loaded = false;
  bool active = false;  // a rewrite is still to come
  const char* file = nullptr;
  const char* with = nullptr;
  const char* how = "";
  long at = -1;  // -1: after the first read
  dev_t dev = 0;
  ino_t ino = 0;
  uintptr_t page = 0;  // the guarded page, once a mapping is armed
  uintptr_t page_size = 4096;
  struct sigaction previous {};
};
Plan g;

void load() {
  // The loader and the sanitizer runtime map memory before the environment
  // is set up: the settings are read once it is.
  if (g.loaded || environ == nullptr) return;
  g.loaded = true;
  g.file = std::getenv("QX_REWRITE_FILE");
  g.with = std::getenv("QX_REWRITE_WITH");
  const char* how = std::getenv("QX_REWRITE_HOW");
  const char* at = std::getenv("QX_REWRITE_AT");
  if (g.file == nullptr || g.with == nullptr || how == nullptr || at == nullptr) return;
  g.how = how;
  g.at = std::strcmp(at, "read") == 0 ? -1 : std::strtol(at, nullptr, 10);
  struct stat st {};
  if (::stat(g.file, &st) != 0) return;
  g.dev = st.st_dev;
  g.ino = st.st_ino;
  g.page_size = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  g.active = true;
}

bool is_target(int fd) {
  struct stat st {};
  return fd >= 0 && ::fstat(fd, &st) == 0 && st.st_dev == g.dev && st.st_ino == g.ino;
}

// Only async-signal-safe calls: this runs in a fault's handler too.
void rewrite() {
  g.active = false;
  const bool truncate = std::strcmp(g.how, "truncate") == 0;
  const bool same_times = std::strcmp(g.how, "in-place-same-times") == 0;
  const bool by_rename = std::strcmp(g.how, "rename") == 0;
  static char renamed[4096];
  if (by_rename) {
    const size_t len = std::strlen(g.file);
    if (len + 5 > sizeof renamed) ::_exit(121);
    std::memcpy(renamed, g.file, len);
    std::memcpy(renamed + len, ".new", 5);
  }
  const int out = by_rename ? ::open(renamed, O_WRONLY | O_CREAT | O_EXCL, 0644)
                         : ::open(g.file, O_WRONLY | (truncate ? O_TRUNC : 0));
  const int in = ::open(g.with, O_RDONLY);
  if (out < 0 || in < 0) ::_exit(121);
  struct stat before {};
  if (::fstat(out, &before) != 0) ::_exit(121);
  static char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) ::_exit(121);
    if (n == 0) break;
    if (::write(out, buf, static_cast<size_t>(n)) != n) ::_exit(121);
  }
  if (same_times) {
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    if (::futimens(out, times) != 0) ::_exit(121);
  }
  ::close(in);
  ::close(out);
  if (by_rename && ::rename(renamed, g.file) != 0) ::_exit(121);
}

void on_segv(int sig, siginfo_t* info, void* context) {
  const auto at = reinterpret_cast<uintptr_t>(info->si_addr);
  if (g.page != 0 && at >= g.page && at < g.page + g.page_size) {
    const uintptr_t page = g.page;
    g.page = 0;
    rewrite();
    ::mprotect(reinterpret_cast<void*>(page), g.page_size, PROT_READ);
    return;  // the read is taken again
  }
  if ((g.previous.sa_flags & SA_SIGINFO) != 0 && g.previous.sa_sigaction != nullptr) {
    g.previous.sa_sigaction(sig, info, context);
    return;
  }
  ::sigaction(SIGSEGV, &g.previous, nullptr);  // the fault comes again
}

void arm_mapping(void* map, size_t len) {
  const auto begin = reinterpret_cast<uintptr_t>(map);
  const uintptr_t offset = static_cast<uintptr_t>(len) / 1000 * static_cast<uintptr_t>(g.at);
  g.page = (begin + offset) / g.page_size * g.page_size;
  struct sigaction act {};
  act.sa_sigaction = on_segv;
  act.sa_flags = SA_SIGINFO;
  sigemptyset(&act.sa_mask);
  if (::sigaction(SIGSEGV, &act, &g.previous) != 0 ||
      ::mprotect(reinterpret_cast<void*>(g.page), g.page_size, PROT_NONE) != 0)
    ::_exit(122);
}

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// After a read of `got` bytes from `fd`: the rewrite "read" asks for.
ssize_t after_read(int fd, ssize_t got) {
  load();
  if (got > 0 && g.active && g.at < 0 && is_target(fd)) {
    const int err = errno;
    rewrite();
    errno = err;
  }
  return got;
}

}  // namespace

extern "C" {

void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
  static const auto real = next<void* (*)(void*, size_t, int, int, int, off_t)>("mmap");
  void* map = real(addr, len, prot, flags, fd, off);
  load();
  if (map != MAP_FAILED && g.active && g.at >= 0 && g.page == 0 && is_target(fd)) arm_mapping(map, len);
  return map;
}

ssize_t read(int fd, void* buf, size_t n) {
  static const auto real = next<ssize_t (*)(int, void*, size_t)>("read");
  return after_read(fd, real(fd, buf, n));
}

ssize_t pread(int fd, void* buf, size_t n, off_t offset) {
  static const auto real = next<ssize_t (*)(int, void*, size_t, off_t)>("pread");
  return after_read(fd, real(fd, buf, n, offset));
}

}  // extern "C"
