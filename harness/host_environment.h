// Floating-point environments that a host may have set in the thread that
// calls the libraries (flush-to-zero, denormals-are-zero or default NaN,
// directed rounding, unmasked exceptions), and the means to call an export
// under one of them, on each kind of CPU the libraries build for.
#ifndef NUMERIC_HARNESS_HOST_ENVIRONMENT_H
#define NUMERIC_HARNESS_HOST_ENVIRONMENT_H

#include <fenv.h>
#include <stdint.h>
#include <stdio.h>
#if defined(_WIN32)
#  include "../common/windows_api.h"
#else
#  include <signal.h>
#  include <sys/wait.h>
#  include <unistd.h>
#endif

#include <ios>
#include <ostream>
#include <string>
#include <vector>

#include "../common/fp_environment.h"

namespace testing_support {

// The thread's floating-point environment: its controls (rounding,
// flushing, exception masks) and its sticky status flags.  On x86-64 MXCSR
// holds both, and `status` is not used.
struct fp_state {
  uint64_t control;
  uint64_t status;
  bool operator==(const fp_state& other) const {
    return control == other.control && status == other.status;
  }
  bool operator!=(const fp_state& other) const { return !(*this == other); }
};

inline std::ostream& operator<<(std::ostream& out, const fp_state& state) {
  return out << "{control 0x" << std::hex << state.control << ", status 0x" << state.status
             << std::dec << "}";
}

struct host_environment {
  const char* name;
  fp_state state;
};

inline std::ostream& operator<<(std::ostream& out, const host_environment& environment) {
  return out << environment.name;
}

#if defined(__x86_64__)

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

inline fp_state read_fp_state() { return {numeric::read_mxcsr(), 0}; }
inline void write_fp_state(const fp_state& state) {
  numeric::write_mxcsr(static_cast<uint32_t>(state.control));
}
inline fp_state default_fp_state() { return {mxcsr_default, 0}; }

// Every host environment that changes results, with sticky flags raised;
// the first flushes subnormals.
inline std::vector<host_environment> host_environments() {
  const uint32_t base = mxcsr_default | mxcsr_some_flags;
  return {
      {"ftz_daz", {base | mxcsr_ftz | mxcsr_daz, 0}},
      {"ftz", {base | mxcsr_ftz, 0}},
      {"daz", {base | mxcsr_daz, 0}},
      {"round_down", {base | mxcsr_down, 0}},
      {"round_up", {base | mxcsr_up, 0}},
      {"round_toward_zero", {base | mxcsr_toward_zero, 0}},
      {"ftz_daz_toward_zero", {base | mxcsr_ftz | mxcsr_daz | mxcsr_toward_zero, 0}},
  };
}

// Every exception unmasked, x87 and SSE, denormal operand included.  x86-64
// CPUs always trap on an unmasked exception.
inline bool unmask_every_exception() {
#if defined(_WIN32)
  // The C runtime has no feenableexcept: the x87 control word is set
  // directly, its six exception masks cleared, after its flags (which the
  // C runtime's own long double code may have left raised, and which
  // would trap at the next x87 instruction).
  uint16_t x87_control;
  __asm__ volatile("fnclex\n\tfnstcw %0" : "=m"(x87_control) : : "memory");
  x87_control = static_cast<uint16_t>(x87_control & ~0x3Fu);
  __asm__ volatile("fldcw %0" : : "m"(x87_control) : "memory");
#else
  feenableexcept(FE_ALL_EXCEPT);
#endif
  numeric::write_mxcsr(mxcsr_default & ~mxcsr_masks);
  return true;
}

#elif defined(__aarch64__)

// FPCR fields.
constexpr uint64_t fpcr_fiz = 1u << 0;  // flush inputs to zero (where the CPU has it)
constexpr uint64_t fpcr_ah = 1u << 1;   // alternate handling (where the CPU has it)
constexpr uint64_t fpcr_up = 1u << 22;
constexpr uint64_t fpcr_down = 2u << 22;
constexpr uint64_t fpcr_toward_zero = 3u << 22;
constexpr uint64_t fpcr_fz = 1u << 24;
constexpr uint64_t fpcr_dn = 1u << 25;
// Sticky FPSR flags a host may have left raised: invalid, divide by zero,
// inexact.
constexpr uint64_t fpsr_some_flags = 0x01 | 0x02 | 0x10;

inline fp_state read_fp_state() { return {numeric::read_fpcr(), numeric::read_fpsr()}; }
inline void write_fp_state(const fp_state& state) {
  numeric::write_fpcr(state.control);
  numeric::write_fpsr(state.status);
}
inline fp_state default_fp_state() { return {numeric::fpcr_default, 0}; }

// Whether FPCR keeps the given bits, which are reserved on a CPU without
// their feature.
inline bool fpcr_holds(uint64_t bits) {
  const uint64_t own = numeric::read_fpcr();
  numeric::write_fpcr(own | bits);
  const bool held = (numeric::read_fpcr() & bits) == bits;
  numeric::write_fpcr(own);
  return held;
}

// Every host environment that changes results, with sticky flags raised;
// the first flushes subnormals.  FIZ and AH only where the CPU has them.
inline std::vector<host_environment> host_environments() {
  std::vector<host_environment> environments = {
      {"ftz", {fpcr_fz, fpsr_some_flags}},
      {"dn", {fpcr_dn, fpsr_some_flags}},
      {"ftz_dn", {fpcr_fz | fpcr_dn, fpsr_some_flags}},
      {"round_down", {fpcr_down, fpsr_some_flags}},
      {"round_up", {fpcr_up, fpsr_some_flags}},
      {"round_toward_zero", {fpcr_toward_zero, fpsr_some_flags}},
      {"ftz_dn_toward_zero", {fpcr_fz | fpcr_dn | fpcr_toward_zero, fpsr_some_flags}},
  };
  if (fpcr_holds(fpcr_fiz | fpcr_ah)) {
    environments.push_back({"fiz", {fpcr_fiz, fpsr_some_flags}});
    environments.push_back({"ah_ftz_dn", {fpcr_ah | fpcr_fz | fpcr_dn, fpsr_some_flags}});
    environments.push_back(
        {"fiz_ah_ftz_dn_up", {fpcr_fiz | fpcr_ah | fpcr_fz | fpcr_dn | fpcr_up, fpsr_some_flags}});
  }
  return environments;
}

// Most AArch64 CPUs have no floating-point traps: their trap enables are
// reserved, and the C library says so.
inline bool unmask_every_exception() { return feenableexcept(FE_ALL_EXCEPT) != -1; }

#else

// The C library's view: the rounding mode, and the raised flags.
inline fp_state read_fp_state() {
  return {static_cast<uint64_t>(fegetround()), static_cast<uint64_t>(fetestexcept(FE_ALL_EXCEPT))};
}
inline void write_fp_state(const fp_state& state) {
  fesetround(static_cast<int>(state.control));
  feclearexcept(FE_ALL_EXCEPT);
  feraiseexcept(static_cast<int>(state.status));
}
inline fp_state default_fp_state() { return {FE_TONEAREST, 0}; }

// Every rounding mode the CPU has, with sticky flags raised.
inline std::vector<host_environment> host_environments() {
  const uint64_t flags = FE_INVALID | FE_DIVBYZERO | FE_INEXACT;
  return {
#ifdef FE_DOWNWARD
      {"round_down", {FE_DOWNWARD, flags}},
#endif
#ifdef FE_UPWARD
      {"round_up", {FE_UPWARD, flags}},
#endif
#ifdef FE_TOWARDZERO
      {"round_toward_zero", {FE_TOWARDZERO, flags}},
#endif
      {"flags_raised", {FE_TONEAREST, flags}},
  };
}

// RISC-V has no floating-point traps: its C library's feenableexcept is a
// stub that always fails (and that the linker warns about).
inline bool unmask_every_exception() {
#ifdef __stub_feenableexcept
  return false;
#else
  return feenableexcept(FE_ALL_EXCEPT) != -1;
#endif
}

#endif

// Runs `call` with the environment set to `state` and returns the
// environment as the call left it; the test's own is back in place
// afterwards.  Inputs are prepared and results inspected outside, in the
// default environment.
template <typename Call>
__attribute__((noinline)) fp_state state_after_call_under(const fp_state& state, const Call& call) {
  const fp_state own = read_fp_state();
  write_fp_state(state);
  call();
  const fp_state after = read_fp_state();
  write_fp_state(own);
  return after;
}

// What outcome_with_traps_unmasked says, and its child exits with, when the
// CPU cannot trap.
constexpr const char* cannot_trap = "this CPU does not trap floating-point exceptions";
constexpr int no_traps_status = 4;

#if defined(_WIN32)

// Windows has no fork.  The call runs in this process, on this thread, with
// every exception unmasked; an exception it raises reaches a vectored
// handler, which notes it and masks every exception in the interrupted
// context so that the instruction runs again without trapping.  The
// outcome names the first exception code.
struct trapped_exception {
  static DWORD& code() {
    static DWORD first = 0;
    return first;
  }
  static LONG CALLBACK handler(EXCEPTION_POINTERS* exception) {
    const DWORD code_seen = exception->ExceptionRecord->ExceptionCode;
    switch (code_seen) {
      case EXCEPTION_FLT_DENORMAL_OPERAND:
      case EXCEPTION_FLT_DIVIDE_BY_ZERO:
      case EXCEPTION_FLT_INEXACT_RESULT:
      case EXCEPTION_FLT_INVALID_OPERATION:
      case EXCEPTION_FLT_OVERFLOW:
      case EXCEPTION_FLT_STACK_CHECK:
      case EXCEPTION_FLT_UNDERFLOW:
      case 0xC00002B4: /* STATUS_FLOAT_MULTIPLE_FAULTS */
      case 0xC00002B5: /* STATUS_FLOAT_MULTIPLE_TRAPS */
        break;
      default:
        return EXCEPTION_CONTINUE_SEARCH;
    }
    if (code() == 0) code() = code_seen;
    exception->ContextRecord->MxCsr = mxcsr_default;
    exception->ContextRecord->FltSave.MxCsr = mxcsr_default;
    exception->ContextRecord->FltSave.ControlWord = 0x037F;
    return EXCEPTION_CONTINUE_EXECUTION;
  }
};

template <typename Call>
std::string outcome_with_traps_unmasked(const Call& call) {
  trapped_exception::code() = 0;
  void* handler = AddVectoredExceptionHandler(1, trapped_exception::handler);
  const fp_state own = read_fp_state();
  uint16_t x87_own;
  __asm__ volatile("fnstcw %0" : "=m"(x87_own) : : "memory");
  unmask_every_exception();
  const fp_state unmasked = read_fp_state();
  call();
  const fp_state after = read_fp_state();
  write_fp_state(own);
  __asm__ volatile("fldcw %0" : : "m"(x87_own) : "memory");
  RemoveVectoredExceptionHandler(handler);
  if (trapped_exception::code() != 0) {
    char text[64];
    snprintf(text, sizeof text, "trapped: exception 0x%08lx",
             static_cast<unsigned long>(trapped_exception::code()));
    return text;
  }
  if (after != unmasked) return "returned with the environment changed";
  return "";
}

#else

// Runs `call` in a child process with every floating-point exception
// unmasked, so that any exception the call raises ends the child with
// SIGFPE.  Returns "" when the call returned normally with the environment
// unchanged, `cannot_trap` when the CPU has no traps, else what happened.
template <typename Call>
std::string outcome_with_traps_unmasked(const Call& call) {
  fflush(stdout);
  fflush(stderr);
  const pid_t child = fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    if (!unmask_every_exception()) _exit(no_traps_status);
    const fp_state unmasked = read_fp_state();
    call();
    const fp_state after = read_fp_state();
    write_fp_state(default_fp_state());
    _exit(after == unmasked ? 0 : 3);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) return "waitpid failed";
  if (WIFSIGNALED(status))
    return std::string("killed by signal ") + std::to_string(WTERMSIG(status)) +
           (WTERMSIG(status) == SIGFPE ? " (SIGFPE)" : "");
  if (WEXITSTATUS(status) == no_traps_status) return cannot_trap;
  if (WEXITSTATUS(status) == 3) return "returned with the environment changed";
  if (WEXITSTATUS(status) != 0) return "exited with status " + std::to_string(WEXITSTATUS(status));
  return "";
}

#endif

}  // namespace testing_support

#endif
