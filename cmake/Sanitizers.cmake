# Sanitizer options for the whole tree, in one place.  The libraries, the
# tests, the fuzzers and the example hosts are instrumented alike.
#
#   -DNUMERIC_SANITIZE=address,undefined   memory errors and undefined behaviour
#   -DNUMERIC_SANITIZE=thread              data races (the reentrancy tests)
#   -DNUMERIC_FUZZ=ON                      with clang: coverage for libFuzzer and
#                                          the differential fuzzers in fuzz/
#
# NUMERIC_SANITIZER_ENV holds the run-time options that tests must get.
set(NUMERIC_SANITIZE "" CACHE STRING "Comma-separated -fsanitize= list, empty for none")

set(NUMERIC_SANITIZER_ENV "")
if(NUMERIC_SANITIZE)
  add_compile_options(-fsanitize=${NUMERIC_SANITIZE} -fno-sanitize-recover=all
                      -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=${NUMERIC_SANITIZE})
  # make_copy must see malloc's NULL for an impossible size and take its own
  # failure path, rather than the allocator reporting and stopping first.
  list(APPEND NUMERIC_SANITIZER_ENV
       "ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1:abort_on_error=0"
       "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
       "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1")
endif()

option(NUMERIC_FUZZ "Build the libFuzzer differential fuzzers (clang only)" OFF)
set(NUMERIC_FUZZ_SECONDS 20 CACHE STRING "How long CTest runs each fuzzer on each build")
if(NUMERIC_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "NUMERIC_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++)")
  endif()
  # Coverage counters everywhere, libraries included; only the fuzzers link
  # libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link)
  add_link_options(-fsanitize=fuzzer-no-link)
endif()
