// The exports of both libraries, bound by name through the dlopen loader:
// one table per library for the tests, the fuzzers and the benchmarks.
#ifndef NUMERIC_HARNESS_EXPORTS_H
#define NUMERIC_HARNESS_EXPORTS_H

#include <string>

#include "doubles.h"
#include "loader.h"
#include "slumpwork.h"
#include "viewgate.h"

namespace testing_support {

struct viewgate_exports {
  explicit viewgate_exports(const std::string& dir = library_dir()) : lib(library_file("viewgate"), dir) {}
  loaded_library lib;
  decltype(&camera_mask_perspective) perspective =
      lib.bind<decltype(camera_mask_perspective)>("camera_mask_perspective");
  decltype(&camera_mask_ortho) ortho = lib.bind<decltype(camera_mask_ortho)>("camera_mask_ortho");
};

struct slumpwork_exports {
  explicit slumpwork_exports(const std::string& dir = library_dir()) : lib(library_file("slumpwork"), dir) {}
  loaded_library lib;
  decltype(&make_copy) copy = lib.bind<decltype(make_copy)>("make_copy");
  decltype(&get_surrounding_ind) surrounding =
      lib.bind<decltype(get_surrounding_ind)>("get_surrounding_ind");
  decltype(&slumpwork) erode = lib.bind<decltype(slumpwork)>("slumpwork");
};

// The build under test (NUMERIC_LIB_DIR), loaded on first use.
inline const viewgate_exports& viewgate_under_test() {
  static const viewgate_exports exports;
  return exports;
}

inline const slumpwork_exports& slumpwork_under_test() {
  static const slumpwork_exports exports;
  return exports;
}

}  // namespace testing_support

#endif
