// Loads every build of the libraries, runs the registered cases, and closes
// with a Markdown table: each library build against the scalar model on the
// same data in the same run, and against the machine's limits.
#include <benchmark/benchmark.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <iostream>
#include <map>

#include "bench_support.h"

#ifndef NUMERIC_BENCH_BUILD_DIR
#error "NUMERIC_BENCH_BUILD_DIR must name the build folder that holds lib/ and levels/"
#endif

namespace bench {
namespace {

// Copies the function pointers out of the two export objects it creates, so the cases call plain
// pointers as a host would. The export objects are kept in the same build, beside those pointers.
library_build load_build(const std::string& unit, int level, const std::string& dir) {
  library_build build;
  build.unit = unit;
  build.level = level;
  build.viewgate = std::make_unique<testing_support::viewgate_exports>(dir);
  build.slumpwork = std::make_unique<testing_support::slumpwork_exports>(dir);
  build.camera_mask_perspective = build.viewgate->perspective;
  build.camera_mask_ortho = build.viewgate->ortho;
  build.erosion = build.slumpwork->erode;
  build.make_copy = build.slumpwork->copy;
  build.get_surrounding_ind = build.slumpwork->surrounding;
  return build;
}

// Holds one benchmark's rate and whether it came from the median aggregate. Once a median is
// stored, a later single repetition cannot overwrite it.
struct measured {
  double rate = 0.0;
  bool from_median = false;
};

// A function-local static, built on first use, so every file that adds cases reaches the same book
// whatever order statics are initialised in.
std::vector<case_entry>& case_book() {
  static std::vector<case_entry> book;
  return book;
}

std::map<std::string, measured>& rates() {
  static std::map<std::string, measured> table;
  return table;
}

// Runs that stopped with an error, such as a result that differs from the
// model's: named in the table, and the program then fails.
std::map<std::string, std::string>& failures() {
  static std::map<std::string, std::string> table;
  return table;
}

// The console reporter, noting each run's rate for the summary; with
// repetitions the median stands for the benchmark.
class summary_reporter : public benchmark::ConsoleReporter {
 public:
  // Colour only on a terminal: the running results go to standard error.
  summary_reporter() : ConsoleReporter(isatty(2) ? OO_Defaults : OO_Tabular) {}

  // Errors are keyed by function name and skipped. So are runs without an items_per_second
  // counter, and aggregates other than the median. With three repetitions, each repetition records
  // its rate in turn, then the median replaces it; the mean and stddev are dropped. The console
  // reporter still prints every run.
  void ReportRuns(const std::vector<Run>& reports) override {
    for (const Run& run : reports) {
      if (run.error_occurred) {
        failures()[run.run_name.function_name] = run.error_message;
        continue;
      }
      const auto rate = run.counters.find("items_per_second");
      if (rate == run.counters.end()) continue;
      const bool is_aggregate = run.run_type == Run::RT_Aggregate;
      if (is_aggregate && run.aggregate_name != "median") continue;
      record_rate(run.run_name.function_name, rate->second.value, is_aggregate);
    }
    ConsoleReporter::ReportRuns(reports);
  }
};

// 12,345,678 items per second prints as "12.3 M".
std::string format_rate(double items_per_second) {
  char text[32];
  snprintf(text, sizeof text, "%.1f M", items_per_second / 1e6);
  return text;
}

// A ratio of 1.5 prints as "1.50×".
std::string format_times(double value) {
  char text[32];
  snprintf(text, sizeof text, "%.2f×", value);
  return text;
}

}  // namespace

// An unknown name gives 0, and every caller treats a rate of 0 or less as "did not run".
double rate_of(const std::string& name) {
  const auto found = rates().find(name);
  return found == rates().end() ? 0.0 : found->second.rate;
}

// Indexes the unit table directly, so the level must lie in 0..widest_level(). Scalar code (-1) is
// named separately by its callers.
const char* unit_name(int level) { return numeric::unit_table[level].name; }

int widest_level() { return numeric::simd_level(); }

// Built once, on first call; main calls this before registering anything, so loading is never
// inside a timed region. With a widest level of 2 the list holds native (from lib/), then the
// builds for levels 0, 1 and 2 (from levels/<unit>), four in all. The front entry is the shipped
// build that other files use.
const std::vector<library_build>& library_builds() {
  static const std::vector<library_build> builds = [] {
    std::vector<library_build> list;
    // The build folder it was built in, or another that holds the same
    // lib/ and levels/ (a cross build copied to the machine it targets).
    const char* moved = getenv("NUMERIC_BENCH_BUILD_DIR");
    // The environment variable, when set, overrides the folder compiled in.
    const std::string root = moved != nullptr ? moved : NUMERIC_BENCH_BUILD_DIR;
    list.push_back(load_build("native", widest_level(), root + "/lib"));
    for (int level = 0; level <= widest_level(); ++level)
      list.push_back(load_build(unit_name(level), level, root + "/levels/" + unit_name(level)));
    return list;
  }();
  return builds;
}

void add_case(case_entry entry) { case_book().push_back(std::move(entry)); }

// Non-median rates overwrite each other until a median arrives. After that only another median
// replaces it.
void record_rate(const std::string& name, double items_per_second, bool is_median) {
  measured& slot = rates()[name];
  if (slot.from_median && !is_median) return;
  slot.rate = items_per_second;
  slot.from_median = is_median;
}

void print_summary() {
  if (rates().empty() && failures().empty()) return;  // listing only, or nothing ran
  const int widest = widest_level();
  printf("## Summary (widest vector unit: %s)\n\n", unit_name(widest));
  printf(
      "Rates in millions of items per second; ratio = library rate / model rate "
      "(the scalar model compiled -O2 -ffp-contract=off); native = the shipped library, "
      "which runs the widest unit; goal = the floor for that vector unit; vs stream = library time "
      "/ time to stream the same bytes; "
      "divisions = library time per item in divider element times at that unit's width; "
      "arrays start on a cache line.\n\n");
  printf("| case | unit | library | model | ratio | goal | vs stream | divisions |\n");
  printf("|---|---|---:|---:|---:|---|---:|---:|\n");
  // Only library runs get rows. The model, stream and divider runs supply the other columns or the
  // second table.
  for (const case_entry& entry : case_book()) {
    if (entry.kind != role::library) continue;
    const auto failure = failures().find(entry.name);
    if (failure != failures().end()) {
      printf("| %s | %s | FAILED: %s | | | | | |\n", entry.label.c_str(), entry.unit.c_str(),
             failure->second.c_str());
      continue;
    }
    const double library = rate_of(entry.name);
    // A library case whose benchmark was filtered out leaves no rate and no row.
    if (library <= 0.0) continue;
    const double model = entry.model_name.empty() ? 0.0 : rate_of(entry.model_name);
    std::string ratio = "—", goal = "—", stream = "—", divisions = "—";
    if (model > 0.0) {
      const double value = library / model;
      ratio = format_times(value);
      // A NaN floor means the case sets no goal for this unit.
      if (entry.goals && !isnan((*entry.goals)[entry.level])) {
        const double floor = (*entry.goals)[entry.level];
        goal = "≥ " + format_times(floor) + (value >= floor ? " met" : " MISSED");
      }
    }
    if (!entry.stream_name.empty()) {
      const double limit = rate_of(entry.stream_name);
      if (limit > 0.0) {
        // Rates are inverse to times, so stream rate / library rate equals library time /
        // streaming time. For example, 400 M against 200 M gives 2.00×.
        const double value = limit / library;
        stream = format_times(value);
        if (entry.stream_goal > 0.0)
          stream += value <= entry.stream_goal ? " (≤ 1.5 met)" : " (≤ 1.5 MISSED)";
      }
    }
    if (entry.shows_divisions) {
      // Divider rate / library rate is the number of divider element times spent per item. For
      // example, 800 M divisions per second against 100 M items per second gives 8.0.
      const double divider = rate_of(std::string("limit/divide/") + unit_name(entry.level));
      if (divider > 0.0) {
        char text[32];
        snprintf(text, sizeof text, "%.1f", divider / library);
        divisions = text;
      }
    }
    printf("| %s | %s | %s %s/s | %s | %s | %s | %s | %s |\n", entry.label.c_str(),
           entry.unit.c_str(), format_rate(library).c_str(), entry.unit_of_items.c_str(),
           model > 0.0 ? format_rate(model).c_str() : "—", ratio.c_str(), goal.c_str(),
           stream.c_str(), divisions.c_str());
  }
  printf("\nMachine limits measured in the same run:\n\n");
  printf("| limit | unit | rate |\n|---|---|---:|\n");
  // Only the limit roles are listed here. Each appears once, and only if it ran.
  for (const case_entry& entry : case_book()) {
    if (entry.kind != role::stream && entry.kind != role::divider && entry.kind != role::copy_limit)
      continue;
    const double rate = rate_of(entry.name);
    if (rate <= 0.0) continue;
    printf("| %s | %s | %s %s/s |\n", entry.label.c_str(), entry.unit.c_str(),
           format_rate(rate).c_str(), entry.unit_of_items.c_str());
  }
  fflush(stdout);
}

void register_viewgate_limits();
void register_slumpwork_limits();
void register_viewgate_cases();
void register_slumpwork_cases();
void register_fp_environment_cases();
void print_fp_environment_summary();

// The divider at every width this CPU has, scalar first.
void register_limit_cases() {
  // Level -1 times the scalar divider first, then each vector unit up to the widest.
  for (int level = -1; level <= widest_level(); ++level) {
    const std::string unit = level < 0 ? "scalar" : unit_name(level);
    const std::string name = "limit/divide/" + unit;
    benchmark::RegisterBenchmark(name.c_str(), [level](benchmark::State& state) {
      const int64_t rounds = 4096;
      for (auto _ : state) benchmark::DoNotOptimize(limits::divide(level, rounds));
      // One iteration performs rounds × chains × lanes divisions. At 4 lanes that is 4096 × 12 × 4
      // = 196,608.
      state.SetItemsProcessed(state.iterations() * rounds * limits::divide_chains *
                              limits::lanes(level));
    })->MinTime(0.2);
    // The scalar case is stored at level 0 so that anything indexing by level stays in range. Its
    // unit text still reads "scalar".
    add_case(
        {name,
         "independent divisions (" + std::to_string(limits::lanes(level)) + " per instruction)",
         unit, level < 0 ? 0 : level, role::divider, "divisions", std::nullopt, 0.0, "", "", false});
  }
  register_viewgate_limits();
  register_slumpwork_limits();
}

}  // namespace bench

int main(int argc, char** argv) {
  // Initialize removes the flags the benchmark library knows. Anything left over ends the program
  // with status 1 before any library is loaded.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Loads every build before registration, since the cases capture references into this list.
  bench::library_builds();
  bench::register_limit_cases();
  bench::register_viewgate_cases();
  bench::register_slumpwork_cases();
  bench::register_fp_environment_cases();
  // The running results go to standard error, the closing table alone to
  // standard output, so that the table can be redirected into a file.
  bench::summary_reporter reporter;
  // Running output goes to standard error, leaving standard output for the Markdown tables printed
  // after the runs.
  reporter.SetOutputStream(&std::cerr);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  bench::print_summary();
  bench::print_fp_environment_summary();
  benchmark::Shutdown();
  // The program exits with status 1 if any run stopped with an error, such as a result that
  // differs from the model's.
  return bench::failures().empty() ? 0 : 1;
}
