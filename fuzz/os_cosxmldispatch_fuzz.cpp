// Template dispatch over received documents: a fixed template of the
// device-list shape and fuzzed data. Every walk must end, every callback
// must see a name and data inside the document, and the text must read the
// same afterwards.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_services.h"
#include "os_cosxml.h"

namespace {

void Check(bool a_bl)
{
    if (!a_bl) {
        abort();
    }
}

// Visit runs as a method of this object, which is registered under "this"; pszText and sizetText
// mark the loaded text that every callback pointer must lie in, and u32Calls counts callbacks for
// the current document.
class CXmlDispatchFuzz {
public:
    OS_XML_CALLBACK_DECLARE(Visit);
    const char *pszText = nullptr;
    size_t sizetText = 0;
    uint32_t u32Calls = 0;
};

// Every handler in the template, including devicelist's unknown and unordered ones, goes to Visit,
// so each dispatch path is checked the same way.
constexpr char s_szTemplate[] =
    "<devicelist enter='this.Visit' exit='this.Visit' unknown='this.Visit' unordered='this.Visit'>"
    "<device enter='this.Visit' exit='this.Visit'><id enter='this.Visit'/><name enter='this.Visit'/></device>"
    "</devicelist>";

} // namespace

OS_XML_CALLBACK_EXPORT(CXmlDispatchFuzz, Visit)

EOSSTS CXmlDispatchFuzz::Visit(OsXmlCallback *a_posxmlcallback)
{
    auto *pxmldispatchfuzz = static_cast<CXmlDispatchFuzz *>(a_posxmlcallback->pvObject);
    const char *pszEnd = pxmldispatchfuzz->pszText + pxmldispatchfuzz->sizetText;
    for (const char *psz : {a_posxmlcallback->szName, a_posxmlcallback->szData}) {
        // Both name and data must start at or after the text and end, terminator excluded, no
        // further than its last byte.
        Check(psz != nullptr && psz >= pxmldispatchfuzz->pszText && psz + strlen(psz) <= pszEnd);
    }
    Check(a_posxmlcallback->lDepth >= 0 && a_posxmlcallback->lDepth < OS_XML_MAXDEPTH);
    pxmldispatchfuzz->u32Calls += 1;
    // The 100000th call returns failure so that a walk that never ends still stops; the count is
    // reset before each document.
    return pxmldispatchfuzz->u32Calls == 100000 ? OS_STS_FAIL : OS_STS_SUCCESS;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    static COsXml *s_posxml = nullptr;
    static CXmlDispatchFuzz s_xmldispatchfuzz;
    if (s_posxml == nullptr) {
        FuzzServicesStart();
        s_posxml = new COsXml();
        // Registered once under "this", the name the template's handlers use; the template then
        // stays loaded across all inputs.
        Check(s_posxml->DispatchAddObject("this", "CXmlDispatchFuzz", &s_xmldispatchfuzz) == OS_STS_SUCCESS);
        Check(s_posxml->DispatchLoad(s_szTemplate) == OS_STS_SUCCESS);
    }
    if (a_sizetData > 65536) {
        return 0;
    }
    std::string szData(reinterpret_cast<const char *>(a_pu8Data), a_sizetData);
    if (s_posxml->DocumentLoad(szData.c_str(), static_cast<int32_t>(szData.size())) != OS_STS_SUCCESS) {
        return 0;
    }
    // A copy for comparing after dispatch, while pszText points at the live text so Visit checks
    // against the object's own buffer.
    std::string szBefore = s_posxml->DocumentGetText();
    s_xmldispatchfuzz.pszText = s_posxml->DocumentGetText();
    s_xmldispatchfuzz.sizetText = szBefore.size();
    s_xmldispatchfuzz.u32Calls = 0;
    s_posxml->Dispatch(nullptr);
    Check(szBefore == s_posxml->DocumentGetText());
    return 0;
}
