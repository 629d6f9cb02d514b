// The configuration's readers of outside text, chosen by the first byte:
// a variable read as a number and as a switch, the log's filter words
// (with the source file a line names), the BRAND record as copied from the
// resource and taken apart, and the registry store's file as the variable
// names it. The rest of the input is the reader's text; fields are
// separated by zero bytes.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fuzz_services.h"
#include "os_coscfgbrand.h"
#include "os_cosenv.h"
#include "os_coslog.h"
#include "registry.h"

namespace {

void Check(bool a_bl)
{
    if (!a_bl) {
        abort();
    }
}

std::string s_szLogPath;

// Text for an environment variable: it ends at the first zero byte.
std::string VariableText(const std::string &a_szText)
{
    return std::string(a_szText.c_str());
}

bool IsPlainDecimal(const std::string &a_szValue)
{
    size_t sizetDigits = a_szValue.find_first_not_of("+-") == 1 ? 1 : 0;
    return a_szValue.size() > sizetDigits && a_szValue.size() - sizetDigits <= 9 &&
           a_szValue.find_first_not_of("0123456789", sizetDigits) == std::string::npos;
}

void RunEnvironment(const std::string &a_szText)
{
    std::string szValue = VariableText(a_szText);
    setenv("ZVS_FUZZVALUE", szValue.c_str(), 1);
    for (bool blDefault : {false, true}) {
        bool blValue = GetEnvBool("ZVS_FUZZVALUE", blDefault);
        if (strcasecmp(szValue.c_str(), "true") == 0 || szValue == "1") {
            Check(blValue);
        } else if (strcasecmp(szValue.c_str(), "false") == 0 || szValue == "0") {
            Check(!blValue);
        } else {
            Check(blValue == blDefault);
        }
    }
    int32_t lValue = GetEnvLong("ZVS_FUZZVALUE", -7);
    if (szValue.empty()) {
        Check(lValue == -7);
    } else if (IsPlainDecimal(szValue)) {
        Check(lValue == atoi(szValue.c_str()));
    }
    unsetenv("ZVS_FUZZVALUE");
}

int64_t LogSize()
{
    struct stat statLog;
    return stat(s_szLogPath.c_str(), &statLog) == 0 ? statLog.st_size : 0;
}

bool Logged(COsLog *a_poslog, const char *a_szFile, int32_t a_lLevel)
{
    int64_t s64Before = LogSize();
    a_poslog->Message(a_szFile, 1, a_lLevel, "probe");
    return LogSize() > s64Before;
}

// Input: the filter, then the source file of the lines. Errors pass every
// filter; a filter without words passes every line.
void RunLogFilter(const std::string &a_szText)
{
    std::vector<std::string> vecFields = {VariableText(a_szText), ""};
    if (vecFields[0].size() < a_szText.size()) {
        vecFields[1] = VariableText(a_szText.substr(vecFields[0].size() + 1));
    }
    bool blNoWords = vecFields[0].find_first_not_of(" \t") == std::string::npos;
    unlink(s_szLogPath.c_str());
    COsLog oslog("fuzz", s_szLogPath.c_str(), 0, vecFields[0].c_str());
    oslog.SetAssertLevel(0);
    Check(Logged(&oslog, vecFields[1].c_str(), OS_LOGLEVEL_ERROR));
    Check(!blNoWords || Logged(&oslog, vecFields[1].c_str(), OS_LOGLEVEL_INFO));
    oslog.Configure(s_szLogPath.c_str(), 0, vecFields[0].c_str(), nullptr);
    Check(Logged(&oslog, vecFields[1].c_str(), OS_LOGLEVEL_ERROR));
    Check(!blNoWords || Logged(&oslog, vecFields[1].c_str(), OS_LOGLEVEL_INFO));
    Logged(&oslog, vecFields[1].c_str(), OS_LOGLEVEL_ASSERT);
}

void CheckMember(const char *a_szMember, size_t a_sizetMember)
{
    Check(memchr(a_szMember, '\0', a_sizetMember) != nullptr);
}

// Input: the size of the configuration's brand buffer, then the record.
void RunBrand(const std::string &a_szText)
{
    if (a_szText.empty()) {
        return;
    }
    std::vector<char> achBrand(1 + static_cast<uint8_t>(a_szText[0]) * 8u, 'x');
    OsCfgBrandRecordCopy(a_szText.data() + 1, a_szText.size() - 1, achBrand.data(), achBrand.size());
    Check(memchr(achBrand.data(), '\0', achBrand.size()) != nullptr);
    Check(memcmp(achBrand.data(), a_szText.data() + 1, strlen(achBrand.data())) == 0);
    OsCfgBrand oscfgbrand = {};
    OsCfgBrandApply(&oscfgbrand, achBrand.data());
    Check(OsCfgBrandFolderValid(oscfgbrand.m_szRootDirectory));
    for (const char *pszMember : {oscfgbrand.m_szCompanyName, oscfgbrand.m_szCompanyNameShort,
                                  oscfgbrand.m_szProductFamily, oscfgbrand.m_szProductName,
                                  oscfgbrand.m_szServiceName}) {
        CheckMember(pszMember, OS_CFG_BRANDTEXTSIZE);
    }
    for (const char *pszMember : {oscfgbrand.m_szRootDirectory, oscfgbrand.m_szCopyright, oscfgbrand.m_szUrlCompany,
                                  oscfgbrand.m_szUrlSupport, oscfgbrand.m_szUrlSupportModel,
                                  oscfgbrand.m_szMacMfgIdentity}) {
        CheckMember(pszMember, OS_CFG_BRANDLONGSIZE);
    }
    // A company name that nearly fills its member leaves no room for the
    // suffix, and the bounded copy then empties the service name.
    size_t sizetService = strlen(oscfgbrand.m_szServiceName);
    Check(sizetService == 0 ||
          (sizetService >= 7 && strcmp(oscfgbrand.m_szServiceName + sizetService - 7, "scanner") == 0));
}

// Input: how the variable names the file (the file, a name in the private
// folder, a folder, a pipe, a name too long), the name, then the file's
// text. The store loads exactly when the text parses.
void RunRegistryFile(const std::string &a_szText)
{
    if (a_szText.empty()) {
        return;
    }
    std::string szName = VariableText(a_szText.substr(1));
    if (szName.find('/') != std::string::npos) {
        return;
    }
    std::string szFile = a_szText.size() > szName.size() + 1 ? a_szText.substr(szName.size() + 2) : "";
    Check(FuzzWriteFile("registry.txt", szFile));
    uint8_t u8Kind = static_cast<uint8_t>(a_szText[0]) % 5;
    const std::string szPaths[] = {FuzzSandbox() + "/registry.txt", FuzzSandbox() + "/" + szName,
                                   FuzzSandbox() + "/home", FuzzSandbox() + "/pipe",
                                   FuzzSandbox() + "/" + std::string(OS_PLATREG_PATHSIZE, 'r')};
    setenv("ZVS_REGISTRYFILE", szPaths[u8Kind].c_str(), 1);
    OsPlatRegistryReset();
    char szError[128];
    memset(szError, 'x', sizeof(szError));
    EOSSTS eossts = OsPlatRegistryLoad(szError, sizeof(szError));
    Check(memchr(szError, '\0', sizeof(szError)) != nullptr);
    OsPlatRegStore *posplatregstore = nullptr;
    bool blParses = OsPlatRegistryParse(szFile.data(), szFile.size(), &posplatregstore, nullptr, 0) == OS_STS_SUCCESS;
    OsPlatRegistryFree(posplatregstore);
    if (u8Kind == 0) {
        Check((eossts == OS_STS_SUCCESS) == blParses);
    }
    if (u8Kind == 2 || u8Kind == 3) {
        Check(eossts != OS_STS_SUCCESS && szError[0] != '\0');
    }
    OsPlatRegKey *posplatregkey = nullptr;
    if (OsPlatRegOpenKey(nullptr, "HKEY_LOCAL_MACHINE", &posplatregkey) == OS_STS_SUCCESS) {
        OsPlatRegCloseKey(posplatregkey);
    }
    OsPlatRegistryReset();
    unsetenv("ZVS_REGISTRYFILE");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const std::string &szSandbox = FuzzSandboxStart();
    s_szLogPath = szSandbox + "/filter.log";
    Check(mkfifo((szSandbox + "/pipe").c_str(), 0600) == 0);
    FuzzServicesStart();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    return FuzzDispatch(a_pu8Data, a_sizetData, {RunEnvironment, RunLogFilter, RunBrand, RunRegistryFile});
}
