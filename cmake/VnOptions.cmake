# Project-wide compile settings, applied through the vn_options interface target.
add_library(vn_options INTERFACE)
target_compile_options(vn_options INTERFACE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 misreads asio's awaitable frame allocator at -O2 (a false positive on every coroutine).
  target_compile_options(vn_options INTERFACE -Wno-mismatched-new-delete)
endif()
if(VN_WARNINGS_AS_ERRORS)
  target_compile_options(vn_options INTERFACE -Werror)
endif()
target_include_directories(vn_options INTERFACE ${PROJECT_SOURCE_DIR}/src)

if(VN_SANITIZE STREQUAL "address")
  set(_vn_san -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(VN_SANITIZE STREQUAL "thread")
  set(_vn_san -fsanitize=thread -fno-omit-frame-pointer)
  # g++ 12 warns about atomic_thread_fence under TSan (asio uses it); the warning is not ours.
  add_compile_options(-Wno-tsan)
elseif(NOT VN_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VN_SANITIZE must be empty, address or thread")
endif()
if(_vn_san)
  add_compile_options(${_vn_san})
  add_link_options(${_vn_san})
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Asio only looks for coroutine support the way g++ announces it; clang 14 has it in C++20 too.
  add_compile_definitions(ASIO_HAS_CO_AWAIT ASIO_HAS_STD_COROUTINE)
endif()
if(VN_BUILD_FUZZ)
  # clang 14 miscompiles coroutines under UBSan ("difference across sections"); the g++ asan
  # preset covers UBSan.
  add_compile_options(-fsanitize=fuzzer-no-link,address)
  add_link_options(-fsanitize=address)
endif()

# vn_library(NAME SOURCES ... DEPS ...): one static library per source folder.
function(vn_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_link_libraries(${name} PUBLIC vn_options ${A_DEPS})
endfunction()

# vn_test(NAME SOURCES ... DEPS ... LABELS ...): a GoogleTest executable registered with CTest.
function(vn_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE vn_options ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  include(GoogleTest)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  # A plain list would be read as further property names after the first label.
  string(REPLACE ";" "\\;" labels "${A_LABELS}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${labels}")
endfunction()
