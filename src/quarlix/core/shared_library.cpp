#include "quarlix/core/shared_library.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "quarlix/core/errors.h"

namespace quarlix::dynlib {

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
