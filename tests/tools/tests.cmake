# Tests run the core of the build tree: make sure it is in place before they are built.
add_dependencies(kavelo_tests kavelo-core-setup)
