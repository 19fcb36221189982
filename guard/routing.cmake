# Trash routing, activation and the interposed deletion calls: the start-up hook
# libsafe_delete.so and the programs its tests run.
list(APPEND GUARD_SOURCES paths.cpp process.cpp routing.cpp activate.cpp)
list(APPEND GUARD_TEST_SOURCES
  tests/routing_test.cpp
  tests/activation_test.cpp
  tests/intercept_test.cpp
  tests/concurrency_test.cpp)

function(ddstool_guard_targets)
  # The hook: the wrappers plus the whole guard. Only the wrappers are exported.
  # The wrappers and the constructor that activates the guard are linked after the guard's
  # objects, so that the constructor runs after every static initializer of the library:
  # one that ran later would reset what activation had set.
  add_library(safe_delete_hook STATIC hook.cpp)
  set_source_files_properties(hook.cpp PROPERTIES COMPILE_OPTIONS -fno-delete-null-pointer-checks)
  target_include_directories(safe_delete_hook PRIVATE ${PROJECT_SOURCE_DIR})
  add_library(safe_delete SHARED hook.map)
  set_target_properties(safe_delete PROPERTIES LINKER_LANGUAGE CXX
    LINK_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/hook.map)
  target_link_libraries(safe_delete PRIVATE
    "$<LINK_LIBRARY:WHOLE_ARCHIVE,ddstool_guard,safe_delete_hook>" Threads::Threads ${CMAKE_DL_LIBS})
  target_link_options(safe_delete PRIVATE
    "LINKER:--version-script=${CMAKE_CURRENT_SOURCE_DIR}/hook.map" "LINKER:--no-undefined")

  if(NOT DDSTOOL_BUILD_TESTS)
    return()
  endif()
  # Calls every replaced operation as its command line says.
  add_executable(guard_probe tests/probe.cpp)
  # The same program linked with the hook ahead of the C library, as the tool's own programs are.
  add_executable(guard_probe_linked tests/probe.cpp)
  target_link_libraries(guard_probe_linked PRIVATE safe_delete)
  target_link_options(guard_probe_linked PRIVATE "LINKER:--no-as-needed")
  # std::filesystem::remove_all as a program, with the shared and with a static libstdc++.
  add_executable(guard_remove_all tests/remove_all.cpp)
  add_executable(guard_remove_all_static tests/remove_all.cpp)
  target_link_options(guard_remove_all_static PRIVATE -static-libstdc++ -static-libgcc)
  # Real programs deleting a tree under the preloaded hook, restored with trash-restore. A
  # sanitizer runtime must load before anything preloaded, so those builds leave them out.
  if(NOT DDSTOOL_SANITIZE)
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    foreach(row rm_r rm_rf find_delete find_files_delete python_rmtree rsync_delete
                remove_all_static remove_all_shared rm_names python_os_remove python_pathlib
                perl_remove_tree git_clean node_rmsync tar_remove_files tmp_tree
                dotdot_after_link past_path_max)
      add_test(NAME InterceptPrograms.${row}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/programs_test.py
          --hook $<TARGET_FILE:safe_delete> --bin ${CMAKE_CURRENT_BINARY_DIR}
          --scratch ${PROJECT_BINARY_DIR}/guard-scratch ${row})
      set_tests_properties(InterceptPrograms.${row} PROPERTIES TIMEOUT 300
        FAIL_REGULAR_EXPRESSION "FAILED" SKIP_REGULAR_EXPRESSION "^SKIP:")
    endforeach()
    add_test(NAME InterceptPrograms.kill_during_cross_device_move
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/crossdevice_kill_test.py
        --hook $<TARGET_FILE:safe_delete> --bin ${CMAKE_CURRENT_BINARY_DIR}
        --scratch ${PROJECT_BINARY_DIR}/guard-scratch)
    set_tests_properties(InterceptPrograms.kill_during_cross_device_move PROPERTIES TIMEOUT 600
      FAIL_REGULAR_EXPRESSION "FAILED" SKIP_REGULAR_EXPRESSION "^SKIP:")
  endif()
  # A trash program whose behaviour its environment chooses.
  add_executable(guard_fake_trash tests/fake_trash.cpp)
  # Start-up hooks that the hook shadows: one that loads, one that needs a missing library.
  add_library(guard_shadow_hook MODULE tests/shadow_hook.cpp)
  add_library(guard_shadow_dep SHARED tests/shadow_dep.cpp)
  set_target_properties(guard_shadow_dep PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/shadow_dep)
  add_library(guard_shadow_needy MODULE tests/shadow_hook.cpp)
  target_compile_definitions(guard_shadow_needy PRIVATE SHADOW_NEEDS_DEP=1)
  target_link_libraries(guard_shadow_needy PRIVATE guard_shadow_dep)
  set_target_properties(guard_shadow_needy PROPERTIES SKIP_BUILD_RPATH TRUE)
  # guard_tests is made after this function; wire it up once the folder is read.
  cmake_language(DEFER CALL _ddstool_guard_wire_tests)
endfunction()

function(_ddstool_guard_wire_tests)
  if(NOT TARGET guard_tests)
    return()
  endif()
  set(helpers safe_delete guard_probe guard_probe_linked guard_fake_trash guard_shadow_hook guard_shadow_needy
      guard_remove_all guard_remove_all_static)
  add_dependencies(guard_tests ${helpers})
  target_compile_definitions(guard_tests PRIVATE
    GUARD_HOOK_LIB="$<TARGET_FILE:safe_delete>"
    GUARD_PROBE="$<TARGET_FILE:guard_probe>"
    GUARD_PROBE_LINKED="$<TARGET_FILE:guard_probe_linked>"
    GUARD_FAKE_TRASH="$<TARGET_FILE:guard_fake_trash>"
    GUARD_SHADOW_HOOK="$<TARGET_FILE:guard_shadow_hook>"
    GUARD_SHADOW_NEEDY="$<TARGET_FILE:guard_shadow_needy>")
endfunction()
