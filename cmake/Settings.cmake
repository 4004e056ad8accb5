# Build settings: each has a compile-time default here and a run-time
# override by the environment variable of the same name (settings/settings.h).
# Built-in hosts use the reserved .example domain and documentation addresses.
set(DIVI_SAAS_URL "control.divi.example:9000" CACHE STRING "control server host:port")
set(DIVI_PROVIDER_SERVERS "https://provider.divi.example" CACHE STRING "provider servers, comma-separated base URLs")
set(DIVI_BOOTSTRAPS "/dns4/bootstrap.divi.example/tcp/4001/p2p/12D3KooWMUn7tFbwtwRtwPLx74Kt3jabVsVXM3PTALHh9RM9uj82" CACHE STRING "bootstrap peers, comma-separated multiaddrs")
set(DIVI_RELAYS "/ip4/203.0.113.10/tcp/4001/p2p/12D3KooWCiohneT49QSX95ceHxBrBq2aYQp3Q1iwjhQqDkt79gfW" CACHE STRING "relays, comma-separated multiaddrs")
set(DIVI_IP_ECHO_URLS "https://ip1.divi.example,https://ip2.divi.example" CACHE STRING "IP-echo services, comma-separated URLs")
set(DIVI_STUN_SERVER "stun.divi.example:3478" CACHE STRING "STUN server host:port")
set(DIVI_SCAN_DNS "192.0.2.53" CACHE STRING "DNS resolver of the LAN scan")
set(DIVI_AES_KEY "Qm7#zKp2@wL9xT4&bN6^cR8*dY3!hJ5%" CACHE STRING "default cipher key (32 characters)")
set(DIVI_JWT_KEY "Qm7#zKp2@wL9xT4&bN6^cR8*dY3!hJ5%" CACHE STRING "login token signing key")
set(DIVI_CA_FILE "" CACHE STRING "extra CA bundle for HTTPS verification")
set(DIVI_API_LISTEN "127.0.0.1,::1" CACHE STRING "management API bind addresses, comma-separated")
set(DIVI_OPEN_BROWSER "1" CACHE STRING "open the management page in a browser at start (1 or 0)")
set(DIVI_ABOUT_URL "https://divi.example" CACHE STRING "maker's web site")
set(DIVI_STARTUP_TOKEN "" CACHE STRING "start-up token built in (the environment variable token is used when empty)")

# Build version: the build's local date and time as yyyymmddhhmm.
if(NOT DIVI_BUILD_VERSION)
  string(TIMESTAMP DIVI_BUILD_VERSION "%Y%m%d%H%M")
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/settings_defaults.h.in
               ${PROJECT_BINARY_DIR}/gen/settings/defaults.h @ONLY)
