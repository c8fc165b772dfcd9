# One "area" is one folder of a library's sources (say core/src/core/types): it becomes the
# static library molvex_<lib>_<area>, its tests in <lib>/tests/<area>/ one GoogleTest
# executable, and its fuzz targets in <lib>/fuzz/<area>/ one libFuzzer binary each.
# Areas are small so that a broken file in one does not stop work on the others.
#
#   molvex_area(core messages DEPS core_types LIBS fmt::fmt)
#
# DEPS name other areas as <lib>_<area>; LIBS are imported targets.
#
# SANITIZE marks an area whose tests also run in the sanitizer build (`make test-asan`):
# those that take outside input (decoders, framing, decompression, sockets, user graphs),
# the state machines, hand-managed memory (task keys, open-addressing tables) and the async
# primitives. Their tests carry the CTest label "sanitize", and the target sanitize_tests
# builds just them and what they link. Bookkeeping over trusted local data (settings,
# counters, log and span buffers, process samples) is left to the one ordinary build.
#
# UNITY compiles the area's test files as one translation unit: Asio-heavy tests instantiate
# the same coroutine machinery in every file, and one unit does that work once (comm's six
# test files: half the compile time; every sanitized area with several test files as one
# unit: the sanitizer build in 28% less CPU time). The files then share one namespace scope,
# so helpers in their anonymous namespaces need distinct names. -DMOLVEX_UNITY_TESTS=OFF
# turns it off, say while editing one test file of such an area.
#
# UNITY_SRC does the same for the area's library sources: the scheduler's observability area
# and comm's areas each build many small files over the same Asio, Beast and state headers,
# and one unit compiles them in a fraction of the time (observability: 19 files, about an
# eighth; the worker's loops and transfers and the scheduler's service: about half, in
# either build). -DMOLVEX_UNITY_SOURCES=OFF turns it off.
option(MOLVEX_UNITY_TESTS "Compile the test files of areas marked UNITY as one unit" ON)
option(MOLVEX_UNITY_SOURCES "Compile the library sources of areas marked UNITY_SRC as one unit" ON)
# CI compiles each test source once: its sanitizer tree builds and runs the SANITIZE areas'
# tests, so its ordinary tree leaves them out.
option(MOLVEX_SKIP_SANITIZE_TESTS "Leave out the tests of areas marked SANITIZE" OFF)
set_property(GLOBAL PROPERTY MOLVEX_AREAS "")
if(MOLVEX_BUILD_TESTS)
  add_custom_target(sanitize_tests)
endif()

# g++ takes the source files a one-unit build includes for headers and warns that their types
# hold members from an anonymous namespace (coroutine frames among them), which is sound in
# a source file of its own.
function(molvex_unity_warnings target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

function(molvex_area lib area)
  cmake_parse_arguments(A "SANITIZE;UNITY;UNITY_SRC" "" "DEPS;LIBS;TEST_LIBS" ${ARGN})
  set(target molvex_${lib}_${area})
  set(root ${PROJECT_SOURCE_DIR}/${lib})
  file(GLOB srcs CONFIGURE_DEPENDS ${root}/src/${lib}/${area}/*.cpp)
  set(deps "")
  foreach(d IN LISTS A_DEPS)
    list(APPEND deps molvex_${d})
  endforeach()
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${root}/src)
    target_link_libraries(${target} PUBLIC ${deps} ${A_LIBS})
    if(A_UNITY_SRC AND MOLVEX_UNITY_SOURCES)
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
      molvex_unity_warnings(${target})
    endif()
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${root}/src)
    target_link_libraries(${target} INTERFACE ${deps} ${A_LIBS})
  endif()
  set_property(GLOBAL APPEND PROPERTY MOLVEX_AREAS_${lib} ${target})

  if(MOLVEX_BUILD_TESTS AND NOT (A_SANITIZE AND MOLVEX_SKIP_SANITIZE_TESTS))
    file(GLOB tests CONFIGURE_DEPENDS ${root}/tests/${area}/*.cpp)
    if(tests)
      set(exe ${lib}_${area}_tests)
      add_executable(${exe} ${tests})
      target_include_directories(${exe} PRIVATE ${root}/tests)
      target_link_libraries(${exe} PRIVATE ${target} ${A_TEST_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
      if(A_UNITY AND MOLVEX_UNITY_TESTS)
        set_target_properties(${exe} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
        molvex_unity_warnings(${exe})
      endif()
      set(labels ${lib} ${area})
      if(A_SANITIZE)
        list(APPEND labels sanitize)
        add_dependencies(sanitize_tests ${exe})
      endif()
      gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                           PROPERTIES LABELS "${labels}")
    endif()
  endif()

  if(MOLVEX_FUZZ)
    file(GLOB fuzzers CONFIGURE_DEPENDS ${root}/fuzz/${area}/*.cpp)
    foreach(f IN LISTS fuzzers)
      get_filename_component(name ${f} NAME_WE)
      add_executable(fuzz_${name} ${f})
      target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
      target_link_libraries(fuzz_${name} PRIVATE ${target})
    endforeach()
  endif()
endfunction()

# The library target molvex_<lib>: every area of that library.
function(molvex_library lib)
  get_property(areas GLOBAL PROPERTY MOLVEX_AREAS_${lib})
  add_library(molvex_${lib} INTERFACE)
  target_link_libraries(molvex_${lib} INTERFACE ${areas})
endfunction()
