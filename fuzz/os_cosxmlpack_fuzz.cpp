// Packed XML. The input is unpacked as packed bytes with a small dictionary
// (every read must stay inside both), and packed as a text: whatever packs
// must unpack again, since packing refuses what unpacking would.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "os_cosmem.h"
#include "os_cosxmlpack.h"

namespace {

void Check(bool a_bl)
{
    if (!a_bl) {
        abort();
    }
}

// Held in an exact-size copy, so that a read past it is caught.
const char g_szDictionary[] = "device\0ok\0@attr\0";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    if (a_sizetData == 0 || a_sizetData > 4096) {
        return 0;
    }
    if (g_posmem == nullptr) {
        new COsMem(OS_MEM_METHOD_MALLOC, 1);
    }
    std::vector<char> achDictionary(g_szDictionary, g_szDictionary + sizeof(g_szDictionary));
    std::vector<uint8_t> au8Packed(a_pu8Data, a_pu8Data + a_sizetData);
    char *pszXml = nullptr;
    if (OsXmlUnpack(&pszXml, au8Packed.data(), static_cast<int32_t>(au8Packed.size()), achDictionary.data(),
                    a_pu8Data[0] % 24)) {
        Check(pszXml != nullptr && strlen(pszXml) < 65536);
        OsMemFree(pszXml, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    } else {
        Check(pszXml == nullptr);
    }

    std::string szXml(reinterpret_cast<const char *>(a_pu8Data), a_sizetData);
    uint8_t *pu8 = nullptr;
    int32_t lPacked = 0;
    Check(OsXmlPack(&pu8, &lPacked, szXml.c_str(), achDictionary.data()) == (pu8 != nullptr));
    if (pu8 == nullptr) {
        Check(lPacked == 0);
        return 0;
    }
    Check(lPacked > 0 && static_cast<size_t>(lPacked) <= strlen(szXml.c_str()));
    std::vector<uint8_t> au8Exact(pu8, pu8 + lPacked);
    OsMemFree(pu8, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    Check(OsXmlUnpack(&pszXml, au8Exact.data(), lPacked, achDictionary.data(), 0));
    OsMemFree(pszXml, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    return 0;
}
