# The platform trash back-ends: freedesktop (real), Windows and macOS (through their system
# layer, so that they build and are tested everywhere).
list(APPEND GUARD_SOURCES
  trash.cpp
  trash_text.cpp
  trash_freedesktop.cpp
  trash_windows.cpp
  trash_macos.cpp
  trash_syslayer.cpp)
list(APPEND GUARD_TEST_SOURCES
  tests/trash_text_test.cpp
  tests/trash_freedesktop_test.cpp
  tests/trash_volume_test.cpp
  tests/trash_windows_test.cpp
  tests/trash_macos_test.cpp
  tests/trash_interop_test.cpp)
