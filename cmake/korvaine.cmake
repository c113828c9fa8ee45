# Shared build helpers: warnings, sanitizers, library/test/benchmark targets.

add_library(korvaine_warnings INTERFACE)
# Descriptors are built with designated initializers that leave defaulted fields out.
target_compile_options(korvaine_warnings INTERFACE -Wall -Wextra -Wno-missing-field-initializers)

if(KORVAINE_FUZZ)
  # Every library is instrumented for coverage; only the fuzz targets link libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(KORVAINE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Adds every direct subfolder of AREA that has a CMakeLists.txt.
function(korvaine_add_subfolders area)
  file(GLOB children LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/${area}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# Adds every folder below ROOT (tests/ or bench/) that has a CMakeLists.txt.
function(korvaine_add_tree root)
  file(GLOB_RECURSE lists ${CMAKE_SOURCE_DIR}/${root}/CMakeLists.txt)
  list(SORT lists)
  foreach(list_file ${lists})
    get_filename_component(dir ${list_file} DIRECTORY)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
    add_subdirectory(${dir} ${CMAKE_BINARY_DIR}/${rel})
  endforeach()
endfunction()

# korvaine_library(NAME SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A static library whose public headers sit beside its sources; the include root is the
# repository root, so headers are included as "libs/base/result.h".
function(korvaine_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE korvaine_warnings ${ARG_PRIVATE_LIBS})
endfunction()

# korvaine_test(NAME SOURCES ... [LIBS ...] [PROPERTIES ...] [DEFAULT_BUILD_ONLY])
# One GoogleTest executable; its tests are discovered into CTest. DEFAULT_BUILD_ONLY marks
# golden-image and whole-render cases: under the sanitizers the executable is left out of the
# build and registers no test (the units below it run there instead).
function(korvaine_test name)
  cmake_parse_arguments(ARG "DEFAULT_BUILD_ONLY" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  set(skipped OFF)
  if(KORVAINE_SANITIZE AND ARG_DEFAULT_BUILD_ONLY)
    set(skipped ON)
  endif()
  if(skipped)
    add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
  else()
    add_executable(${name} ${ARG_SOURCES})
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main korvaine_warnings)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  if(skipped)
    return()
  endif()
  if(ARG_PROPERTIES)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${ARG_PROPERTIES})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# korvaine_bench(NAME SOURCES ... [LIBS ...]): a Google Benchmark executable, never run by tests.
function(korvaine_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main korvaine_warnings)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
endfunction()

# korvaine_path_tracer_beside(TARGET): a copy of the path-tracing library (libkorvaine_pt.so)
# beside TARGET, an executable built in this folder's build folder that loads the library from
# its own folder. The copy is made again whenever the library is rebuilt; a copy after TARGET's
# link would stay old when only the library changed. One such executable a folder.
function(korvaine_path_tracer_beside target)
  set(copy ${CMAKE_CURRENT_BINARY_DIR}/libkorvaine_pt.so)
  add_custom_command(OUTPUT ${copy}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:korvaine_pt> ${copy}
    DEPENDS korvaine_pt)
  add_custom_target(${target}_path_tracer DEPENDS ${copy})
  add_dependencies(${target} ${target}_path_tracer)
endfunction()

# korvaine_window_test(NAME SOURCES ... [LIBS ...] [ENVIRONMENT ...] [CASES ...] [TIMEOUT seconds]
#                      [SANITIZE])
# A GoogleTest executable that needs an X server: CTest runs it as one test (or, with CASES,
# one test per named GoogleTest case, each in its own process, for state a library keeps per
# process, such as GIO's home folders) under a private Xvfb (tools/with-xvfb: the server picks a free display itself, so tests running at the same
# time never race for one). Allocations that lavapipe and the X11/SDL stack keep past exit are suppressed by library
# name; KORVAINE_TEST_ARTIFACTS names the test's build folder for images it writes.
# Window cases run in the default build only; SANITIZE also runs them under the sanitizers, for
# the cases that exist to catch a memory fault of the code they drive. Elsewhere the sanitizer
# build leaves the executable out and registers no test.
function(korvaine_window_test name)
  cmake_parse_arguments(ARG "SANITIZE" "TIMEOUT" "SOURCES;LIBS;ENVIRONMENT;CASES" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  find_program(KORVAINE_XVFB Xvfb REQUIRED)
  find_program(KORVAINE_PYTHON3 python3 REQUIRED)
  if(KORVAINE_SANITIZE AND NOT ARG_SANITIZE)
    add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main korvaine_warnings)
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main korvaine_warnings)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  set(environment
      "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/platform/shell/shell_lsan.supp:print_suppressions=0"
      "SDL_AUDIODRIVER=dummy" "KORVAINE_TEST_ARTIFACTS=${CMAKE_CURRENT_BINARY_DIR}" ${ARG_ENVIRONMENT})
  if(ARG_CASES)
    foreach(test_case ${ARG_CASES})
      add_test(NAME ${name}.${test_case}
               COMMAND ${KORVAINE_PYTHON3} ${CMAKE_SOURCE_DIR}/tools/with-xvfb $<TARGET_FILE:${name}>
                       --gtest_filter=${test_case})
      set_tests_properties(${name}.${test_case} PROPERTIES ENVIRONMENT "${environment}" TIMEOUT ${ARG_TIMEOUT})
    endforeach()
  else()
    add_test(NAME ${name}
             COMMAND ${KORVAINE_PYTHON3} ${CMAKE_SOURCE_DIR}/tools/with-xvfb $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${environment}" TIMEOUT ${ARG_TIMEOUT})
  endif()
endfunction()

# korvaine_embed_shaders(OUTPUT NAMESPACE FOLDER): generates OUTPUT (a C++ source defining
# NAMESPACE::embedded_shaders()) from every .glsl, .vert, .frag and .comp file in FOLDER, with
# `#include "…"` resolved between #line markers; regenerated when a file changes or is added.
function(korvaine_embed_shaders output namespace folder)
  find_program(KORVAINE_PYTHON3 python3 REQUIRED)
  file(GLOB shader_files CONFIGURE_DEPENDS ${folder}/*.glsl ${folder}/*.vert ${folder}/*.frag
       ${folder}/*.comp)
  list(SORT shader_files)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${KORVAINE_PYTHON3} ${CMAKE_SOURCE_DIR}/cmake/embed_shaders.py ${output} ${namespace}
            ${shader_files}
    DEPENDS ${CMAKE_SOURCE_DIR}/cmake/embed_shaders.py ${shader_files}
    COMMENT "Embedding the shaders of ${folder}"
    VERBATIM)
endfunction()

# korvaine_embed_file(OUTPUT NAMESPACE FUNCTION FILE): writes OUTPUT, a C++ source defining
# `std::span<const std::uint8_t> NAMESPACE::FUNCTION()` with the bytes of FILE, at configure
# time; a change of FILE configures again.
function(korvaine_embed_file output namespace function file)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  file(READ ${file} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  file(CONFIGURE OUTPUT ${output}
       CONTENT "#include <cstdint>\n#include <span>\nnamespace ${namespace} {\nnamespace {\nconstexpr std::uint8_t bytes[] = {${bytes}};\n}\nstd::span<const std::uint8_t> ${function}() { return bytes; }\n}\n")
endfunction()
