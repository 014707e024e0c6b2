# The same warnings in every configuration and for both compilers; they are errors only with
# PYX_WARNINGS_AS_ERRORS (set by every preset).
add_library(pyx_warnings INTERFACE)
target_compile_options(pyx_warnings INTERFACE
  -Wall -Wextra -Wpedantic
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Woverloaded-virtual>
  -Wshadow -Wcast-align -Wformat=2 -Wimplicit-fallthrough)
if(PYX_WARNINGS_AS_ERRORS)
  target_compile_options(pyx_warnings INTERFACE -Werror)
endif()

if(PYX_SANITIZE)
  add_compile_options(-fsanitize=${PYX_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${PYX_SANITIZE})
  if(PYX_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=all)
  endif()
endif()

if(PYX_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "The fuzz build needs clang (use the 'fuzz' preset)")
  endif()
  # Instrument every library for coverage; only the harnesses link the fuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
