#include "os_cosdnsresolver.h"

void OsUsbTerminateStatic()
{
    // The stack's statics (the shared resolver, the cached driver text, the
    // adapter list's entry point) are made by the device sessions on first
    // use; each release joins here with the code that makes it. Until then
    // there is nothing to release.
}
