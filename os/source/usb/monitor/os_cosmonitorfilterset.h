// Setting a model's filter: the conversation with the scanner service
// through the files of its filters and lists folders, and the pairing
// with a network scanner found at one of a pairing id's candidates. The
// text work is exposed here so that it can be checked on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The waits of a filter change in ms; tests shorten them.
struct OsMonitorFilterSetWaits {
    int32_t lBounceMs;   // the chosen device's, the network's and the registration's bounces: 30,000
    int32_t lUsbMs;      // the USB bounces, ".inquiry" and the device event queue: 20,000
    int32_t lPiStatusMs; // the scanner's answer to the registration: 30,000
    int32_t lPollMs;     // between two looks at a file: 500
};
// Null restores the defaults.
void OsMonitorFilterSetWaitsSet(const OsMonitorFilterSetWaits *a_poswaits);

constexpr int OS_MONITOR_CANDIDATES = 8;
constexpr size_t OS_MONITOR_CANDIDATESIZE = 128;
constexpr size_t OS_MONITOR_PAIRINGIDSIZE = 512;

// The candidates of a pairing id (its first 511 characters, split at
// blanks): a pairing code becomes the dotted address it stands for, any
// other token is taken as it is, cut to its slot. Answers how many, at
// most OS_MONITOR_CANDIDATES.
int OsMonitorPairingCandidates(const char *a_szPairingId, char (*a_aszCandidate)[OS_MONITOR_CANDIDATESIZE]);

// The USB filter of a device configuration: its "<devicelist>" element
// with only the "<device>" blocks of USB document feeders, never asking
// for the new pnp list. *a_pblNetwork tells whether the configuration
// names a network wire. False, logged, without the list's tags.
bool OsMonitorUsbFilterText(const char *a_szConfig, std::string *a_pszFilter, bool *a_pblNetwork);

// Whether a device text names a network wire.
bool OsMonitorNamesNetworkWire(const std::string &a_szText);
