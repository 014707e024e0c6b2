# Helpers that every directory uses to declare its libraries, tests, benchmarks and fuzzers.

# pyx_library(NAME SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...] [INCLUDE_DIRS ...])
# A static, position-independent library that is linked into the shared library.
function(pyx_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS;INCLUDE_DIRS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS} pyx_warnings)
  if(ARG_INCLUDE_DIRS)
    target_include_directories(${name} PUBLIC ${ARG_INCLUDE_DIRS})
  endif()
endfunction()

# pyx_test(NAME SOURCES ... LIBS ... [LABELS ...] [RESOURCE_LOCK ...] [TIMEOUT s])
# One GoogleTest executable, registered as one CTest test. Label "threaded" puts it into the
# ThreadSanitizer run; RESOURCE_LOCK serialises tests that bind the same fixed ports.
function(pyx_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS;RESOURCE_LOCK" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main
                        pyx_warnings Threads::Threads)
  # Helpers every test may use (tests/support), such as the captures of what was printed.
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "unit;${ARG_LABELS}")
  if(ARG_RESOURCE_LOCK)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
  endif()
endfunction()

# pyx_benchmark(NAME SOURCES ... LIBS ...)
# A Google Benchmark executable. It is also registered as a short smoke test (label "bench")
# so that a benchmark that no longer runs is noticed; real figures come from running it by hand.
function(pyx_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark pyx_warnings
                        Threads::Threads)
  if(PYX_BUILD_TESTS)
    add_test(NAME ${name}_smoke COMMAND ${name} --benchmark_min_time=0.001)
    set_tests_properties(${name}_smoke PROPERTIES TIMEOUT 300 LABELS "bench")
  endif()
endfunction()

# pyx_fuzzer(NAME SOURCES ... LIBS ...)
# A libFuzzer harness, run as a CTest test (label "fuzz") for PYX_FUZZ_SECONDS over its starting
# corpus fuzz/corpus/NAME when that folder exists.
function(pyx_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} pyx_warnings)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(corpus_dirs "")
  set(work_corpus ${CMAKE_BINARY_DIR}/fuzz-corpus/${name})
  file(MAKE_DIRECTORY ${work_corpus})
  list(APPEND corpus_dirs ${work_corpus})
  if(EXISTS ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
    list(APPEND corpus_dirs ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
  endif()
  add_test(NAME ${name} COMMAND ${name} -max_total_time=${PYX_FUZZ_SECONDS} -rss_limit_mb=2048
           -timeout=10 -print_final_stats=1 ${corpus_dirs})
  set_tests_properties(${name} PROPERTIES LABELS "fuzz" TIMEOUT 600)
endfunction()

# pyx_add_subfolders()
# Adds every subfolder of the current folder that has a CMakeLists.txt, in name order, so that
# each layer declares its own tests, benchmarks and fuzzers.
function(pyx_add_subfolders)
  file(GLOB children CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  list(SORT children)
  foreach(child ${children})
    get_filename_component(dir ${child} DIRECTORY)
    add_subdirectory(${dir})
  endforeach()
endfunction()

# pyx_node_interop_test(NAME PEER target [FILES ...])
# Checks our code against an independent implementation under Node.js: the folder node/ of the
# current source folder (package.json, the pinned package-lock.json, interop.mjs and FILES) is
# copied into the build tree, `npm ci` installs the packages there as a fixture, and
# `node interop.mjs <path of PEER>` is the test.
function(pyx_node_interop_test name)
  cmake_parse_arguments(ARG "" "PEER" "FILES" ${ARGN})
  find_program(PYX_NODE node REQUIRED)
  find_program(PYX_NPM npm REQUIRED)
  set(node_dir ${CMAKE_CURRENT_BINARY_DIR}/node)
  foreach(file package.json package-lock.json interop.mjs ${ARG_FILES})
    configure_file(node/${file} ${node_dir}/${file} COPYONLY)
  endforeach()
  add_test(NAME ${name}_packages COMMAND ${PYX_NPM} ci --no-audit --no-fund
           WORKING_DIRECTORY ${node_dir})
  set_tests_properties(${name}_packages PROPERTIES
    FIXTURES_SETUP ${name}_node_packages LABELS "unit;interop" TIMEOUT 300)
  add_test(NAME ${name} COMMAND ${PYX_NODE} interop.mjs $<TARGET_FILE:${ARG_PEER}>
           WORKING_DIRECTORY ${node_dir})
  set_tests_properties(${name} PROPERTIES
    FIXTURES_REQUIRED ${name}_node_packages LABELS "unit;interop" TIMEOUT 120)
endfunction()
