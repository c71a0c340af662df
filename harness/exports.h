// The exports of the three libraries, bound by name through the loader:
// one table per library for the tests, the fuzzers and the benchmarks.
#ifndef NUMERIC_HARNESS_EXPORTS_H
#define NUMERIC_HARNESS_EXPORTS_H

#include <string>

#include "doubles.h"
#include "loader.h"
#include "slumpwork.h"
#include "tilework.h"
#include "viewgate.h"

namespace testing_support {

// Holds the loaded viewgate library and its two bound exports. Construction aborts, through
// loaded_library, when the file or either export name is missing, so a built table always has both
// pointers set.
struct viewgate_exports {
  explicit viewgate_exports(const std::string& dir = library_dir()) : lib(library_file("viewgate"), dir) {}
  // Must stay declared before the function pointers: members initialise in declaration order, and
  // every pointer's initialiser calls lib.bind.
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
  // The member named erode binds the export named slumpwork.
  decltype(&slumpwork) erode = lib.bind<decltype(slumpwork)>("slumpwork");
};

struct tilework_exports {
  explicit tilework_exports(const std::string& dir = library_dir()) : lib(library_file("tilework"), dir) {}
  loaded_library lib;
  decltype(&tilework_erode) erode = lib.bind<decltype(tilework_erode)>("tilework_erode");
  decltype(&tilework_erode_threads) erode_threads =
      lib.bind<decltype(tilework_erode_threads)>("tilework_erode_threads");
  decltype(&tilework_mask) mask = lib.bind<decltype(tilework_mask)>("tilework_mask");
  decltype(&tilework_line_of_sight) line_of_sight =
      lib.bind<decltype(tilework_line_of_sight)>("tilework_line_of_sight");
};

// The build under test (NUMERIC_LIB_DIR), loaded on first use.
inline const viewgate_exports& viewgate_under_test() {
  // A function-local static, so the library is loaded on the first call only and stays loaded
  // until exit. NUMERIC_LIB_DIR is read just then, and later changes to it have no effect.
  static const viewgate_exports exports;
  return exports;
}

inline const slumpwork_exports& slumpwork_under_test() {
  static const slumpwork_exports exports;
  return exports;
}

inline const tilework_exports& tilework_under_test() {
  static const tilework_exports exports;
  return exports;
}

}  // namespace testing_support

#endif
