#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>
#if !defined(_WIN32)
#  include <sys/wait.h>
#endif

#include <algorithm>
#include <iterator>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "exports.h"
#include "model/slumpwork_model.h"
#include "slumpwork.h"

#if !defined(_WIN32)
// Defined by the sanitizer runtimes, null in plain builds.  A child that is
// expected to abort sends sanitizer reports here instead of to standard
// error, so that its standard error holds only what the library wrote
// (AddressSanitizer warns about the impossible allocation size before
// returning null).
extern "C" void __sanitizer_set_report_fd(void* fd) __attribute__((weak));
#endif

namespace {

const testing_support::slumpwork_exports& api() { return testing_support::slumpwork_under_test(); }

constexpr int32_t int32_max = std::numeric_limits<int32_t>::max();
constexpr int32_t int32_min = std::numeric_limits<int32_t>::min();

using testing_support::bits_of;
using testing_support::from_bits;

const double inf = std::numeric_limits<double>::infinity();
const double quiet_nan = from_bits(0x7FF8000000000000);
const double nan_with_payload = from_bits(0x7FF800000000BEEF);
const double negative_nan = from_bits(0xFFF8000000000123);
const double signalling_nan = from_bits(0x7FF0000000000001);
const double negative_signalling_nan = from_bits(0xFFF4000000000ABC);
const double smallest_subnormal = std::numeric_limits<double>::denorm_min();
const double largest_subnormal = from_bits(0x000FFFFFFFFFFFFF);
// In a hand-worked result: the NaN that the hardware produces, whatever its
// payload (the model comparison checks the payload).
const double any_nan = quiet_nan;

std::string describe(double value) {
  char text[64];
  snprintf(text, sizeof text, "%a (0x%016llx)", value,
           static_cast<unsigned long long>(bits_of(value)));
  return text;
}

// Equal bit for bit; with `any_nan`, a NaN where a NaN is expected passes
// whatever its payload (for hand-written expectations of produced NaNs).
testing::AssertionResult same_values(const std::vector<double>& actual,
                                     const std::vector<double>& expected, bool any_nan) {
  if (actual.size() != expected.size()) {
    return testing::AssertionFailure()
           << "size " << actual.size() << ", expected " << expected.size();
  }
  for (size_t i = 0; i < actual.size(); ++i) {
    const bool both_nan = std::isnan(actual[i]) && std::isnan(expected[i]);
    if (bits_of(actual[i]) != bits_of(expected[i]) && !(any_nan && both_nan)) {
      return testing::AssertionFailure() << "cell " << i << " is " << describe(actual[i])
                                         << ", expected " << describe(expected[i]);
    }
  }
  return testing::AssertionSuccess();
}

testing::AssertionResult same_bits(const std::vector<double>& actual,
                                   const std::vector<double>& expected) {
  return same_values(actual, expected, false);
}

FILE* temporary_file() {
#if defined(_WIN32)
  // msvcrt's tmpfile() names its files by a counter of the process's own in
  // the drive's root, so test programs that run at once collide; a name
  // from GetTempFileName is unique, and "D" deletes the file on close.
  char folder[MAX_PATH], path[MAX_PATH];
  FILE* file = nullptr;
  if (GetTempPathA(sizeof folder, folder) != 0 && GetTempFileNameA(folder, "nlt", 0, path) != 0)
    file = fopen(path, "w+bD");
#else
  FILE* file = tmpfile();
#endif
  if (file == nullptr) {
    perror("tmpfile");
    abort();
  }
  return file;
}

// What has been written to the file through any descriptor, byte for byte;
// closes it.
std::string contents_and_close(FILE* file) {
  std::string text;
  lseek(fileno(file), 0, SEEK_SET);
  char chunk[256];
  for (ssize_t n; (n = read(fileno(file), chunk, sizeof chunk)) > 0;) {
    text.append(chunk, static_cast<size_t>(n));
  }
  fclose(file);
  return text;
}

// Sends what is written to file descriptor `fd` while `action` runs into a
// temporary file and returns it.  The C streams are flushed on both sides of
// the switch, so that text that printf buffered lands on the side where it
// was written.
template <typename Action>
std::string captured(int fd, Action action) {
  fflush(stdout);
  fflush(stderr);
  FILE* sink = temporary_file();
  const int saved = dup(fd);
  dup2(fileno(sink), fd);
  action();
  fflush(stdout);
  fflush(stderr);
  dup2(saved, fd);
  close(saved);
  return contents_and_close(sink);
}

struct ended_child {
  int status = 0;
  std::string standard_error;
  std::string sanitizer_report;
};

#if !defined(_WIN32)
// qemu-user, which runs the cross-built suite, reports a signal that ends
// the program it runs on that program's standard error, after whatever the
// program wrote; the library wrote everything before it.
std::string without_emulator_report(std::string text) {
  const std::string report = "qemu: uncaught target signal";
  const size_t at = text.rfind(report);
  if (at != std::string::npos && (at == 0 || text[at - 1] == '\n')) text.erase(at);
  return text;
}

// Runs `action` in a forked child and collects how it ended and what it
// wrote on standard error.
template <typename Action>
ended_child run_in_child(Action action) {
  fflush(stdout);
  fflush(stderr);
  FILE* standard_error = temporary_file();
  FILE* sanitizer_report = temporary_file();
  const pid_t child = fork();
  if (child == 0) {
    dup2(fileno(standard_error), 2);
    if (__sanitizer_set_report_fd != nullptr) {
      __sanitizer_set_report_fd(
          reinterpret_cast<void*>(static_cast<intptr_t>(fileno(sanitizer_report))));
    }
    action();
    _exit(0);  // came back: the caller sees a plain exit, not an abort
  }
  ended_child ended;
  if (child < 0 || waitpid(child, &ended.status, 0) != child) {
    perror("fork/waitpid");
    abort();
  }
  ended.standard_error = without_emulator_report(contents_and_close(standard_error));
  ended.sanitizer_report = contents_and_close(sanitizer_report);
  return ended;
}

testing::AssertionResult ended_by_abort(const ended_child& ended) {
  if (WIFSIGNALED(ended.status) && WTERMSIG(ended.status) == SIGABRT) {
    return testing::AssertionSuccess();
  }
  testing::AssertionResult failure = testing::AssertionFailure();
  if (WIFEXITED(ended.status)) {
    failure << "exited with status " << WEXITSTATUS(ended.status);
  } else if (WIFSIGNALED(ended.status)) {
    failure << "ended by signal " << WTERMSIG(ended.status);
  }
  return failure << "\nstandard error: " << ended.standard_error
                 << "\nsanitizer report: " << ended.sanitizer_report;
}

#endif

const std::string allocation_message =
    std::string("Error allocating memory: ") + strerror(ENOMEM) + "\n";

#if defined(_WIN32)
// The C runtime's abort() ends the process with status 3.
bool ended_by_windows_abort(int status) { return status == 3; }
#endif

// Expects `action` to print the allocation message on standard error and
// abort.  On Windows, which has no fork, a GoogleTest death test runs it in
// a new process of this program; the C runtime may add a notice of its own
// after the library's message.
template <typename Action>
void expect_allocation_abort(Action action) {
#if defined(_WIN32)
  EXPECT_EXIT(action(), ended_by_windows_abort, "^" + allocation_message);
#else
  const ended_child ended = run_in_child(action);
  EXPECT_TRUE(ended_by_abort(ended));
  EXPECT_EQ(ended.standard_error, allocation_message);
#endif
}

// ---------------------------------------------------------------------------
// make_copy

// A heap block of exactly the given values, so that AddressSanitizer reports
// any access past its end.
std::unique_ptr<double[]> exact_block(const std::vector<double>& values) {
  std::unique_ptr<double[]> block(new double[values.size()]);
  std::copy(values.begin(), values.end(), block.get());
  return block;
}

std::vector<double> first(const double* values, size_t count) {
  return std::vector<double>(values, values + count);
}

TEST(SlumpworkMakeCopy, KeepsEveryBitPatternInANewBlock) {
  const std::vector<double> patterns = {1.5,
                                        -0.0,
                                        signalling_nan,
                                        inf,
                                        nan_with_payload,
                                        negative_nan,
                                        negative_signalling_nan,
                                        from_bits(0x7FFFFFFFFFFFFFFF),
                                        -inf,
                                        smallest_subnormal,
                                        -largest_subnormal,
                                        0.0};
  const std::unique_ptr<double[]> values = exact_block(patterns);
  double* copy = api().copy(values.get(), static_cast<int32_t>(patterns.size()));
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, values.get());
  EXPECT_TRUE(same_bits(first(copy, patterns.size()), patterns));
  // The copy is the caller's own: writing it leaves the source alone.
  std::fill(copy, copy + patterns.size(), 42.0);
  EXPECT_TRUE(same_bits(first(values.get(), patterns.size()), patterns));
  free(copy);
}

TEST(SlumpworkMakeCopy, CopiesEveryLength) {
  std::mt19937_64 engine(7);
  for (int32_t count : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 1000, 4099}) {
    SCOPED_TRACE(testing::Message() << "count " << count);
    std::vector<double> patterns(static_cast<size_t>(count));
    for (double& value : patterns) value = from_bits(engine());
    const std::unique_ptr<double[]> values = exact_block(patterns);
    double* copy = api().copy(values.get(), count);
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(same_bits(first(copy, patterns.size()), patterns));
    free(copy);
  }
}

// Large copies take the huge-page path of the allocation: the bits still
// arrive unchanged and the caller's errno is left as it was.
TEST(SlumpworkMakeCopy, LargeBlocksKeepBitsAndErrno) {
  for (int32_t count : {(1 << 19) - 1, 1 << 19, (1 << 20) + 3, (1 << 22) + 1}) {
    SCOPED_TRACE(testing::Message() << "count " << count);
    std::vector<double> values(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i)
      values[i] = i % 3 == 0 ? from_bits(0x7FF0000000000001ull + static_cast<uint64_t>(i))
                  : i % 3 == 1 ? -0.0
                               : i * 0.5;
    errno = 12345;
    double* copy = api().copy(values.data(), count);
    EXPECT_EQ(errno, 12345);
    EXPECT_EQ(memcmp(copy, values.data(), values.size() * sizeof(double)), 0);
    free(copy);
  }
}

TEST(SlumpworkMakeCopy, EmptyCopyIsAValidBlockAndPrintsNothing) {
  const double values[1] = {3.0};
  double* copies[2] = {nullptr, nullptr};
  std::string printed_err;
  const std::string printed_out = captured(1, [&] {
    printed_err = captured(2, [&] {
      copies[0] = api().copy(values, 0);
      copies[1] = api().copy(values, 0);
    });
  });
  EXPECT_EQ(printed_out, "");
  EXPECT_EQ(printed_err, "");
  EXPECT_NE(copies[0], nullptr);
  EXPECT_NE(copies[1], nullptr);
  EXPECT_NE(copies[0], copies[1]);
  EXPECT_EQ(values[0], 3.0);
  free(copies[0]);
  free(copies[1]);
}

TEST(SlumpworkMakeCopyDeathTest, NegativeCountReportsAndAborts) {
  const double values[2] = {1.0, 2.0};
  for (int32_t count : {-1, -2, int32_min}) {
    SCOPED_TRACE(testing::Message() << "count " << count);
    expect_allocation_abort([&] { api().copy(values, count); });
  }
}

// ---------------------------------------------------------------------------
// get_surrounding_ind

const char* const wrong_case_message = "Wrong case was passed to get_surrounding_ind : slumpwork";

struct neighbour_case {
  int32_t y, x, direction;
  int32_t expected_x, expected_y;
};

const grid_point unrelated_points[] = {{0, 0}, {int32_min, int32_max}, {-1, 7}, {20, 10}};
const int32_t unread_widths[] = {0, 5, -7, int32_min, int32_max};

// Every case with every `previous` and every `width`: neither may matter
// for a valid code, and nothing may be printed.
void expect_neighbours(const std::vector<neighbour_case>& cases) {
  for (const neighbour_case& c : cases) {
    for (grid_point previous : unrelated_points) {
      for (int32_t width : unread_widths) {
        grid_point p;
        const std::string printed =
            captured(1, [&] { p = api().surrounding(previous, c.y, c.x, c.direction, width); });
        EXPECT_TRUE(p.x == c.expected_x && p.y == c.expected_y && printed.empty())
            << "centre x " << c.x << " y " << c.y << " code " << c.direction << " width " << width
            << " gave (" << p.x << ", " << p.y << "), expected (" << c.expected_x << ", "
            << c.expected_y << "); printed \"" << printed << "\"";
      }
    }
  }
}

TEST(SlumpworkNeighbour, CodesRunThroughTheBlockInReadingOrder) {
  expect_neighbours({
      {10, 20, 0, 19, 9},
      {10, 20, 1, 20, 9},
      {10, 20, 2, 21, 9},
      {10, 20, 3, 19, 10},
      {10, 20, 4, 21, 10},
      {10, 20, 5, 19, 11},
      {10, 20, 6, 20, 11},
      {10, 20, 7, 21, 11},
      // Not clipped to any grid.
      {0, 0, 0, -1, -1},
      {0, 0, 1, 0, -1},
      {0, 0, 2, 1, -1},
      {0, 0, 3, -1, 0},
      {0, 0, 4, 1, 0},
      {0, 0, 5, -1, 1},
      {0, 0, 6, 0, 1},
      {0, 0, 7, 1, 1},
  });
}

TEST(SlumpworkNeighbour, WrapsAtBothEndsOfTheRange) {
  expect_neighbours({
      {int32_max, int32_max, 0, int32_max - 1, int32_max - 1},
      {int32_max, int32_max, 1, int32_max, int32_max - 1},
      {int32_max, int32_max, 2, int32_min, int32_max - 1},
      {int32_max, int32_max, 3, int32_max - 1, int32_max},
      {int32_max, int32_max, 4, int32_min, int32_max},
      {int32_max, int32_max, 5, int32_max - 1, int32_min},
      {int32_max, int32_max, 6, int32_max, int32_min},
      {int32_max, int32_max, 7, int32_min, int32_min},
      {int32_min, int32_min, 0, int32_max, int32_max},
      {int32_min, int32_min, 1, int32_min, int32_max},
      {int32_min, int32_min, 2, int32_min + 1, int32_max},
      {int32_min, int32_min, 3, int32_max, int32_min},
      {int32_min, int32_min, 4, int32_min + 1, int32_min},
      {int32_min, int32_min, 5, int32_max, int32_min + 1},
      {int32_min, int32_min, 6, int32_min, int32_min + 1},
      {int32_min, int32_min, 7, int32_min + 1, int32_min + 1},
      // Each field wraps on its own.
      {int32_min, int32_max, 2, int32_min, int32_max},
      {int32_min, int32_max, 5, int32_max - 1, int32_min + 1},
      {int32_max, int32_min, 0, int32_max, int32_max - 1},
      {int32_max, int32_min, 7, int32_min + 1, int32_min},
  });
}

TEST(SlumpworkNeighbour, InvalidCodePrintsOnceAndReturnsPrevious) {
  for (int32_t direction : {8, 9, -1, -8, int32_min, int32_max}) {
    for (grid_point previous : unrelated_points) {
      SCOPED_TRACE(testing::Message() << "code " << direction << " previous (" << previous.x
                                      << ", " << previous.y << ")");
      grid_point results[3];
      const std::string once =
          captured(1, [&] { results[2] = api().surrounding(previous, 10, 20, direction, 5); });
      EXPECT_EQ(once, wrong_case_message);
      // Without a line end, two messages in a row run together.
      const std::string twice = captured(1, [&] {
        results[0] = api().surrounding(previous, 0, 0, direction, 0);
        results[1] = api().surrounding(previous, int32_max, int32_min, direction, -7);
      });
      EXPECT_EQ(twice, std::string(wrong_case_message) + wrong_case_message);
      for (const grid_point& result : results) {
        EXPECT_EQ(result.x, previous.x);
        EXPECT_EQ(result.y, previous.y);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// slumpwork

// Values written after the caller's cells: a stray read takes them for steep
// drops or NaNs, a stray write changes their bits.
const std::vector<double> guard_values = {-1e300, negative_signalling_nan, -inf, 1e300, -0.0, 7.0};

// Runs the library on `cells`, all of them handed over as `cell_count`,
// twice: in a heap block of exactly that size, where AddressSanitizer
// catches any access past the end, and followed by guard values, which must
// keep their bits.  Both runs must agree bit for bit; returns the result.
std::vector<double> erode(const std::vector<double>& cells, double rate, int32_t iterations,
                          int32_t width, int32_t height) {
  const int32_t cell_count = static_cast<int32_t>(cells.size());
  const std::unique_ptr<double[]> exact = exact_block(cells);
  api().erode(exact.get(), cell_count, rate, iterations, width, height);
  const std::vector<double> result = first(exact.get(), cells.size());

  std::vector<double> guarded = cells;
  guarded.insert(guarded.end(), guard_values.begin(), guard_values.end());
  api().erode(guarded.data(), cell_count, rate, iterations, width, height);
  const std::vector<double> after_last(guarded.begin() + cell_count, guarded.end());
  EXPECT_TRUE(same_bits(after_last, guard_values)) << "values after the last cell changed";
  guarded.resize(cells.size());
  EXPECT_TRUE(same_bits(guarded, result)) << "the guarded run differs from the exact one";
  return result;
}

std::vector<double> model_erode(std::vector<double> cells, double rate, int32_t iterations,
                                int32_t width, int32_t height) {
  model::slumpwork(cells.data(), static_cast<int32_t>(cells.size()), rate, iterations, width,
                   height);
  return cells;
}

struct erosion_case {
  const char* what;
  int32_t width, height;
  double rate;
  int32_t iterations;
  std::vector<double> before, after;
};

// The hand-worked result (any NaN where a NaN is expected) and the model's,
// bit for bit.
void expect_erosion(const std::vector<erosion_case>& cases) {
  for (const erosion_case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<double> result = erode(c.before, c.rate, c.iterations, c.width, c.height);
    EXPECT_TRUE(same_values(result, c.after, true));
    EXPECT_TRUE(same_bits(result, model_erode(c.before, c.rate, c.iterations, c.width, c.height)));
  }
}

TEST(SlumpworkErosion, SnapshotDecidesAndLiveGridCarriesTheMoves) {
  expect_erosion({
      // Cell 1 decides from its snapshot 2, not its live 2.5.
      {"3 2 0", 3, 1, 0.5, 1, {3, 2, 0}, {2.5, 1.5, 1.0}},
      {"3 2 0 in a column", 1, 3, 0.5, 1, {3, 2, 0}, {2.5, 1.5, 1.0}},
      // Second pass from 2.5 1.5 1.0.
      {"3 2 0, two passes", 3, 1, 0.5, 2, {3, 2, 0}, {2, 1.75, 1.25}},
      {"swap back and forth, two passes", 2, 1, 1.0, 2, {5, 1}, {5, 1}},
      {"swap back and forth, three passes", 2, 1, 1.0, 3, {5, 1}, {1, 5}},
      {"a flat grid stays", 4, 3, 0.5, 3, std::vector<double>(12, 7.0),
       std::vector<double>(12, 7.0)},
      {"a flat grid stays at any rate", 4, 3, quiet_nan, 3, std::vector<double>(12, -2.0),
       std::vector<double>(12, -2.0)},
  });
}

TEST(SlumpworkErosion, ChoosesTheLargestStrictDropLowestCodeOnTies) {
  expect_erosion({
      {"peak of 9: eight equal drops, code 0 wins", 3, 3, 0.5, 1,
       {0, 0, 0, 0, 9, 0, 0, 0, 0},
       {4.5, 0, 0, 0, 4.5, 0, 0, 0, 0}},
      {"diagonal drop is the plain difference", 2, 2, 0.5, 1, {5, 4, 4, 1}, {3, 2.5, 2.5, 6}},
      {"tie of codes 4, 6, 7: code 4 wins", 2, 2, 0.5, 1, {5, 1, 1, 1}, {3, 3, 1, 1}},
      {"tie of codes 0, 1, 3: code 0 wins", 2, 2, 0.5, 1, {1, 1, 1, 5}, {3, 1, 1, 3}},
      {"tie of codes 2 and 5 around the centre", 3, 3, 0.5, 1,
       {9, 9, 1, 9, 9, 9, 1, 9, 9},
       {9, 5, 13, 5, 5, 5, 9, 5, 9}},
      // Cell 1 sees -1 towards code 3 and +1 towards code 4: only a
      // positive drop counts, however large its magnitude on the other side.
      {"equal drops of opposite signs", 3, 1, 0.5, 1, {3, 2, 1}, {2.5, 2, 1.5}},
      {"larger uphill than downhill", 3, 1, 0.5, 1, {9, 2, 1}, {5.5, 5, 1.5}},
      {"two cells in a row, rate 1 swaps", 2, 1, 1.0, 1, {5, 1}, {1, 5}},
      {"two cells in a row, rate 0.5 levels", 2, 1, 0.5, 1, {5, 1}, {3, 3}},
      {"two cells in a column, rate 1 swaps", 1, 2, 1.0, 1, {5, 1}, {1, 5}},
      {"two cells in a column, rate 0.5 levels", 1, 2, 0.5, 1, {5, 1}, {3, 3}},
  });
}

// Border cells see only neighbours inside the grid: an index computed
// without the column check would reach the far end of another row.
TEST(SlumpworkErosion, BordersKeepToTheGrid) {
  expect_erosion({
      // Cell 2 of a column would reach cell 0 through code 0 if the
      // missing column were taken for an index offset.
      {"one column", 1, 3, 0.5, 1, {0, 5, 9}, {2.5, 4.5, 7}},
      {"one row", 3, 1, 0.5, 1, {0, 5, 9}, {2.5, 4.5, 7}},
      {"one column of four", 1, 4, 0.5, 1, {4, 1, 3, 0}, {2.5, 2.5, 1.5, 1.5}},
      {"one row of four", 4, 1, 0.5, 1, {4, 1, 3, 0}, {2.5, 2.5, 1.5, 1.5}},
      // The last cell of row 0 would see the first of row 1 through code 4.
      // Three cells give to the same low cell.
      {"right edge does not wrap to the next row", 3, 2, 0.5, 1,
       {5, 5, 5, 0, 5, 5},
       {2.5, 2.5, 5, 7.5, 2.5, 5}},
      // The first cell of row 2 would see the last of row 0 through code 0.
      {"left edge does not wrap to the previous row", 2, 3, 0.5, 1,
       {5, 0, 5, 5, 5, 5},
       {2.5, 7.5, 2.5, 2.5, 5, 5}},
      {"single cell", 1, 1, 1.0, 2, {5}, {5}},
  });
}

TEST(SlumpworkErosion, NanNeverGivesNorIsChosen) {
  expect_erosion({
      {"5 NaN 0 at rate 0.5", 3, 1, 0.5, 1, {5, quiet_nan, 0}, {5, quiet_nan, 0}},
      {"5 NaN 0 at rate 1", 3, 1, 1.0, 1, {5, nan_with_payload, 0}, {5, nan_with_payload, 0}},
      {"5 NaN 0 at rate -1", 3, 1, -1.0, 1, {5, negative_nan, 0}, {5, negative_nan, 0}},
      {"5 NaN 0 at rate NaN", 3, 1, quiet_nan, 1, {5, signalling_nan, 0}, {5, signalling_nan, 0}},
      {"NaN 5 0", 3, 1, 0.5, 1, {nan_with_payload, 5, 0}, {nan_with_payload, 2.5, 2.5}},
      // A NaN cell keeps its bits, signalling ones included.
      {"NaN in a corner, two passes", 2, 2, 0.5, 2, {negative_signalling_nan, 4, 3, 9},
       {negative_signalling_nan, 6.25, 5, 4.75}},
      {"NaN rate: givers and receivers only", 3, 1, quiet_nan, 1, {0, 0, 5}, {0, any_nan, any_nan}},
      {"NaN rate everywhere", 3, 1, nan_with_payload, 1, {3, 2, 0}, {any_nan, any_nan, any_nan}},
      {"negative NaN rate", 2, 2, negative_nan, 1, {5, 4, 4, 1},
       {any_nan, any_nan, any_nan, any_nan}},
  });
}

TEST(SlumpworkErosion, SignedZerosInfinitiesAndSubnormals) {
  expect_erosion({
      // The writes happen even when the amount is zero.
      {"rate 0 turns a receiving -0 into +0", 2, 1, 0.0, 1, {1, -0.0}, {1, 0.0}},
      {"rate -0 keeps a receiving -0", 2, 1, -0.0, 1, {1, -0.0}, {1, -0.0}},
      {"rate 0 keeps a giving -0", 2, 1, 0.0, 1, {-0.0, -1}, {-0.0, -1}},
      {"-0 beside +0 is no drop", 2, 1, 1.0, 1, {0.0, -0.0}, {0.0, -0.0}},
      {"+0 beside -0 is no drop", 2, 1, 1.0, 1, {-0.0, 0.0}, {-0.0, 0.0}},
      {"infinite drop times 0", 2, 1, 0.0, 1, {inf, 0}, {any_nan, any_nan}},
      {"infinite drop to -inf times 0", 2, 1, 0.0, 1, {0, -inf}, {any_nan, any_nan}},
      {"infinite drop at rate 0.5", 2, 1, 0.5, 1, {inf, 0}, {any_nan, inf}},
      {"inf beside inf is no drop", 2, 1, 0.5, 1, {inf, inf}, {inf, inf}},
      {"-inf beside -inf is no drop", 2, 1, 0.5, 1, {-inf, -inf}, {-inf, -inf}},
      {"drop that overflows", 2, 1, 0.5, 1, {1e308, -1e308}, {-inf, inf}},
      {"subnormal drop moves at rate 1", 2, 1, 1.0, 1, {smallest_subnormal, 0},
       {0, smallest_subnormal}},
      {"subnormal drop above -0", 2, 1, 1.0, 1, {smallest_subnormal, -0.0},
       {0, smallest_subnormal}},
      {"subnormal drop below zero", 2, 1, 1.0, 1, {0, -smallest_subnormal},
       {-smallest_subnormal, 0}},
      {"subnormal rate", 2, 1, smallest_subnormal, 1, {1, 0}, {1, smallest_subnormal}},
      {"subnormal cells in a 2x2", 2, 2, 0.5, 1,
       {largest_subnormal, smallest_subnormal, -largest_subnormal, 0},
       {0, from_bits(0x8007FFFFFFFFFFFF), std::numeric_limits<double>::min(),
        from_bits(0x8008000000000000)}},
  });
}

TEST(SlumpworkErosion, RateIsUsedAsItComes) {
  expect_erosion({
      {"negative rate moves uphill", 2, 1, -0.5, 1, {5, 1}, {7, -1}},
      {"rate above 1 overshoots", 2, 1, 2.0, 1, {5, 1}, {-3, 9}},
      {"infinite rate", 2, 1, inf, 1, {5, 1}, {-inf, inf}},
      {"negative infinite rate", 2, 1, -inf, 1, {5, 1}, {inf, -inf}},
      {"rate 0 on finite values", 3, 3, 0.0, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9},
       {1, 2, 3, 4, 5, 6, 7, 8, 9}},
  });
}

TEST(SlumpworkErosion, NoPassNoChange) {
  const std::vector<double> cells = {9, 0, 4, 1, 7, 2};
  for (int32_t iterations : {0, -1, int32_min}) {
    // No pass means no snapshot, so not even a negative cell_count aborts.
    for (int32_t cell_count : {6, -1, int32_min}) {
      SCOPED_TRACE(testing::Message()
                   << "iterations " << iterations << " cell_count " << cell_count);
      std::vector<double> grid = cells;
      api().erode(grid.data(), cell_count, 0.5, iterations, 3, 2);
      EXPECT_TRUE(same_bits(grid, cells));
    }
  }
}

TEST(SlumpworkErosion, EmptyOrNegativeSidesChangeNothing) {
  const std::vector<double> cells = {9, 0, 4, 1, 7, 2, 8, 3, -5};
  const int32_t sides[][2] = {
      {0, 3}, {3, 0}, {0, 0}, {-1, 3}, {3, -1},
      {-3, -3},  // a product that matches the 9 values
      {int32_min, -1}, {-1, int32_min}, {int32_min, int32_min}, {int32_min, 9}, {9, int32_min},
  };
  for (const auto& side : sides) {
    SCOPED_TRACE(testing::Message() << "width " << side[0] << " height " << side[1]);
    EXPECT_TRUE(same_bits(erode(cells, 0.5, 2, side[0], side[1]), cells));
  }
  // An empty grid over no values at all.
  EXPECT_TRUE(same_bits(erode({}, 0.5, 2, 0, 0), {}));
}

TEST(SlumpworkErosion, ValuesBeyondTheGridAreNeitherReadNorChanged) {
  // Trailing values that would make steep drops if they were taken for
  // neighbours.
  expect_erosion({
      {"2x2 over 7 values", 2, 2, 0.5, 1,
       {5, 4, 4, 1, -100, negative_signalling_nan, -inf},
       {3, 2.5, 2.5, 6, -100, negative_signalling_nan, -inf}},
      {"1x1 over 3 values", 1, 1, 0.5, 2, {5, 0, -1}, {5, 0, -1}},
      {"3x1 over 6 values", 3, 1, 0.5, 1, {0, 5, 9, -50, -50, -50}, {2.5, 4.5, 7, -50, -50, -50}},
      {"1x3 over 4 values", 1, 3, 0.5, 1, {0, 5, 9, -50}, {2.5, 4.5, 7, -50}},
  });
}

// A grid with more cells than cell_count covers, or more than a signed 32-bit
// index reaches, is refused as a whole: nothing outside the first cell_count
// values is touched and the grid stays as it was.  Several of the products
// wrap in 32 bits to a value that looks harmless.
TEST(SlumpworkErosion, GridLargerThanItsValuesIsLeftAlone) {
  struct oversized {
    const char* what;
    int32_t width, height, cell_count;
  };
  const oversized grids[] = {
      {"3x3 over 8 values", 3, 3, 8},
      {"3x2 over 5 values", 3, 2, 5},
      {"2x1 over 1 value", 2, 1, 1},
      {"1x2 over 1 value", 1, 2, 1},
      {"2x2 over no value", 2, 2, 0},
      {"65536 squared wraps to 0", 65536, 65536, 4},
      {"65536 x 32768 wraps to the smallest int32", 65536, 32768, 4},
      {"2 x int32 max wraps to -2", 2, int32_max, 4},
      {"int32 max x 2 wraps to -2", int32_max, 2, 4},
      {"46341 squared wraps negative", 46341, 46341, 4},
      {"int32 max squared wraps to 1", int32_max, int32_max, 1},
      {"65537 squared wraps to the cell count", 65537, 65537, 131073},
  };
  for (const oversized& grid : grids) {
    std::vector<double> cells(static_cast<size_t>(grid.cell_count));
    for (size_t i = 0; i < cells.size(); ++i) cells[i] = i % 3 == 0 ? 9.0 : i % 3 == 1 ? 0.0 : -4.5;
    for (double rate : {0.5, 1.0, quiet_nan}) {
      for (int32_t iterations : {1, 3}) {
        SCOPED_TRACE(testing::Message() << grid.what << ", rate " << rate << ", " << iterations
                                        << " passes");
        EXPECT_TRUE(same_bits(erode(cells, rate, iterations, grid.width, grid.height), cells));
      }
    }
  }
}

TEST(SlumpworkErosion, NothingIsPrinted) {
  std::vector<double> grid = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, quiet_nan, inf, -inf, 0};
  std::string printed_err;
  const std::string printed_out = captured(1, [&] {
    printed_err = captured(2, [&] { api().erode(grid.data(), 16, 0.5, 3, 4, 4); });
  });
  EXPECT_EQ(printed_out, "");
  EXPECT_EQ(printed_err, "");
}

TEST(SlumpworkErosionDeathTest, NegativeCellCountReportsAndAbortsOnTheFirstPass) {
  struct call {
    int32_t cell_count, iterations, width, height;
  };
  // Even an empty grid takes its snapshot first.
  const call calls[] = {{-1, 1, 0, 0}, {-1, 1, 3, 1}, {int32_min, 5, -4, 2}, {-6, int32_max, 3, 2}};
  for (const call& c : calls) {
    SCOPED_TRACE(testing::Message() << "cell_count " << c.cell_count << " iterations "
                                    << c.iterations << " width " << c.width << " height "
                                    << c.height);
    double grid[6] = {9, 0, 4, 1, 7, 2};
    expect_allocation_abort(
        [&] { api().erode(grid, c.cell_count, 0.5, c.iterations, c.width, c.height); });
  }
}

// ---------------------------------------------------------------------------
// Against the model: shapes and values that a vectorised kernel treats
// apart, and a seeded random search.

// How a random grid is filled: small integers (ties and flat stretches)
// with the given share, then special values with the given share, the rest
// spread over [-100, 100].
struct grid_kind {
  const char* name;
  double plateau_share, special_share;
};

const grid_kind grid_kinds[] = {
    {"plateau", 1.0, 0.0},
    {"spread", 0.2, 0.0},
    {"special", 0.5, 1.0},
};

// Signed zeros, subnormals, infinities, NaNs and values whose differences
// overflow.
const double special_cells[] = {0.0,
                                -0.0,
                                smallest_subnormal,
                                -smallest_subnormal,
                                largest_subnormal,
                                -largest_subnormal,
                                inf,
                                -inf,
                                quiet_nan,
                                nan_with_payload,
                                negative_nan,
                                signalling_nan,
                                negative_signalling_nan,
                                1e308,
                                -1e308,
                                0.1};

const double special_rates[] = {0.0,  -0.0,      1.0,          0.5,
                                0.25, -0.5,      -1.0,         1.5,
                                2.0,  0.1,       quiet_nan,    negative_nan,
                                signalling_nan,  inf,          -inf,
                                smallest_subnormal,  -smallest_subnormal, largest_subnormal};

class grid_maker {
 public:
  explicit grid_maker(uint64_t seed) : engine_(seed) {}

  int32_t between(int32_t low, int32_t high) {
    return std::uniform_int_distribution<int32_t>(low, high)(engine_);
  }
  bool chance(double p) { return std::bernoulli_distribution(p)(engine_); }
  double uniform(double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(engine_);
  }
  template <typename T, size_t n>
  const T& pick(const T (&choices)[n]) {
    return choices[between(0, static_cast<int32_t>(n) - 1)];
  }

  std::vector<double> cells(const grid_kind& kind, size_t count) {
    std::vector<double> values(count);
    for (double& value : values) {
      if (chance(kind.plateau_share)) {
        value = between(-1, 3);
      } else if (chance(kind.special_share)) {
        value = pick(special_cells);
      } else {
        value = uniform(-100, 100);
      }
    }
    return values;
  }

  double rate() {
    if (chance(0.2)) return uniform(0, 1);
    if (chance(0.1)) return uniform(-3, 3);
    return pick(special_rates);
  }

 private:
  std::mt19937_64 engine_;
};

bool all_finite(const std::vector<double>& values) {
  return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

// Neumaier's compensated sum: exact to about one rounding of the result.
double compensated_sum(const std::vector<double>& values) {
  double sum = 0, compensation = 0;
  for (double value : values) {
    const double t = sum + value;
    compensation += std::fabs(sum) >= std::fabs(value) ? (sum - t) + value : (value - t) + sum;
    sum = t;
  }
  return sum + compensation;
}

double magnitude_sum(const std::vector<double>& values) {
  double sum = 0;
  for (double value : values) sum += std::fabs(value);
  return sum;
}

// How far the sum of a finite grid may drift over the passes.  A move
// subtracts an amount from the giver and adds the same amount to the
// receiver, so the exact sum is kept and only the two roundings remain, each
// within half an ulp of the value written.  No live value in a pass exceeds
// M (1 + 18 |rate|), M the largest magnitude in the pass's snapshot: a cell
// gives once and receives at most eight times, each time |rate| times a drop
// of at most 2M.  Infinite when a pass leaves the finite range.
double sum_drift_bound(std::vector<double> cells, double rate, int32_t iterations, int32_t width,
                       int32_t height) {
  const double half_ulp = 0x1p-53;
  const size_t grid_cells = static_cast<size_t>(width) * static_cast<size_t>(height);
  double bound = 0;
  for (int32_t pass = 0; pass < iterations; ++pass) {
    double largest = 0;
    for (size_t i = 0; i < grid_cells; ++i) largest = std::max(largest, std::fabs(cells[i]));
    const double live_bound = largest * (1 + 18 * std::fabs(rate)) * (1 + 0x1p-40);
    bound += 2.0 * static_cast<double>(grid_cells) * (half_ulp * live_bound + smallest_subnormal);
    model::slumpwork(cells.data(), static_cast<int32_t>(cells.size()), rate, 1, width, height);
    if (!all_finite(cells)) return inf;
  }
  return bound;
}

// Every width to 20 covers the vector tails of each unit; the wider ones
// straddle vector multiples and the boundaries of a kernel that works the
// grid in strips of a few hundred columns.
std::vector<int32_t> swept_widths() {
  std::vector<int32_t> widths;
  for (int32_t width = 1; width <= 20; ++width) widths.push_back(width);
  for (int32_t width : {31, 32, 33, 63, 64, 65, 255, 256, 257, 258, 511, 512, 513, 514, 600, 1031})
    widths.push_back(width);
  return widths;
}

TEST(SlumpworkErosionAgainstModel, SweptWidthsAndHeightsToFive) {
  grid_maker maker(0x51u);
  for (int32_t width : swept_widths()) {
    for (int32_t height = 1; height <= 5; ++height) {
      for (const grid_kind& kind : grid_kinds) {
        const std::vector<double> cells =
            maker.cells(kind, static_cast<size_t>(width) * static_cast<size_t>(height));
        for (double rate : {0.5, 1.0, -0.75, 0.0}) {
          SCOPED_TRACE(testing::Message() << width << "x" << height << " " << kind.name
                                          << " rate " << rate);
          ASSERT_TRUE(same_bits(erode(cells, rate, 2, width, height),
                                model_erode(cells, rate, 2, width, height)));
        }
      }
    }
  }
}

TEST(SlumpworkErosionAgainstModel, SeededRandomGridsAndRates) {
  const uint64_t seed = 0x5EED2024u;
  grid_maker maker(seed);
  int sums_checked = 0;
  for (int trial = 0; trial < 2000; ++trial) {
    const bool wide = maker.chance(0.05);
    const int32_t width = wide                ? maker.between(200, 800)
                          : maker.chance(0.9) ? maker.between(1, 24)
                                              : maker.between(25, 70);
    const int32_t height = wide ? maker.between(1, 4) : maker.between(1, 8);
    const int32_t iterations = maker.between(1, 4);
    const size_t trailing = static_cast<size_t>(maker.between(0, 3));
    const grid_kind& kind = maker.pick(grid_kinds);
    const std::vector<double> cells =
        maker.cells(kind, static_cast<size_t>(width) * static_cast<size_t>(height) + trailing);
    const double rate = maker.rate();
    SCOPED_TRACE(testing::Message() << "seed " << seed << " trial " << trial << ": " << width
                                    << "x" << height << " + " << trailing << ", "
                                    << kind.name << ", rate " << describe(rate)
                                    << ", " << iterations << " passes");
    const std::vector<double> result = erode(cells, rate, iterations, width, height);
    ASSERT_TRUE(same_bits(result, model_erode(cells, rate, iterations, width, height)));

    if (!all_finite(cells) || !std::isfinite(rate)) continue;
    // The two sums themselves carry an error of about one rounding each.
    const double tolerance = sum_drift_bound(cells, rate, iterations, width, height) +
                             0x1p-52 * (magnitude_sum(cells) + magnitude_sum(result));
    if (!std::isfinite(tolerance)) continue;  // values or sums beyond the finite range
    EXPECT_LE(std::fabs(compensated_sum(result) - compensated_sum(cells)), tolerance);
    ++sums_checked;
  }
  // Keeps the generator from drifting into grids that never reach the check.
  EXPECT_GT(sums_checked, 200);
}

}  // namespace
