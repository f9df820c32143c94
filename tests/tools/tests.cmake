# Tests run the core of the build tree: make sure it is in place before they are built.
add_dependencies(kavelo_tests kavelo-core-setup)
# The TUN-mode test asks and answers DNS with the C library's resolver routines.
target_link_libraries(kavelo_tests PRIVATE resolv)
