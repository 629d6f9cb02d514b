// Name resolution of the scanner-connection stack, and the clean-up of the
// stack's process-wide statics that the services stop calls.
#pragma once

// Releases the connection stack's process-wide statics, each cleared after
// its release; what was never made is skipped. Takes no lock, and is safe
// at any time and more than once.
void OsUsbTerminateStatic();
