# SPDX-License-Identifier: MIT
# The units the fuzzers once found (crashes, leaks, slow units), minimised,
# in tests/data/fuzz/<target>: each target's entry point runs over them with
# every build, compiler and sanitizer, without libFuzzer.
foreach(name pattern match tables)
  add_executable(fuzz_replay_${name} ${PROJECT_SOURCE_DIR}/fuzz/fuzz_${name}.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/support/fuzz_replay.cpp)
  target_compile_options(fuzz_replay_${name} PRIVATE ${ZQ_WARNINGS})
  target_include_directories(fuzz_replay_${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(fuzz_replay_${name} PRIVATE zq_static)
  add_test(NAME fuzz_replay_${name}
    COMMAND fuzz_replay_${name} ${CMAKE_CURRENT_SOURCE_DIR}/data/fuzz/${name})
endforeach()
