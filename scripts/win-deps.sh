#!/usr/bin/env bash
# Cross-builds the Windows programs' dependencies with MinGW-w64 from Debian's source packages
# into a prefix outside the clone (default ~/.cache/ddstool/win-deps, or DDSTOOL_WIN_PREFIX).
# Debian ships only zlib for MinGW; everything else is built here. The prefix is kept while
# the stamp in it matches a hash of this script (which pins every source version), of the
# toolchain file and of the compiler; otherwise it is built again from scratch.
# Needs the packages that scripts/setup.sh installs for Windows (compiler, nasm, yasm, autotools).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
prefix=${DDSTOOL_WIN_PREFIX:-$HOME/.cache/ddstool/win-deps}
jobs=$(nproc 2>/dev/null || echo 2)
host=x86_64-w64-mingw32
toolchain=$root/cmake/mingw-w64.cmake

# Source package = version. Pinned to the versions the mirror serves: a newer security upload
# may be listed in the index before its files are mirrored.
SOURCES=(
  libspng=0.7.3-3
  libjpeg-turbo=1:2.1.5-2
  libwebp=1.2.4-0.2+deb12u1
  giflib=5.2.1-2.5+deb12u1
  imath=3.1.6-1
  openexr=3.1.5-5
  tiff=4.5.0-6+deb12u4
  libdeflate=1.14-1
  libisal=2.30.0-5
  onetbb=2021.8.0-2+deb12u1
  googletest=1.12.1-0.2
  tcl8.6=8.6.13+dfsg-2
  tk8.6=8.6.13-2
  libstb=0.0~git20220908.8b5f1f3+ds-1
)

hash=$( { cat "$0" "$toolchain"; $host-g++-posix --version | head -1; } | sha256sum | cut -c1-16)
if [ -f "$prefix/.stamp" ] && [ "$(cat "$prefix/.stamp")" = "$hash" ]; then
  echo "win-deps: $prefix is current ($hash)"
  exit 0
fi

start=$(date +%s)
work=$(mktemp -d "${TMPDIR:-/tmp}/ddstool-win-deps.XXXXXX")
trap 'rm -rf "$work"' EXIT
log=$work/logs
# The build steps run side by side and some copy their sources into build/: it must exist
# before the first of them starts.
mkdir -p "$log" "$work/build"
rm -rf "$prefix"
mkdir -p "$prefix"/{bin,lib/pkgconfig,include}

# A private apt configuration with deb-src lines: the machine's own lists are left alone and
# its apt lock is not needed.
apt_dir=$work/apt
mkdir -p "$apt_dir"/{lists/partial,cache/archives/partial}
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
cat >"$apt_dir/sources.list" <<EOF
deb-src [signed-by=$keyring] http://deb.debian.org/debian bookworm main
deb-src [signed-by=$keyring] http://deb.debian.org/debian-security bookworm-security main
EOF
APT=(-o Dir::Etc::SourceList="$apt_dir/sources.list" -o Dir::Etc::SourceParts=/nonexistent
     -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache" -o APT::Sandbox::User=root)
apt-get "${APT[@]}" -qq update
mkdir -p "$work/src"
(cd "$work/src" && apt-get "${APT[@]}" -qq source "${SOURCES[@]}" >"$log/source.log" 2>&1) || {
  cat "$log/source.log" >&2; exit 1; }
src() { find "$work/src" -maxdepth 1 -mindepth 1 -type d -name "$1-*" | head -1; }

cmake_dep() {  # name source-dir [cmake options...]
  local name=$1 dir=$2; shift 2
  cmake -S "$dir" -B "$work/build/$name" -G "Unix Makefiles" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DDDSTOOL_WIN_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_INSTALL_BINDIR=bin -DCMAKE_INSTALL_INCLUDEDIR=include \
    -DCMAKE_CROSSCOMPILING_EMULATOR= "$@"
  cmake --build "$work/build/$name" -j "$jobs"
  cmake --install "$work/build/$name"
}

pc() {  # name version libs [cflags] [requires]
  cat >"$prefix/lib/pkgconfig/$1.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: $1
Description: $1 for MinGW-w64
Version: $2
Requires.private: ${5:-}
Libs: -L\${libdir} $3
Cflags: -I\${includedir} ${4:-}
EOF
}

# Runs one build step in the background, its output in a log that is shown if it fails.
pids=()
step() {
  local name=$1; shift
  ( set -e; "$@" ) >"$log/$name.log" 2>&1 &
  pids+=("$!:$name")
}
wait_steps() {
  local failed=0 entry
  for entry in "${pids[@]}"; do
    if ! wait "${entry%%:*}"; then
      echo "win-deps: ${entry#*:} failed; its log:" >&2
      tail -40 "$log/${entry#*:}.log" >&2
      failed=1
    fi
  done
  pids=()
  [ $failed = 0 ]
}

zlib() {
  # Debian's MinGW zlib (libz-mingw-w64-dev), copied in so that the prefix stands alone.
  cp /usr/$host/include/zlib.h /usr/$host/include/zconf.h "$prefix/include/"
  cp /usr/$host/lib/libz.dll.a "$prefix/lib/"
  cp /usr/$host/lib/zlib1.dll "$prefix/bin/"
  pc zlib 1.2.13 -lz
}

spng() {
  cmake_dep spng "$(src libspng)" -DSPNG_SHARED=ON -DSPNG_STATIC=OFF -DBUILD_EXAMPLES=OFF \
    -DZLIB_ROOT="$prefix"
  # The project asks for it by the name Debian's package gives it.
  sed 's/^Name:.*/Name: spng/' "$prefix/lib/pkgconfig/libspng.pc" >"$prefix/lib/pkgconfig/spng.pc"
}

jpeg() {
  # A relative libdir would land outside the prefix here (and TIFF would then quietly build
  # without JPEG), so this one gets absolute directories.
  cmake_dep jpeg "$(src libjpeg-turbo)" -DENABLE_STATIC=OFF -DWITH_TURBOJPEG=OFF \
    -DCMAKE_ASM_NASM_COMPILER=nasm -DCMAKE_INSTALL_LIBDIR="$prefix/lib" \
    -DCMAKE_INSTALL_BINDIR="$prefix/bin" -DCMAKE_INSTALL_INCLUDEDIR="$prefix/include"
}

webp() {
  cmake_dep webp "$(src libwebp)" -DBUILD_SHARED_LIBS=ON -DWEBP_BUILD_ANIM_UTILS=OFF \
    -DWEBP_BUILD_CWEBP=OFF -DWEBP_BUILD_DWEBP=OFF -DWEBP_BUILD_GIF2WEBP=OFF \
    -DWEBP_BUILD_IMG2WEBP=OFF -DWEBP_BUILD_VWEBP=OFF -DWEBP_BUILD_WEBPINFO=OFF \
    -DWEBP_BUILD_WEBPMUX=OFF -DWEBP_BUILD_EXTRAS=OFF
}

gif() {
  # giflib's Makefile builds only ELF shared objects: compile its library sources directly.
  local dir b
  dir=$(src giflib)
  b=$work/build/gif
  mkdir -p "$b"
  for f in dgif_lib egif_lib gifalloc gif_err gif_font gif_hash openbsd-reallocarray quantize; do
    $host-gcc-posix -O2 -c "$dir/$f.c" -o "$b/$f.o" -I"$dir"
  done
  $host-gcc-ar-posix rcs "$prefix/lib/libgif.a" "$b"/*.o
  cp "$dir/gif_lib.h" "$prefix/include/"
}

deflate() {
  # libdeflate 1.14's Makefile derives AR from the compiler name wrongly and makes no import
  # library: build the static library directly.
  local dir b
  dir=$(src libdeflate)
  b=$work/build/deflate
  mkdir -p "$b"
  for f in "$dir"/lib/*.c "$dir"/lib/x86/*.c; do
    $host-gcc-posix -O2 -c "$f" -o "$b/$(basename "$(dirname "$f")")_$(basename "$f" .c).o" -I"$dir"
  done
  $host-gcc-ar-posix rcs "$prefix/lib/libdeflate.a" "$b"/*.o
  cp "$dir/libdeflate.h" "$prefix/include/"
  pc libdeflate 1.14 -ldeflate
}

isal() {
  local dir
  dir=$(src libisal)
  cp -a "$dir" "$work/build/isal"
  cd "$work/build/isal"
  ./autogen.sh
  # For MinGW configure picks yasm itself (nasm lacks its Windows features); AS=yasm would
  # skip the probe that sets the feature level.
  ./configure --host=$host --prefix="$prefix" --disable-shared --enable-static \
    CC=$host-gcc-posix AR=$host-gcc-ar-posix RANLIB=$host-gcc-ranlib-posix
  make -j "$jobs"
  make install
}

tbb() {
  cmake_dep tbb "$(src onetbb)" -DTBB_TEST=OFF -DTBB_STRICT=OFF -DTBB_EXAMPLES=OFF \
    -DTBBMALLOC_BUILD=OFF -DTBB_ENABLE_IPO=OFF
}

gtest() {
  cmake_dep gtest "$(src googletest)" -DBUILD_SHARED_LIBS=OFF -DBUILD_GMOCK=ON
}

imath() {
  cmake_dep imath "$(src imath)" -DBUILD_TESTING=OFF -DIMATH_INSTALL_PKG_CONFIG=ON \
    -DPYTHON=OFF -DBUILD_SHARED_LIBS=ON
}

openexr() {
  cmake_dep openexr "$(src openexr)" -DBUILD_TESTING=OFF -DOPENEXR_BUILD_TOOLS=OFF \
    -DOPENEXR_INSTALL_EXAMPLES=OFF -DOPENEXR_INSTALL_PKG_CONFIG=ON -DBUILD_SHARED_LIBS=ON \
    -DZLIB_ROOT="$prefix"
}

tiff() {
  cmake_dep tiff "$(src tiff)" -DBUILD_SHARED_LIBS=ON -Dtiff-tools=OFF -Dtiff-tests=OFF \
    -Dtiff-contrib=OFF -Dtiff-docs=OFF -Dcxx=OFF -Dlzma=OFF -Dzstd=OFF -Djbig=OFF -Dlerc=OFF \
    -Dwebp=ON -Djpeg=ON -Dlibdeflate=ON -Dzlib=ON -DZLIB_ROOT="$prefix" \
    -DJPEG_INCLUDE_DIR="$prefix/include" -DJPEG_LIBRARY="$prefix/lib/libjpeg.dll.a" \
    -DDeflate_INCLUDE_DIR="$prefix/include" -DDeflate_LIBRARY="$prefix/lib/libdeflate.a"
  # A TIFF library that silently lost a codec would pass the build and fail on files.
  local conf
  conf=$(cat "$work/build/tiff/libtiff/tif_config.h" "$prefix/include/tiffconf.h")
  for codec in JPEG WEBP LIBDEFLATE ZIP; do
    grep -q "^#define ${codec}_SUPPORT 1" <<<"$conf" || { echo "libtiff lacks $codec" >&2; return 1; }
  done
}

tcl() {
  cp -a "$(src tcl8.6)" "$work/build/tcl"
  cd "$work/build/tcl/win"
  ./configure --host=$host --prefix="$prefix" --enable-64bit --enable-threads \
    CC=$host-gcc-posix
  make -j "$jobs"
  make install TCL_EXE=tclsh8.6
  pc tcl 8.6.13 -ltcl86
}

tk() {
  cp -a "$(src tk8.6)" "$work/build/tk"
  cd "$work/build/tk/win"
  ./configure --host=$host --prefix="$prefix" --enable-64bit --enable-threads \
    --with-tcl="$work/build/tcl/win" CC=$host-gcc-posix
  make -j "$jobs"
  make install TCL_EXE=tclsh8.6
  pc tk 8.6.13 -ltk86 "" tcl
}

stb() {
  # Header-only: stb_image is compiled into the converter, stb_image_write into its tests.
  mkdir -p "$prefix/include/stb"
  cp "$(src libstb)"/stb_image.h "$(src libstb)"/stb_image_write.h "$prefix/include/stb/"
}

zlib
step spng spng
step jpeg jpeg
step webp webp
step gif gif
step deflate deflate
step isal isal
step tbb tbb
step gtest gtest
step imath imath
step tcl tcl
step stb stb
wait_steps
step openexr openexr
step tiff tiff
step tk tk
wait_steps

# Some CMake projects put their DLLs beside the import libraries: keep them all in bin/.
find "$prefix/lib" -maxdepth 1 -name '*.dll' -exec mv -t "$prefix/bin" {} +
echo "$hash" >"$prefix/.stamp"
echo "win-deps: built into $prefix in $(( $(date +%s) - start )) s ($hash)"
