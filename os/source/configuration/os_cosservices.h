// Start and stop of the services as one. OsServicesStart reads the
// component's built-in arguments document (os_cosservicesargs.h), settles
// its name, kind, log settings, memory method and version, builds the
// security records and creates the four singletons in this order: the log,
// the memory manager, the configuration and the locale converter. Then it
// hands the arguments on to child components. OsServicesStop releases all
// of it in the reverse order and resets every process-wide cache, so the
// services may be started again in the same process.
//
// Both run on one thread, before and after every other use of the library.
#pragma once

#include <cstddef>

// a_szArguments (may be null) is the component's own arguments text for
// the configuration. A failed step leaves its singleton null; nothing is
// reported.
void OsServicesStart(const char *a_szArguments);
void OsServicesStop();

// The unique name a "uniquename" of '*' stands for: the module file's name
// behind the last separator, lower-cased, cut where "wia.so" begins (not at
// its first character) and at its first '.'.
void OsServicesModuleName(const char *a_szModulePath, char *a_szName, size_t a_sizetName);
