/* A host built against the installed package and linked to both libraries
 * directly: the headers from <prefix>/include, the exports resolved by the
 * dynamic loader from viewgate.so and slumpwork.so at start-up.  It calls all
 * five exports and prints what they give, so a build script can compare the
 * output with what is expected.
 *
 * Hosts that load the libraries by file name at run time instead (dlopen and
 * dlsym) use the same headers for the function types: see
 * examples/host_example.c. */
#include <stdio.h>
#include <stdlib.h>

#include <slumpwork.h>
#include <viewgate.h>

static void show_masks(void) {
  /* Camera at the origin looking down -z; the view rectangle spans x and y
   * in [-1, 1] one unit in front of it. */
  const double world_to_camera[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  const double frame[9] = {1, 1, -1, 1, -1, -1, -1, -1, -1};
  const double points[][4] = {
      {0, 0, -1, 1},    /* straight ahead */
      {2, 0, -2, 1},    /* on the right edge of the widening perspective view */
      {2.1, 0, -2, 1},  /* just outside it */
      {0.5, 0.5, 5, 1}, /* behind the camera */
      {100, 100, 0, 1}, /* in the near band */
  };
  enum { count = sizeof points / sizeof points[0] };
  double perspective[count], ortho[count];
  camera_mask_perspective(perspective, &points[0][0], count, frame, world_to_camera);
  camera_mask_ortho(ortho, &points[0][0], count, frame, world_to_camera);
  printf("camera_mask_perspective:");
  for (int i = 0; i < count; ++i) printf(" %.1f", perspective[i]);
  printf("\ncamera_mask_ortho:");
  for (int i = 0; i < count; ++i) printf(" %.1f", ortho[i]);
  printf("\n");
}

static void show_copy(void) {
  const double values[4] = {1.5, -0.0, 1e300, 0.1};
  double* copy = make_copy(values, 4);
  printf("make_copy:");
  for (int i = 0; i < 4; ++i) printf(" %.17g", copy[i]);
  printf("\n");
  free(copy); /* the block belongs to the caller */
}

static void show_neighbours(void) {
  const grid_point cell = {5, 7};
  printf("get_surrounding_ind around (5, 7):");
  for (int32_t direction = 0; direction < 8; ++direction) {
    const grid_point next = get_surrounding_ind(cell, cell.y, cell.x, direction, 10);
    printf(" (%d, %d)", (int)next.x, (int)next.y);
  }
  printf("\n");
}

static void show_erosion(void) {
  /* A 3 x 2 slope falling to the right; two passes move material downhill. */
  double heights[6] = {3, 2, 0, 3, 2, 1};
  slumpwork(heights, 6, 0.25, 2, 3, 2);
  printf("slumpwork:");
  for (int i = 0; i < 6; ++i) printf(" %.17g", heights[i]);
  printf("\n");
}

int main(void) {
  show_masks();
  show_copy();
  show_neighbours();
  show_erosion();
  return 0;
}
