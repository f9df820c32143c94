# The application's end of the helper link, run unprivileged by the helper tests.
add_executable(tun-test-app ${CMAKE_CURRENT_LIST_DIR}/tun_test_app.cpp)
set_target_properties(tun-test-app PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
target_link_libraries(tun-test-app PRIVATE kavelo_core)
add_dependencies(kavelo_tests tun-test-app kavelo kavelo-tun-helper)

# The helper started through pkexec: a private system bus and polkitd with one rule for the test
# user, in namespaces of the test's own.
foreach(pair "allow;TunLaunchAllowed" "deny;TunLaunchRefused" "none;TunLaunchAsked")
  list(GET pair 0 rule)
  list(GET pair 1 suite)
  add_test(NAME ${suite}.Polkit
           COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/with_polkit.sh ${rule} ${CMAKE_BINARY_DIR}
                   $<TARGET_FILE:kavelo_tests> "${suite}.*")
  set_tests_properties(${suite}.Polkit PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
  list(APPEND KAVELO_WRAPPED_SUITES ${suite})
endforeach()
