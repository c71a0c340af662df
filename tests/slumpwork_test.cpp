#include <gtest/gtest.h>

#include "loader.h"
#include "slumpwork.h"

namespace {

struct slumpwork_api {
  testing_support::loaded_library lib{"slumpwork.so"};
  decltype(&make_copy) copy = lib.bind<decltype(make_copy)>("make_copy");
  decltype(&get_surrounding_ind) surrounding =
      lib.bind<decltype(get_surrounding_ind)>("get_surrounding_ind");
  decltype(&slumpwork) erode = lib.bind<decltype(slumpwork)>("slumpwork");
};

const slumpwork_api& api() {
  static const slumpwork_api instance;
  return instance;
}

TEST(SlumpworkSmoke, SnapshotDecidesAndLiveGridReceives) {
  double row[3] = {3, 2, 0};
  api().erode(row, 3, 0.5, 1, 3, 1);
  EXPECT_EQ(row[0], 2.5);
  EXPECT_EQ(row[1], 1.5);
  EXPECT_EQ(row[2], 1.0);
}

}  // namespace
