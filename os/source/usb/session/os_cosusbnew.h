// The traced new and delete of the objects a session makes: a failed or
// throwing construction gives null, and while debugging each object is
// logged with its address. Tests make chosen classes fail through the hook.
#pragma once

#include <atomic>
#include <new>
#include <utility>

#include "os_coslog.h"

// True makes the new of the named class fail; null in production.
using PFNOSUSBNEWFAIL = bool (*)(const char *a_szClass);
extern std::atomic<PFNOSUSBNEWFAIL> g_pfnOsUsbNewFail;

template <typename T, typename... A>
T *OsUsbNew(const char *a_szClass, A &&...a_args)
{
    PFNOSUSBNEWFAIL pfnFail = g_pfnOsUsbNewFail.load();
    if (pfnFail != nullptr && pfnFail(a_szClass)) {
        return nullptr;
    }
    T *pt = nullptr;
    try {
        pt = new (std::nothrow) T(std::forward<A>(a_args)...);
    } catch (...) {
        return nullptr;
    }
    if (pt != nullptr) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p  size:%7d  new %s", static_cast<void *>(pt),
                     static_cast<int>(sizeof(T)), a_szClass);
    }
    return pt;
}

template <typename T>
void OsUsbDelete(T **a_ppt)
{
    if (*a_ppt == nullptr) {
        return;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p delete-object", static_cast<void *>(*a_ppt));
    delete *a_ppt;
    *a_ppt = nullptr;
}
