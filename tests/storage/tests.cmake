# Vault cases on a private session bus: with a keyring daemon of their own serving the Secret
# Service, and without one (a headless session, where the key file must be chosen).
add_test(NAME SecretServiceVault.PrivateBus
         COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/with_session_bus.sh --keyring
                 $<TARGET_FILE:kavelo_tests> "SecretServiceVault.*")
add_test(NAME HeadlessBusVault.PrivateBus
         COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/with_session_bus.sh
                 $<TARGET_FILE:kavelo_tests> "HeadlessBusVault.*")
set_tests_properties(SecretServiceVault.PrivateBus HeadlessBusVault.PrivateBus
                     PROPERTIES TIMEOUT 120)
# VaultChildProcess is the second process that a keyring case starts itself.
list(APPEND KAVELO_WRAPPED_SUITES SecretServiceVault HeadlessBusVault VaultChildProcess)
