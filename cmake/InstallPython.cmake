# Run by `cmake --install` (see Install.cmake, which sets the NUMERIC_*
# variables first): installs the terrainkit package and the `terrainkit`
# command beside the libraries.  It runs at install time because the folder
# depends on the prefix, which `cmake --install --prefix` may change.
#
#   <site>/terrainkit/                 the package, plus _install_layout.py
#                                      recording the library folder relative
#                                      to it and the package's version (from
#                                      pyproject.toml; no package metadata is
#                                      installed)
#   <prefix>/bin/terrainkit            runs terrainkit.__main__ with <site> on the
#                                      module path, so it works from any
#                                      prefix without PYTHONPATH
#
# <site> is NUMERIC_PYTHON_INSTALL_DIR when set (relative to the prefix, or
# absolute); otherwise the interpreter's own site folder under <prefix>/lib
# when it has one (/usr/local, /usr, ~/.local, a virtual environment), so that
# `import terrainkit` works there as it is; otherwise
# <prefix>/lib/python3.X/site-packages.
#
# file(INSTALL) adds DESTDIR and records every file in install_manifest.txt.

set(_prefix "${CMAKE_INSTALL_PREFIX}")

if(NUMERIC_PYTHON_INSTALL_DIR)
  set(_site "${NUMERIC_PYTHON_INSTALL_DIR}")
else()
  set(_choose [=[
import os, site, sys, sysconfig
prefix = os.path.abspath(sys.argv[1])
sites = site.getsitepackages() + [site.getusersitepackages()]
for folder in sites:
    relative = os.path.relpath(os.path.abspath(folder), prefix)
    if relative.split(os.sep)[0] in ("lib", "lib64"):
        break
else:
    relative = os.path.relpath(sysconfig.get_path(
        "purelib", "posix_prefix", vars={"base": prefix, "platbase": prefix}), prefix)
print(relative)
]=])
  execute_process(COMMAND "${NUMERIC_PYTHON}" -c "${_choose}" "${_prefix}"
                  RESULT_VARIABLE _result
                  OUTPUT_VARIABLE _site
                  ERROR_VARIABLE _error
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT _result EQUAL 0)
    # The libraries are useful without Python; say what was skipped.
    string(STRIP "${_error}" _error)
    message(WARNING "terrainkit not installed: ${NUMERIC_PYTHON} did not run (${_result}) ${_error}\n"
                    "Set NUMERIC_PYTHON to an interpreter, or NUMERIC_INSTALL_PYTHON=OFF.")
    return()
  endif()
endif()
if(NOT IS_ABSOLUTE "${_site}")
  set(_site "${_prefix}/${_site}")
endif()
set(_libdir "${NUMERIC_INSTALL_LIBDIR}")
if(NOT IS_ABSOLUTE "${_libdir}")
  set(_libdir "${_prefix}/${_libdir}")
endif()
set(_bindir "${NUMERIC_INSTALL_BINDIR}")
if(NOT IS_ABSOLUTE "${_bindir}")
  set(_bindir "${_prefix}/${_bindir}")
endif()

file(INSTALL DESTINATION "${_site}" TYPE DIRECTORY
     FILES "${NUMERIC_PYTHON_PACKAGE}"
     FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)

set(_generated "${NUMERIC_PYTHON_STAGING}")
file(RELATIVE_PATH _package_to_libdir "${_site}/terrainkit" "${_libdir}")
file(STRINGS "${NUMERIC_PYTHON_PACKAGE}/../pyproject.toml" _version_line REGEX "^version *= *\"[^\"]+\"" LIMIT_COUNT 1)
string(REGEX REPLACE "^version *= *\"([^\"]+)\".*" "\\1" _version "${_version_line}")
if(NOT _version)
  message(FATAL_ERROR "no version line in ${NUMERIC_PYTHON_PACKAGE}/../pyproject.toml")
endif()
file(WRITE "${_generated}/_install_layout.py"
     "\"\"\"Written by cmake --install: where the installed libraries are, and the\n"
     "package's version.\"\"\"\n\n"
     "# Relative to this package's folder.\n"
     "LIBRARY_DIR = \"${_package_to_libdir}\"\n"
     "VERSION = \"${_version}\"\n")
# file(INSTALL) leaves a destination alone when its time stamp looks up to
# date; these two are generated on every install and must replace whatever is
# there (a script that pip wrote, say).
file(REMOVE "$ENV{DESTDIR}${_site}/terrainkit/_install_layout.py" "$ENV{DESTDIR}${_bindir}/terrainkit")
file(INSTALL DESTINATION "${_site}/terrainkit" TYPE FILE FILES "${_generated}/_install_layout.py")

file(RELATIVE_PATH _bindir_to_site "${_bindir}" "${_site}")
file(WRITE "${_generated}/terrainkit"
     "#!${NUMERIC_PYTHON}\n"
     "\"\"\"The terrainkit command line, as installed by cmake --install.\"\"\"\n"
     "import pathlib\n"
     "import sys\n"
     "\n"
     "packages = str((pathlib.Path(__file__).resolve().parent / \"${_bindir_to_site}\").resolve())\n"
     "if packages not in sys.path:\n"
     "    sys.path.insert(0, packages)\n"
     "from terrainkit.__main__ import run  # noqa: E402\n"
     "\n"
     "sys.exit(run())\n")
file(INSTALL DESTINATION "${_bindir}" TYPE PROGRAM FILES "${_generated}/terrainkit")
