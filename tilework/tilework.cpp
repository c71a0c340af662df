// Host-side helpers: erosion in cache-sized tiles and camera masks, spread
// over threads of the call's own.  tilework.h states the contract.
//
// Every result comes from the export the host passed in; this file only
// copies values between the caller's arrays and buffers of each thread's
// own, and widens float32 coordinates, which is exact.  It allocates with
// malloc and starts threads with pthreads (Win32 threads on Windows): no C++
// runtime at run time.
#include "tilework.h"

#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#if defined(_WIN32)
// Win32 threads behind the pthread calls, and the cache sizes from the
// processor information; Windows has no address-space limit to heed.
#  include "win32_threads.h"
#else
#  include <pthread.h>
#  include <sys/resource.h>
#  include <unistd.h>
#endif

#include <atomic>

#if defined(__x86_64__)
#  include <immintrin.h>
#endif

#include "fp_environment.h"
#include "units.h"

namespace {

// --- Sizes --------------------------------------------------------------------

// Cells of the grid, on each side, that one pass's result at a cell depends
// on: its own choice reads its eight neighbours, and a neighbour that may
// give to it reads theirs.
constexpr int64_t halo_per_pass = 2;
// Passes per round: more passes share one copy of each tile in and out,
// fewer keep its halo thin.  On one thread at 4096², 4 passes gave 0.82-0.86
// of the in-cache rate where 3, 5 and 6 gave 0.76-0.85; on 8 threads 4 led
// too (0.63-0.68 of the bound against 0.60-0.64 at 6 and 0.56-0.60 at 8).
constexpr int32_t default_passes_per_round = 4;
// The share of a core's private cache, in sixteenths, that a tile's buffer
// and the snapshot the export takes of it fill together; the rest holds the
// carries and the grid rows on their way in and out.  Tiles that fill the
// whole cache ran at 0.73-0.78 of the in-cache rate on one thread, against
// 0.82-0.88 at 13/16.
constexpr int64_t cache_sixteenths = 13;
// Grid rows asked for ahead of the one being copied into a tile's buffer:
// with 4, the copies in and out took 0.6 ns per cell and round instead of
// 1.0 (one thread, 4096²).
constexpr int64_t rows_ahead = 4;
// A core's private cache when neither sysconf nor /sys says.
constexpr int64_t fallback_cache_bytes = int64_t{1} << 20;
// Cells a thread must have before another thread is worth its halos and its
// share of every round's hand-over.
constexpr int64_t min_cells_per_thread = int64_t{1} << 17;
// Runs of tile rows per thread: more than one lets a thread on a fast core
// take over runs from one on a slow core (on 8 threads at 4096² and 8192²,
// 4 measured as fast as 2, 8 and 16 or faster).
constexpr int64_t runs_per_thread = 4;
// Masks: the fewest points worth a thread, and tasks per thread, so that
// threads that a busy machine slows down take fewer.
constexpr int64_t min_points_per_thread = 65536;
constexpr int64_t mask_tasks_per_thread = 8;
// Stack of each started thread: the work is flat loops and library calls.
constexpr size_t thread_stack_bytes = size_t{1} << 20;
// Address space that the C library maps, for a moment, to give a thread its
// own allocator pool (see threads_within_address_limit).
constexpr int64_t pool_mapping_bytes = int64_t{128} << 20;

// For a >= 0 and b > 0, without forming a + b.
int64_t ceil_div(int64_t a, int64_t b) { return a / b + (a % b != 0); }
int64_t min64(int64_t a, int64_t b) { return a < b ? a : b; }
int64_t max64(int64_t a, int64_t b) { return a > b ? a : b; }

// Where share `part` (0..parts) of `total` begins when it is split into
// `parts` shares as even as can be, the first total % parts of them one
// longer: never more than total, so it cannot overflow where total * part
// would.
int64_t share_start(int64_t total, int64_t parts, int64_t part) {
  return total / parts * part + min64(part, total % parts);
}

int64_t integer_sqrt(int64_t n) {
  int64_t root = 0;
  for (int64_t step = int64_t{1} << 31; step > 0; step >>= 1) {
    if ((root + step) <= n / (root + step)) root += step;
  }
  return root;
}

#if defined(_WIN32)
// Bytes of the data (or unified) cache of `level` that the processor
// information lists first, 0 when it lists none.
int64_t windows_cache_bytes(int level) {
  DWORD length = 0;
  GetLogicalProcessorInformationEx(RelationCache, nullptr, &length);
  if (length == 0) return 0;
  unsigned char* buffer = static_cast<unsigned char*>(malloc(length));
  if (buffer == nullptr) return 0;
  int64_t bytes = 0;
  if (GetLogicalProcessorInformationEx(
          RelationCache, reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buffer), &length)) {
    for (DWORD offset = 0; offset < length && bytes == 0;) {
      const auto* entry = reinterpret_cast<const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buffer + offset);
      if (entry->Size == 0) break;
      const CACHE_RELATIONSHIP& cache = entry->Cache;
      if (entry->Relationship == RelationCache && cache.Level == level &&
          (cache.Type == CacheData || cache.Type == CacheUnified)) {
        bytes = cache.CacheSize;
      }
      offset += entry->Size;
    }
  }
  free(buffer);
  return bytes;
}
#endif

// Bytes of one core's first-level data cache, 32 KiB when not reported.
int64_t first_level_cache_bytes() {
#if defined(_WIN32)
  const int64_t reported = windows_cache_bytes(1);
  if (reported > 0) return reported;
#elif defined(_SC_LEVEL1_DCACHE_SIZE)
  const long reported = sysconf(_SC_LEVEL1_DCACHE_SIZE);
  if (reported > 0) return reported;
#endif
  return int64_t{32} << 10;
}

// Bytes of one core's private cache: the second level as the C library
// reports it, else as /sys lists it, else the fallback.
int64_t private_cache_bytes() {
#if defined(_WIN32)
  const int64_t reported = windows_cache_bytes(2);
  return reported > 0 ? reported : fallback_cache_bytes;
#else
#ifdef _SC_LEVEL2_CACHE_SIZE
  const long reported = sysconf(_SC_LEVEL2_CACHE_SIZE);
  if (reported > 0) return reported;
#endif
  for (int index = 0; index < 8; ++index) {
    char path[96];
    snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu0/cache/index%d/level", index);
    FILE* file = fopen(path, "r");
    if (file == nullptr) break;
    int level = 0;
    const bool read_level = fscanf(file, "%d", &level) == 1;
    fclose(file);
    if (!read_level || level != 2) continue;
    snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu0/cache/index%d/size", index);
    file = fopen(path, "r");
    if (file == nullptr) break;
    long long size = 0;
    char unit = 0;
    const int fields = fscanf(file, "%lld%c", &size, &unit);
    fclose(file);
    if (fields >= 1 && size > 0) {
      if (unit == 'K') size <<= 10;
      if (unit == 'M') size <<= 20;
      return size;
    }
  }
  return fallback_cache_bytes;
#endif
}

// The most threads, up to `wanted`, that the address-space limit (RLIMIT_AS)
// leaves room for when each allocates blocks of `member_bytes` at once.
// The C library gives each thread an allocator pool of its own, which
// reserves 64 MiB of address space and, to align it, maps twice that for a
// moment.  A thread that cannot have one maps each block on its own and
// tries again at its next allocation, so under a tight limit the threads'
// passing reservations take the room that another thread's block needed at
// that moment, and the erosion export ends the process.  With less room
// than every thread's pool, the work runs on the calling thread alone.
int32_t threads_within_address_limit(int32_t wanted, size_t member_bytes) {
#if defined(_WIN32)
  // Windows has no such limit, and its heap reserves no pool per thread.
  (void)member_bytes;
  return wanted;
#else
  struct rlimit limit;
  if (wanted <= 1 || getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return wanted;
  }
  long long pages = -1;
  if (FILE* statm = fopen("/proc/self/statm", "r")) {
    if (fscanf(statm, "%lld", &pages) != 1) pages = -1;
    fclose(statm);
  }
  const long page_bytes = sysconf(_SC_PAGESIZE);
  if (pages < 0 || page_bytes <= 0) return 1;
  const int64_t used = pages * page_bytes;
  const int64_t room = static_cast<int64_t>(limit.rlim_cur) - used;
  const int64_t each = pool_mapping_bytes + static_cast<int64_t>(thread_stack_bytes) +
                       2 * static_cast<int64_t>(member_bytes);
  const int64_t fit = room / each;
  return fit >= wanted ? wanted : 1;
#endif
}

// --- A team of threads for one call -------------------------------------------
//
// The calling thread is member 0.  The others are started first; each
// allocates a block of the memory that its share of the work allocates at
// once (the erosion export's snapshot, which the export cannot do without)
// and waits at a gate with it.  Only when every member has started and has
// its block does the gate open (and the blocks go back for the work to
// take), so that a thread that cannot be started, or memory that cannot be
// had, ends the call before anything was read or written, and the call
// never waits on a thread that does not exist.
//
// Work that allocates nothing and whose members need not meet (the masks)
// runs ungated: each member starts on the tasks as soon as it runs, and a
// thread that cannot be started leaves its share to the others, since any
// number of members give the same result.

using work_fn = void (*)(void* job, int32_t member);

struct team {
  pthread_mutex_t lock;
  pthread_cond_t changed;
  int gate;         // 0 closed, 1 open: work, 2 open: leave
  int32_t ready;    // members started and checked
  bool all_ready;   // no member found its memory missing
  work_fn work;
  void* job;
  bool gated;
  size_t member_bytes;  // what each member's work allocates at once
};

struct member_start {
  team* shared;
  int32_t index;
};

// A block of `bytes` taken from this thread's allocator pool, the one that
// this thread's own allocations will come from; null when it cannot be had.
void* hold(size_t bytes) {
  static char nothing;
  return bytes != 0 ? malloc(bytes) : &nothing;
}
void release(void* block, size_t bytes) {
  if (bytes != 0) free(block);
}

void* member_main(void* argument) {
  const member_start* start = static_cast<const member_start*>(argument);
  team* shared = start->shared;
  // A new thread inherits its creator's floating-point environment; the
  // work runs in the default one, as the libraries' own calls do.
  if (!shared->gated) {
    numeric::in_default_environment(shared->work, shared->job, start->index);
    return nullptr;
  }
  // Every member holds its block until all have one: the blocks are
  // available at once, as the work will need them.
  void* block = hold(shared->member_bytes);
  pthread_mutex_lock(&shared->lock);
  ++shared->ready;
  if (block == nullptr) shared->all_ready = false;
  pthread_cond_broadcast(&shared->changed);
  while (shared->gate == 0) pthread_cond_wait(&shared->changed, &shared->lock);
  const bool works = shared->gate == 1;
  pthread_mutex_unlock(&shared->lock);
  if (block != nullptr) release(block, shared->member_bytes);
  if (works) numeric::in_default_environment(shared->work, shared->job, start->index);
  return nullptr;
}

// Runs work(job, m) for m in 0..size-1 at once, member 0 on the calling
// thread, and returns once every member has returned.  Gated, each member,
// the caller too, first holds a block of member_bytes until every member has
// one, and ENOMEM or EAGAIN come back, having run nothing, when the threads
// or that memory cannot be had.  Ungated (member_bytes 0), the work runs on
// the members that could be started.
int run_team(team* shared, work_fn work, void* job, int32_t size, size_t member_bytes,
             bool gated) {
  shared->work = work;
  shared->job = job;
  shared->gated = gated;
  shared->member_bytes = member_bytes;
  if (size <= 1) {
    void* block = hold(member_bytes);
    if (block == nullptr) return ENOMEM;
    release(block, member_bytes);
    numeric::in_default_environment(work, job, 0);
    return 0;
  }
  pthread_t* threads = static_cast<pthread_t*>(malloc(sizeof(pthread_t) * size));
  member_start* starts = static_cast<member_start*>(malloc(sizeof(member_start) * size));
  if (threads == nullptr || starts == nullptr) {
    free(threads);
    free(starts);
    return ENOMEM;
  }
  pthread_mutex_init(&shared->lock, nullptr);
  pthread_cond_init(&shared->changed, nullptr);
  shared->gate = 0;
  shared->ready = 0;
  shared->all_ready = true;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, thread_stack_bytes);
  int32_t started = 0;
  int status = 0;
  for (int32_t member = 1; member < size; ++member) {
    starts[member] = member_start{shared, member};
    if (pthread_create(&threads[member], &attributes, member_main, &starts[member]) != 0) {
      status = EAGAIN;
      break;
    }
    ++started;
  }
  pthread_attr_destroy(&attributes);
  if (gated) {
    void* block = hold(member_bytes);
    pthread_mutex_lock(&shared->lock);
    while (shared->ready < started) pthread_cond_wait(&shared->changed, &shared->lock);
    if (status == 0 && !(block != nullptr && shared->all_ready)) status = ENOMEM;
    shared->gate = status == 0 ? 1 : 2;
    pthread_cond_broadcast(&shared->changed);
    pthread_mutex_unlock(&shared->lock);
    if (block != nullptr) release(block, member_bytes);
  } else {
    status = 0;
  }
  if (status == 0) numeric::in_default_environment(work, job, 0);
  for (int32_t member = 1; member <= started; ++member) pthread_join(threads[member], nullptr);
  pthread_cond_destroy(&shared->changed);
  pthread_mutex_destroy(&shared->lock);
  free(threads);
  free(starts);
  return status;
}

// Buffers that a call holds, released together.
struct allocations {
  static constexpr int most = 8;
  void* blocks[most];
  int count = 0;
  bool failed = false;
  void* take(size_t bytes) {
    if (failed || count == most) {
      failed = true;
      return nullptr;
    }
    void* block = malloc(bytes != 0 ? bytes : 1);
    if (block == nullptr) failed = true;
    else blocks[count++] = block;
    return block;
  }
  ~allocations() {
    for (int i = 0; i < count; ++i) free(blocks[i]);
  }
};

// --- Erosion in tiles -----------------------------------------------------------
//
// The grid's rows are split into runs, one task each; a run's rows into tile
// rows, and every tile row into tiles at the same column cuts.  A thread
// erodes the tiles of its run one after another, left to right and top to
// bottom, each copied with its halo into the thread's buffer and written back
// as soon as it is eroded.  A tile's halo is then read from where the
// round's starting values still are:
// - on its left, from the left carry: the previous tile's last columns, kept
//   before that tile was eroded;
// - above, from the top carry, kept the same way from the tile row above
//   (two of them, so the row above's never meets the row being kept);
// - on its right and below, from the grid: tiles of this run not yet eroded;
// - above the run's first tile row and below its last, from the strips: the
//   rows within the halo of each cut between runs, copied aside before the
//   round begins, since the runs on either side may write them at any time.
//
// A task is one run in one round, and the tasks are handed out round after
// round.  No member waits for a whole round to end: a run starts its next
// round as soon as the strips of its two cuts hold that round's starting
// rows, which the first member to need a strip copies once the runs on both
// sides of the cut have finished the round before.  A member waits only on
// its neighbours' earlier tasks, which other members already hold, so that
// on a machine whose cores run at different speeds the fast ones go on to
// the next round while the slow ones finish this one (with a meeting of all
// members at every round's end, 1 to 1.2 of 8 cores stood idle).

struct erode_job {
  tilework_erode_fn erode;
  double* heights;
  int64_t rows, columns;
  double rate;
  int32_t iterations, passes;
  int64_t run_count;
  const int64_t* run_starts;       // run_count + 1
  const int64_t* tile_rows_in_run; // run_count
  int64_t column_tiles;
  double** strips;       // run_count - 1, each 2 * max halo rows
  double** buffers;      // per member, a tile with its halo
  double** left_carries; // per member, max tile rows x max halo
  double** top_carries;  // per member, 2 x max halo rows
  int32_t round_count;
  std::atomic<int64_t> next_task{0};
  // Under `lock`, told by `changed`:
  int32_t* rounds_done;     // per run: the rounds it has finished
  int32_t* strips_saved;    // per cut: the rounds whose start its strip has held
  int32_t* strips_claimed;  // per cut: the same, counting a copy under way
  pthread_mutex_t lock;
  pthread_cond_t changed;
};

void copy_cells(double* to, const double* from, int64_t count) {
  memcpy(to, from, static_cast<size_t>(count) * sizeof(double));
}

// Asks the memory for `count` cells from `from` ahead of their copy.  A
// tile's rows are short runs far apart in the grid, each a new stream to the
// hardware prefetcher, which would otherwise wait on memory at the start of
// every row.
void prefetch_cells(const double* from, int64_t count) {
  const char* bytes = reinterpret_cast<const char*>(from);
  const int64_t size = count * static_cast<int64_t>(sizeof(double));
  for (int64_t offset = 0; offset < size; offset += 64) __builtin_prefetch(bytes + offset, 0, 3);
  __builtin_prefetch(bytes + size - 1, 0, 3);
}

void save_strip(erode_job* job, int64_t cut, int64_t halo) {
  const int64_t cut_row = job->run_starts[cut + 1];
  copy_cells(job->strips[cut], job->heights + (cut_row - halo) * job->columns,
             2 * halo * job->columns);
}

void erode_run(erode_job* job, int64_t run, int32_t passes, int64_t halo, int32_t member) {
  const int64_t rows = job->rows, columns = job->columns;
  double* const heights = job->heights;
  const int64_t run_first = job->run_starts[run], run_end = job->run_starts[run + 1];
  const int64_t run_rows = run_end - run_first;
  const int64_t tile_rows = job->tile_rows_in_run[run];
  // Rows above the run, then below it: the strips of its two cuts.
  const double* strip_above = run > 0 ? job->strips[run - 1] : nullptr;
  const double* strip_below = run + 1 < job->run_count ? job->strips[run] + halo * columns : nullptr;
  double* const buffer = job->buffers[member];
  double* const left_carry = job->left_carries[member];
  for (int64_t tile_row = 0; tile_row < tile_rows; ++tile_row) {
    const int64_t first = run_first + share_start(run_rows, tile_rows, tile_row);
    const int64_t end = run_first + share_start(run_rows, tile_rows, tile_row + 1);
    const int64_t above = first > 0 ? halo : 0, below = end < rows ? halo : 0;
    const double* top_source =
        tile_row == 0 ? strip_above : job->top_carries[member] + ((tile_row - 1) & 1) * halo * columns;
    double* top_kept = job->top_carries[member] + (tile_row & 1) * halo * columns;
    for (int64_t tile_column = 0; tile_column < job->column_tiles; ++tile_column) {
      const int64_t left = share_start(columns, job->column_tiles, tile_column);
      const int64_t right = share_start(columns, job->column_tiles, tile_column + 1);
      const int64_t before = left > 0 ? halo : 0, after = right < columns ? halo : 0;
      const int64_t width = right - left + before + after;
      const int64_t height = end - first + above + below;
      const int64_t from_column = left - before;
      // Copy in: halo above, own rows (left halo from the carry), halo below.
      const int64_t grid_end = end < run_end ? end + below : end;
      for (int64_t row = first; row < min64(first + rows_ahead, grid_end); ++row) {
        prefetch_cells(heights + row * columns + from_column, width);
      }
      for (int64_t row = first - above; row < first; ++row) {
        copy_cells(buffer + (row - first + above) * width,
                   top_source + (row - (first - halo)) * columns + from_column, width);
      }
      for (int64_t row = first; row < end; ++row) {
        if (row + rows_ahead < grid_end) {
          prefetch_cells(heights + (row + rows_ahead) * columns + from_column, width);
        }
        double* line = buffer + (row - first + above) * width;
        if (before > 0) copy_cells(line, left_carry + (row - first) * halo, before);
        copy_cells(line + before, heights + row * columns + left, width - before);
      }
      for (int64_t row = end; row < end + below; ++row) {
        if (row + rows_ahead < grid_end) {
          prefetch_cells(heights + (row + rows_ahead) * columns + from_column, width);
        }
        const double* source = end < run_end ? heights + row * columns + from_column
                                             : strip_below + (row - end) * columns + from_column;
        copy_cells(buffer + (row - first + above) * width, source, width);
      }
      // Keep what the next tile and the next tile row read as halo, before
      // this tile is eroded.
      if (after > 0) {
        for (int64_t row = first; row < end; ++row) {
          copy_cells(left_carry + (row - first) * halo,
                     buffer + (row - first + above) * width + (right - halo - from_column), halo);
        }
      }
      if (end < run_end) {
        for (int64_t row = end - halo; row < end; ++row) {
          copy_cells(top_kept + (row - (end - halo)) * columns + left,
                     buffer + (row - first + above) * width + before, right - left);
        }
      }
      // One pass per call, each on the rows still exact: a pass spoils the
      // two rows next to a cut edge, which the passes after it no longer
      // need.  (Columns stay: a call's rows must be contiguous.)
      for (int32_t done = 0; done < passes; ++done) {
        const int64_t top = above > 0 ? halo_per_pass * done : 0;
        const int64_t bottom = below > 0 ? height - halo_per_pass * done : height;
        const int64_t cells = (bottom - top) * width;
        job->erode(buffer + top * width, static_cast<int32_t>(cells), job->rate, 1,
                   static_cast<int32_t>(width), static_cast<int32_t>(bottom - top));
      }
      for (int64_t row = first; row < end; ++row) {
        copy_cells(heights + row * columns + left,
                   buffer + (row - first + above) * width + before, right - left);
      }
    }
  }
}

// Returns once the strip of `cut` holds the rows around it as they start
// round `round`; copies them itself when the runs on both sides have
// finished the round before and no other member has begun to.
void await_strip(erode_job* job, int64_t cut, int32_t round, int64_t halo) {
  pthread_mutex_lock(&job->lock);
  while (job->strips_saved[cut] <= round) {
    if (job->strips_claimed[cut] <= round && job->rounds_done[cut] >= round &&
        job->rounds_done[cut + 1] >= round) {
      job->strips_claimed[cut] = round + 1;
      pthread_mutex_unlock(&job->lock);
      save_strip(job, cut, halo);
      pthread_mutex_lock(&job->lock);
      job->strips_saved[cut] = round + 1;
      pthread_cond_broadcast(&job->changed);
    } else {
      pthread_cond_wait(&job->changed, &job->lock);
    }
  }
  pthread_mutex_unlock(&job->lock);
}

void erode_member(void* argument, int32_t member) {
  erode_job* job = static_cast<erode_job*>(argument);
  const int64_t tasks = job->run_count * job->round_count;
  for (int64_t task; (task = job->next_task.fetch_add(1)) < tasks;) {
    const int32_t round = static_cast<int32_t>(task / job->run_count);
    const int64_t run = task % job->run_count;
    const int32_t passes = static_cast<int32_t>(min64(job->passes, job->iterations - round * job->passes));
    const int64_t halo = halo_per_pass * passes;
    // Its two cuts; a run's own earlier round is waited for through them.
    if (run > 0) await_strip(job, run - 1, round, halo);
    if (run + 1 < job->run_count) await_strip(job, run, round, halo);
    erode_run(job, run, passes, halo, member);
    pthread_mutex_lock(&job->lock);
    job->rounds_done[run] = round + 1;
    pthread_cond_broadcast(&job->changed);
    pthread_mutex_unlock(&job->lock);
  }
}

// --- The cut -------------------------------------------------------------------
//
// The counts that the cut multiplies come from the caller: a grid of up to
// INT64_MAX / 8 cells in any shape, and up to INT32_MAX passes per round, a
// halo of up to 2^32 - 2 rows.  No size below can overflow: rows and columns
// are split without multiplying them (share_start), products and sums that
// could pass INT64_MAX are checked, and the rest are bounded where they are
// formed.

struct erosion_plan {
  int32_t passes;         // passes per round (the last round may have fewer)
  int64_t halo;           // rows, or columns, of halo on a side that is cut
  int32_t members;        // threads that erode
  int64_t run_count;      // runs of tile rows: one task each per round
  int64_t rows_wanted;    // a tile's own rows, which sets each run's tile rows
  int64_t column_tiles;   // tiles across every tile row
  int64_t tallest;        // the most rows of a tile, halo not included
  int64_t tile_cells;     // the most cells of a tile with its halo
  bool rows_cut_in_run;   // some run has more than one tile row
  bool one_tile;          // the whole grid is one tile, eroded by one call
};

// Tile rows of a run of `run_rows` rows: the nearest count to the rows
// wanted (the columns then widen or narrow to fill the cache), and no tile
// thinner than its halo.  run_rows + rows_wanted / 2 stays below 2^61.
int64_t tile_rows_of_run(const erosion_plan& plan, int64_t run_rows) {
  const int64_t nearest = (run_rows + plan.rows_wanted / 2) / plan.rows_wanted;
  return max64(1, min64(nearest, run_rows / plan.halo));
}

// Decides the cut and the threads, touching nothing: 0, or EINVAL when the
// largest tile with its halo would hold more cells than one call of the
// export can index.  A tile has its halo only on the sides where the grid is
// cut, so a grid that is one tile has none and any grid of at most
// INT32_MAX cells that is not cut is accepted.
int plan_erosion(int64_t rows, int64_t columns, int32_t iterations, int32_t threads,
                 const tilework_layout& layout, erosion_plan* plan) {
  plan->passes = layout.passes_per_round < iterations ? layout.passes_per_round : iterations;
  const int64_t halo = halo_per_pass * plan->passes;
  plan->halo = halo;
  // A tile's buffer, halo included, and the snapshot that each pass takes of
  // it share the cache.
  const int64_t side = integer_sqrt(private_cache_bytes() * cache_sixteenths / 16 / 2 /
                                    static_cast<int64_t>(sizeof(double)));
  plan->rows_wanted = layout.tile_rows > 0 ? layout.tile_rows : max64(side - 2 * halo, 2 * halo);
  // rows * columns is below INT64_MAX / 8 (erosion_arguments).
  int32_t members = static_cast<int32_t>(
      min64(threads, max64(1, rows * columns / min_cells_per_thread)));
  members = threads_within_address_limit(
      members, static_cast<size_t>(side * side) * sizeof(double));
  int64_t run_count =
      members > 1 ? max64(1, min64(members * runs_per_thread, rows / max64(halo, plan->rows_wanted / 2)))
                  : 1;
  // The tasks, every run once per round, are counted in an int64_t that each
  // member moves past the last one once more.
  const int64_t round_count = ceil_div(iterations, plan->passes);
  run_count = min64(run_count, (INT64_MAX - INT32_MAX) / round_count);
  plan->run_count = run_count;
  plan->members = static_cast<int32_t>(min64(members, run_count));

  // Runs are the shares of rows split as evenly as can be: rows % run_count
  // of them one row longer than the others.
  const int64_t short_run = rows / run_count, long_runs = rows % run_count;
  const int64_t short_tiles = tile_rows_of_run(*plan, short_run);
  int64_t tallest = ceil_div(short_run, short_tiles);
  int64_t most_tile_rows = short_tiles;
  // Tile rows in all, at most one per grid row.
  int64_t tile_rows_in_all = (run_count - long_runs) * short_tiles;
  if (long_runs > 0) {
    const int64_t long_tiles = tile_rows_of_run(*plan, short_run + 1);
    tallest = max64(tallest, ceil_div(short_run + 1, long_tiles));
    most_tile_rows = max64(most_tile_rows, long_tiles);
    tile_rows_in_all += long_runs * long_tiles;
  }
  plan->tallest = tallest;
  plan->rows_cut_in_run = most_tile_rows > 1;
  // A tile row between two others has a halo above and below, one at the
  // top or bottom of the grid only on its cut side.
  const int64_t halo_rows = min64(2, tile_rows_in_all - 1) * halo;
  // Columns: as many as fill the cache beside the tallest tile row
  // (tallest + halo_rows < 2^61).
  const int64_t columns_wanted =
      layout.tile_columns > 0 ? layout.tile_columns
                              : max64(side * side / (tallest + halo_rows) - 2 * halo, 2 * halo);
  plan->column_tiles = max64(1, min64(ceil_div(columns, columns_wanted), columns / halo));
  const int64_t widest = ceil_div(columns, plan->column_tiles);
  const int64_t halo_columns = min64(2, plan->column_tiles - 1) * halo;
  int64_t tile_height, tile_width;
  if (__builtin_add_overflow(tallest, halo_rows, &tile_height) ||
      __builtin_add_overflow(widest, halo_columns, &tile_width) ||
      __builtin_mul_overflow(tile_height, tile_width, &plan->tile_cells) ||
      plan->tile_cells > INT32_MAX) {
    return EINVAL;
  }
  plan->one_tile = tile_rows_in_all == 1 && plan->column_tiles == 1;
  return 0;
}

// Bytes of `count` blocks of `cells` doubles, or SIZE_MAX, which no
// allocator gives, when that is more than a size_t holds.
size_t cell_bytes(int64_t cells, int64_t count) {
  int64_t total;
  size_t bytes;
  if (__builtin_mul_overflow(cells, count, &total) ||
      __builtin_mul_overflow(static_cast<size_t>(total), sizeof(double), &bytes)) {
    return SIZE_MAX;
  }
  return bytes;
}

// Erodes the grid as `plan` cuts it.
int erode_in_tiles(tilework_erode_fn erode, double* heights, int64_t rows, int64_t columns,
                   double rate, int32_t iterations, const erosion_plan& plan) {
  const int32_t passes = plan.passes;
  const int64_t halo = plan.halo;
  const int64_t run_count = plan.run_count;
  const int32_t members = plan.members;
  const int64_t tallest = plan.tallest;
  const int64_t tile_cells = plan.tile_cells;
  if (plan.one_tile) {
    // One tile: one call, which also keeps the grid's own edges.
    // The export ends the process when its snapshot cannot be had; a limit
    // already reached is found here.
    const size_t snapshot_bytes = static_cast<size_t>(rows * columns) * sizeof(double);
    void* snapshot = hold(snapshot_bytes);
    if (snapshot == nullptr) return ENOMEM;
    release(snapshot, snapshot_bytes);
    erode(heights, static_cast<int32_t>(rows * columns), rate, iterations,
          static_cast<int32_t>(columns), static_cast<int32_t>(rows));
    return 0;
  }

  // Every strip in one block, and every member's buffers in another.  Each
  // run has at least `halo` rows and each tile at least `halo` columns, so
  // the strips and carries hold at most twice the grid's cells, and a left
  // carry at most a tile's.
  const int64_t strip_cells = run_count > 1 ? 2 * halo * columns : 0;
  const int64_t left_carry_cells = plan.column_tiles > 1 ? tallest * halo : 0;
  const int64_t top_carry_cells = plan.rows_cut_in_run ? halo * columns : 0;
  const int64_t member_cells = tile_cells + left_carry_cells + 2 * top_carry_cells;
  allocations held;
  int64_t* run_starts = static_cast<int64_t*>(held.take(sizeof(int64_t) * (run_count + 1)));
  int64_t* tile_rows_in_run = static_cast<int64_t*>(held.take(sizeof(int64_t) * run_count));
  double** strips = static_cast<double**>(held.take(sizeof(double*) * run_count));
  double** per_member = static_cast<double**>(held.take(sizeof(double*) * 3 * members));
  double* strip_block = static_cast<double*>(held.take(cell_bytes(strip_cells, run_count - 1)));
  double* member_block = static_cast<double*>(held.take(cell_bytes(member_cells, members)));
  int32_t* counts = static_cast<int32_t*>(held.take(sizeof(int32_t) * 3 * run_count));
  if (held.failed) return ENOMEM;
  for (int64_t run = 0; run <= run_count; ++run) run_starts[run] = share_start(rows, run_count, run);
  for (int64_t run = 0; run < run_count; ++run) {
    tile_rows_in_run[run] = tile_rows_of_run(plan, run_starts[run + 1] - run_starts[run]);
  }
  memset(counts, 0, sizeof(int32_t) * 3 * run_count);
  for (int64_t cut = 0; cut + 1 < run_count; ++cut) strips[cut] = strip_block + cut * strip_cells;
  for (int32_t member = 0; member < members; ++member) {
    double* block = member_block + member * member_cells;
    per_member[member] = block;
    per_member[members + member] = block + tile_cells;
    per_member[2 * members + member] = block + tile_cells + left_carry_cells;
  }

  team shared;
  erode_job job;
  job.round_count = static_cast<int32_t>(ceil_div(iterations, passes));
  job.rounds_done = counts;
  job.strips_saved = counts + run_count;
  job.strips_claimed = counts + 2 * run_count;
  job.erode = erode;
  job.heights = heights;
  job.rows = rows;
  job.columns = columns;
  job.rate = rate;
  job.iterations = iterations;
  job.passes = passes;
  job.run_count = run_count;
  job.run_starts = run_starts;
  job.tile_rows_in_run = tile_rows_in_run;
  job.column_tiles = plan.column_tiles;
  job.strips = strips;
  job.buffers = per_member;
  job.left_carries = per_member + members;
  job.top_carries = per_member + 2 * members;
  pthread_mutex_init(&job.lock, nullptr);
  pthread_cond_init(&job.changed, nullptr);
  const int status = run_team(&shared, erode_member, &job, members,
                              static_cast<size_t>(tile_cells) * sizeof(double), true);
  pthread_cond_destroy(&job.changed);
  pthread_mutex_destroy(&job.lock);
  return status;
}

// --- Masks ----------------------------------------------------------------------

struct mask_job {
  tilework_mask_fn mask;
  void* out;
  int32_t out_type;
  const unsigned char* points;
  int32_t point_type, columns;
  int64_t row_stride, column_stride;
  const double* frame;
  const double* world_to_camera;
  int64_t count, task_points, task_count, chunk_points;
  bool reads_directly, writes_directly;
  double** staged;  // per member: chunk_points x 4 points, then the mask
  std::atomic<int64_t> next_task{0};
};

#if defined(__x86_64__)
// Whole steps of `points_per_step` points that widen n points, or fewer
// where a step's load of `loaded` values would read past the `readable`
// points that follow: a step may read rows beyond the n points (never beyond
// the cloud) and write their widened values into the staging buffer, whose
// pieces are whole steps.  Ending each piece with whole vector steps rather
// than narrower ones matters: with a tail of two points done by AVX2 and two
// one at a time after each AVX-512 piece, a float32 (N, 3) cloud took 1.26x
// the time of one float64 call, against 1.05x without that tail.
//
// Each step also asks for the memory `ahead` values further on (0: none),
// where the next piece's points are: spread over the loop, one line at a
// time, these requests keep the memory busy while the export works on this
// piece, where one burst of them per piece stalled the core (float32 (N, 3)
// on one thread: 1.08-1.12x one float64 call against 1.10-1.14x without
// them, and 1.25x against 1.47x on a CPU that ran the export 1.45x slower
// than the others).
int64_t whole_steps(int64_t n, int64_t readable, int columns, int64_t points_per_step,
                    int64_t loaded) {
  if (readable * columns < loaded) return 0;
  return min64(ceil_div(n, points_per_step), (readable * columns - loaded) / (points_per_step * columns) + 1);
}

// Packed rows of three or four values widened to float64 (x, y, z, w) rows
// with AVX2, the same exact conversion as one value at a time, two points per
// step; returns how many of the n points were done (the rest, whose loads
// would read past the cloud, is left to the caller).  Converting one value
// at a time costs more instructions than the mask itself.
template <typename Value, int columns>
__attribute__((target("avx2"))) int64_t widen_packed_avx2(double* staged, const Value* rows,
                                                          int64_t n, int64_t readable, int64_t ahead) {
  // Each step loads eight floats from its first point, or four doubles from
  // each of its two points.
  const int64_t loaded = sizeof(Value) == sizeof(float) ? 8 : columns + 4;
  const int64_t steps = whole_steps(n, readable, columns, 2, loaded);
  for (int64_t step = 0; step < steps; ++step) {
    const Value* from = rows + 2 * columns * step;
    double* to = staged + 8 * step;
    if (ahead != 0) __builtin_prefetch(from + ahead, 0, 3);
    if constexpr (sizeof(Value) == sizeof(float)) {
      __m256 values = _mm256_loadu_ps(from);
      if (columns == 3) {
        values = _mm256_permutevar8x32_ps(values, _mm256_setr_epi32(0, 1, 2, 2, 3, 4, 5, 5));
        values = _mm256_blend_ps(values, _mm256_set1_ps(1.0f), 0x88);
      }
      _mm256_storeu_pd(to, _mm256_cvtps_pd(_mm256_castps256_ps128(values)));
      _mm256_storeu_pd(to + 4, _mm256_cvtps_pd(_mm256_extractf128_ps(values, 1)));
    } else {
      // Four doubles hold one point of four, or a point of three and the
      // next one's x.
      for (int point = 0; point < 2; ++point) {
        __m256d values = _mm256_loadu_pd(from + columns * point);
        if (columns == 3) values = _mm256_blend_pd(values, _mm256_set1_pd(1.0), 0x8);
        _mm256_storeu_pd(to + 4 * point, values);
      }
    }
  }
  return 2 * steps < n ? 2 * steps : n;
}

// The same with AVX-512, four float32 points per step.  (GCC 12 warns of an
// uninitialised value inside its own intrinsics here, wrongly.)
#if defined(__GNUC__) && !defined(__clang__)
#  pragma GCC diagnostic push
#  pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
template <int columns>
__attribute__((target("avx512f,avx512dq,avx512vl"))) int64_t widen_floats_avx512(
    double* staged, const float* rows, int64_t n, int64_t readable, int64_t ahead) {
  const int64_t steps = whole_steps(n, readable, columns, 4, 16);
  const __m512i spread = _mm512_setr_epi32(0, 1, 2, 2, 3, 4, 5, 5, 6, 7, 8, 8, 9, 10, 11, 11);
  for (int64_t step = 0; step < steps; ++step) {
    if (ahead != 0) __builtin_prefetch(rows + 4 * columns * step + ahead, 0, 3);
    __m512 values = _mm512_loadu_ps(rows + 4 * columns * step);
    if (columns == 3) {
      values = _mm512_mask_blend_ps(0x8888, _mm512_permutexvar_ps(spread, values), _mm512_set1_ps(1.0f));
    }
    double* to = staged + 16 * step;
    _mm512_storeu_pd(to, _mm512_cvtps_pd(_mm512_extractf32x8_ps(values, 0)));
    _mm512_storeu_pd(to + 8, _mm512_cvtps_pd(_mm512_extractf32x8_ps(values, 1)));
  }
  return 4 * steps < n ? 4 * steps : n;
}
#if defined(__GNUC__) && !defined(__clang__)
#  pragma GCC diagnostic pop
#endif
#endif

// Fills `staged` with float64 (x, y, z, w) rows of points first..first+n-1;
// the cloud has `readable` points from `first` on.
template <typename Value, int columns>
void widen(double* staged, const unsigned char* points, int64_t first, int64_t n, int64_t readable,
           int64_t row_stride, int64_t column_stride) {
  if (row_stride == columns * static_cast<int64_t>(sizeof(Value)) &&
      column_stride == static_cast<int64_t>(sizeof(Value))) {
    const Value* rows = reinterpret_cast<const Value*>(points) + first * columns;
    int64_t i = 0;
#if defined(__x86_64__)
    // The next piece, as far on as this one is long, when the cloud has it.
    const int64_t ahead = readable >= 2 * n ? n * columns : 0;
    const int level = numeric::simd_level();
    if constexpr (sizeof(Value) == sizeof(float)) {
      if (level >= 2) i = widen_floats_avx512<columns>(staged, rows, n, readable, ahead);
    }
    if (level >= 1) {
      i += widen_packed_avx2<Value, columns>(staged + 4 * i, rows + columns * i, n - i, readable - i,
                                             ahead);
    }
#endif
    for (; i < n; ++i) {
      for (int c = 0; c < columns; ++c) staged[4 * i + c] = static_cast<double>(rows[columns * i + c]);
      if (columns == 3) staged[4 * i + 3] = 1.0;
    }
    return;
  }
  for (int64_t i = 0; i < n; ++i) {
    const unsigned char* row = points + (first + i) * row_stride;
    for (int c = 0; c < columns; ++c) {
      Value value;
      memcpy(&value, row + c * column_stride, sizeof value);
      staged[4 * i + c] = static_cast<double>(value);
    }
    if (columns == 3) staged[4 * i + 3] = 1.0;
  }
}

void widen_points(const mask_job* job, double* staged, int64_t first, int64_t n) {
  const bool single = job->point_type == TILEWORK_FLOAT32;
  const int64_t rs = job->row_stride, cs = job->column_stride, readable = job->count - first;
  if (single && job->columns == 3) widen<float, 3>(staged, job->points, first, n, readable, rs, cs);
  else if (single) widen<float, 4>(staged, job->points, first, n, readable, rs, cs);
  else if (job->columns == 3) widen<double, 3>(staged, job->points, first, n, readable, rs, cs);
  else widen<double, 4>(staged, job->points, first, n, readable, rs, cs);
}

void mask_range(const mask_job* job, int32_t member, int64_t first, int64_t n) {
  double* const out = static_cast<double*>(job->out);
  if (job->reads_directly && job->writes_directly) {
    job->mask(out + first, reinterpret_cast<const double*>(job->points + first * job->row_stride),
              static_cast<int32_t>(n), job->frame, job->world_to_camera);
    return;
  }
  double* const staged_points = job->staged[member];
  double* const staged_mask = staged_points + 4 * job->chunk_points;
  for (int64_t begin = first; begin < first + n; begin += job->chunk_points) {
    const int64_t size = min64(job->chunk_points, first + n - begin);
    const double* points;
    if (job->reads_directly) {
      points = reinterpret_cast<const double*>(job->points + begin * job->row_stride);
    } else {
      widen_points(job, staged_points, begin, size);
      points = staged_points;
    }
    double* mask = job->writes_directly ? out + begin : staged_mask;
    job->mask(mask, points, static_cast<int32_t>(size), job->frame, job->world_to_camera);
    if (!job->writes_directly) {
      unsigned char* bytes = static_cast<unsigned char*>(job->out) + begin;
      for (int64_t i = 0; i < size; ++i) bytes[i] = staged_mask[i] != 0.0;
    }
  }
}

void mask_member(void* argument, int32_t member) {
  mask_job* job = static_cast<mask_job*>(argument);
  for (int64_t task; (task = job->next_task.fetch_add(1)) < job->task_count;) {
    const int64_t first = task * job->task_points;
    mask_range(job, member, first, min64(job->task_points, job->count - first));
  }
}

// The checks that tilework_erode and tilework_erode_threads share; `chosen`
// gets the layout with its defaults filled in.
bool erosion_arguments(int64_t rows, int64_t columns, int32_t threads, const tilework_layout* layout,
                       tilework_layout* chosen) {
  *chosen = layout != nullptr ? *layout : tilework_layout{0, 0, 0};
  if (rows < 0 || columns < 0 || threads < 1 || chosen->passes_per_round < 0 || chosen->tile_rows < 0 ||
      chosen->tile_columns < 0) {
    return false;
  }
  if (columns > 0 && rows > INT64_MAX / 8 / columns) return false;
  if (chosen->passes_per_round == 0) chosen->passes_per_round = default_passes_per_round;
  return true;
}

}  // namespace

extern "C" {

TILEWORK_API int tilework_erode(tilework_erode_fn erode, double* heights, int64_t rows,
                                int64_t columns, double rate, int32_t iterations,
                                int32_t threads, const tilework_layout* layout) {
  tilework_layout chosen;
  if (erode == nullptr || !erosion_arguments(rows, columns, threads, layout, &chosen)) return EINVAL;
  if (iterations <= 0 || rows == 0 || columns == 0) return 0;
  if (heights == nullptr) return EINVAL;
  erosion_plan plan;
  const int status = plan_erosion(rows, columns, iterations, threads, chosen, &plan);
  if (status != 0) return status;
  return erode_in_tiles(erode, heights, rows, columns, rate, iterations, plan);
}

TILEWORK_API int32_t tilework_erode_threads(int64_t rows, int64_t columns, int32_t iterations,
                                            int32_t threads, const tilework_layout* layout) {
  tilework_layout chosen;
  if (!erosion_arguments(rows, columns, threads, layout, &chosen)) return 0;
  if (iterations <= 0 || rows == 0 || columns == 0) return 1;
  erosion_plan plan;
  if (plan_erosion(rows, columns, iterations, threads, chosen, &plan) != 0) return 0;
  return plan.one_tile ? 1 : plan.members;
}

TILEWORK_API int tilework_mask(tilework_mask_fn mask, void* out, int32_t out_type,
                               const void* points, int32_t point_type, int64_t count,
                               int32_t columns, int64_t row_stride, int64_t column_stride,
                               const double* frame, const double* world_to_camera,
                               int32_t threads) {
  if (mask == nullptr || count < 0 || threads < 1 || (columns != 3 && columns != 4) ||
      (point_type != TILEWORK_FLOAT64 && point_type != TILEWORK_FLOAT32) ||
      (out_type != TILEWORK_FLOAT64 && out_type != TILEWORK_UINT8)) {
    return EINVAL;
  }
  if (count == 0) return 0;
  if (out == nullptr || points == nullptr) return EINVAL;
  mask_job job;
  job.mask = mask;
  job.out = out;
  job.out_type = out_type;
  job.points = static_cast<const unsigned char*>(points);
  job.point_type = point_type;
  job.columns = columns;
  job.row_stride = row_stride;
  job.column_stride = column_stride;
  job.frame = frame;
  job.world_to_camera = world_to_camera;
  job.count = count;
  job.reads_directly = point_type == TILEWORK_FLOAT64 && columns == 4 &&
                       row_stride == 4 * static_cast<int64_t>(sizeof(double)) &&
                       column_stride == static_cast<int64_t>(sizeof(double));
  job.writes_directly = out_type == TILEWORK_FLOAT64;
  // A piece of points is converted right before the call that reads it,
  // and takes a quarter of the first-level cache as float64 rows: small
  // enough that the hardware's stream prefetch, which runs only a few KiB
  // ahead of the reads, has the next piece's points on their way while the
  // export works on this one.  (float32 (N, 3), one thread, against one
  // float64 call: 1.02-1.09x in pieces of 256 to 512 points, 1.25x in
  // pieces of 921, whose reads wait on memory; half or all of L1 measured
  // 1.09-1.35x even with the widening asking for the next piece.)  Pieces
  // are whole vector steps of every widening loop.
  job.chunk_points = max64(64, first_level_cache_bytes() / 4 / (4 * static_cast<int64_t>(sizeof(double))) / 4 * 4);
  const int32_t members = static_cast<int32_t>(
      min64(threads, max64(1, count / min_points_per_thread)));
  job.task_points = members > 1 ? ceil_div(count, members * mask_tasks_per_thread) : count;
  job.task_points = min64(job.task_points, int64_t{1} << 24);
  if (!(job.reads_directly && job.writes_directly)) {
    job.task_points = ceil_div(job.task_points, job.chunk_points) * job.chunk_points;
  }
  job.task_count = ceil_div(count, job.task_points);
  allocations held;
  job.staged = static_cast<double**>(held.take(sizeof(double*) * members));
  const bool stages = !(job.reads_directly && job.writes_directly);
  double* staging = stages ? static_cast<double*>(held.take(sizeof(double) * 5 * job.chunk_points * members))
                           : nullptr;
  if (held.failed) return ENOMEM;
  for (int32_t member = 0; member < members; ++member) {
    job.staged[member] = stages ? staging + member * 5 * job.chunk_points : nullptr;
  }
  team shared;
  return run_team(&shared, mask_member, &job, members, 0, false);
}

}  // extern "C"

#include "line_of_sight-inl.h"
