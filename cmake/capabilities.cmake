# What the platform offers is decided here, once, into os_capabilities.h.
include(CheckSymbolExists)

set(CMAKE_REQUIRED_DEFINITIONS -D_GNU_SOURCE)
check_symbol_exists(getrandom "sys/random.h" ZVS_HAVE_GETRANDOM)
check_symbol_exists(pthread_getattr_np "pthread.h" ZVS_HAVE_PTHREAD_GETATTR_NP)
unset(CMAKE_REQUIRED_DEFINITIONS)

# Joining a scanner's own Wi-Fi network goes through NetworkManager's libnm;
# without it the Wi-Fi client is "not installed".
pkg_check_modules(LIBNM IMPORTED_TARGET libnm)
set(ZVS_HAVE_LIBNM ${LIBNM_FOUND})

configure_file(${CMAKE_CURRENT_LIST_DIR}/os_capabilities.h.in
               ${CMAKE_BINARY_DIR}/generated/os_capabilities.h)
