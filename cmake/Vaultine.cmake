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
