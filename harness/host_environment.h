// Floating-point environments that a host may have set in the thread that
// calls the libraries (flush-to-zero, denormals-are-zero, directed rounding,
// unmasked exceptions), and the means to call an export under one of them.
#ifndef NUMERIC_HARNESS_HOST_ENVIRONMENT_H
#define NUMERIC_HARNESS_HOST_ENVIRONMENT_H

#include <fenv.h>
#include <signal.h>
#include <stdint.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "../common/fp_environment.h"

namespace testing_support {

// MXCSR fields.
constexpr uint32_t mxcsr_default = 0x1F80;  // every exception masked, round to nearest
constexpr uint32_t mxcsr_masks = 0x1F80;
constexpr uint32_t mxcsr_ftz = 0x8000;
constexpr uint32_t mxcsr_daz = 0x0040;
constexpr uint32_t mxcsr_down = 0x2000;
constexpr uint32_t mxcsr_up = 0x4000;
constexpr uint32_t mxcsr_toward_zero = 0x6000;
// Sticky status flags a host may have left raised: inexact, divide by zero,
// invalid.  They must be there, unchanged, when a call returns.
constexpr uint32_t mxcsr_some_flags = 0x0020 | 0x0004 | 0x0001;

using numeric::read_mxcsr;
using numeric::write_mxcsr;

struct host_environment {
  const char* name;
  uint32_t mxcsr;
};

inline std::ostream& operator<<(std::ostream& out, const host_environment& environment) {
  return out << environment.name;
}

// Every host environment that changes results, with sticky flags raised.
inline std::vector<host_environment> host_environments() {
  const uint32_t base = mxcsr_default | mxcsr_some_flags;
  return {
      {"ftz", base | mxcsr_ftz},
      {"daz", base | mxcsr_daz},
      {"ftz_daz", base | mxcsr_ftz | mxcsr_daz},
      {"round_down", base | mxcsr_down},
      {"round_up", base | mxcsr_up},
      {"round_toward_zero", base | mxcsr_toward_zero},
      {"ftz_daz_toward_zero", base | mxcsr_ftz | mxcsr_daz | mxcsr_toward_zero},
  };
}

// Runs `call` with MXCSR set to `mxcsr` and returns MXCSR as the call left
// it; the test's own environment is back in place afterwards.  Inputs are
// prepared and results inspected outside, in the default environment.
template <typename Call>
__attribute__((noinline)) uint32_t mxcsr_after_call_under(uint32_t mxcsr, const Call& call) {
  const uint32_t own = read_mxcsr();
  write_mxcsr(mxcsr);
  call();
  const uint32_t after = read_mxcsr();
  write_mxcsr(own);
  return after;
}

// Runs `call` in a child process with every floating-point exception
// unmasked (x87 and SSE, denormal operand included), so that any exception
// the call raises ends the child with SIGFPE.  Returns "" when the call
// returned normally with MXCSR unchanged, else what happened.
template <typename Call>
std::string outcome_with_traps_unmasked(const Call& call) {
  fflush(stdout);
  fflush(stderr);
  const pid_t child = fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    feenableexcept(FE_ALL_EXCEPT);
    const uint32_t unmasked = mxcsr_default & ~mxcsr_masks;
    write_mxcsr(unmasked);
    call();
    const uint32_t after = read_mxcsr();
    write_mxcsr(mxcsr_default);
    _exit(after == unmasked ? 0 : 3);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) return "waitpid failed";
  if (WIFSIGNALED(status))
    return std::string("killed by signal ") + std::to_string(WTERMSIG(status)) +
           (WTERMSIG(status) == SIGFPE ? " (SIGFPE)" : "");
  if (WEXITSTATUS(status) == 3) return "returned with MXCSR changed";
  if (WEXITSTATUS(status) != 0) return "exited with status " + std::to_string(WEXITSTATUS(status));
  return "";
}

}  // namespace testing_support

#endif
