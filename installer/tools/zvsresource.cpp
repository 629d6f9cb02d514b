#include "zvsresource.h"

#include <cstdio>
#include <cstring>

#include "os_cosfileops.h"
#include "os_cosmem.h"
#include "os_cosresource.h"

namespace {

constexpr int kExitFail = 1;
constexpr int kExitUsage = 2;

int Usage()
{
    fprintf(stderr, "usage: zvsresource write <program> <name> <file>\n"
                    "       zvsresource list <program>\n"
                    "       zvsresource remove <program> <name>\n");
    return kExitUsage;
}

// An empty resource cannot be written: an empty buffer means removal.
int Write(const char *a_szProgram, const char *a_szName, const char *a_szFile)
{
    void *pvData = nullptr;
    size_t sizetData = 0;
    EOSSTS eossts = OsFileReadFile(a_szFile, &pvData, 1, 0, &sizetData, -1);
    if (eossts != OS_STS_SUCCESS) {
        fprintf(stderr, "zvsresource: cannot read <%s> (status %d)\n", a_szFile, static_cast<int>(eossts));
        return kExitFail;
    }
    int lExit = kExitFail;
    if (sizetData == 0) {
        fprintf(stderr, "zvsresource: <%s> is empty; a resource needs at least one byte\n", a_szFile);
    } else if (sizetData > UINT32_MAX) {
        fprintf(stderr, "zvsresource: <%s> is larger than 4 GiB\n", a_szFile);
    } else {
        COsResource osresource;
        eossts = osresource.ReadWrite(a_szProgram, a_szName, OS_RESOURCE_TYPE_RCDATA,
                                      static_cast<uint32_t>(sizetData), pvData, 0, nullptr);
        if (eossts == OS_STS_SUCCESS) {
            lExit = 0;
        } else {
            fprintf(stderr, "zvsresource: cannot write <%s> into <%s> (status %d)\n", a_szName, a_szProgram,
                    static_cast<int>(eossts));
        }
    }
    OsMemFree(pvData, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    return lExit;
}

int List(const char *a_szProgram)
{
    COsResource osresourceNames;
    char szName[OS_RESOURCE_SLOTNAMESIZE * 2];
    EOSSTS eossts = osresourceNames.FindFirst(a_szProgram, szName, sizeof(szName));
    for (; eossts == OS_STS_SUCCESS; eossts = osresourceNames.FindNext(szName, sizeof(szName))) {
        COsResource osresourceData;
        if (osresourceData.Open(a_szProgram, szName, OS_RESOURCE_TYPE_RCDATA) != OS_STS_SUCCESS) {
            fprintf(stderr, "zvsresource: cannot open <%s> in <%s>\n", szName, a_szProgram);
            return kExitFail;
        }
        printf("%s %u\n", szName, static_cast<unsigned>(osresourceData.GetSize()));
        osresourceData.Close();
    }
    if (eossts != OS_STS_NOMORE) {
        fprintf(stderr, "zvsresource: cannot read the resources of <%s> (status %d)\n", a_szProgram,
                static_cast<int>(eossts));
        return kExitFail;
    }
    return 0;
}

// Removing what is not there leaves the file alone; say so instead of
// answering success.
int Remove(const char *a_szProgram, const char *a_szName)
{
    COsResource osresource;
    EOSSTS eossts = osresource.Open(a_szProgram, a_szName, OS_RESOURCE_TYPE_RCDATA);
    if (eossts != OS_STS_SUCCESS) {
        fprintf(stderr, "zvsresource: no resource <%s> in <%s> (status %d)\n", a_szName, a_szProgram,
                static_cast<int>(eossts));
        return kExitFail;
    }
    osresource.Close();
    eossts = osresource.ReadWrite(a_szProgram, a_szName, OS_RESOURCE_TYPE_RCDATA, 0, nullptr, 0, nullptr);
    if (eossts != OS_STS_SUCCESS) {
        fprintf(stderr, "zvsresource: cannot remove <%s> from <%s> (status %d)\n", a_szName, a_szProgram,
                static_cast<int>(eossts));
        return kExitFail;
    }
    return 0;
}

} // namespace

int ZvsResourceRun(int a_argc, char **a_argv)
{
    if (a_argc == 5 && strcmp(a_argv[1], "write") == 0) {
        return Write(a_argv[2], a_argv[3], a_argv[4]);
    }
    if (a_argc == 3 && strcmp(a_argv[1], "list") == 0) {
        return List(a_argv[2]);
    }
    if (a_argc == 4 && strcmp(a_argv[1], "remove") == 0) {
        return Remove(a_argv[2], a_argv[3]);
    }
    return Usage();
}
