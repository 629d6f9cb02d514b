// The process search over a fake /proc tree whose one process maps the
// input as its maps list. Every record names that process and a file of
// the searched folder that fits its field, once each.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "fuzz_services.h"
#include "os_cosfileproc.h"
#include "os_cosmem.h"

namespace {

constexpr uint64_t kProcessId = 100;
constexpr char kFolder[] = "/opt/app";

// The tree is relative to the working folder. Process 100's exe is a link to /opt/app/tool, which
// symlink creates whether or not that file exists.
bool MakeTree()
{
    return mkdir("proc", 0700) == 0 && mkdir("proc/100", 0700) == 0 && symlink("/opt/app/tool", "proc/100/exe") == 0;
}

// A sound record names process 100 and the link's target as its image. Its module is terminated
// within its field and lies under "/opt/app/". Its title is empty and blSession0 is 0.
bool RecordIsSound(const OsFileProcess &a_record)
{
    size_t sizetModule = strnlen(a_record.szModule, sizeof(a_record.szModule));
    return a_record.u64ProcessId == kProcessId && strcmp(a_record.szImage, "/opt/app/tool") == 0 &&
           sizetModule < sizeof(a_record.szModule) && strncmp(a_record.szModule, "/opt/app/", 9) == 0 &&
           a_record.szTitle[0] == '\0' && a_record.blSession0 == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    // The comma operator runs the sandbox, the services and the tree once, in that order, and
    // keeps only MakeTree's result.
    static const bool s_blStarted = (FuzzSandboxStart(), FuzzServicesStart(), MakeTree());
    // The maps file is rewritten for every input, so each search reads only the current bytes.
    if (!s_blStarted ||
        !FuzzWriteFile("proc/100/maps", std::string(reinterpret_cast<const char *>(a_pu8Data), a_sizetData))) {
        abort();
    }
    const char *apszFolders[] = {kFolder, nullptr};
    OsFileProcess *posfileprocess = nullptr;
    if (OsFileFindProcessesIn("proc", apszFolders, &posfileprocess, 0) != OS_STS_SUCCESS) {
        abort();
    }
    std::set<std::string> setModules;
    size_t sizetFilled = 0;
    // Records are read until a zero process id. Inserting each module into the set aborts on a
    // repeat.
    for (; sizetFilled < OS_FILEPROCESS_RECORDS && posfileprocess[sizetFilled].u64ProcessId != 0; ++sizetFilled) {
        if (!RecordIsSound(posfileprocess[sizetFilled]) ||
            !setModules.insert(posfileprocess[sizetFilled].szModule).second) {
            abort();
        }
    }
    // An array filled to OS_FILEPROCESS_RECORDS has no zero record to end it, so that also aborts.
    if (sizetFilled == OS_FILEPROCESS_RECORDS) {
        abort();
    }
    // The caller releases the array the search handed back, through OsMemFree.
    OsMemFree(posfileprocess, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    return 0;
}
