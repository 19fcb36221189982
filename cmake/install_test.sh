#!/usr/bin/env bash
# The installed tree as a packager sees it: `cmake --install` into a fresh prefix, then the
# files in their GNU places, the desktop entry through desktop-file-validate, the man pages
# through man without a warning, the completion in bash, and the programs running from there.
# Usage: install_test.sh CMAKE BUILD_DIR
set -euo pipefail
# grep reads the whole of each pipe (no -q): an early exit would end the writer with SIGPIPE,
# which pipefail then reports as a failure of the check.
cmake=$1
build=$2
prefix=$(mktemp -d "${TMPDIR:-/tmp}/ddstool_install_XXXXXX")
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$cmake" --install "$build" --prefix "$prefix" >/dev/null

# Relative to the prefix, as GNUInstallDirs gives them for a prefix other than /usr.
expected=(
  bin/ddsconv
  bin/dds_converter
  lib/libsafe_delete.so
  share/ddstool/resources/icon.png
  share/applications/dds_converter.desktop
  share/icons/hicolor/48x48/apps/dds_converter.png
  share/icons/hicolor/64x64/apps/dds_converter.png
  share/icons/hicolor/128x128/apps/dds_converter.png
  share/icons/hicolor/256x256/apps/dds_converter.png
  share/icons/hicolor/scalable/apps/dds_converter.svg
  share/man/man1/ddsconv.1
  share/man/man7/libsafe_delete.7
  share/bash-completion/completions/ddsconv
)
for f in "${expected[@]}"; do
  [ -f "$prefix/$f" ] || fail "$f is not installed"
done
for px in 48 64 128 256; do
  file "$prefix/share/icons/hicolor/${px}x${px}/apps/dds_converter.png" | grep "$px x $px" >/dev/null ||
    fail "the ${px}x${px} icon is not ${px} pixels square"
done

command -v desktop-file-validate >/dev/null || fail "desktop-file-validate is not installed (desktop-file-utils)"
out=$(desktop-file-validate "$prefix/share/applications/dds_converter.desktop" 2>&1) || fail "desktop-file-validate: $out"
[ -z "$out" ] || fail "desktop-file-validate: $out"
grep -qx "Exec=dds_converter" "$prefix/share/applications/dds_converter.desktop" || fail "Exec is not the program"

for page in man1/ddsconv.1 man7/libsafe_delete.7; do
  err=$(MANWIDTH=80 man --warnings -l "$prefix/share/man/$page" 2>&1 >/dev/null) || fail "man $page failed: $err"
  [ -z "$err" ] || fail "man $page: $err"
done

# The installed programs find the guard's hook in the library directory and run.
"$prefix/bin/ddsconv" --version | grep '^ddsconv (ddstool) ' >/dev/null || fail "the installed ddsconv does not run"
ldd "$prefix/bin/ddsconv" | grep "libsafe_delete.so => $prefix/bin/../lib/libsafe_delete.so" >/dev/null ||
  fail "the installed ddsconv does not load the installed hook: $(ldd "$prefix/bin/ddsconv" | grep safe_delete)"
ldd "$prefix/bin/dds_converter" | grep "libsafe_delete.so => $prefix/bin/../lib/libsafe_delete.so" >/dev/null ||
  fail "the installed dds_converter does not load the installed hook"

# The completion, as bash calls it (words split at "=").
complete_words() {
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _ddsconv; echo "${COMPREPLY[*]}"' \
    _ "$prefix/share/bash-completion/completions/ddsconv" "$@"
}
[ "$(complete_words ddsconv --for)" = "--format=" ] || fail "--for does not complete to --format="
[ "$(complete_words ddsconv --format = D)" = "DXT1 DXT5" ] || fail "--format=D: $(complete_words ddsconv --format = D)"
mkdir -p "$prefix/c/sub"
touch "$prefix/c/a.png" "$prefix/c/b.txt"
[ "$(cd "$prefix/c" && complete_words ddsconv '')" = "sub a.png" ] || fail "inputs: $(cd "$prefix/c" && complete_words ddsconv '')"
[ "$(cd "$prefix/c" && complete_words ddsconv -o '')" = "sub" ] || fail "-o completes folders"
echo "install layout ok: ${#expected[@]} files under $prefix"
