# Tests run the core of the build tree: make sure it is in place before they are built.
add_dependencies(kavelo_tests kavelo-core-setup)
# The TUN-mode test asks and answers DNS with the C library's resolver routines.
target_link_libraries(kavelo_tests PRIVATE resolv)
# The lint's clang-tidy result cache, on a small project of its own.
add_test(NAME TidyCache.changedHeader
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/tidy_cache_check.sh ${CMAKE_SOURCE_DIR})
set_tests_properties(TidyCache.changedHeader PROPERTIES TIMEOUT 300)
