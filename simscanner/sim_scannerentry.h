// The button monitor's entry point of the simulated scanner, behind both
// libraries' exports: the device library's ScannerEntry and the event
// library's DeviceEventHttp.
#pragma once

// One task text in; the reply stays valid until the next call.
const char *SimScannerEntry(const char *a_pszTask);
