// Opening the package's own shared libraries at run time (the command
// library, the compression library): by their real path, beside the module
// that opens them, with their symbols bound all or nothing.
#pragma once

#include <mutex>
#include <string>

namespace quarlix::dynlib {

// The real directory of the shared object holding `address`: a function of
// the calling module gives that module's own directory, wherever the process
// was started. Failures are Errors headed "<who>: ".
std::string module_dir(const void* address, const char* who);

// A library opened by its absolute path. Symbols are bound through bind();
// keep() hands the library over for the rest of the process once every
// symbol was found. A library not kept is closed again.
class Library {
 public:
  // Opens `absolute_path` now, its symbols kept local. A relative path
  // fails with Error "<who>: library path must be absolute: <path>"; a file
  // that ends before a part the loader maps (its ELF header, its program
  // header table, a loadable segment), with "<path>: file too short" before
  // anything is mapped; any other library that does not open, with the
  // loader's message.
  Library(const std::string& absolute_path, const char* who);
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Looks `symbol` up into `target`. After the first symbol missing nothing
  // more is looked up, and keep() fails naming it.
  template <class F>
  void bind(const char* symbol, F& target) {
    if (void* p = lookup(symbol)) target = reinterpret_cast<F>(p);
  }
  // A symbol the library may lack: null then, and not a failure.
  void* find_optional(const char* symbol);
  // The handle, now the process's: Error with the first missing symbol's
  // message (the library is closed) when bind() missed one.
  void* keep();

 private:
  void* lookup(const char* symbol);

  void* handle_ = nullptr;
  std::string path_;
  std::string error_;
};

// A loader run once per process: the first run that returns ends it; a run
// that throws leaves the next call to try again. Calls may come from any
// thread.
class LoadOnce {
 public:
  template <class Load>
  void run(Load&& load) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (done_) return;
    load();
    done_ = true;
  }

 private:
  std::mutex mutex_;
  bool done_ = false;
};

}  // namespace quarlix::dynlib
