# numeric_library(NAME) builds NAME/NAME.cpp into NAME.so (no "lib" prefix).
#
# The shipped library goes to ${PROJECT_BINARY_DIR}/lib.  For the tests, the
# same module is also built once per vector unit with the dispatch capped at
# that unit (NUMERIC_FORCE_LEVEL), into ${PROJECT_BINARY_DIR}/levels/<unit>, so
# that the whole suite runs against every kernel on a machine with the widest.
#
# NUMERIC_TEST_LEVELS lists "<name>=<folder>" pairs for the test harness;
# NUMERIC_ALL_LIBRARIES names every library target, for dependencies.

# The capped copies serve the tests, fuzzers and benchmarks alone.
if(NUMERIC_TESTING)
  set(NUMERIC_LEVELS sse2 avx2 avx512)
else()
  set(NUMERIC_LEVELS "")
endif()
set(NUMERIC_LEVEL_sse2 0)
set(NUMERIC_LEVEL_avx2 1)
set(NUMERIC_LEVEL_avx512 2)

set(NUMERIC_LIB_DIR ${PROJECT_BINARY_DIR}/lib)
set(NUMERIC_TEST_LEVELS "native=${NUMERIC_LIB_DIR}")
foreach(level IN LISTS NUMERIC_LEVELS)
  list(APPEND NUMERIC_TEST_LEVELS "${level}=${PROJECT_BINARY_DIR}/levels/${level}")
endforeach()

function(numeric_library_target target name output_dir)
  add_library(${target} SHARED ${PROJECT_SOURCE_DIR}/${name}/${name}.cpp)
  target_include_directories(${target} PUBLIC
                             $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/${name}>
                             PRIVATE ${PROJECT_SOURCE_DIR}/common)
  # No C++ runtime at run time: no exceptions, no RTTI, no thread-safe static
  # guards, and linked by the C driver so libstdc++ is never a dependency.
  target_compile_options(${target} PRIVATE
                         -fvisibility=hidden -fvisibility-inlines-hidden
                         -fno-exceptions -fno-rtti -fno-threadsafe-statics
                         -fno-semantic-interposition)
  target_link_options(${target} PRIVATE -Wl,--as-needed -static-libgcc -Wl,-z,noexecstack)
  if(NOT NUMERIC_SANITIZE)
    # Every symbol must resolve inside the library or libc/libm.
    target_link_options(${target} PRIVATE -Wl,-z,defs)
  endif()
  set_target_properties(${target} PROPERTIES
                        PREFIX ""
                        OUTPUT_NAME ${name}
                        LINKER_LANGUAGE C
                        LIBRARY_OUTPUT_DIRECTORY ${output_dir})
endfunction()

set(NUMERIC_ALL_LIBRARIES "")
function(numeric_library name)
  numeric_library_target(${name} ${name} ${NUMERIC_LIB_DIR})
  set(targets ${name})
  foreach(level IN LISTS NUMERIC_LEVELS)
    numeric_library_target(${name}_${level} ${name} ${PROJECT_BINARY_DIR}/levels/${level})
    target_compile_definitions(${name}_${level} PRIVATE NUMERIC_FORCE_LEVEL=${NUMERIC_LEVEL_${level}})
    list(APPEND targets ${name}_${level})
  endforeach()
  set(NUMERIC_ALL_LIBRARIES ${NUMERIC_ALL_LIBRARIES} ${targets} PARENT_SCOPE)
endfunction()
