// Members of the event channel whose sources are still being written; each
// group goes when its source comes.
#include "os_coslog.h"
#include "usb/monitor/os_cosusbhttp.h"
#include "usb/monitor/os_cosusbhttpimpl.h"
#include "usb/monitor/os_coswebapi.h"

namespace {

EOSSTS NotYet(const char *a_szName) {
  OS_LOG(OS_LOGLEVEL_ERROR, "event>>> %s is not available yet...", a_szName);
  return OS_STS_FAIL;
}

} // namespace

// settings
EOSSTS COsUsbHttp::GetApiConfigSettings(bool) {
  return NotYet("GetApiConfigSettings");
}
bool COsUsbHttp::PrimeFilterFile(bool, const char *, const char *) {
  return NotYet("PrimeFilterFile") == OS_STS_SUCCESS;
}
