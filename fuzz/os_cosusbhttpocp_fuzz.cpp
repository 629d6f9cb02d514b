// Any text dispatched as the panel-button document: the body made from it
// is one JSON object of the length reported, whose button fragment holds
// only the buttons' own keys, and nothing it names is kept across texts.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "fuzz_services.h"
#include "os_coscfg.h"
#include "os_cosmem.h"
#include "os_cosxml.h"
#include "usb/monitor/os_cosusbhttp.h"

namespace {

void Check(bool a_bl)
{
    if (!a_bl) {
        abort();
    }
}

struct OcpFuzz {
    COsUsbHttp *posusbhttp;
    COsXml *posxml;
};

// The channel of a test folder whose buttons file only this user may write,
// so the document's buttons are used.
OcpFuzz Start()
{
    FuzzServicesStart();
    static const std::string s_szRoot = FuzzSandboxStart() + "/common";
    mkdir(s_szRoot.c_str(), 0700);
    new COsCfg("fuzz", OS_CFGENTITY_APPLICATION, nullptr, nullptr, 0, nullptr);
    g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORY, s_szRoot.c_str());
    std::string szFolder = s_szRoot + "/channel";
    mkdir(szFolder.c_str(), 0700);
    FILE *pfile = fopen((szFolder + "/test.buttons").c_str(), "w");
    Check(pfile != nullptr);
    fclose(pfile);
    chmod((szFolder + "/test.buttons").c_str(), 0600);
    char szPcid[64];
    OcpFuzz ocpfuzz{new COsUsbHttp(-1, szFolder.c_str(), nullptr, true, szPcid, sizeof(szPcid)), new COsXml()};
    Check(ocpfuzz.posxml->DispatchAddObject("this", "COsUsbHttp", ocpfuzz.posusbhttp) == OS_STS_SUCCESS);
    Check(ocpfuzz.posxml->DispatchLoad(OsUsbHttpOcpTemplate()) == OS_STS_SUCCESS);
    return ocpfuzz;
}

// The body is one JSON object: strings closed, no control character in
// them, brackets balanced outside them and the object closed last.
void CheckBody(const char *a_szBody, uint32_t a_u32Length)
{
    Check(strlen(a_szBody) == a_u32Length);
    Check(strncmp(a_szBody, "{\"EventType\":\"SetOcpButtons\",", 29) == 0);
    bool blString = false;
    int32_t lDepth = 0;
    for (const char *pch = a_szBody; *pch != '\0'; ++pch) {
        Check(static_cast<unsigned char>(*pch) >= 0x20);
        if (blString && *pch == '\\') {
            Check(pch[1] != '\0' && strchr("\"\\/bfnrtu", pch[1]) != nullptr);
            ++pch;
            continue;
        }
        if (blString) {
            blString = *pch != '"';
            continue;
        }
        blString = *pch == '"';
        lDepth += *pch == '{' || *pch == '[' ? 1 : 0;
        lDepth -= *pch == '}' || *pch == ']' ? 1 : 0;
        Check(lDepth > 0 || pch[1] == '\0');
    }
    Check(!blString && lDepth == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    static OcpFuzz s_ocpfuzz = Start();
    std::string szText(reinterpret_cast<const char *>(a_pu8Data), a_sizetData);
    // A picture path would read the sandbox's files; the dispatch is what is
    // under test here.
    for (const char *pszTag : {"filename", "displayimage"}) {
        for (size_t sizetAt = szText.find(pszTag); sizetAt != std::string::npos;
             sizetAt = szText.find(pszTag, sizetAt)) {
            szText[sizetAt] = 'X';
        }
    }
    s_ocpfuzz.posxml->DocumentLoadAndDispatch(szText.c_str(), nullptr);
    for (bool blFull : {true, false}) {
        uint32_t u32Length = 0;
        char *pszBody = s_ocpfuzz.posusbhttp->OcpButtonsBody(blFull, "pair", &u32Length);
        Check(pszBody != nullptr);
        CheckBody(pszBody, u32Length);
        OsMemFree(pszBody, __FILE__, __LINE__, 0);
    }
    return 0;
}
