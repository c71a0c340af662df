// What the block maxima buy: tilework_line_of_sight on one thread against
// the brute-force model (every crossing of every sight line, through the
// same exact crossing test), on the same terrain and eye, in one run; the two
// answers must agree cell for cell.
//
//   line_of_sight_brute TILEWORK_SO HEIGHTS.raw N EYE_X EYE_Y EYE_Z [--library-only]
//
// HEIGHTS.raw: N x N float32 heights, row-major (python/benchmarks/
// bench_line_of_sight.py writes it).  Prints a Markdown table; with
// --library-only, times the library alone (for profiling).
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <vector>

#include "model/line_of_sight_model.h"
#include "tilework.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    fprintf(stderr, "usage: %s TILEWORK_SO HEIGHTS.raw N EYE_X EYE_Y EYE_Z [--library-only]\n", argv[0]);
    return 2;
  }
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  auto line_of_sight =
      reinterpret_cast<decltype(&tilework_line_of_sight)>(dlsym(library, "tilework_line_of_sight"));
  const int64_t n = atoll(argv[3]);
  const double ex = atof(argv[4]), ey = atof(argv[5]), ez = atof(argv[6]);
  const bool library_only = argc > 7 && strcmp(argv[7], "--library-only") == 0;
  std::vector<float> heights(static_cast<size_t>(n * n));
  FILE* file = fopen(argv[2], "rb");
  if (file == nullptr || fread(heights.data(), sizeof(float), heights.size(), file) != heights.size()) {
    fprintf(stderr, "cannot read %s\n", argv[2]);
    return 1;
  }
  fclose(file);
  std::vector<uint8_t> visible(heights.size());
  auto start = std::chrono::steady_clock::now();
  if (line_of_sight(visible.data(), heights.data(), TILEWORK_FLOAT32, n, n, ex, ey, ez, 0.0, 1) != 0) {
    fprintf(stderr, "tilework_line_of_sight failed\n");
    return 1;
  }
  const double library_time = seconds_since(start);
  int64_t seen = 0;
  for (uint8_t v : visible) seen += v;
  if (library_only) {
    printf("%lld² on one thread: %.3f s, %.2f%% visible\n", static_cast<long long>(n), library_time,
           100.0 * static_cast<double>(seen) / static_cast<double>(heights.size()));
    return 0;
  }
  const std::vector<double> widened(heights.begin(), heights.end());
  start = std::chrono::steady_clock::now();
  const std::vector<uint8_t> brute = model::line_of_sight(widened, n, n, ex, ey, ez, 0.0, false);
  const double brute_time = seconds_since(start);
  if (brute != visible) {
    fprintf(stderr, "the library and the brute-force model differ\n");
    return 1;
  }
  printf("| terrain | brute force, 1 thread | tilework_line_of_sight, 1 thread | speed-up |\n");
  printf("|---|---:|---:|---:|\n");
  printf("| %lld² from its centre | %.3f s | %.3f s | %.1fx |\n", static_cast<long long>(n), brute_time,
         library_time, brute_time / library_time);
  return 0;
}
