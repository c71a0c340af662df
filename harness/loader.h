// Loads a library the way a host does: dlopen by file name, dlsym by export
// name (LoadLibrary and GetProcAddress on Windows).  The folder comes from NUMERIC_LIB_DIR, which CTest sets to the
// shipped build or to one of the per-vector-unit test builds, so every test
// runs against every kernel.
#ifndef NUMERIC_HARNESS_LOADER_H
#define NUMERIC_HARNESS_LOADER_H

#include <stdio.h>
#include <stdlib.h>

#if defined(_WIN32)
#  include "../common/windows_api.h"
#else
#  include <dlfcn.h>
#endif

#include <string>

namespace testing_support {

// A library's file name as hosts load it: viewgate.so, or viewgate.dll on
// Windows.
#if defined(_WIN32)
constexpr const char* library_suffix = ".dll";
#else
constexpr const char* library_suffix = ".so";
#endif
inline std::string library_file(const char* name) { return std::string(name) + library_suffix; }

// Folder that holds the .so files under test.
inline std::string library_dir() {
  const char* dir = getenv("NUMERIC_LIB_DIR");
  return dir != nullptr && *dir != '\0' ? dir : ".";
}

class loaded_library {
 public:
  // Loads FILE_NAME from DIR, by default the folder under test.
  explicit loaded_library(const std::string& file_name, const std::string& dir = library_dir())
      : path_(dir + "/" + file_name) {
#if defined(_WIN32)
    // By full path, in backslashes as LoadLibrary asks; the folder is
    // searched for nothing else, since the DLLs need only the system's own.
    std::string windows_path = path_;
    for (char& c : windows_path)
      if (c == '/') c = '\\';
    handle_ = LoadLibraryA(windows_path.c_str());
    if (handle_ == nullptr) fail("LoadLibrary", last_error().c_str());
#else
    handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) fail("dlopen", dlerror());
#endif
  }
  ~loaded_library() {
#if defined(_WIN32)
    if (handle_ != nullptr) FreeLibrary(handle_);
#else
    if (handle_ != nullptr) dlclose(handle_);
#endif
  }
  loaded_library(const loaded_library&) = delete;
  loaded_library& operator=(const loaded_library&) = delete;

  // Binds an export by name to a function pointer of the declared type.
  template <typename Fn>
  Fn* bind(const char* name) const {
#if defined(_WIN32)
    // Through void*, as dlsym gives it: FARPROC names no real signature.
    void* symbol = reinterpret_cast<void*>(GetProcAddress(handle_, name));
    if (symbol == nullptr) fail(name, last_error().c_str());
#else
    dlerror();
    void* symbol = dlsym(handle_, name);
    if (symbol == nullptr) fail(name, dlerror());
#endif
    return reinterpret_cast<Fn*>(symbol);
  }

  const std::string& path() const { return path_; }

 private:
  [[noreturn]] void fail(const char* what, const char* why) const {
    fprintf(stderr, "%s: %s: %s\n", path_.c_str(), what, why != nullptr ? why : "not found");
    abort();
  }

#if defined(_WIN32)
  static std::string last_error() { return "error " + std::to_string(GetLastError()); }
  HMODULE handle_ = nullptr;
#else
  void* handle_ = nullptr;
#endif
  std::string path_;
};

}  // namespace testing_support

#endif
