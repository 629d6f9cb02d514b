// The ELF resource-section reader on any image, held in a buffer of exactly
// its size so that a read past it is caught; then the writer on every image
// the reader takes. Each record must lie within the image, and a record
// written must read back with the others unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "moduleres.h"

namespace {

void Check(bool a_blTrue)
{
    if (!a_blTrue) {
        abort();
    }
}

// A record copied out of the image, so comparisons still hold after the buffer is gone; the
// defaulted equality compares name, kind and data.
struct Record {
    std::string szName;
    uint32_t u32Kind;
    std::string szData;
    bool operator==(const Record &) const = default;
};
using Records = std::vector<Record>;

// Starts from a zero cursor, checks that each record lies within the image, and requires that the
// walk yields exactly the count the section states.
Records Walk(const OsPlatResSection &a_osplatressection, const uint8_t *a_pu8Image, size_t a_sizetImage)
{
    Records arecord;
    OsPlatResCursor osplatrescursor{};
    OsPlatResRecord osplatresrecord;
    while (OsPlatResNext(&a_osplatressection, &osplatrescursor, &osplatresrecord)) {
        const uint8_t *pu8Name = reinterpret_cast<const uint8_t *>(osplatresrecord.pszName);
        Check(pu8Name >= a_pu8Image && pu8Name + OS_PLATRES_NAMESIZE <= a_pu8Image + a_sizetImage);
        Check(memchr(pu8Name, 0, OS_PLATRES_NAMESIZE) != nullptr);
        // The size is bounded by the image first, so the end-pointer sum that follows stays near
        // the buffer.
        Check(osplatresrecord.u64Size <= a_sizetImage &&
              osplatresrecord.pu8Data + osplatresrecord.u64Size <= a_pu8Image + a_sizetImage);
        arecord.push_back({osplatresrecord.pszName, osplatresrecord.u32Kind,
                           std::string(reinterpret_cast<const char *>(osplatresrecord.pu8Data),
                                       osplatresrecord.u64Size)});
    }
    Check(arecord.size() == a_osplatressection.u32Count);
    return arecord;
}

// The section is walked whatever status the parse returns; on a status other than success or
// not-found, the caller then requires no records.
Records Parse(const std::vector<uint8_t> &a_au8Image, EOSSTS *a_peossts)
{
    OsPlatResSection osplatressection;
    *a_peossts = OsPlatResParse(a_au8Image.data(), a_au8Image.size(), &osplatressection, nullptr);
    return Walk(osplatressection, a_au8Image.data(), a_au8Image.size());
}

void CheckWrite(const std::vector<uint8_t> &a_au8Image, const Records &a_arecord)
{
    // The sizeof count keeps the terminating zero, so 12 bytes are written and read back.
    static const char s_szData[] = "fuzzed data";
    uint8_t *pu8Out = nullptr;
    size_t sizetOut = 0;
    if (OsPlatResUpdate(a_au8Image.data(), a_au8Image.size(), "FUZZ", OS_PLATRES_RAWDATA, s_szData,
                        sizeof(s_szData), &pu8Out, &sizetOut, nullptr) != OS_STS_SUCCESS) {
        return;
    }
    std::vector<uint8_t> au8Out(pu8Out, pu8Out + sizetOut);
    // The writer's output is copied and then released with free.
    free(pu8Out);
    EOSSTS eossts;
    Records arecordOut = Parse(au8Out, &eossts);
    Check(eossts == OS_STS_SUCCESS);
    const Record recordNew{"FUZZ", OS_PLATRES_RAWDATA, std::string(s_szData, sizeof(s_szData))};
    Records arecordExpected;
    bool blReplaced = false;
    for (const Record &record : a_arecord) {
        // Only the first raw record named FUZZ in any case is replaced, and it keeps its own
        // spelling. For example, [a, fuzz, FUZZ] becomes [a, fuzz with the new data, FUZZ
        // unchanged].
        bool blTarget =
            !blReplaced && record.u32Kind == OS_PLATRES_RAWDATA && strcasecmp(record.szName.c_str(), "FUZZ") == 0;
        blReplaced = blReplaced || blTarget;
        arecordExpected.push_back(blTarget ? Record{record.szName, recordNew.u32Kind, recordNew.szData} : record);
    }
    // With no match, the new record is expected last, after all others in their order.
    if (!blReplaced) {
        arecordExpected.push_back(recordNew);
    }
    Check(arecordOut == arecordExpected);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetSize)
{
    std::vector<uint8_t> au8Image(a_pu8Data, a_pu8Data + a_sizetSize);
    EOSSTS eossts;
    Records arecord = Parse(au8Image, &eossts);
    // An image with no section still goes to the writer, which must then add one.
    if (eossts == OS_STS_SUCCESS || eossts == OS_STS_NOTFOUND) {
        CheckWrite(au8Image, arecord);
    } else {
        Check(arecord.empty());
    }
    return 0;
}
