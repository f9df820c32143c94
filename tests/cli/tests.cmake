# kavelo-cli connect in TUN mode started by an ordinary user, the helper through real pkexec and
# polkitd (tests/tun/with_polkit.sh), the far side in a namespace of the test's own.
add_test(NAME ConnectTunAsUser.Polkit
         COMMAND sh ${CMAKE_SOURCE_DIR}/tests/tun/with_polkit.sh allow ${CMAKE_BINARY_DIR}
                 $<TARGET_FILE:kavelo_tests> "ConnectTunAsUser.*" root)
set_tests_properties(ConnectTunAsUser.Polkit PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180)
list(APPEND KAVELO_WRAPPED_SUITES ConnectTunAsUser)
