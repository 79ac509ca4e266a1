# Included by the top CMakeLists before the sources. With VEXARO_FUZZ every
# target is built with libFuzzer's coverage and the address and undefined
# behaviour sanitizers, and the fuzzers of this folder are added (they name
# the libraries they link, which may be defined later).
if(VEXARO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VEXARO_FUZZ needs clang: configure with CC=clang CXX=clang++ (see fuzz/run.sh)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  add_subdirectory(${CMAKE_CURRENT_LIST_DIR})
endif()
