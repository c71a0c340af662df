# numeric_library(NAME) builds NAME/NAME.cpp into NAME.so (no "lib" prefix),
# NAME.dll on Windows.
#
# The shipped library goes to ${PROJECT_BINARY_DIR}/lib.  For the tests, the
# same module is also built once per vector unit with the dispatch capped at
# that unit (NUMERIC_FORCE_LEVEL), into ${PROJECT_BINARY_DIR}/levels/<unit>, so
# that the whole suite runs against every kernel on a machine with the widest.
#
# The units and their levels are those of the unit table, common/units.h, for
# the CPU that the compiler targets: the build asks the compiler's
# preprocessor to expand the table, so that a cross build gets the table of
# its target.
# numeric_for_each_build(FUNCTION ARGS...) calls FUNCTION(BUILD DIR ARGS...)
# for every library build: "native" (the shipped one) and each unit's copy.
# NUMERIC_ALL_LIBRARIES names every library target, for dependencies.

set(NUMERIC_UNIT_TABLE ${PROJECT_SOURCE_DIR}/common/units.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${NUMERIC_UNIT_TABLE})
set(unit_probe ${PROJECT_BINARY_DIR}/numeric_unit_table.cpp)
file(WRITE ${unit_probe}
     "#include \"units.h\"\n"
     "#define NUMERIC_LIST_UNIT(name, level, ...) numeric_unit name level ;\n"
     "NUMERIC_UNITS(NUMERIC_LIST_UNIT)\n")
separate_arguments(unit_probe_flags UNIX_COMMAND "${CMAKE_CXX_FLAGS}")
if(CMAKE_CXX_COMPILER_TARGET)
  list(APPEND unit_probe_flags --target=${CMAKE_CXX_COMPILER_TARGET})
endif()
execute_process(COMMAND ${CMAKE_CXX_COMPILER} ${unit_probe_flags} -E -P
                        -I${PROJECT_SOURCE_DIR}/common ${unit_probe}
                OUTPUT_VARIABLE unit_table
                ERROR_VARIABLE unit_probe_errors
                RESULT_VARIABLE unit_probe_status)
if(NOT unit_probe_status EQUAL 0)
  message(FATAL_ERROR "the compiler could not expand the unit table: ${unit_probe_errors}")
endif()
string(REGEX MATCHALL "numeric_unit [a-z0-9_]+ [0-9]+ ;" unit_entries "${unit_table}")
set(NUMERIC_UNITS "")
foreach(entry IN LISTS unit_entries)
  string(REGEX MATCH "numeric_unit ([a-z0-9_]+) ([0-9]+)" entry "${entry}")
  list(APPEND NUMERIC_UNITS ${CMAKE_MATCH_1})
  set(NUMERIC_LEVEL_${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
endforeach()
if(NOT NUMERIC_UNITS)
  message(FATAL_ERROR "no vector unit found in ${NUMERIC_UNIT_TABLE}")
endif()
message(STATUS "Vector units: ${NUMERIC_UNITS}")

# The capped copies serve the tests, fuzzers and benchmarks alone.
if(NUMERIC_TESTING)
  set(NUMERIC_CAPPED_UNITS ${NUMERIC_UNITS})
else()
  set(NUMERIC_CAPPED_UNITS "")
endif()

set(NUMERIC_LIB_DIR ${PROJECT_BINARY_DIR}/lib)

function(numeric_for_each_build fn)
  cmake_language(CALL ${fn} native ${NUMERIC_LIB_DIR} ${ARGN})
  foreach(unit IN LISTS NUMERIC_CAPPED_UNITS)
    cmake_language(CALL ${fn} ${unit} ${PROJECT_BINARY_DIR}/levels/${unit} ${ARGN})
  endforeach()
endfunction()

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
  # Nothing may run at load time: on aarch64 the compilers otherwise route
  # atomics through libgcc helpers whose constructor probes the CPU for its
  # newer atomic instructions.  Inline atomics work on every aarch64 CPU.
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    target_compile_options(${target} PRIVATE -mno-outline-atomics)
  endif()
  if(WIN32)
    # A DLL: the header's API macro becomes __declspec(dllexport), so that
    # the exports are the only names in its export table (without one, the
    # linker would export every global symbol).  libgcc is linked in and the
    # file stripped; PE links resolve every symbol anyway.
    string(TOUPPER ${name} upper_name)
    target_compile_definitions(${target} PRIVATE ${upper_name}_BUILDING)
    target_link_options(${target} PRIVATE -static-libgcc -s)
  else()
    target_link_options(${target} PRIVATE -Wl,--as-needed -static-libgcc -Wl,-z,noexecstack)
    # <fenv.h>, which the portable build's environment switch calls, is in
    # libm; --as-needed keeps it out of the builds that do not call it.
    target_link_libraries(${target} PRIVATE m)
    if(NOT NUMERIC_SANITIZE)
      # Every symbol must resolve inside the library or libc/libm.
      target_link_options(${target} PRIVATE -Wl,-z,defs)
    endif()
  endif()
  # A DLL is a RUNTIME output (its import library an ARCHIVE one), a .so a
  # LIBRARY one: each build's files go to its own folder either way.
  set_target_properties(${target} PROPERTIES
                        PREFIX ""
                        OUTPUT_NAME ${name}
                        LINKER_LANGUAGE C
                        LIBRARY_OUTPUT_DIRECTORY ${output_dir}
                        RUNTIME_OUTPUT_DIRECTORY ${output_dir}
                        ARCHIVE_OUTPUT_DIRECTORY ${output_dir})
endfunction()

set(NUMERIC_ALL_LIBRARIES "")
function(numeric_library name)
  numeric_library_target(${name} ${name} ${NUMERIC_LIB_DIR})
  set(targets ${name})
  foreach(unit IN LISTS NUMERIC_CAPPED_UNITS)
    numeric_library_target(${name}_${unit} ${name} ${PROJECT_BINARY_DIR}/levels/${unit})
    target_compile_definitions(${name}_${unit} PRIVATE NUMERIC_FORCE_LEVEL=${NUMERIC_LEVEL_${unit}})
    list(APPEND targets ${name}_${unit})
  endforeach()
  set(NUMERIC_ALL_LIBRARIES ${NUMERIC_ALL_LIBRARIES} ${targets} PARENT_SCOPE)
endfunction()
