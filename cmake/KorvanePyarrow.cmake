# The Arrow libraries of the pinned pyarrow wheel as imported targets, for
# the main build and the fuzz targets alike. Set KORVANE_PYARROW_PYTHON to
# the interpreter whose wheel to use before including this.
# pyarrow: ask the interpreter we build for where its wheel lives.
execute_process(
  COMMAND ${KORVANE_PYARROW_PYTHON} -c
    "import os, pyarrow; print(pyarrow.__version__); print(pyarrow.get_include()); print(os.path.dirname(pyarrow.__file__))"
  OUTPUT_VARIABLE _pyarrow_info
  OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE _pyarrow_rc)
if(NOT _pyarrow_rc EQUAL 0)
  message(FATAL_ERROR "pyarrow is not importable by ${KORVANE_PYARROW_PYTHON}")
endif()
string(REPLACE "\n" ";" _pyarrow_info "${_pyarrow_info}")
list(GET _pyarrow_info 0 PYARROW_VERSION)
list(GET _pyarrow_info 1 PYARROW_INCLUDE_DIR)
list(GET _pyarrow_info 2 PYARROW_DIR)
string(REGEX MATCH "^([0-9]+)" _major "${PYARROW_VERSION}")
set(ARROW_SO_VERSION "${_major}00")
# The release series the built module needs at run time, as users name it.
string(REGEX MATCH "^[0-9]+\\.[0-9]+" PYARROW_SERIES "${PYARROW_VERSION}")
message(STATUS "pyarrow ${PYARROW_VERSION} at ${PYARROW_DIR} (libarrow.so.${ARROW_SO_VERSION})")

function(korvane_import_arrow_lib target file)
  set(_path "${PYARROW_DIR}/${file}.so.${ARROW_SO_VERSION}")
  if(NOT EXISTS "${_path}")
    message(FATAL_ERROR "missing ${_path}")
  endif()
  add_library(${target} SHARED IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION "${_path}"
    IMPORTED_NO_SONAME FALSE
    INTERFACE_INCLUDE_DIRECTORIES "${PYARROW_INCLUDE_DIR}")
  # The wheel is built with the C++11 string ABI, which is g++'s default.
  set_property(TARGET ${target} PROPERTY INTERFACE_COMPILE_DEFINITIONS _GLIBCXX_USE_CXX11_ABI=1)
endfunction()
korvane_import_arrow_lib(korvane_arrow_core libarrow)
