# Deployment values compiled into the shell. Nothing here is read at run time:
# a change needs a new build. The shipped defaults are placeholders under
# ".example"; a release build sets the real values with -D or a -C cache file.
# A test build loads config/test-hosts.cmake first, which puts every host on
# loopback so that a shell started by a test never contacts an outside name.

# --- Shell and configuration -------------------------------------------------
set(ZELVIK_WEBAPP_HOST "app.zelvik.example" CACHE STRING
    "Host (optionally host:port) of the web app; start address and granted origin")
set(ZELVIK_PICKER_HOST "picker.zelvik.example" CACHE STRING
    "Host (optionally host:port) of the Drive picker page; granted origin")
set(ZELVIK_UPDATE_HOST "updates.zelvik.example" CACHE STRING
    "Host (optionally host:port) of the update feed")
set(ZELVIK_UPDATE_PUBKEY
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQjQ0RjE4MzBENDIwODNFNQpSV1RsZ3lEVU1CaFB0SmFhbnlvNFpVWE1VNlNpdWRoWWdEM3lhY2hnQU9OQ1p6dFdoSFphSmc4Ygo="
    CACHE STRING "Update-signature public key: base64 of a minisign public-key file")
# Self-update. The feed's {{target}} (its {{arch}} is the compiler's target
# architecture); the cap on a downloaded release; a PEM file of an extra CA the
# update client trusts (empty in release builds; test builds name the test CA).
# A build with self-update off (distribution packages) never downloads or
# installs anything and its installed tree carries no self-update marker.
option(ZELVIK_SELF_UPDATE "Installed trees may update themselves from the feed" ON)
set(ZELVIK_UPDATE_TARGET "linux" CACHE STRING "Target name of this build in the update feed")
set(ZELVIK_UPDATE_MAX_DOWNLOAD_MIB "512" CACHE STRING "Largest release download accepted, in MiB")
set(ZELVIK_UPDATE_EXTRA_CA "" CACHE FILEPATH "CA certificate trusted by the update client (test builds only)")
# Test builds make their own update-signing key pair in the build folder and
# compile its public key in (tests sign their releases with it).
option(ZELVIK_UPDATE_TEST_KEYS "Generate a test update key pair at configure time (test builds only)" OFF)
if(NOT ZELVIK_UPDATE_MAX_DOWNLOAD_MIB MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "ZELVIK_UPDATE_MAX_DOWNLOAD_MIB must be a positive whole number")
endif()
# PEM file of a TLS server certificate that the web view accepts for the web app
# and picker hosts. Empty in release builds; test builds name the test server certificate.
set(ZELVIK_TEST_TLS_CERT "" CACHE FILEPATH "Server certificate accepted by the web view (test builds only)")

# Test builds only: lets end-to-end tests choose the main window's start
# address (ZELVIK_TEST_START_URL). Never on in a release.
option(ZELVIK_TEST_HOOKS "Build the hooks that end-to-end tests use" OFF)

# --- Remote endpoints (HTTPS) --------------------------------------------------
set(ZELVIK_OAUTH_TOKEN_URL "https://oauth.zelvik.example/token" CACHE STRING
    "OAuth 2.0 token endpoint (path /token)")
set(ZELVIK_SCRIPT_API_BASE "https://script.zelvik.example" CACHE STRING
    "Base address of the script execution API that serves the vault")
set(ZELVIK_VIETTEL_BASE "https://viettel.zelvik.example" CACHE STRING
    "Base address of the Viettel e-invoice API")

# --- Viettel bridge --------------------------------------------------------------
# The four backend deployments that may hold the shop's Viettel vault. A request
# naming any other deployment is refused before anything is sent. Each id is
# exactly 72 characters of letters, digits, "-" and "_".
set(ZELVIK_VIETTEL_DEPLOYMENT_ID_1 "AKfycbExampleDeployment0001-zelvik-vault-placeholder-aaaaaaaaaaaaaaaaaa1" CACHE STRING
    "Vault backend deployment id 1 (72 characters)")
set(ZELVIK_VIETTEL_DEPLOYMENT_ID_2 "AKfycbExampleDeployment0002-zelvik-vault-placeholder-aaaaaaaaaaaaaaaaaa2" CACHE STRING
    "Vault backend deployment id 2 (72 characters)")
set(ZELVIK_VIETTEL_DEPLOYMENT_ID_3 "AKfycbExampleDeployment0003-zelvik-vault-placeholder-aaaaaaaaaaaaaaaaaa3" CACHE STRING
    "Vault backend deployment id 3 (72 characters)")
set(ZELVIK_VIETTEL_DEPLOYMENT_ID_4 "AKfycbExampleDeployment0004-zelvik-vault-placeholder-aaaaaaaaaaaaaaaaaa4" CACHE STRING
    "Vault backend deployment id 4 (72 characters)")
foreach(_i 1 2 3 4)
  string(LENGTH "${ZELVIK_VIETTEL_DEPLOYMENT_ID_${_i}}" _len)
  if(NOT _len EQUAL 72 OR NOT "${ZELVIK_VIETTEL_DEPLOYMENT_ID_${_i}}" MATCHES "^[A-Za-z0-9_-]+$")
    message(FATAL_ERROR "ZELVIK_VIETTEL_DEPLOYMENT_ID_${_i} must be 72 characters of A-Z a-z 0-9 - _")
  endif()
endforeach()

# --- Sign-in (OAuth clients) ---------------------------------------------------
# File of the OAuth clients built into the shell: one "client_id client_secret"
# pair per line ('#' starts a comment line). The release file is kept out of
# the repository; empty builds a shell that knows no client, so the token forms
# go without client_secret.
set(ZELVIK_OAUTH_CLIENTS_FILE "" CACHE FILEPATH "File of the built-in OAuth client pairs")

# --- Print helper ------------------------------------------------------------------
# When ON, the printer network sweep runs only over loopback subnets
# (127.0.0.0/8) and never on the machine's own interface. Test builds turn it on
# so that no test or tool of theirs can ever sweep a real network.
set(ZELVIK_PRINTER_SWEEP_LOOPBACK_ONLY OFF CACHE BOOL "Restrict the printer sweep to loopback subnets")

# --- Cloud-messaging push ------------------------------------------------------
# Hosts (host or host:port) of the push services. Check-in and the legacy
# registration are served by one host; the send origin is only written into
# the Web Push endpoint announced at registration, never contacted.
set(ZELVIK_PUSH_CHECKIN_HOST "checkin.push.example" CACHE STRING
    "Host of the push device check-in service (POST /checkin)")
set(ZELVIK_PUSH_REGISTER_HOST "checkin.push.example" CACHE STRING
    "Host of the legacy push registration (POST /c2dm/register3)")
set(ZELVIK_PUSH_INSTALLATIONS_HOST "installations.push.example" CACHE STRING
    "Host of the push installations service")
set(ZELVIK_PUSH_REGISTRATIONS_HOST "registrations.push.example" CACHE STRING
    "Host of the push registrations service")
set(ZELVIK_PUSH_SEND_ORIGIN "https://send.push.example" CACHE STRING
    "HTTPS origin of the Web Push endpoint announced at registration")
set(ZELVIK_PUSH_MCS_HOST "mcs.push.example:5228" CACHE STRING
    "host:port of the push connection (MCS over TLS); the host is also the TLS server name")
# Values issued by the push service for this product.
set(_app_id_doc "Cloud-messaging application id: 45 characters, 1:<project number>:web:<lowercase hex>")
set(ZELVIK_PUSH_APP_ID "1:000000000000:web:0123456789abcdef0123456789" CACHE STRING "${_app_id_doc}")
# Build folders configured with the earlier placeholder, which had another form.
if(ZELVIK_PUSH_APP_ID STREQUAL "1:000000000000:web:app-id.example")
  set(ZELVIK_PUSH_APP_ID "1:000000000000:web:0123456789abcdef0123456789" CACHE STRING "${_app_id_doc}" FORCE)
endif()
set(ZELVIK_PUSH_PROJECT_ID "project.example" CACHE STRING "Cloud-messaging project id")
set(ZELVIK_PUSH_SENDER_KEY
    "BPlaceholderSenderKeyOfTheZelvikDeploymentExampleOnlyAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
    CACHE STRING "Legacy registration sender: 87 characters of URL-safe base64 (a P-256 point)")
set(ZELVIK_PUSH_RECEIVER_DOMAIN "push.zelv.example" CACHE STRING
    "Receiver domain inside the X-subtype of the legacy registration (17 characters)")
set(ZELVIK_PUSH_LOGIN_DOMAIN "mcs.zel.example" CACHE STRING
    "Domain of the MCS login request (15 characters)")
# The push API key is a secret: it is read at build time from this file (one
# line, '#' starts a comment line), which is kept out of the repository. Empty
# builds a shell with an empty key.
set(ZELVIK_PUSH_SECRETS_FILE "" CACHE FILEPATH "File holding the push service's web API key")
# PEM bundle of the root certificates that the push connection (and the push
# HTTPS calls, besides the system store) trust; compiled into the binary.
set(ZELVIK_PUSH_ROOTS_FILE "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH
    "PEM root set compiled in for the push connection")
string(LENGTH "${ZELVIK_PUSH_APP_ID}" _len)
if(NOT _len EQUAL 45 OR NOT "${ZELVIK_PUSH_APP_ID}" MATCHES "^1:[0-9]+:web:[0-9a-f]+$")
  message(FATAL_ERROR "ZELVIK_PUSH_APP_ID must be 45 characters of the form 1:<digits>:web:<lowercase hex>")
endif()
string(LENGTH "${ZELVIK_PUSH_SENDER_KEY}" _len)
if(NOT _len EQUAL 87 OR NOT "${ZELVIK_PUSH_SENDER_KEY}" MATCHES "^[A-Za-z0-9_-]+$")
  message(FATAL_ERROR "ZELVIK_PUSH_SENDER_KEY must be 87 characters of A-Z a-z 0-9 - _")
endif()
