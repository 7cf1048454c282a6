# SPDX-License-Identifier: MIT
# End-to-end tests of zqgrep, and a check of the manual pages.

if(TARGET zqgrep)
  add_test(NAME zqgrep_end_to_end
    COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/zqgrep_test.sh
      $<TARGET_FILE:zqgrep> ${CMAKE_CURRENT_SOURCE_DIR}/data ${PROJECT_VERSION})
  set_tests_properties(zqgrep_end_to_end PROPERTIES TIMEOUT 300)

  # Byte-identical output with the system's GNU grep; skipped without one.
  add_test(NAME zqgrep_vs_grep
    COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/zqgrep_vs_grep.sh
      $<TARGET_FILE:zqgrep> ${CMAKE_CURRENT_SOURCE_DIR}/data)
  set_tests_properties(zqgrep_vs_grep PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)

  # The GoogleTest programs that run zqgrep.
  foreach(t test_zqgrep_recorded test_zqgrep_alloc)
    if(TARGET ${t})
      target_compile_definitions(${t} PRIVATE ZQGREP_PATH="$<TARGET_FILE:zqgrep>")
      add_dependencies(${t} zqgrep)
    endif()
  endforeach()
  # Allocation failures are injected by an allocator preloaded into zqgrep;
  # the sanitizers' allocator must come first, so their builds go without.
  if(TARGET test_zqgrep_alloc AND NOT ZQ_SANITIZE AND NOT ZQ_TSAN)
    add_library(fail_alloc_preload MODULE ${CMAKE_CURRENT_SOURCE_DIR}/support/fail_alloc_preload.c)
    target_compile_options(fail_alloc_preload PRIVATE ${ZQ_WARNINGS})
    target_link_libraries(fail_alloc_preload PRIVATE ${CMAKE_DL_LIBS})
    target_compile_definitions(test_zqgrep_alloc PRIVATE
      ZQ_FAIL_ALLOC_PRELOAD="$<TARGET_FILE:fail_alloc_preload>")
    add_dependencies(test_zqgrep_alloc fail_alloc_preload)
  endif()
endif()

# The pages must render without a single groff warning (what man -l shows).
add_test(NAME man_pages
  COMMAND sh -c [=[
if ! command -v groff > /dev/null 2>&1; then
  echo "SKIP: groff is not installed"
  exit 77
fi
status=0
for page in "$1"/zqgrep.1 "$1"/zq.3 "$1"/zq_engine.3; do
  if [ ! -f "$page" ]; then
    echo "missing: $page"
    status=1
    continue
  fi
  warnings=$(groff -ww -z -man "$page" 2>&1)
  if [ $? != 0 ] || [ -n "$warnings" ]; then
    echo "$page:"
    echo "$warnings"
    status=1
  fi
done
exit $status
]=] man_pages ${PROJECT_SOURCE_DIR}/docs)
set_tests_properties(man_pages PROPERTIES SKIP_RETURN_CODE 77)
