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

set(KORVANE_PYARROW_PYTHON ${Python_EXECUTABLE})
include(${CMAKE_CURRENT_LIST_DIR}/KorvanePyarrow.cmake)
korvane_import_arrow_lib(korvane_parquet libparquet)
target_link_libraries(korvane_parquet INTERFACE korvane_arrow_core)

if(KORVANE_TESTING)
  pkg_check_modules(PROTOBUF REQUIRED IMPORTED_TARGET protobuf)
  find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
  find_package(GTest REQUIRED)
  find_package(benchmark QUIET)
endif()
