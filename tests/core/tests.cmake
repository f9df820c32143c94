# The stray-core sweep runs as process 1 of a PID namespace of its own: the orphans it makes pass
# to it, and no core of a test running beside it is in sight.
add_test(NAME XrayKillStray.InPidNamespace
  COMMAND sh -c "unshare --pid --fork --mount-proc true 2>/dev/null || exit 77; exec unshare --pid --fork --mount-proc \"$0\" --gtest_filter=XrayKillStray.*"
          $<TARGET_FILE:kavelo_tests>)
set_tests_properties(XrayKillStray.InPidNamespace PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
list(APPEND KAVELO_WRAPPED_SUITES XrayKillStray)
