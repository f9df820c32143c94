# The application's end of the helper link, run unprivileged by the helper tests.
add_executable(tun-test-app ${CMAKE_CURRENT_LIST_DIR}/tun_test_app.cpp)
set_target_properties(tun-test-app PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
target_link_libraries(tun-test-app PRIVATE kavelo_core)
add_dependencies(kavelo_tests tun-test-app kavelo)
