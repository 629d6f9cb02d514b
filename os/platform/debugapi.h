// Stand-in for IsDebuggerPresent: a process is being debugged while a
// tracer (a debugger, strace) is attached, which /proc/self/status shows as
// a non-zero TracerPid.
#pragma once

bool OsPlatIsDebuggerPresent();
