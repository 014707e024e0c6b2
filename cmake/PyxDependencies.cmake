# Every dependency comes from Debian packages installed by scripts/install-deps.sh.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

if(PYX_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(PYX_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# nanopb: Debian's static runtime library (position independent, so it links into the shared
# library) and its headers.
find_package(nanopb REQUIRED CONFIG)
add_library(pyx_nanopb INTERFACE)
target_link_libraries(pyx_nanopb INTERFACE nanopb::protobuf-nanopb-static)
