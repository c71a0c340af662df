// Loads a library the way a host does: dlopen by file name, dlsym by export
// name.  The folder comes from NUMERIC_LIB_DIR, which CTest sets to the
// shipped build or to one of the per-vector-unit test builds, so every test
// runs against every kernel.
#ifndef NUMERIC_HARNESS_LOADER_H
#define NUMERIC_HARNESS_LOADER_H

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

namespace testing_support {

// Folder that holds the .so files under test.
inline std::string library_dir() {
  const char* dir = getenv("NUMERIC_LIB_DIR");
  return dir != nullptr && *dir != '\0' ? dir : ".";
}

class loaded_library {
 public:
  // Loads FILE_NAME from DIR, by default the folder under test.
  explicit loaded_library(const char* file_name, const std::string& dir = library_dir())
      : path_(dir + "/" + file_name) {
    handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) fail("dlopen", dlerror());
  }
  ~loaded_library() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  loaded_library(const loaded_library&) = delete;
  loaded_library& operator=(const loaded_library&) = delete;

  // Binds an export by name to a function pointer of the declared type.
  template <typename Fn>
  Fn* bind(const char* name) const {
    dlerror();
    void* symbol = dlsym(handle_, name);
    if (symbol == nullptr) fail(name, dlerror());
    return reinterpret_cast<Fn*>(symbol);
  }

  const std::string& path() const { return path_; }

 private:
  [[noreturn]] void fail(const char* what, const char* why) const {
    fprintf(stderr, "%s: %s: %s\n", path_.c_str(), what, why != nullptr ? why : "not found");
    abort();
  }

  std::string path_;
  void* handle_ = nullptr;
};

}  // namespace testing_support

#endif
