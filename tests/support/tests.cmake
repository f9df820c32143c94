# Debian's cpp-httplib is a compiled library: the test servers of tests/support link it.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(kavelo_tests PRIVATE PkgConfig::HTTPLIB)
