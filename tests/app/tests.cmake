# The desktop application, the real window under a virtual display and a private session bus.
add_executable(store_servers ${CMAKE_CURRENT_LIST_DIR}/store_servers.cpp)
add_executable(png_check ${CMAKE_CURRENT_LIST_DIR}/png_check.cpp)
add_executable(fake_logind ${CMAKE_CURRENT_LIST_DIR}/fake_logind.cpp)
set_target_properties(store_servers png_check fake_logind PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                                                                  ${CMAKE_BINARY_DIR}/tests)
target_link_libraries(store_servers PRIVATE kavelo_core)
target_link_libraries(png_check PRIVATE PkgConfig::DESKTOP)
target_link_libraries(fake_logind PRIVATE PkgConfig::GLIB)

# The shell's own parts in the unit tests.
target_link_libraries(kavelo_tests PRIVATE kavelo_app)

# Not in the sanitizer build: there the application dies inside libayatana-appindicator
# (an uninstrumented system library) a few seconds after start, on a read ASan flags as
# a SEGV; WebKit's own processes are uninstrumented too. The shell's parts run above.
if(KAVELO_SANITIZE)
  return()
endif()
# As root, each run has PID and network namespaces and a /tmp of its own: the application's
# stray-core sweep at start sees only the processes of its own run, and the virtual display's
# number, lock file and socket are its own.
set(KAVELO_ISOLATED sh ${CMAKE_SOURCE_DIR}/tests/support/isolated.sh)
foreach(scenario snapshot handover tray signals poweroff locked navigation place confirm)
  add_test(NAME DesktopApp.${scenario}
           COMMAND ${KAVELO_ISOLATED} sh ${CMAKE_CURRENT_LIST_DIR}/app_window.sh ${scenario}
                   ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
endforeach()
# The application ends the stray cores of its user at start, which would hit the cores of
# tests running beside it.
set_tests_properties(DesktopApp.snapshot DesktopApp.handover DesktopApp.tray DesktopApp.signals
                     DesktopApp.poweroff DesktopApp.locked DesktopApp.navigation
                     DesktopApp.place DesktopApp.confirm PROPERTIES RUN_SERIAL TRUE TIMEOUT 120)
# Without a network namespace the link scenario could not keep an accepted link off the network.
set_tests_properties(DesktopApp.confirm PROPERTIES SKIP_RETURN_CODE 77)

add_test(NAME DesktopApp.package
         COMMAND ${KAVELO_ISOLATED} sh ${CMAKE_CURRENT_LIST_DIR}/package_check.sh ${CMAKE_BINARY_DIR}
                 ${CMAKE_SOURCE_DIR})
set_tests_properties(DesktopApp.package PROPERTIES RUN_SERIAL TRUE TIMEOUT 300)
