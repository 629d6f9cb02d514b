// The Wi-Fi client over NetworkManager (libnm). libnm's main loop runs on a
// thread of its own; every call is handed to it and waited for, bounded, so a
// daemon that hangs never holds a caller for good. An adapter is the device
// netif names for the identity, a profile is a Wi-Fi connection, and the
// profiles stored here live in the daemon's memory only.
#pragma once

#include "wlan.h"

// The one back end of the process; its thread starts at the first Open.
COsPlatWlan *OsPlatWlanLibnm();

typedef struct _NMConnection NMConnection;

// The connection a profile text describes: an open network, or WPA2 with a
// plain passphrase; null for anything else. The caller unrefs it.
NMConnection *OsPlatWlanLibnmConnectionOf(const std::string &a_szXml);
// A connection as a profile text, in the form discovery stores its own.
std::string OsPlatWlanLibnmProfileOf(NMConnection *a_pconnection);
