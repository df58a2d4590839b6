# Build helpers shared by every part of the tree.
#
#   vantrel_module(NAME SOURCES ... [DEPS ...])      a piece of libvantrel (static, PIC, hidden)
#   vantrel_add_test(NAME SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [NO_MAIN])
#   vantrel_add_subdirs(DIR)                          add every DIR/*/ that has a CMakeLists.txt

set(VANTREL_WARNINGS -Wall -Wextra -Wpedantic)
# ./run test builds with VANTREL_WERROR=ON: the project's own code stays free of warnings.
if(VANTREL_WERROR)
  list(APPEND VANTREL_WARNINGS -Werror)
endif()

set(VANTREL_SAN_FLAGS "")
if(VANTREL_SANITIZE)
  set(VANTREL_SAN_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
elseif(VANTREL_TSAN)
  set(VANTREL_SAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
endif()
if(VANTREL_SAN_FLAGS)
  add_compile_options(${VANTREL_SAN_FLAGS})
  add_link_options(${VANTREL_SAN_FLAGS})
endif()
if(VANTREL_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Every module of the library: compiled without exceptions and RTTI, symbols hidden; only what
# src/libvantrel.map lists leaves the shared object.
set_property(GLOBAL PROPERTY VANTREL_MODULE_TARGETS "")
function(vantrel_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(vt_${name} STATIC ${M_SOURCES})
  target_include_directories(vt_${name}
      PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src>)
  target_compile_options(vt_${name} PRIVATE ${VANTREL_WARNINGS}
      $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
  set_target_properties(vt_${name} PROPERTIES
      C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
      POSITION_INDEPENDENT_CODE ON)
  target_link_libraries(vt_${name} PUBLIC PkgConfig::GLIB Threads::Threads)
  foreach(dep IN LISTS M_DEPS)
    target_link_libraries(vt_${name} PUBLIC vt_${dep})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY VANTREL_MODULE_TARGETS vt_${name})
endfunction()

# ctest's time-out of a test, raised as the harness raises its own bounds when the environment
# says so at configure time (VANTREL_TEST_TIMEOUT_SCALE, a number, see tests/harness/timeouts.h),
# so that a test's own bound still fires first.
function(vantrel_scaled_timeout out seconds)
  set(scale "$ENV{VANTREL_TEST_TIMEOUT_SCALE}")
  if(scale MATCHES "^[0-9]+(\\.[0-9]+)?$" AND scale GREATER 1)
    string(REGEX REPLACE "\\..*" "" whole "${scale}") # rounded up
    if(NOT whole STREQUAL scale)
      math(EXPR whole "${whole} + 1")
    endif()
    math(EXPR seconds "${seconds} * ${whole}")
  endif()
  set(${out} ${seconds} PARENT_SCOPE)
endfunction()

# GoogleTest's and GoogleMock's headers are most of what a test file costs to compile: one
# precompiled copy, made by a program of its own (compiled as every test is), serves them all.
function(vantrel_test_pch)
  if(TARGET vantrel_test_pch)
    return()
  endif()
  set(src ${CMAKE_BINARY_DIR}/vantrel_test_pch.cpp)
  file(WRITE ${src} "int main() { return 0; }\n")
  add_executable(vantrel_test_pch ${src})
  target_compile_options(vantrel_test_pch PRIVATE ${VANTREL_WARNINGS})
  target_link_libraries(vantrel_test_pch PRIVATE GTest::gmock PkgConfig::GLIB Threads::Threads)
  target_precompile_headers(vantrel_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
endfunction()

function(vantrel_add_test name)
  cmake_parse_arguments(T "NO_MAIN" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${VANTREL_WARNINGS})
  vantrel_test_pch()
  target_precompile_headers(${name} REUSE_FROM vantrel_test_pch)
  if(NOT T_LIBS)
    set(T_LIBS vantrel)
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} vantrel_harness GTest::gmock)
  if(NOT T_NO_MAIN)
    target_link_libraries(${name} PRIVATE vantrel_harness_main)
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  vantrel_scaled_timeout(T_TIMEOUT ${T_TIMEOUT})
  set(env "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  if(VANTREL_TSAN)
    # GLib's slice allocator passes memory between threads under locks that ThreadSanitizer
    # cannot see (GLib is not instrumented), which it reports as races; plain malloc it follows.
    list(APPEND env "G_SLICE=always-malloc")
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${env}")
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
  if("tsan" IN_LIST T_LABELS)
    # What the ThreadSanitizer run builds: the threaded tests and the daemons they start.
    if(NOT TARGET tsan_programs)
      add_custom_target(tsan_programs)
      add_dependencies(tsan_programs vantreld valstashd)
    endif()
    add_dependencies(tsan_programs ${name})
  endif()
endfunction()

function(vantrel_add_subdirs dir)
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
