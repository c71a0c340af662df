#include <gtest/gtest.h>

#include "loader.h"
#include "viewgate.h"

namespace {

struct viewgate_api {
  testing_support::loaded_library lib{"viewgate.so"};
  decltype(&camera_mask_perspective) perspective =
      lib.bind<decltype(camera_mask_perspective)>("camera_mask_perspective");
  decltype(&camera_mask_ortho) ortho = lib.bind<decltype(camera_mask_ortho)>("camera_mask_ortho");
};

const viewgate_api& api() {
  static const viewgate_api instance;
  return instance;
}

const double identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
const double unit_frame[9] = {1, 1, -1, 1, -1, -1, -1, -1, -1};

TEST(ViewgateSmoke, PointOnAxisIsSeenByBothCameras) {
  const double point[4] = {0, 0, -1, 1};
  double mask[2] = {-7, -7};
  api().perspective(mask, point, 1, unit_frame, identity);
  api().ortho(mask + 1, point, 1, unit_frame, identity);
  EXPECT_EQ(mask[0], 1.0);
  EXPECT_EQ(mask[1], 1.0);
}

}  // namespace
