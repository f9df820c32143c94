# The stray-core sweep ends every process of this user named "kavelo-core": it runs in a PID
# namespace of its own so that it cannot reach the cores of tests running beside it.
add_test(NAME XrayKillStray.InPidNamespace
  COMMAND sh -c "unshare --pid --fork --mount-proc true 2>/dev/null || exit 77; exec unshare --pid --fork --mount-proc \"$0\" --gtest_filter=XrayKillStray.*"
          $<TARGET_FILE:kavelo_tests>)
set_tests_properties(XrayKillStray.InPidNamespace PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
list(APPEND KAVELO_WRAPPED_SUITES XrayKillStray)
