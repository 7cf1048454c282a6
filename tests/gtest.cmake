# SPDX-License-Identifier: MIT
# The GoogleTest programs: the unit tests and the tests of the public C++
# interface.  Included from CMakeLists.txt when GoogleTest is found.
include(GoogleTest)

# The tests need the library's internal names, so they link a static copy
# of its objects.  GoogleTest itself calls the C library's regcomp and
# regexec (for its regex matchers and death tests): the objects define the
# unprefixed names only as regcomp@ZQLIB_1.0 and so on, which a plain
# regcomp never binds to.  Under link-time optimisation the copy is made,
# as libzq.a is, of zq_whole.o, which holds machine code.
if(ZQ_IPO)
  add_library(zq_testlib STATIC ${ZQ_WHOLE_OBJECT})
  add_dependencies(zq_testlib zq_whole)
  set_target_properties(zq_testlib PROPERTIES LINKER_LANGUAGE CXX)
else()
  add_library(zq_testlib STATIC $<TARGET_OBJECTS:zq_objects>)
endif()
target_include_directories(zq_testlib PUBLIC
  ${PROJECT_SOURCE_DIR}/include ${PROJECT_BINARY_DIR}/include ${PROJECT_SOURCE_DIR}/src)

# GCC 12 at -O3 (Release) warns -Wrestrict inside libstdc++ where a string
# literal is added to a temporary std::string.  It is a false positive of
# the compiler (the buffers cannot overlap); it fires in these tests only.
set(ZQ_NO_RESTRICT_TESTS
  test_analysis test_backref test_bounds test_capture test_conformance test_dbug test_differential
  test_futures test_hash test_heap_return test_hostile test_litset test_mended test_nfa test_oracle test_zero_width
  test_pub_cxx test_regexec test_required_literal test_rotation test_scan_fast test_solve
  test_speed_paths test_unfa test_utf8)
# Under link-time optimisation GCC 12 also warns -Wstringop-overflow and
# -Wstringop-overread inside libstdc++'s std::string (operator+, assign)
# where it is inlined into the tests, at link time: false positives of
# the same kind, in tests of every build type, so silenced at link time
# only.  Compiling the tests still warns as before.

# test_pub_*.cpp use only the public headers (zqposix.h, zq.hpp) and the
# shared library.  zqposix.h cannot share a translation unit with the C
# library's <regex.h>, so these build GoogleTest's headers without POSIX
# regex support; they must not use regex matchers or death tests.
# One folder per stage of the library, as in src/.
file(GLOB ZQ_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/test_*.cpp)
foreach(src ${ZQ_TEST_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support)
  target_compile_options(${name} PRIVATE ${ZQ_WARNINGS})
  if(name IN_LIST ZQ_NO_RESTRICT_TESTS AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${name} PRIVATE -Wno-restrict)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_link_options(${name} PRIVATE -Wno-stringop-overflow -Wno-stringop-overread)
  endif()
  target_compile_definitions(${name} PRIVATE
    ZQ_CONFORMANCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data/conformance"
    ZQ_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data"
    ZQ_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(name MATCHES "^test_pub_")
    target_compile_definitions(${name} PRIVATE GTEST_HAS_POSIX_RE=0)
    target_link_libraries(${name} PRIVATE zq GTest::gtest_main pthread)
  else()
    target_link_libraries(${name} PRIVATE zq_testlib GTest::gmock GTest::gtest_main pthread)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endforeach()
