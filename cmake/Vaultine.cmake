# Helpers shared by every folder's CMakeLists.txt.

# vaultine_add_subdirs(): adds every direct sub folder that has a CMakeLists.txt, in name order,
# so that folders with one module each can be added without touching their parent.
function(vaultine_add_subdirs)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# vaultine_test(NAME SOURCES a_test.cc ... LIBS lib ... [LABELS l ...])
# One GoogleTest executable with the temporary-machine main of platform/testing; its cases are
# registered with CTest one by one.
# Unit tests get label "unit" (they run under the sanitizers in CI); end-to-end tests pass
# LABELS e2e.
function(vaultine_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} vlt_testing GTest::gtest GTest::gmock)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${T_LABELS}" TIMEOUT 600)
endfunction()

# vaultine_platform_module(NAME [DEPS lib ...] [TEST_DEPS lib ...]): the platform service in the
# current folder. Its *.cc files (tests apart) become the library vlt_plat_NAME, which the
# umbrella library vlt_platform carries; its *_test.cc files become platform_NAME_test.
function(vaultine_platform_module name)
  cmake_parse_arguments(M "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cc$")
  if(NOT srcs)
    return()  # a folder still being written
  endif()
  add_library(vlt_plat_${name} STATIC ${srcs})
  target_include_directories(vlt_plat_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(vlt_plat_${name} PUBLIC ${M_DEPS} Threads::Threads)
  target_link_libraries(vlt_platform INTERFACE vlt_plat_${name})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  if(tests)
    vaultine_test(platform_${name}_test SOURCES ${tests} LIBS vlt_plat_${name} ${M_TEST_DEPS})
  endif()
endfunction()

# ---- Installation ----------------------------------------------------------------------------
# The programs live together in one program folder, as they expect: each finds the INF files,
# the help folder vaultine.chm and the other programs beside itself. The commands people type
# are linked into the prefix's bin folder; units, desktop entries, icons, manual pages and the
# completion go where the system looks for them below the prefix. polkit reads actions only
# from /usr/share, so the policy goes there whatever the prefix.
include(GNUInstallDirs)
set(VAULTINE_PROGRAM_DIR lib/vaultine)
set(VAULTINE_UNIT_DIR lib/systemd/system)
set(VAULTINE_POLICY_DIR /usr/share/polkit-1/actions)

# The release of this build: vaultine_version.h for --version, and the layout below the prefix
# that vaultinectl uninstall removes (the prefix itself is where the running program lies).
configure_file(${CMAKE_CURRENT_LIST_DIR}/vaultine_version.h.in
               ${CMAKE_BINARY_DIR}/generated/vaultine_version.h @ONLY)
add_library(vlt_version INTERFACE)
target_include_directories(vlt_version INTERFACE ${CMAKE_BINARY_DIR}/generated)
