// Members of the event channel whose sources are still being written; each
// group goes when its source comes.
#include "os_coslog.h"
#include "usb/monitor/os_cosusbhttp.h"
#include "usb/monitor/os_cosusbhttpimpl.h"
#include "usb/monitor/os_coswebapi.h"

namespace {

// Logs the member's name at error level and returns OS_STS_FAIL, which each member below passes
// on, or drops where it returns nothing.
EOSSTS NotYet(const char *a_szName) {
  OS_LOG(OS_LOGLEVEL_ERROR, "event>>> %s is not available yet...", a_szName);
  return OS_STS_FAIL;
}

} // namespace

// events
uint32_t COsUsbHttp::MonitorThreadProc(COsThread *) {
  return NotYet("Monitor");
}
uint32_t COsUsbHttp::EventThreadProc(COsThread *) { return NotYet("Event"); }
// Returns nothing, so the failure is only logged.
void COsUsbHttp::Monitor(COsThread *) { NotYet("Monitor"); }
EOSSTS COsUsbHttp::MonitorUsb(COsThread *) { return NotYet("MonitorUsb"); }
EOSSTS COsUsbHttp::MonitorNetwork(COsThread *) {
  return NotYet("MonitorNetwork");
}
void COsUsbHttp::Event(COsThread *) { NotYet("Event"); }
EOSSTS COsUsbHttp::HttpTest() { return NotYet("HttpTest"); }
// The failure goes out through a_peosstsResult, and OS_USBHTTPPOLL_END makes a long-poll loop in
// ReadUsb leave at once for its withdrawal.
EOSUSBHTTPPOLL COsUsbHttp::UsbPollRound(COsThread *, OsUsbHttpPoll *,
                                        EOSSTS *a_peosstsResult) {
  *a_peosstsResult = NotYet("UsbPollRound");
  return OS_USBHTTPPOLL_END;
}
void COsUsbHttp::UpdateEventSeqNum(const char *, bool) {
  NotYet("UpdateEventSeqNum");
}
EOSSTS COsUsbHttp::DeleteApiScannerEvent(bool, bool, bool) {
  return NotYet("DeleteApiScannerEvent");
}
EOSSTS COsUsbHttp::PostApiScannerEvent(bool, bool) {
  return NotYet("PostApiScannerEvent");
}

