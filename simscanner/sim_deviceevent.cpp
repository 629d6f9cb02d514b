// The simulated scanner's event library: the button monitor's entry point
// under the event library's name, answered, checked and transcribed as the
// device library's is, its lines naming the library "deviceevent".
#include "sim_scannerentry.h"

extern "C" __attribute__((visibility("default"))) const char *DeviceEventHttp(const char *a_pszTask)
{
    return SimScannerEntry(a_pszTask);
}
