// Reentrancy: every export called from several threads at once, each thread on
// arrays of its own, gives the same bits as the same calls made one after
// another on one thread.  Built with ThreadSanitizer, the same run also shows
// that the calls share no memory they write.
//
// The concurrent round runs before any serial call, so the threads also meet
// each other on the libraries' very first calls, when the cached vector-unit
// choice is still being filled in.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "exports.h"

namespace {

constexpr int worker_count = 8;
constexpr int repetitions = 4;

// Both libraries' exports, bound once.
struct exports {
  const testing_support::viewgate_exports& viewgate = testing_support::viewgate_under_test();
  const testing_support::slumpwork_exports& erosion = testing_support::slumpwork_under_test();
};

// Deterministic inputs without the standard distributions, whose output is
// not fixed across standard libraries.
class sequence {
 public:
  explicit sequence(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  double between(double low, double high) {
    return low + (high - low) * (static_cast<double>(next() >> 11) * 0x1p-53);
  }

 private:
  uint64_t state_;
};

// One worker's arrays.  Sizes differ between workers and are not multiples
// of any vector width, so every thread also runs the kernels' tails; even
// workers use a frame with equal corner depths and symmetric edges, odd ones
// a frame where every corner depth and edge differs.
struct workload {
  std::vector<double> points;
  int32_t point_count;
  double frame[9];
  double world_to_camera[16];
  std::vector<double> terrain;
  int32_t width, height;
  std::vector<grid_point> cells;

  explicit workload(int worker) {
    sequence random(0x5EED0000u + static_cast<uint64_t>(worker));
    point_count = 2003 + 13 * worker;
    points.resize(4 * static_cast<size_t>(point_count));
    for (int32_t i = 0; i < point_count; ++i) {
      points[4 * i + 0] = random.between(-12, 12);
      points[4 * i + 1] = random.between(-12, 12);
      points[4 * i + 2] = random.between(-20, 4);
      points[4 * i + 3] = 1.0;
    }
    const double typical[9] = {0, 0.75, -1, 1, -0.75, -1, -1, 0, -1};
    const double uneven[9] = {0.1, 0.9, -1.1, 1.3, -0.6, -0.8, -1.7, 0.2, -1.4};
    memcpy(frame, worker % 2 == 0 ? typical : uneven, sizeof frame);

    // A turn about the y axis and a shift, different for every worker.
    const double angle = 0.1 * worker, c = std::cos(angle), s = std::sin(angle);
    const double matrix[16] = {c, 0, s, 0.5 * worker, 0, 1, 0, -0.25, -s, 0, c, 1.5, 0, 0, 0, 1};
    memcpy(world_to_camera, matrix, sizeof world_to_camera);

    width = 41 + worker;
    height = 37;
    terrain.resize(static_cast<size_t>(width) * height);
    for (double& h : terrain) h = random.between(0, 100);

    // Interior and border cells, and the ends of the 32-bit range where the
    // sums wrap.
    cells = {{0, 0}, {width - 1, height - 1}, {INT32_MAX, INT32_MIN}, {INT32_MIN, INT32_MAX}};
    for (int i = 0; i < 60; ++i)
      cells.push_back({static_cast<int32_t>(random.next() % 1000) - 500,
                       static_cast<int32_t>(random.next() % 1000) - 500});
  }
};

struct results {
  std::vector<double> perspective, ortho, copy, eroded;
  std::vector<grid_point> neighbours;
};

results call_every_export(const exports& lib, const workload& work) {
  results out;
  out.perspective.assign(work.point_count, -1.0);
  lib.viewgate.perspective(out.perspective.data(), work.points.data(), work.point_count, work.frame,
                           work.world_to_camera);
  out.ortho.assign(work.point_count, -1.0);
  lib.viewgate.ortho(out.ortho.data(), work.points.data(), work.point_count, work.frame,
                     work.world_to_camera);

  const int32_t cell_count = static_cast<int32_t>(work.terrain.size());
  double* block = lib.erosion.copy(work.terrain.data(), cell_count);
  out.copy.assign(block, block + cell_count);
  free(block);

  const grid_point unused = {-99, -99};
  for (const grid_point& cell : work.cells)
    for (int32_t direction = 0; direction < 8; ++direction)
      out.neighbours.push_back(
          lib.erosion.surrounding(unused, cell.y, cell.x, direction, work.width));

  out.eroded = work.terrain;
  lib.erosion.erode(out.eroded.data(), cell_count, 0.125, 6, work.width, work.height);
  return out;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Both 1.0 and 0.0 appear, so a mask stuck at either value cannot pass.
bool mixed(const std::vector<double>& mask) {
  bool seen = false, hidden = false;
  for (double m : mask) (m == 1.0 ? seen : hidden) = true;
  return seen && hidden;
}

bool same_points(const std::vector<grid_point>& a, const std::vector<grid_point>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].x != b[i].x || a[i].y != b[i].y) return false;
  return true;
}

TEST(Reentrancy, EveryExportAtOnceOnDisjointArraysMatchesSerialCalls) {
  const exports lib;
  std::vector<workload> work;
  for (int w = 0; w < worker_count; ++w) work.emplace_back(w);

  // All threads wait at the gate and start together, so the calls overlap.
  std::vector<std::vector<results>> concurrent(worker_count);
  std::atomic<int> waiting{worker_count};
  std::vector<std::thread> threads;
  for (int w = 0; w < worker_count; ++w) {
    threads.emplace_back([&, w] {
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      for (int r = 0; r < repetitions; ++r)
        concurrent[w].push_back(call_every_export(lib, work[w]));
    });
  }
  for (std::thread& t : threads) t.join();

  for (int w = 0; w < worker_count; ++w) {
    const results serial = call_every_export(lib, work[w]);
    // The serial results themselves must be real work, not untouched buffers.
    ASSERT_TRUE(mixed(serial.perspective) && mixed(serial.ortho));
    ASSERT_TRUE(same_bits(serial.copy, work[w].terrain));
    ASSERT_FALSE(same_bits(serial.eroded, work[w].terrain));
    for (int r = 0; r < repetitions; ++r) {
      const results& got = concurrent[w][r];
      SCOPED_TRACE(testing::Message() << "worker " << w << ", repetition " << r);
      EXPECT_TRUE(same_bits(got.perspective, serial.perspective)) << "camera_mask_perspective";
      EXPECT_TRUE(same_bits(got.ortho, serial.ortho)) << "camera_mask_ortho";
      EXPECT_TRUE(same_bits(got.copy, serial.copy)) << "make_copy";
      EXPECT_TRUE(same_points(got.neighbours, serial.neighbours)) << "get_surrounding_ind";
      EXPECT_TRUE(same_bits(got.eroded, serial.eroded)) << "slumpwork";
    }
  }
}

}  // namespace
