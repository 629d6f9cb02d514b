#include "globalalloc.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "lasterror.h"

namespace {

// Live blocks and the size asked for each. Built at first use and never
// destroyed, so blocks freed by other static destructors at exit still find it.
struct GlobalRegistry {
    std::mutex mutex;
    std::unordered_map<void *, size_t> mapblocks;
};

GlobalRegistry &Registry()
{
    static GlobalRegistry *s_pregistry = new GlobalRegistry();
    return *s_pregistry;
}

bool IsLive(void *a_hMem, size_t *a_psizetBytes)
{
    GlobalRegistry &registry = Registry();
    std::lock_guard<std::mutex> guard(registry.mutex);
    auto it = registry.mapblocks.find(a_hMem);
    if (it == registry.mapblocks.end()) {
        return false;
    }
    if (a_psizetBytes != nullptr) {
        *a_psizetBytes = it->second;
    }
    return true;
}

} // namespace

void *OsPlatGlobalAlloc(uint32_t /*a_u32Flags*/, size_t a_sizetBytes)
{
    // calloc(0) may answer null; a zero-byte block still needs its own address.
    void *pv = calloc(a_sizetBytes == 0 ? 1 : a_sizetBytes, 1);
    if (pv == nullptr) {
        OsPlatStsFromErrno(ENOMEM);
        return nullptr;
    }
    GlobalRegistry &registry = Registry();
    std::lock_guard<std::mutex> guard(registry.mutex);
    registry.mapblocks[pv] = a_sizetBytes;
    return pv;
}

EOSSTS OsPlatGlobalFree(void *a_hMem)
{
    GlobalRegistry &registry = Registry();
    {
        std::lock_guard<std::mutex> guard(registry.mutex);
        if (registry.mapblocks.erase(a_hMem) == 0) {
            return OsPlatStsFromErrno(EINVAL);
        }
    }
    free(a_hMem);
    return OS_STS_SUCCESS;
}

size_t OsPlatGlobalSize(void *a_hMem)
{
    size_t sizetBytes = 0;
    if (!IsLive(a_hMem, &sizetBytes)) {
        OsPlatStsFromErrno(EINVAL);
        return 0;
    }
    return sizetBytes;
}

void *OsPlatGlobalLock(void *a_hMem)
{
    if (!IsLive(a_hMem, nullptr)) {
        OsPlatStsFromErrno(EINVAL);
        return nullptr;
    }
    return a_hMem;
}

void *OsPlatGlobalUnlock(void *a_hMem)
{
    return OsPlatGlobalLock(a_hMem);
}
