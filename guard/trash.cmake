# The platform trash back-ends: freedesktop (real), Windows and macOS (through their system
# layer, so that they build and are tested everywhere).
list(APPEND GUARD_SOURCES
  trash.cpp
  trash_text.cpp
  trash_windows.cpp
  trash_macos.cpp
  trash_syslayer.cpp)
if(NOT WIN32)
  list(APPEND GUARD_SOURCES trash_freedesktop.cpp)
endif()
if(WIN32)
  list(APPEND GUARD_SOURCES trash_recycle_windows.cpp)
  if(DDSTOOL_BUILD_TESTS)
    # The back-end against Wine's real shell32, once with a usable trash and once without one
    # (Wine's bin is the freedesktop trash under XDG_DATA_HOME, chosen once per process).
    add_executable(guard_recycle_tests tests/trash_recycle_windows_test.cpp)
    target_link_libraries(guard_recycle_tests PRIVATE ddstool_guard GTest::gtest GTest::gtest_main)
    add_test(NAME guard_recycle_usable COMMAND guard_recycle_tests --gtest_filter=RecycleUsable.*)
    add_test(NAME guard_recycle_unusable COMMAND guard_recycle_tests --gtest_filter=RecycleUnusable.*)
    set_tests_properties(guard_recycle_usable PROPERTIES
      ENVIRONMENT "XDG_DATA_HOME=${CMAKE_CURRENT_BINARY_DIR}/recycle-xdg" TIMEOUT 300)
    set_tests_properties(guard_recycle_unusable PROPERTIES
      ENVIRONMENT "XDG_DATA_HOME=/proc/ddstool-no-trash" TIMEOUT 300)
  endif()
endif()
list(APPEND GUARD_TEST_SOURCES
  tests/trash_text_test.cpp
  tests/trash_freedesktop_test.cpp
  tests/trash_volume_test.cpp
  tests/trash_windows_test.cpp
  tests/trash_macos_test.cpp
  tests/trash_interop_test.cpp)

if(DDSTOOL_BUILD_TESTS AND NOT WIN32)
  # A program whose deletion calls are replaced by counters: shows that the back-end's own
  # removals run under the Bypass while other threads still reach the replacements.
  add_executable(trash_bypass_probe tests/trash_bypass_probe.cpp)
  target_link_libraries(trash_bypass_probe PRIVATE ddstool_guard)
  function(_ddstool_trash_wire_tests)
    if(TARGET guard_tests)
      add_dependencies(guard_tests trash_bypass_probe)
      target_compile_definitions(guard_tests PRIVATE
        TRASH_BYPASS_PROBE="$<TARGET_FILE:trash_bypass_probe>")
    endif()
  endfunction()
  cmake_language(DEFER CALL _ddstool_trash_wire_tests)
endif()
