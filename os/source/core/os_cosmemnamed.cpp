/*
 * Keeps two registries inside the memory manager: per-thread scratch blocks that are found again
 * through the key ":name:threadid:" stored in their tracker record, and a locked list of named
 * pointer-wide globals. OsMemThreadSafeAlloc checks its arguments and builds the key, then, under
 * the manager's spin lock, finds the record, reuses the block or replaces a small one by
 * allocating, copying and freeing, and writes the key into the new record. OsMemThreadSafeFree
 * walks the records that the name-part search returns for ":" and frees those whose key names the
 * asked name or a thread that has ended. The globals live in a COsLnk that OsMemGlobalsInit
 * creates and OsMemGlobalsTerm empties; Set and Get search that list while holding its lock.
 */
#include "os_cosmemnamed.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "os_coslnk.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_costhread.h"

namespace {

// ":%s:%llx:" and its terminator.
constexpr size_t OS_MEM_KEY_SIZE = 64;
constexpr uint32_t OS_MEM_GLOBALS_PER_CHUNK = 8;

// a_u64Bytes is cast to size_t before it reaches the manager, and that cast loses nothing only
// while both types are 64 bits wide.
static_assert(sizeof(size_t) == sizeof(uint64_t), "a block size is 64-bit");

// One list item: 128 name bytes, zero-filled past the terminator, followed by the value and the
// callback (128 + 8 + 8 = 144).
struct OsMemGlobal {
    char szName[OS_MEM_GLOBAL_NAME];
    uintptr_t uptrValue;
    OsMemGlobalCallback pfncallback;
};
// No padding: the list's default compare looks at every byte.
static_assert(sizeof(OsMemGlobal) == 144, "a named global is 144 bytes");

// ---- per-thread named blocks ----

bool HasManager(const char *a_szFile, int a_lLine)
{
    if (g_posmem == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> g_posmem is null...");
        OS_LOG_AT(a_szFile, a_lLine, OS_LOGLEVEL_ERROR, "mem>>> Error occurred here...");
        return false;
    }
    if (!g_posmem->HasImpl()) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> m_posmemimpl is null...");
        OS_LOG_AT(a_szFile, a_lLine, OS_LOGLEVEL_ERROR, "mem>>> Error occurred here...");
        return false;
    }
    return true;
}

void LogRefusal(const char *a_szText, const char *a_szFile, int a_lLine)
{
    OS_LOG(OS_LOGLEVEL_ASSERT, "%s", a_szText);
    OS_LOG_AT(a_szFile, a_lLine, OS_LOGLEVEL_ERROR, "mem>>> Error occurred here...");
}

// The text that refuses the request, or null.
const char *AllocRefusal(const char *a_szName, uint64_t a_u64Bytes, uint32_t a_eoslogflag)
{
    if (a_szName == nullptr || a_szName[0] == '\0') {
        return "mem>>> a_szName is null or an empty string...";
    }
    if (a_u64Bytes == 0) {
        return "mem>>> a_u64Bytes is 0...";
    }
    if (a_eoslogflag != OS_LOGFLAG_NORMAL && a_eoslogflag != OS_LOGFLAG_VIRTUAL) {
        return "mem>>> a_eoslogflag must be normal or virtual...";
    }
    if (strchr(a_szName, ':') != nullptr) {
        return "mem>>> thread-safe names can't have colons in them...";
    }
    return nullptr;
}

// A key that does not fit must refuse the call: an empty or cut key would
// match blocks of other names.
bool BuildKey(const char *a_szName, char *a_szKey)
{
    int lLength = snprintf(a_szKey, OS_MEM_KEY_SIZE, ":%s:%llx:", a_szName,
                           static_cast<unsigned long long>(OsThreadGetThreadId()));
    return lLength > 0 && static_cast<size_t>(lLength) < OS_MEM_KEY_SIZE;
}

// Every block carries the manager's spare bytes behind what was asked for;
// the test is written so that a huge request cannot wrap round.
bool Holds(size_t a_sizetRecorded, size_t a_sizetBytes)
{
    return a_sizetRecorded >= OS_MEM_SPARE_BYTES && a_sizetRecorded - OS_MEM_SPARE_BYTES >= a_sizetBytes;
}

// Runs under the manager's spin lock, so the manager is called with lock 0.
void *AllocUnderLock(const char *a_szKey, size_t a_sizetBytes, uint32_t a_eoslogflag, const char *a_szFile,
                     int a_lLine)
{
    void *pvOld = nullptr;
    size_t sizetOld = 0;
    OsMemRecord *posmemrecord = g_posmem->Manage(a_szKey, nullptr, nullptr, OS_MEMTRACKER_FINDNAME);
    if (posmemrecord != nullptr) {
        if (Holds(posmemrecord->sizetSize, a_sizetBytes)) {
            return posmemrecord->pvAddress;
        }
        pvOld = posmemrecord->pvAddress;
        sizetOld = posmemrecord->sizetSize;
    }
    void *pvNew = g_posmem->OsMemAlloc(a_sizetBytes, a_szFile, a_lLine, a_eoslogflag, 0, a_szKey);
    if (pvNew == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "Alloc failed...");
        return nullptr;
    }
    if (pvOld != nullptr) {
        // The old block was replaced for being smaller, so all of it fits.
        memcpy(pvNew, pvOld, sizetOld);
        g_posmem->OsMemFree(pvOld, a_szFile, a_lLine, a_eoslogflag, 0);
    }
    posmemrecord = g_posmem->Manage(pvNew, nullptr, nullptr, OS_MEMTRACKER_FINDADDRESS);
    if (posmemrecord == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "Manage failed while trying to grow thread-safe memory...");
        return pvNew;
    }
    // The key written here is what the FINDNAME search at the top of this function, and the ":"
    // search in OsMemThreadSafeFree, look for.
    memcpy(posmemrecord->szName, a_szKey, strlen(a_szKey) + 1);
    return pvNew;
}

// pszName points into the record's name and is not terminated where the name ends; sizetName gives
// its length.
struct OsMemKey {
    const char *pszName;
    size_t sizetName;
    uint64_t u64ThreadId;
};

// Accepts lower case only, as BuildKey prints the id with %llx; a key with an upper-case digit
// does not parse.
int HexValue(char a_ch)
{
    if (a_ch >= '0' && a_ch <= '9') {
        return a_ch - '0';
    }
    if (a_ch >= 'a' && a_ch <= 'f') {
        return a_ch - 'a' + 10;
    }
    return -1;
}

// Splits ":name:threadid:"; false for any other text.
bool ParseKey(const char *a_szKey, OsMemKey *a_posmemkey)
{
    if (a_szKey[0] != ':') {
        return false;
    }
    const char *pszName = a_szKey + 1;
    const char *pszColon = strchr(pszName, ':');
    if (pszColon == nullptr || pszColon == pszName) {
        return false;
    }
    uint64_t u64ThreadId = 0;
    const char *psz = pszColon + 1;
    for (; HexValue(*psz) >= 0 && psz - pszColon <= 16; ++psz) {
        u64ThreadId = u64ThreadId * 16 + static_cast<uint64_t>(HexValue(*psz));
    }
    if (psz == pszColon + 1 || psz[0] != ':' || psz[1] != '\0') {
        return false;
    }
    a_posmemkey->pszName = pszName;
    a_posmemkey->sizetName = static_cast<size_t>(pszColon - pszName);
    a_posmemkey->u64ThreadId = u64ThreadId;
    return true;
}

// The name is compared as a whole field: a name made of hex digits must not
// match the thread-id part of another name's key.
bool IsToFree(const OsMemRecord &a_osmemrecord, const char *a_szName)
{
    OsMemKey osmemkey;
    if (a_osmemrecord.eosType == OS_MEMTYPE_MEMORYMAP || !ParseKey(a_osmemrecord.szName, &osmemkey)) {
        return false;
    }
    if (a_szName != nullptr && strlen(a_szName) == osmemkey.sizetName &&
        strncmp(osmemkey.pszName, a_szName, osmemkey.sizetName) == 0) {
        return true;
    }
    return osmemkey.u64ThreadId != 0 && !OsThreadExists(osmemkey.u64ThreadId);
}

// ---- named globals ----

bool HasGlobalsImpl()
{
    if (g_posmem == nullptr || !g_posmem->HasImpl()) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "impl is null...");
        return false;
    }
    return true;
}

// Leaves the list locked, also when nothing matched.
OsMemGlobal *FindLocked(COsLnk *a_poslnk, const char *a_szName, const char *a_szOwner)
{
    auto *posmemglobal = static_cast<OsMemGlobal *>(a_poslnk->GetFirst(a_szOwner, __FILE__, __LINE__, 1));
    while (posmemglobal != nullptr && strcmp(posmemglobal->szName, a_szName) != 0) {
        posmemglobal = static_cast<OsMemGlobal *>(a_poslnk->GetNext(posmemglobal));
    }
    return posmemglobal;
}

// Takes the head item out of the list under its lock.
bool TakeFirst(COsLnk *a_poslnk, OsMemGlobal *a_posmemglobal)
{
    auto *posmemglobal =
        static_cast<OsMemGlobal *>(a_poslnk->GetFirst("COsMemImpl::~COsMemImpl()", __FILE__, __LINE__, 1));
    if (posmemglobal != nullptr) {
        memcpy(a_posmemglobal, posmemglobal, sizeof(*a_posmemglobal));
        a_poslnk->Delete(a_posmemglobal, 0, 0);
    }
    a_poslnk->Unlock();
    return posmemglobal != nullptr;
}

} // namespace

// Checking and key building happen before the spin lock, so the lock covers only the tracker
// lookup and the replacement. A request larger than the block returns a new pointer and frees the
// old one, so a caller must not keep the previous pointer.
void *OsMemThreadSafeAlloc(const char *a_szName, uint64_t a_u64Bytes, uint32_t a_eoslogflag, const char *a_szFile,
                           int a_lLine)
{
    if (!HasManager(a_szFile, a_lLine)) {
        return nullptr;
    }
    const char *szRefusal = AllocRefusal(a_szName, a_u64Bytes, a_eoslogflag);
    if (szRefusal != nullptr) {
        LogRefusal(szRefusal, a_szFile, a_lLine);
        return nullptr;
    }
    char szKey[OS_MEM_KEY_SIZE];
    if (!BuildKey(a_szName, szKey)) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> thread-safe name is too long for its key...<%s>", a_szName);
        OS_LOG_AT(a_szFile, a_lLine, OS_LOGLEVEL_ERROR, "mem>>> Error occurred here...");
        return nullptr;
    }
    g_posmem->SpinLock();
    // The cast loses nothing because of the static_assert on size_t.
    void *pvMem = AllocUnderLock(szKey, static_cast<size_t>(a_u64Bytes), a_eoslogflag, a_szFile, a_lLine);
    g_posmem->SpinUnlock();
    return pvMem;
}

// Names with a colon are refused by the alloc, so they could never match a key here either. An
// empty name is treated like null and frees only the blocks of threads that have ended.
void OsMemThreadSafeFree(const char *a_szName, const char *a_szFile, int a_lLine, uint32_t a_eoslogflag)
{
    if (!HasManager(a_szFile, a_lLine)) {
        return;
    }
    if (a_szName != nullptr && strchr(a_szName, ':') != nullptr) {
        LogRefusal("mem>>> thread-safe names can't have colons in them...", a_szFile, a_lLine);
        return;
    }
    const char *szName = a_szName != nullptr && a_szName[0] != '\0' ? a_szName : nullptr;
    g_posmem->SpinLock();
    // The search position is passed in u32Index and is also stepped here; the loop ends only when
    // the search returns null.
    for (uint32_t u32Index = 0;; ++u32Index) {
        OsMemRecord *posmemrecord = g_posmem->Manage(":", &u32Index, nullptr, OS_MEMTRACKER_FINDNAMEPART);
        if (posmemrecord == nullptr) {
            break;
        }
        if (IsToFree(*posmemrecord, szName)) {
            g_posmem->OsMemFree(posmemrecord->pvAddress, a_szFile, a_lLine, a_eoslogflag, 0);
        }
    }
    g_posmem->SpinUnlock();
}

// A second call leaves the first list in place. The list object comes from the C++ heap with
// nothrow new, not from the manager.
void OsMemGlobalsInit()
{
    if (!HasGlobalsImpl() || g_posmem->GetGlobals() != nullptr) {
        return;
    }
    auto *poslnk = new (std::nothrow) COsLnk(sizeof(OsMemGlobal), OS_MEM_GLOBALS_PER_CHUNK);
    if (poslnk == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "OsMemNew failed...<%s>", "COsLnk");
        return;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p  size:%7d  new %s", static_cast<void *>(poslnk),
                 static_cast<int>(sizeof(COsLnk)), "COsLnk");
    g_posmem->SetGlobals(poslnk);
}

// Items are taken off the list until none are left, so a global set from inside a callback is also
// taken and its callback also runs. Get, called during a callback, sees only the items not yet
// taken, and the list stays reachable until the loop ends.
void OsMemGlobalsTerm()
{
    if (!HasGlobalsImpl()) {
        return;
    }
    COsLnk *poslnk = g_posmem->GetGlobals();
    if (poslnk == nullptr) {
        return;
    }
    // A callback that reads or sets a global would spin on the list's lock
    // if it ran under it.
    OsMemGlobal osmemglobal;
    while (TakeFirst(poslnk, &osmemglobal)) {
        if (osmemglobal.pfncallback != nullptr) {
            osmemglobal.pfncallback(osmemglobal.uptrValue);
        }
    }
    g_posmem->SetGlobals(nullptr);
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p delete-object", static_cast<void *>(poslnk));
    delete poslnk;
}

bool OsMemGlobalSet(const char *a_szName, uintptr_t a_uptrValue, OsMemGlobalCallback a_pfncallback)
{
    if (!HasGlobalsImpl()) {
        return false;
    }
    // A longer name could not be stored whole, and a cut one is never found.
    if (a_szName == nullptr || strnlen(a_szName, OS_MEM_GLOBAL_NAME) >= OS_MEM_GLOBAL_NAME) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> a_szName is null or too long...");
        return false;
    }
    COsLnk *poslnk = g_posmem->GetGlobals();
    if (poslnk == nullptr) {
        return false;
    }
    OsMemGlobal osmemglobal;
    // Zero-fills the item so that every byte, the name's tail included, is defined for the list's
    // byte compare; the memcpy that follows copies the name without its terminator, which these
    // zeros supply.
    memset(&osmemglobal, 0, sizeof(osmemglobal));
    memcpy(osmemglobal.szName, a_szName, strlen(a_szName));
    osmemglobal.uptrValue = a_uptrValue;
    osmemglobal.pfncallback = a_pfncallback;
    // The check and the append are one locked step, so that two threads
    // cannot both add the same name.
    if (FindLocked(poslnk, a_szName, "COsMemImpl::GlobalSet") != nullptr) {
        poslnk->Unlock();
        OS_LOG(OS_LOGLEVEL_ASSERT, "duplicate global name...<%s>", a_szName);
        return false;
    }
    void *pvAdded = poslnk->AddAndLock(&osmemglobal, nullptr, 0);
    poslnk->Unlock();
    if (pvAdded == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "AddAndLock failed...<%s>", a_szName);
        return false;
    }
    return true;
}

// A stored value of 0 cannot be told apart from a missing name. The value is read before Unlock so
// that a concurrent change cannot tear it.
uintptr_t OsMemGlobalGet(const char *a_szName)
{
    if (!HasGlobalsImpl()) {
        return 0;
    }
    if (a_szName == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> a_szName is null...");
        return 0;
    }
    COsLnk *poslnk = g_posmem->GetGlobals();
    if (poslnk == nullptr) {
        return 0;
    }
    OsMemGlobal *posmemglobal = FindLocked(poslnk, a_szName, "COsMemImpl::GlobalGet");
    uintptr_t uptrValue = posmemglobal != nullptr ? posmemglobal->uptrValue : 0;
    poslnk->Unlock();
    return uptrValue;
}
