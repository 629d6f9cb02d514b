// The ini reader on outside text. The input is a size byte, then the bytes
// of a profile file. Look-ups must answer inside value buffers of exactly
// that size; an accepted edit must read back once written; nothing written
// may be larger than the cache reads. The same bytes go through the
// "const.ini" loader, whose values must lie inside its exact-size buffer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "os_cosini.h"

namespace {

void Check(bool a_bl)
{
    if (!a_bl) {
        abort();
    }
}

std::string g_szFolder;
std::string g_szPath;

void RemoveFolder()
{
    unlink(g_szPath.c_str());
    rmdir(g_szFolder.c_str());
}

void WriteInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    if (g_szFolder.empty()) {
        char szFolder[] = "/tmp/zvsinifuzz.XXXXXX";
        Check(mkdtemp(szFolder) != nullptr);
        g_szFolder = szFolder;
        g_szPath = g_szFolder + "/p.ini";
        atexit(RemoveFolder);
    }
    FILE *pfile = fopen(g_szPath.c_str(), "wb");
    Check(pfile != nullptr);
    Check(fwrite(a_pu8Data, 1, a_sizetData, pfile) == a_sizetData);
    fclose(pfile);
}

void LookUp(const char *a_szSection, const char *a_szKey, size_t a_sizetValue)
{
    std::vector<char> achValue(a_sizetValue, 'x');
    EOSSTS eossts = ProfileOpen(g_szPath.c_str(), a_szSection, a_szKey, achValue.data(), achValue.size(), 1);
    if (eossts == OS_STS_SUCCESS) {
        Check(memchr(achValue.data(), 0, achValue.size()) != nullptr);
    } else {
        Check(eossts == OS_STS_FAIL && achValue[0] == '\0');
    }
}

void CheckWrittenSize()
{
    struct stat statFile = {};
    if (stat(g_szPath.c_str(), &statFile) == 0) {
        Check(statFile.st_size <= 8191);
    }
}

void EditAndReadBack(bool a_blRoundTrip)
{
    if (ProfileSetString(g_szPath.c_str(), "a", "fz", "val") != OS_STS_SUCCESS ||
        ProfileWrite(g_szPath.c_str()) != OS_STS_SUCCESS) {
        return;
    }
    CheckWrittenSize();
    OsIniTerminateStatic();
    char szValue[8] = {};
    if (a_blRoundTrip) {
        Check(ProfileOpen(g_szPath.c_str(), "a", "fz", szValue, sizeof(szValue), 1) == OS_STS_SUCCESS);
        Check(strcmp(szValue, "val") == 0);
    }
    if (ProfileDeleteKey(g_szPath.c_str(), "a", "k") == OS_STS_SUCCESS && ProfileWrite(g_szPath.c_str()) ==
        OS_STS_SUCCESS) {
        CheckWrittenSize();
    }
}

struct FuzzBuffer {
    const char *pchBuffer;
    size_t sizetBuffer;
};

uint32_t FindName(void *, EOSININAMES a_eosininames, const char *a_szName)
{
    static const char *const s_aszName[] = {"a", "k", "Debug"};
    for (uint32_t u32Row = 0; u32Row < 3; ++u32Row) {
        if (strcasecmp(s_aszName[u32Row], a_szName) == 0) {
            return a_eosininames == OS_ININAMES_SECTION || a_eosininames == OS_ININAMES_TAG ? u32Row + 1
                                                                                         : u32Row + 1001;
        }
    }
    return 0;
}

EOSSTS Set(void *a_pvCfg, uint32_t, uint32_t, const char *a_pszValue)
{
    const FuzzBuffer *pfuzzbuffer = static_cast<const FuzzBuffer *>(a_pvCfg);
    Check(a_pszValue >= pfuzzbuffer->pchBuffer && a_pszValue < pfuzzbuffer->pchBuffer + pfuzzbuffer->sizetBuffer);
    Check(memchr(a_pszValue, 0, pfuzzbuffer->pchBuffer + pfuzzbuffer->sizetBuffer - a_pszValue) != nullptr);
    return OS_STS_SUCCESS;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    if (a_sizetData < 1 || a_sizetData > 12000) {
        return 0;
    }
    size_t sizetValue = 1 + a_pu8Data[0] % 64;
    WriteInput(a_pu8Data + 1, a_sizetData - 1);
    OsIniTerminateStatic();

    for (const char *pszSection : {"a", "", "[a]"}) {
        for (const char *pszKey : {"K", "", "=", "@1", "@-1", "@99999999999999999999"}) {
            LookUp(pszSection, pszKey, sizetValue);
        }
    }
    // A byte-order mark counts only as the file's first bytes. Writing
    // drops the leading mark, every '\r' and every empty line, so a mark
    // (or its bytes) behind them become the first bytes of the written
    // file, which then reads differently.
    std::string szInput(reinterpret_cast<const char *>(a_pu8Data + 1), a_sizetData - 1);
    std::string szWritten;
    for (size_t sizetAt = szInput.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0; sizetAt < szInput.size(); ++sizetAt) {
        if (szInput[sizetAt] != '\r' && (szInput[sizetAt] != '\n' || !szWritten.empty())) {
            szWritten += szInput[sizetAt];
        }
    }
    EditAndReadBack(szWritten.rfind("\xEF\xBB\xBF", 0) != 0);

    WriteInput(a_pu8Data + 1, a_sizetData - 1);
    std::vector<char> achBuffer(1 + a_pu8Data[0] * 32);
    FuzzBuffer fuzzbuffer = {achBuffer.data(), achBuffer.size()};
    OsIniCfgTarget osinicfgtarget = {&fuzzbuffer, FindName, Set};
    Check(ReadFileAll(g_szPath.c_str(), achBuffer.data(), achBuffer.size(), &osinicfgtarget) == OS_STS_SUCCESS);
    return 0;
}
