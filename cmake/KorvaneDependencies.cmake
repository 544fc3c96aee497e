# Everything the native core links against. Arrow comes from the pinned
# pyarrow wheel (headers and libraries ship inside it); the rest are Debian's.

find_package(Python 3.13 EXACT REQUIRED COMPONENTS Interpreter Development.Module)
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(fmt REQUIRED)
pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(GRPCPP REQUIRED IMPORTED_TARGET grpc++)
# protoc only writes the schema's descriptor set for our generator; its C++
# runtime is linked by the test servers alone.
pkg_check_modules(ABSL_BASE REQUIRED IMPORTED_TARGET absl_base)
find_program(PROTOC protoc REQUIRED)

# Standalone asio: header only.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(korvane_asio INTERFACE)
target_include_directories(korvane_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
# asio decides how it allocates coroutine frames from what the standard
# library has announced when its config is first read: a file that includes
# asio before any library header would free with operator delete what
# another file allocated with aligned_alloc. Fixed here for every file.
target_compile_definitions(korvane_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_HAS_STD_ALIGNED_ALLOC=1)
target_link_libraries(korvane_asio INTERFACE Threads::Threads)

# pyarrow: ask the interpreter we build for where its wheel lives.
execute_process(
  COMMAND ${Python_EXECUTABLE} -c
    "import os, pyarrow; print(pyarrow.__version__); print(pyarrow.get_include()); print(os.path.dirname(pyarrow.__file__))"
  OUTPUT_VARIABLE _pyarrow_info
  OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE _pyarrow_rc)
if(NOT _pyarrow_rc EQUAL 0)
  message(FATAL_ERROR "pyarrow is not importable by ${Python_EXECUTABLE}")
endif()
string(REPLACE "\n" ";" _pyarrow_info "${_pyarrow_info}")
list(GET _pyarrow_info 0 PYARROW_VERSION)
list(GET _pyarrow_info 1 PYARROW_INCLUDE_DIR)
list(GET _pyarrow_info 2 PYARROW_DIR)
string(REGEX MATCH "^([0-9]+)" _major "${PYARROW_VERSION}")
set(ARROW_SO_VERSION "${_major}00")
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
korvane_import_arrow_lib(korvane_parquet libparquet)
target_link_libraries(korvane_parquet INTERFACE korvane_arrow_core)

if(KORVANE_TESTING)
  pkg_check_modules(PROTOBUF REQUIRED IMPORTED_TARGET protobuf)
  find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
  find_package(GTest REQUIRED)
  find_package(benchmark QUIET)
endif()
