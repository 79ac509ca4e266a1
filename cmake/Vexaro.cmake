# Unity builds: each library and test executable compiles its sources in batches of
# VEXARO_UNITY_BATCH files, one compiler run per batch, which saves most of the time spent
# parsing the same headers again. A source that cannot share a unit with others (a name in
# an anonymous namespace or a macro that clashes) is kept out in its folder's CMakeLists,
# before the vexaro_library/vexaro_test call:
#   set_source_files_properties(Foo.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
option(VEXARO_UNITY "Compile sources in batches (unity build)" ON)
set(VEXARO_UNITY_BATCH 8 CACHE STRING "Sources per unity batch")

function(vexaro_unity target)
  if(VEXARO_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VEXARO_UNITY_BATCH})
  endif()
endfunction()

# vexaro_library(<name> [EXPLICIT] [DEPS <targets>...] [SOURCES <files>...])
# A static library vexaro_<name>; without SOURCES (and without EXPLICIT) it takes
# every .cpp of the calling folder. Headers are included as "<component>/<Header>.h" from src/.
function(vexaro_library name)
  cmake_parse_arguments(ARG "EXPLICIT" "" "DEPS;SOURCES" ${ARGN})
  if(ARG_SOURCES OR ARG_EXPLICIT)
    set(srcs ${ARG_SOURCES})
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  set(target vexaro_${name})
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_compile_options(${target} PRIVATE ${VEXARO_WARNINGS})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} Threads::Threads)
    vexaro_unity(${target})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS} Threads::Threads)
  endif()
endfunction()

# vexaro_test(<name> [DEPS <targets>...] [SOURCES <files>...] [ENV <VAR=value>...])
# One GoogleTest executable test_<name>; without SOURCES it takes every .cpp of
# the calling folder. Every test case becomes a CTest test of its own, so each
# runs in a process of its own (safe for per-process environment such as TZ).
function(vexaro_test name)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES;ENV;LABELS" ${ARGN})
  if(ARG_SOURCES)
    set(srcs ${ARG_SOURCES})
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT srcs)
    return()
  endif()
  set(target test_${name})
  add_executable(${target} ${srcs})
  target_compile_options(${target} PRIVATE ${VEXARO_WARNINGS})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} vexaro_testsupport GTest::gmock GTest::gtest_main)
  target_precompile_headers(${target} REUSE_FROM vexaro_testpch)
  vexaro_unity(${target})
  target_compile_definitions(${target} PRIVATE
    VEXARO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VEXARO_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data"
    VEXARO_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set(props TIMEOUT 300)
  if(ARG_ENV)
    list(APPEND props ENVIRONMENT "${ARG_ENV}")
  endif()
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  # Listing the tests of an instrumented executable on a loaded machine can take longer than the
  # default five seconds; a listing cut short fails the whole run.
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_PREFIX "${name}."
                       PROPERTIES ${props})
endfunction()
