/* A minimal host: load viewgate.so by file name, bind its exports by name,
 * and print the mask of a few points for both cameras.
 *
 *   host_example [LIBRARY_DIR]      (default: the folder of this program's lib/) */
#include <dlfcn.h>
#include <stdio.h>

#include "viewgate.h"

typedef void mask_fn(double*, const double*, int32_t, const double*, const double*);

int main(int argc, char** argv) {
  const char* dir = argc > 1 ? argv[1] : "lib";
  char path[4096];
  snprintf(path, sizeof path, "%s/viewgate.so", dir);
  void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
    return 1;
  }
  mask_fn* perspective = (mask_fn*)dlsym(lib, "camera_mask_perspective");
  mask_fn* ortho = (mask_fn*)dlsym(lib, "camera_mask_ortho");
  if (!perspective || !ortho) {
    fprintf(stderr, "%s lacks an export: %s\n", path, dlerror());
    return 1;
  }

  /* Camera at the origin looking down -z; the view rectangle spans x and y
   * in [-1, 1] one unit in front of it. */
  const double world_to_camera[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  const double frame[9] = {1, 1, -1, 1, -1, -1, -1, -1, -1};
  const double points[][4] = {
      {0, 0, -1, 1},      /* straight ahead */
      {2, 0, -2, 1},      /* on the right edge of the widening view */
      {2.1, 0, -2, 1},    /* just outside it */
      {0.5, 0.5, 5, 1},   /* behind the camera */
      {100, 100, 0, 1},   /* in the near band */
      {0.5, -0.5, -10, 1} /* far ahead */
  };
  const int32_t count = (int32_t)(sizeof points / sizeof points[0]);
  double seen_perspective[6], seen_ortho[6];
  perspective(seen_perspective, &points[0][0], count, frame, world_to_camera);
  ortho(seen_ortho, &points[0][0], count, frame, world_to_camera);

  printf("%-28s %12s %12s\n", "point (x, y, z, w)", "perspective", "orthographic");
  for (int32_t i = 0; i < count; ++i) {
    char label[64];
    snprintf(label, sizeof label, "(%g, %g, %g, %g)", points[i][0], points[i][1], points[i][2],
             points[i][3]);
    printf("%-28s %12.1f %12.1f\n", label, seen_perspective[i], seen_ortho[i]);
  }
  dlclose(lib);
  return 0;
}
