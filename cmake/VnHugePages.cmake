# Transparent huge pages for the compilers and linkers of the build. Where the kernel gives huge
# pages only to memory that asks for them ("madvise", Debian's default), a compiler touches every
# fresh 4 KiB page of its heap with a fault of its own: a heavy file of ours takes 350,000 to
# 500,000 of them, which in a virtual machine cost a seventh of the compile's time, and the
# small pages make the compiler's own memory accesses slower still. The compiler and linker
# launchers therefore preload a small library of ours (huge_pages.c) that marks g++'s own large
# mappings, and ask glibc to mark those of malloc (clang's heap): one file of the ASan build
# compiled in 21 s instead of 32, with 11,000 page faults instead of 490,000. Nothing compiled
# changes. Sets VN_HUGE_PAGES_ENV to the variables the launchers set, or leaves it empty.
option(VN_HUGE_PAGES "Give the compilers and linkers of the build transparent huge pages (Linux)" ON)
set(VN_HUGE_PAGES_ENV)
set(_vn_thp_mode /sys/kernel/mm/transparent_hugepage/enabled)
if(VN_HUGE_PAGES AND CMAKE_HOST_SYSTEM_NAME STREQUAL "Linux" AND EXISTS ${_vn_thp_mode})
  file(READ ${_vn_thp_mode} _vn_thp)
  # "[always]" needs nothing of ours, "[never]" gives nothing.
  if(_vn_thp MATCHES "\\[madvise\\]")
    set(_vn_thp_library ${PROJECT_BINARY_DIR}/vn-huge-pages.so)
    set(_vn_thp_dl)
    if(CMAKE_DL_LIBS)
      set(_vn_thp_dl -l${CMAKE_DL_LIBS})
    endif()
    execute_process(
      COMMAND ${CMAKE_C_COMPILER} -O2 -shared -fPIC -o ${_vn_thp_library}
              ${CMAKE_CURRENT_LIST_DIR}/huge_pages.c ${_vn_thp_dl}
      RESULT_VARIABLE _vn_thp_result OUTPUT_VARIABLE _vn_thp_output ERROR_VARIABLE _vn_thp_output)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/huge_pages.c)
    if(_vn_thp_result EQUAL 0)
      set(VN_HUGE_PAGES_ENV LD_PRELOAD=${_vn_thp_library} GLIBC_TUNABLES=glibc.malloc.hugetlb=1)
    else()
      message(STATUS "Huge pages for the build: off (the preload library did not compile: ${_vn_thp_output})")
    endif()
  endif()
endif()
