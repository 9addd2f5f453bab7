# Cache preload for test builds (cmake -C config/test-hosts.cmake): every
# remote host of the shell points at loopback, and the test CA is trusted.
set(ZELVIK_WEBAPP_HOST "localhost:18443" CACHE STRING "" FORCE)
set(ZELVIK_PICKER_HOST "127.0.0.1:18444" CACHE STRING "" FORCE)
set(ZELVIK_UPDATE_HOST "127.0.0.1:18445" CACHE STRING "" FORCE)
set(ZELVIK_UPDATE_EXTRA_CA "${CMAKE_CURRENT_LIST_DIR}/../tests/e2e/certs/ca.pem" CACHE FILEPATH "" FORCE)
set(ZELVIK_UPDATE_TEST_KEYS ON CACHE BOOL "" FORCE)
set(ZELVIK_TEST_TLS_CERT "${CMAKE_CURRENT_LIST_DIR}/../tests/e2e/certs/server.pem" CACHE FILEPATH "" FORCE)
set(ZELVIK_OAUTH_TOKEN_URL "https://127.0.0.1:18446/token" CACHE STRING "" FORCE)
set(ZELVIK_SCRIPT_API_BASE "https://127.0.0.1:18447" CACHE STRING "" FORCE)
set(ZELVIK_VIETTEL_BASE "https://127.0.0.1:18448" CACHE STRING "" FORCE)
# Viettel vault deployments of the test build (the loopback mock backend serves any id).
set(ZELVIK_VIETTEL_DEPLOYMENT_ID_1 "TestDeployment_1-zelvik-loopback-vault-000000000000000000000000000000001" CACHE STRING "" FORCE)
set(ZELVIK_VIETTEL_DEPLOYMENT_ID_2 "TestDeployment_2-zelvik-loopback-vault-000000000000000000000000000000002" CACHE STRING "" FORCE)
set(ZELVIK_VIETTEL_DEPLOYMENT_ID_3 "TestDeployment_3-zelvik-loopback-vault-000000000000000000000000000000003" CACHE STRING "" FORCE)
set(ZELVIK_VIETTEL_DEPLOYMENT_ID_4 "TestDeployment_4-zelvik-loopback-vault-000000000000000000000000000000004" CACHE STRING "" FORCE)
# Made-up OAuth clients with the shapes of real ones, for the token tests.
set(ZELVIK_OAUTH_CLIENTS_FILE "${CMAKE_CURRENT_LIST_DIR}/../tests/signin/oauth_clients.test.txt" CACHE FILEPATH "" FORCE)
# The printer sweep of a test build runs only over loopback subnets.
set(ZELVIK_PRINTER_SWEEP_LOOPBACK_ONLY ON CACHE BOOL "" FORCE)
set(ZELVIK_LOCAL_TEST_PAGES "${CMAKE_CURRENT_LIST_DIR}/../tests/e2e/local_pages" CACHE PATH "" FORCE)
set(ZELVIK_TEST_HOOKS ON CACHE BOOL "" FORCE)
# Push services of the test build: one loopback mock serves the four HTTPS
# services, another the push connection; both present the test CA's server
# certificate, and the test CA is the compiled-in root set.
set(ZELVIK_PUSH_CHECKIN_HOST "127.0.0.1:18452" CACHE STRING "" FORCE)
set(ZELVIK_PUSH_REGISTER_HOST "127.0.0.1:18452" CACHE STRING "" FORCE)
set(ZELVIK_PUSH_INSTALLATIONS_HOST "127.0.0.1:18452" CACHE STRING "" FORCE)
set(ZELVIK_PUSH_REGISTRATIONS_HOST "127.0.0.1:18452" CACHE STRING "" FORCE)
set(ZELVIK_PUSH_SEND_ORIGIN "https://127.0.0.1:18452" CACHE STRING "" FORCE)
set(ZELVIK_PUSH_MCS_HOST "localhost:18453" CACHE STRING "" FORCE)
set(ZELVIK_PUSH_SECRETS_FILE "${CMAKE_CURRENT_LIST_DIR}/../tests/push/push_secrets.test.txt" CACHE FILEPATH "" FORCE)
set(ZELVIK_PUSH_ROOTS_FILE "${CMAKE_CURRENT_LIST_DIR}/../tests/e2e/certs/ca.pem" CACHE FILEPATH "" FORCE)
