// The ini reader on outside text, held in memory. The input is a size byte,
// then the bytes of a profile file. Look-ups must answer inside value
// buffers of exactly that size; an accepted edit must read back from the
// file it would write, which must be no larger than the cache reads and
// must come out the same when edited again. The same bytes go through the
// "const.ini" grammar, whose values must lie inside its exact-size buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "os_cosini.h"

namespace {

void Check(bool a_bl)
{
    if (!a_bl) {
        abort();
    }
}

constexpr size_t SIZET_WRITTEN = 16384;

void LookUp(const std::string &a_szFile, const char *a_szSection, const char *a_szKey, size_t a_sizetValue)
{
    std::vector<char> achValue(a_sizetValue, 'x');
    EOSSTS eossts =
        ProfileTextOpen(a_szFile.data(), a_szFile.size(), a_szSection, a_szKey, achValue.data(), achValue.size());
    if (eossts == OS_STS_SUCCESS) {
        Check(memchr(achValue.data(), 0, achValue.size()) != nullptr);
    } else {
        Check(eossts == OS_STS_FAIL && achValue[0] == '\0');
    }
}

// The file the edit would write, or empty when it is refused.
std::string Edit(const std::string &a_szFile)
{
    std::vector<char> achWritten(SIZET_WRITTEN);
    size_t sizetWritten = 0;
    if (ProfileTextSetString(a_szFile.data(), a_szFile.size(), "a", "fz", "val", achWritten.data(), achWritten.size(),
                             &sizetWritten) != OS_STS_SUCCESS) {
        return std::string();
    }
    Check(sizetWritten > 0 && sizetWritten <= 8191);
    return std::string(achWritten.data(), sizetWritten);
}

void EditAndReadBack(const std::string &a_szFile, bool a_blRoundTrip)
{
    std::string szWritten = Edit(a_szFile);
    if (szWritten.empty() || !a_blRoundTrip) {
        return;
    }
    char szValue[8] = {};
    Check(ProfileTextOpen(szWritten.data(), szWritten.size(), "a", "fz", szValue, sizeof(szValue)) == OS_STS_SUCCESS);
    Check(strcmp(szValue, "val") == 0);
    Check(Edit(szWritten) == szWritten);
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

// As ReadFileAll fills its buffer: what fits, terminated.
void ReadConstIni(const std::string &a_szFile, size_t a_sizetBuffer)
{
    std::vector<char> achBuffer(a_sizetBuffer);
    size_t sizetCopy = a_szFile.size() < a_sizetBuffer - 1 ? a_szFile.size() : a_sizetBuffer - 1;
    memcpy(achBuffer.data(), a_szFile.data(), sizetCopy);
    achBuffer[sizetCopy] = '\0';
    FuzzBuffer fuzzbuffer = {achBuffer.data(), achBuffer.size()};
    OsIniCfgTarget osinicfgtarget = {&fuzzbuffer, FindName, Set};
    ReadTextAll(achBuffer.data(), &osinicfgtarget);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    if (a_sizetData < 1 || a_sizetData > 12000) {
        return 0;
    }
    size_t sizetValue = 1 + a_pu8Data[0] % 64;
    std::string szFile(reinterpret_cast<const char *>(a_pu8Data + 1), a_sizetData - 1);
    for (const char *pszSection : {"a", "", "[a]"}) {
        for (const char *pszKey : {"K", "", "=", "@1", "@-1", "@99999999999999999999"}) {
            LookUp(szFile, pszSection, pszKey, sizetValue);
        }
    }
    // A byte-order mark counts only as the file's first bytes. Writing
    // drops the leading mark, every '\r' and every empty line, so a mark
    // (or its bytes) behind them become the first bytes of the written
    // file, which then reads differently.
    std::string szWritten;
    for (size_t sizetAt = szFile.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0; sizetAt < szFile.size(); ++sizetAt) {
        if (szFile[sizetAt] != '\r' && (szFile[sizetAt] != '\n' || !szWritten.empty())) {
            szWritten += szFile[sizetAt];
        }
    }
    EditAndReadBack(szFile, szWritten.rfind("\xEF\xBB\xBF", 0) != 0);
    ReadConstIni(szFile, 1 + a_pu8Data[0] * 32);
    return 0;
}
