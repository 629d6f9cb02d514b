// The services' arguments document inherited from the environment: the
// text a variable holds, read back into buffers of any size, then each
// field the start takes from it, plain and with the `_T("` wrapper rule,
// into value buffers of the input's size, and the text taken as given
// arguments. Input: a flags byte (which variable, the disable switch), the
// read buffer's size, the value size, then the variable's text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "os_cosenv.h"
#include "os_cosmem.h"
#include "os_cosservicesargs.h"

namespace {

void Check(bool a_bl)
{
    if (!a_bl) {
        abort();
    }
}

constexpr char BUILTIN[] = "<arguments><uniquename>fuzz</uniquename></arguments>";
const char *const APSZFIELDS[] = {
    "uniquename", "entity", "logfile", "loglevel", "logfilter", "memorymethod", "forcesetaccess", "logmodel",
    "logpath", "rootpath", "callersuniquename", "app", "inherit", "major", "year", "callername", "logginglevel",
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"};

bool IsDocument(const char *a_szText)
{
    return strstr(a_szText, "<arguments>") != nullptr && strstr(a_szText, "</arguments>") != nullptr;
}

void SetVariables(uint8_t a_u8Flags, const char *a_szText)
{
    char szThread[OS_SERVICES_NAMESIZE];
    OsServicesThreadVariable(szThread, sizeof(szThread));
    const char *const apszNames[] = {szThread, "ZVS_OSSERVICESARGUMENTS", "ZVS_OSSERVICESARGUMENTSUNICODE",
                                     szThread};
    for (const char *pszName : apszNames) {
        SetEnv(pszName, nullptr);
    }
    SetEnv(apszNames[a_u8Flags & 3], a_szText);
    SetEnv("ZVS_OSSERVICESARGUMENTSDISABLED", (a_u8Flags & 4) != 0 ? "1" : nullptr);
}

void ReadBack(size_t a_sizetBuffer)
{
    std::vector<char> achBuffer(a_sizetBuffer, 'x');
    OsServicesArgumentsGet(achBuffer.data(), achBuffer.size());
    Check(achBuffer.back() == '\0');
    Check(achBuffer[0] == '\0' || IsDocument(achBuffer.data()));
}

void ReadFields(const char *a_szDocument, size_t a_sizetValue)
{
    std::vector<char> achPlain(a_sizetValue, 'x');
    std::vector<char> achPath(a_sizetValue, 'x');
    for (const char *pszName : APSZFIELDS) {
        OsServicesElement(a_szDocument, pszName, achPlain.data(), achPlain.size());
        Check(memchr(achPlain.data(), '\0', achPlain.size()) != nullptr);
        OsServicesElementPath(a_szDocument, pszName, achPath.data(), achPath.size());
        Check(memchr(achPath.data(), '\0', achPath.size()) != nullptr);
        Check(strcmp(achPath.data(), "0") != 0 && strcasecmp(achPath.data(), "NULL") != 0);
        Check(strlen(achPath.data()) <= strlen(achPlain.data()));
        if (strncmp(achPlain.data(), "_T(\"", 4) != 0) {
            Check(achPath[0] == '\0' || strcmp(achPath.data(), achPlain.data()) == 0);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    new COsMem(OS_MEM_METHOD_MALLOC, 1);
    OsServicesSetBuiltInArguments(BUILTIN);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    if (a_sizetData < 3 || a_sizetData > 65536) {
        return 0;
    }
    // The environment holds no zero byte: the text ends at the first.
    std::string szText(reinterpret_cast<const char *>(a_pu8Data + 3), a_sizetData - 3);
    szText.resize(strlen(szText.c_str()));
    SetVariables(a_pu8Data[0], szText.c_str());
    ReadBack(1 + a_pu8Data[1] * 16u);
    OsServicesArgumentsGet(nullptr, 0);
    Check(memchr(s_szosservicesarguments, '\0', sizeof(s_szosservicesarguments)) != nullptr);
    size_t sizetValue = 1 + a_pu8Data[2] * 2u;
    ReadFields(s_szosservicesarguments, sizetValue);
    ReadFields(szText.c_str(), sizetValue);

    OsServicesArgumentsPublish(nullptr, nullptr, nullptr, szText.c_str(), nullptr, 0, 0);
    // A text too long for the document is dropped whole, never cut.
    Check(strcmp(s_szosservicesarguments, szText.size() < sizeof(s_szosservicesarguments) ? szText.c_str() : "") == 0);
    OsServicesArgumentsReset();
    SetVariables(0, nullptr);
    return 0;
}
