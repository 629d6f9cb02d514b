// Named kernel objects ("Global\..." events and mutexes) as small shared
// blocks under /dev/shm: "zvs." and the sanitised name, mode 0600. An event
// is a futex word; a mutex is a process-shared, robust, recursive pthread
// mutex, so a holder that dies leaves it abandoned, not locked for ever.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_types.h"

enum EOSPLATNAMED : uint32_t {
    OS_PLATNAMED_ANY = 0, // open only: whatever the name holds
    OS_PLATNAMED_EVENT = 1,
    OS_PLATNAMED_MUTEX = 2,
};

struct OsPlatNamedObject;

// a_szName cut to [A-Za-z0-9._-]. Other bytes become '_'; when that changed
// the name, or it is longer than a_sizetMax, it is cut and a hash of the
// whole name appended, so that distinct names stay distinct objects.
// A name of dots only is changed too, so that it never names a folder.
EOSSTS OsPlatNamedObjectSanitize(const char *a_szName, size_t a_sizetMax, char *a_szOut, size_t a_sizetOut);

// The file of a kernel name: "Global\" (any case) is dropped first, so
// "Global\x" and "x" are one object.
EOSSTS OsPlatNamedObjectPath(const char *a_szName, char *a_szPath, size_t a_sizetPath);

// Creates the object, or opens it when it exists (*a_pblExisted then 1).
// An existing object of another type is OS_STS_FAIL; a link at the name, or
// an object of another user or mode, is OS_STS_ACCESSDENIED (filemapping.h).
EOSSTS OsPlatNamedObjectCreate(uint32_t a_eosplatnamed, const char *a_szName, uint8_t a_blManualReset,
                               uint8_t a_blInitialState, OsPlatNamedObject **a_ppobject, uint8_t *a_pblExisted);
// Opens an existing object only: OS_STS_FILENOTFOUND when there is none.
EOSSTS OsPlatNamedObjectOpen(uint32_t a_eosplatnamed, const char *a_szName, OsPlatNamedObject **a_ppobject);
// The last user's close removes the name.
void OsPlatNamedObjectClose(OsPlatNamedObject *a_pobject);
uint32_t OsPlatNamedObjectGetType(const OsPlatNamedObject *a_pobject);

EOSSTS OsPlatNamedObjectSet(OsPlatNamedObject *a_pobject);
EOSSTS OsPlatNamedObjectReset(OsPlatNamedObject *a_pobject);
// Releases a mutex held by the calling thread; OS_STS_FAIL when it holds none.
EOSSTS OsPlatNamedObjectRelease(OsPlatNamedObject *a_pobject);

// Waits for an event (an auto-reset event is consumed) or takes the mutex.
// 0 done, OS_STS_PROCESSDIED the mutex was taken from a holder that died,
// OS_STS_TIMEOUT, OS_STS_FAIL. A negative time-out waits without limit.
EOSSTS OsPlatNamedObjectWait(OsPlatNamedObject *a_pobject, int64_t a_s64TimeoutMs);
