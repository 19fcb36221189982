# The performance additions of this folder: the libdeflate PNG road (png_fast.cpp) with its
# tests and fuzz target, and the tests of the resampler's vector paths. Included by
# decode.cmake, before the library is created.
pkg_check_modules(DDSTOOL_DEFLATE REQUIRED IMPORTED_TARGET libdeflate)
# ISA-L's inflate streams: the batch's PNG rows are inflated a few at a time.
pkg_check_modules(DDSTOOL_ISAL REQUIRED IMPORTED_TARGET libisal)
list(APPEND CONVERT_SOURCES png_fast.cpp)
list(APPEND CONVERT_TEST_SOURCES tests/png_fast_test.cpp tests/resample_paths_test.cpp)
# The library is created after this file is read: link it once this folder is done.
cmake_language(DEFER CALL target_link_libraries ddstool_convert PRIVATE PkgConfig::DDSTOOL_DEFLATE PkgConfig::DDSTOOL_ISAL)

# The fuzz target; a plain replay program unless DDSTOOL_FUZZ is on with clang.
option(DDSTOOL_FUZZ "Build the fuzz targets for libFuzzer (clang only)" OFF)
if(DDSTOOL_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # Coverage for the fuzzer from everything this folder builds, the library included.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
if(DDSTOOL_BUILD_TESTS)
  add_executable(png_fast_fuzz tests/png_fast_fuzz.cpp)
  target_link_libraries(png_fast_fuzz PRIVATE ddstool_convert)
  if(DDSTOOL_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_definitions(png_fast_fuzz PRIVATE DDSTOOL_LIBFUZZER=1)
    target_compile_options(png_fast_fuzz PRIVATE -fsanitize=fuzzer)
    target_link_options(png_fast_fuzz PRIVATE -fsanitize=fuzzer)
  endif()
endif()
