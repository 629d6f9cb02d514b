// The parser on any text, given by length and not terminated, then a walk
// over whatever loaded. One object is reused across inputs, so that texts,
// arrays and cursors left by earlier documents are exercised too. A failed
// load must leave the object empty; every copy out stays terminated within
// its buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "os_cosmem.h"
#include "os_cosxml.h"

namespace {

void Check(bool a_bl)
{
    if (!a_bl) {
        abort();
    }
}

void Terminated(const char *a_sz, size_t a_sizetSize)
{
    Check(memchr(a_sz, '\0', a_sizetSize) != nullptr);
}

void ReadElement(COsXml &a_osxml)
{
    char szName[16];
    EOSSTS eossts = a_osxml.NodeGetName(szName, sizeof(szName));
    Check(eossts == OS_STS_SUCCESS || eossts == OS_STS_NOMEMORY);
    char szData[64];
    for (bool blCdata : {false, true}) {
        if (a_osxml.NodeGetData(szData, sizeof(szData), blCdata) == OS_STS_SUCCESS) {
            Terminated(szData, sizeof(szData));
        }
    }
    char szValue[8] = "";
    a_osxml.NodeGetProperty("k", szValue, sizeof(szValue));
    Terminated(szValue, sizeof(szValue));
    int32_t lOffset = 0;
    int32_t lSize = 0;
    Check(a_osxml.NodeGetDataOffset(&lOffset, &lSize) == OS_STS_SUCCESS);
    Check(lOffset >= 0 && lSize >= 0);
    OsXmlProperty *posxmlproperty = a_osxml.NodeGetProperties();
    Check(posxmlproperty != nullptr);
    OsMemFree(posxmlproperty, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
}

// Every element once: children first, then siblings, climbing back.
void Walk(COsXml &a_osxml)
{
    int32_t lLevels = 0;
    for (int32_t lVisits = 0; lVisits <= a_osxml.GetAtomCount(); ++lVisits) {
        ReadElement(a_osxml);
        if (lLevels < OS_XML_MAXDEPTH - 1 && a_osxml.NodePush() == OS_STS_SUCCESS) {
            if (a_osxml.NodeChild() == OS_STS_SUCCESS) {
                lLevels += 1;
                continue;
            }
            a_osxml.NodePop();
        }
        while (a_osxml.NodeNext() != OS_STS_SUCCESS) {
            if (lLevels == 0) {
                return;
            }
            a_osxml.NodePop();
            lLevels -= 1;
        }
    }
    abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    if (a_sizetData > 65536) {
        return 0;
    }
    if (g_posmem == nullptr) {
        new COsMem(OS_MEM_METHOD_MALLOC, 1);
    }
    static COsXml *s_posxml = new COsXml();
    // An exact copy, so that a read past the length is caught.
    std::vector<char> achDocument(a_pu8Data, a_pu8Data + a_sizetData);
    EOSSTS eossts = s_posxml->DocumentLoad(achDocument.data(), static_cast<int32_t>(achDocument.size()));
    if (eossts != OS_STS_SUCCESS) {
        Check(s_posxml->GetAtomCount() == 0 && s_posxml->DocumentGetText() == nullptr);
        Check(s_posxml->NodeChild() == OS_STS_FAIL);
        return 0;
    }
    Check(s_posxml->GetAtomCount() > 0 && s_posxml->GetState() == 2);
    Walk(*s_posxml);
    s_posxml->NodeReset();
    for (int32_t l = 0; l < s_posxml->GetAtomCount() && l < 8; ++l) {
        s_posxml->TaskGetAttribute("id", l);
    }
    char szValue[8] = "";
    s_posxml->DocumentGetProperty("xml version", szValue, sizeof(szValue));
    Terminated(szValue, sizeof(szValue));
    OsXmlProperty *posxmlproperty = s_posxml->DocumentGetProperties();
    Check(posxmlproperty != nullptr);
    OsMemFree(posxmlproperty, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    return 0;
}
