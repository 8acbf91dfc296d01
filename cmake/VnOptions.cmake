# Project-wide compile settings, applied through the vn_options interface target.
include(${CMAKE_CURRENT_LIST_DIR}/VnHugePages.cmake)
if(VN_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(VN_CCACHE_PROGRAM ccache)
  if(VN_CCACHE_PROGRAM)
    # The precompiled headers change only with the packages; these settings let ccache reuse
    # objects built with them. One object serves every checkout and build folder of the same
    # sources: paths inside the source tree are hashed relative to the build folder, the build
    # folder is written into the debug information as "." (with debug information on, ccache
    # otherwise keys every object by the folder it was built in), and __FILE__ (GoogleTest's
    # failure locations) names a source by its path inside the tree, so a test file's text is
    # the same in every checkout.
    set(_vn_launcher env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}
        CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${VN_CCACHE_PROGRAM})
    set(CMAKE_C_COMPILER_LAUNCHER ${_vn_launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${_vn_launcher})
    add_compile_options(-fdebug-prefix-map=${PROJECT_BINARY_DIR}=. -fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)
  endif()
endif()
# The huge pages' settings go before any other launcher (a launcher's children inherit them).
if(VN_HUGE_PAGES_ENV)
  foreach(_vn_lang C CXX)
    foreach(_vn_step COMPILER LINKER)
      set(CMAKE_${_vn_lang}_${_vn_step}_LAUNCHER env ${VN_HUGE_PAGES_ENV} ${CMAKE_${_vn_lang}_${_vn_step}_LAUNCHER})
    endforeach()
  endforeach()
endif()
# lld links the large test programs with well under half the CPU time of the GNU linker. It is
# used when installed (Debian's lld package) and the compiler accepts it; the linker changes no
# object file, so compiled objects and their ccache entries stay the same either way.
option(VN_LLD "Link with lld when it is installed" ON)
if(VN_LLD AND NOT CMAKE_LINKER_TYPE AND NOT CMAKE_EXE_LINKER_FLAGS MATCHES "-fuse-ld=")
  find_program(VN_LLD_PROGRAM NAMES ld.lld)
  if(VN_LLD_PROGRAM)
    include(CheckLinkerFlag)
    check_linker_flag(CXX -fuse-ld=lld VN_LLD_WORKS)
    if(VN_LLD_WORKS)
      add_link_options(-fuse-ld=lld)
    endif()
  endif()
endif()
# Unity builds: the sources of a target are compiled in batches, each one translation unit that
# includes its files in turn, so the heavy headers (Asio, JSON, fmt, GoogleTest) are read and
# their templates instantiated once per batch instead of once per file. Names local to a file
# must therefore not clash with those of the other files of its target.
if(VN_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${VN_UNITY_BATCH_SIZE})
endif()
add_library(vn_options INTERFACE)
target_compile_options(vn_options INTERFACE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 misreads asio's awaitable frame allocator at -O2 (a false positive on every coroutine).
  target_compile_options(vn_options INTERFACE -Wno-mismatched-new-delete)
  # g++ collects its garbage once its heap passes a floor set from the machine's memory (at most
  # 128 MB), then again each time the heap doubles. Our heavy files grow past a gigabyte and were
  # collected several times each; from a 1 GB floor an ASan build takes about 6 % less CPU, and
  # its largest file 2.1 GB of memory instead of 1.5 GB. The objects are the same.
  add_compile_options(--param=ggc-min-expand=100 --param=ggc-min-heapsize=1048576)
  if(VN_UNITY)
    # g++ checks -Wsubobject-linkage in every file but the one compiled; a batch compiles a
    # generated file that includes the sources, so each source's own file-local types would
    # count as a header's. Built one by one, the sources keep the check.
    target_compile_options(vn_options INTERFACE -Wno-subobject-linkage)
  endif()
endif()
if(VN_WARNINGS_AS_ERRORS)
  target_compile_options(vn_options INTERFACE -Werror)
endif()
target_include_directories(vn_options INTERFACE ${PROJECT_SOURCE_DIR}/src)

if(VN_SANITIZE STREQUAL "address")
  # UBSan's null and alignment checks instrument every use of a pointer or a reference; in code
  # built without optimisation they were half the CPU time of this build. A null dereference is
  # still reported, with its stack, by AddressSanitizer, and no code of ours reads a value of more
  # than one byte through a cast pointer, which is where a misaligned access would come from.
  set(_vn_san -fsanitize=address,undefined -fno-sanitize=null,alignment -fno-sanitize-recover=undefined
      -fno-omit-frame-pointer)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # clang 14's function-type check puts a word before each function that points at its type
    # record; for the parts of a coroutine, which lie in other sections, the assembler cannot
    # write it ("difference across sections").
    list(APPEND _vn_san -fno-sanitize=function)
  endif()
  # Unoptimised UBSan code keeps a source location and type record for every check, about 150 MB
  # of pointers in a test program that links the application. A position-independent program
  # relocates all of them at every start, up to a second for each test case on a loaded machine;
  # linked at a fixed address they are final in the file, and the program starts in half the time.
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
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
  # The fuzz targets' coverage: every file is compiled with libFuzzer's instrumentation, which the
  # sanitizer's runtime answers in the test programs, so that the targets and the sanitized suite
  # share one build.
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VN_BUILD_FUZZ needs clang (libFuzzer)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address)
  add_link_options(-fsanitize=address)
endif()

# The Asio, JSON and formatting headers, compiled once per build into one precompiled header that
# every library and test reuses. Off by default: it saves about a tenth of a heavy file's time, and
# g++ 12 then inlines differently enough to raise false -Warray-bounds reports in some test files.
option(VN_PCH "Compile the heavy library headers once per build (precompiled header)" OFF)
function(vn_use_pch name)
  if(VN_PCH)
    if(NOT TARGET vn_pch)
      file(WRITE ${PROJECT_BINARY_DIR}/vn_pch.cpp "// The precompiled header's own translation unit.\n")
      add_library(vn_pch OBJECT ${PROJECT_BINARY_DIR}/vn_pch.cpp)
      target_link_libraries(vn_pch PRIVATE vn_options vn_asio nlohmann_json::nlohmann_json fmt::fmt)
      target_precompile_headers(vn_pch PRIVATE
        <asio/any_io_executor.hpp> <asio/awaitable.hpp> <asio/co_spawn.hpp> <asio/post.hpp>
        <asio/steady_timer.hpp> <asio/this_coro.hpp> <asio/use_awaitable.hpp>
        <nlohmann/json.hpp> <fmt/format.h>
        <filesystem> <functional> <map> <memory> <optional> <string> <string_view> <vector>)
    endif()
    target_precompile_headers(${name} REUSE_FROM vn_pch)
    # The reused header carries Asio's settings; the target gets them on its command line too.
    target_link_libraries(${name} PRIVATE vn_asio nlohmann_json::nlohmann_json fmt::fmt)
  endif()
endfunction()

# vn_library(NAME SOURCES ... DEPS ...): one static library per source folder.
function(vn_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_link_libraries(${name} PUBLIC vn_options ${A_DEPS})
  vn_use_pch(${name})
endfunction()

# vn_test(NAME SOURCES ... DEPS ... LABELS ... LOCK NAME TIMEOUT SECONDS [PROGRAM P]): a GoogleTest
# executable registered with CTest, one CTest test per GoogleTest case. LOCK servers marks programs
# whose cases change the state of the shared test servers (their databases, keys, virtual hosts): a
# parallel ctest runs no two cases holding the same lock at once.
# Every test program answers its name lookups itself (tests/support/test_names.c).
#
# With PROGRAM, NAME is instead one part of the test program P (see vn_test_program): an interface
# library that gives P its sources, libraries, and any definitions and include folders given to NAME
# with INTERFACE; its labels, lock and time limit apply to the cases of the suites its sources define.
function(vn_test name)
  cmake_parse_arguments(A "" "TIMEOUT;LOCK;PROGRAM" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  if(A_PROGRAM)
    vn_test_part(${name} ${A_PROGRAM} "${A_SOURCES}" "${A_DEPS}" "${A_LABELS}" "${A_LOCK}" ${A_TIMEOUT})
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE vn_options ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main vn_test_names)
  vn_use_pch(${name})
  include(GoogleTest)
  set(lock)
  if(A_LOCK)
    set(lock RESOURCE_LOCK ${A_LOCK})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${A_TIMEOUT} ${lock})
  # The discovery writes every property value into its script as separate words, so a second
  # label would become a property name. The labels are set by a script of ours that ctest reads
  # after the discovered tests, from the list of their names that the discovery leaves.
  if(A_LABELS)
    set(labels_script "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
    file(WRITE "${labels_script}"
         "if(NOT \"\${${name}_TESTS}\" STREQUAL \"\")\n"
         "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${A_LABELS}\")\n"
         "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_script}")
  endif()
endfunction()

# vn_test_program(NAME): one test executable made of the parts that name it (vn_test ... PROGRAM
# NAME). Its sources compile in unity batches like a library's, so parts that share the heavy
# headers (GoogleTest, JSON, the bridge client) read and instantiate them once per batch instead
# of once per part; each part's test cases keep their own labels, lock and time limit.
# vn_test_programs_done() writes the script that sets those, once every part is declared; both
# are called in the same folder.
function(vn_test_program name)
  add_executable(${name})
  target_link_libraries(${name} PRIVATE vn_options GTest::gtest GTest::gmock GTest::gtest_main vn_test_names)
  vn_use_pch(${name})
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  set_property(GLOBAL APPEND PROPERTY VN_TEST_PROGRAMS ${name})
endfunction()

function(vn_test_part name program sources deps labels lock timeout)
  add_library(${name} INTERFACE)
  set(files)
  set(suites)
  foreach(source ${sources})
    if(NOT IS_ABSOLUTE ${source})
      set(source ${CMAKE_CURRENT_SOURCE_DIR}/${source})
    endif()
    list(APPEND files ${source})
    # The suites a source defines: the first argument of each test macro at the start of a line.
    file(STRINGS ${source} heads REGEX "^(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\([A-Za-z0-9_]+,")
    foreach(head ${heads})
      string(REGEX REPLACE "^[A-Z_]+\\(([A-Za-z0-9_]+),.*" "\\1" suite "${head}")
      list(APPEND suites ${suite})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES suites)
  if(NOT suites)
    message(FATAL_ERROR "test part ${name}: no test suite found in ${sources}")
  endif()
  target_sources(${name} INTERFACE ${files})
  target_link_libraries(${name} INTERFACE ${deps})
  target_link_libraries(${program} PRIVATE ${name})
  # A case "Suite.Case", or "Prefix/Suite.Case/N" when parameterised, belongs to the part that
  # defines Suite; a suite defined by two parts is refused.
  get_property(taken GLOBAL PROPERTY VN_TEST_SUITES_${program})
  foreach(suite ${suites})
    if(suite IN_LIST taken)
      message(FATAL_ERROR "test part ${name}: suite ${suite} is defined by another part of ${program}")
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY VN_TEST_SUITES_${program} ${suites})
  set(properties "TIMEOUT ${timeout}")
  if(labels)
    string(APPEND properties " LABELS \"${labels}\"")
  endif()
  if(lock)
    string(APPEND properties " RESOURCE_LOCK ${lock}")
  endif()
  list(JOIN suites " " suite_words)
  string(CONCAT script
    "set(vn_part_suites ${suite_words})\n"
    "foreach(vn_case IN LISTS ${program}_TESTS)\n"
    "  string(REGEX REPLACE \"^([^/.]*/)?([^./]*)[.].*\" \"\\\\2\" vn_suite \"\${vn_case}\")\n"
    "  list(FIND vn_part_suites \"\${vn_suite}\" vn_at)\n"
    "  if(NOT vn_at EQUAL -1)\n"
    "    set_tests_properties(\"\${vn_case}\" PROPERTIES ${properties})\n"
    "  endif()\n"
    "endforeach()\n")
  set_property(GLOBAL APPEND_STRING PROPERTY VN_TEST_SCRIPT_${program} "${script}")
endfunction()

function(vn_test_programs_done)
  get_property(programs GLOBAL PROPERTY VN_TEST_PROGRAMS)
  foreach(program ${programs})
    get_property(script GLOBAL PROPERTY VN_TEST_SCRIPT_${program})
    set(file "${CMAKE_CURRENT_BINARY_DIR}/${program}_parts.cmake")
    file(WRITE "${file}" "${script}")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${file}")
  endforeach()
endfunction()

# vn_static_closure(OUT TARGET): the static libraries of ours that TARGET links, itself included,
# directly or through others.
function(vn_static_closure out target)
  set(seen)
  set(todo ${target})
  while(todo)
    list(POP_FRONT todo item)
    if(NOT TARGET ${item} OR item IN_LIST seen)
      continue()
    endif()
    get_target_property(imported ${item} IMPORTED)
    if(imported)
      continue()
    endif()
    list(APPEND seen ${item})
    get_target_property(type ${item} TYPE)
    set(deps)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(deps ${item} LINK_LIBRARIES)
    endif()
    get_target_property(interface_deps ${item} INTERFACE_LINK_LIBRARIES)
    foreach(dep ${deps} ${interface_deps})
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" dep "${dep}")
      if(dep AND TARGET ${dep})
        list(APPEND todo ${dep})
      endif()
    endforeach()
  endwhile()
  set(result)
  foreach(item ${seen})
    get_target_property(type ${item} TYPE)
    if(type STREQUAL "STATIC_LIBRARY")
      list(APPEND result ${item})
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()
