# The image decoders: one adaptor per format behind decode(). Included by this folder's
# CMakeLists.txt before the library is created.
list(APPEND CONVERT_SOURCES
  decode.cpp decode_png.cpp decode_jpeg.cpp decode_webp.cpp decode_tiff.cpp decode_gif.cpp
  decode_exr.cpp decode_stb.cpp decode_psd.cpp decode_ico.cpp)
list(APPEND CONVERT_TEST_SOURCES tests/decode_test.cpp)
# The libdeflate PNG road and the resampler's vector-path tests.
include(${CMAKE_CURRENT_SOURCE_DIR}/perf.cmake)
# The tests build a compressed PNG chunk at run time.
pkg_check_modules(DDSTOOL_ZLIB REQUIRED IMPORTED_TARGET zlib)
list(APPEND CONVERT_TEST_LIBS PkgConfig::DDSTOOL_ZLIB)

pkg_check_modules(DDSTOOL_SPNG REQUIRED IMPORTED_TARGET spng)
pkg_check_modules(DDSTOOL_JPEG REQUIRED IMPORTED_TARGET libjpeg)
pkg_check_modules(DDSTOOL_WEBP REQUIRED IMPORTED_TARGET libwebp libwebpdemux)
pkg_check_modules(DDSTOOL_TIFF REQUIRED IMPORTED_TARGET libtiff-4>=4.5)
pkg_check_modules(DDSTOOL_EXR REQUIRED IMPORTED_TARGET OpenEXR)
# giflib ships no pkg-config file.
find_path(DDSTOOL_GIF_INCLUDE gif_lib.h REQUIRED)
find_library(DDSTOOL_GIF_LIBRARY gif REQUIRED)
# stb_image is compiled into decode_stb.cpp from Debian's header.
find_path(DDSTOOL_STB_INCLUDE stb_image.h PATH_SUFFIXES stb REQUIRED)

function(ddstool_convert_decode_link target)
  target_include_directories(${target} PRIVATE ${DDSTOOL_GIF_INCLUDE} ${DDSTOOL_STB_INCLUDE})
  target_link_libraries(${target} PRIVATE
    PkgConfig::DDSTOOL_SPNG PkgConfig::DDSTOOL_JPEG PkgConfig::DDSTOOL_WEBP PkgConfig::DDSTOOL_TIFF
    PkgConfig::DDSTOOL_EXR ${DDSTOOL_GIF_LIBRARY})
endfunction()
