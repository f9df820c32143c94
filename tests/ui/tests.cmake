# The page in headless Chromium against a real kavelo-cli bridge (tests/ui/page.test.mjs);
# playwright-core comes from scripts/setup-page-tests.sh. Screenshots go to build/ui-screenshots.
find_program(KAVELO_NODE node)
if(KAVELO_NODE)
  # Apart from the machine as the window tests are: a "connect" of the page takes the IPv6 block,
  # which must load in a network namespace of the test's own, never the machine's.
  add_test(NAME Page.Chromium
           COMMAND sh ${CMAKE_SOURCE_DIR}/tests/support/isolated.sh ${KAVELO_NODE} --test
                   --test-concurrency=1 ${CMAKE_CURRENT_LIST_DIR}/page.test.mjs)
  set_tests_properties(Page.Chromium PROPERTIES
    TIMEOUT 600
    ENVIRONMENT "KAVELO_SOURCE_DIR=${CMAKE_SOURCE_DIR};KAVELO_BUILD_DIR=${CMAKE_BINARY_DIR}")
else()
  message(WARNING "node not found: the page tests are not registered")
endif()
