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
