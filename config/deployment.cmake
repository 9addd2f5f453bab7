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
# PEM file of a TLS server certificate that the web view accepts for the web app
# and picker hosts. Empty in release builds; test builds name the test server certificate.
set(ZELVIK_TEST_TLS_CERT "" CACHE FILEPATH "Server certificate accepted by the web view (test builds only)")

# --- Remote endpoints (HTTPS) --------------------------------------------------
set(ZELVIK_OAUTH_TOKEN_URL "https://oauth.zelvik.example/token" CACHE STRING
    "OAuth 2.0 token endpoint (path /token)")
set(ZELVIK_SCRIPT_API_BASE "https://script.zelvik.example" CACHE STRING
    "Base address of the script execution API that serves the vault")
set(ZELVIK_VIETTEL_BASE "https://viettel.zelvik.example" CACHE STRING
    "Base address of the Viettel e-invoice API")
