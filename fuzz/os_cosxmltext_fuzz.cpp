// The text helpers on any text. Input: a size byte, a flags byte, then
// the tag name, a value and the text, separated by zero bytes. The tag
// getter is held to a plain string model, in a buffer of exactly its size;
// the others must stay inside their buffers and keep them terminated.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "os_cosxmltext.h"

namespace {

// Aborting turns a broken expectation into a crash that the fuzzer records.
void Check(bool a_bl)
{
    if (!a_bl) {
        abort();
    }
}

// What the getter must give with a separate buffer.
bool Model(const std::string &a_szText, const std::string &a_szBegin, const std::string &a_szEnd, size_t a_sizetSize,
           bool a_blCdata, std::string *a_pszValue)
{
    a_pszValue->clear();
    // Takes the first begin tag, then the first end tag after it, and returns the text between
    // them.
    size_t sizetBegin = a_szText.find(a_szBegin);
    if (sizetBegin == std::string::npos) {
        return false;
    }
    size_t sizetValue = sizetBegin + a_szBegin.size();
    size_t sizetEnd = a_szText.find(a_szEnd, sizetValue);
    if (sizetEnd == std::string::npos) {
        return false;
    }
    std::string szValue = a_szText.substr(sizetValue, sizetEnd - sizetValue);
    // The wrapper is stripped only when the value both starts with the 9-character opening and
    // ends with the 3-character closing, so at least 12 characters are needed; "<![CDATA[ab]]>"
    // (14 characters) gives "ab".
    if (a_blCdata && szValue.size() >= 12 && szValue.compare(0, 9, "<![CDATA[") == 0 &&
        szValue.compare(szValue.size() - 3, 3, "]]>") == 0) {
        szValue = szValue.substr(9, szValue.size() - 12);
    }
    // The value must leave room for its terminator: with size 4, "abc" fits and "abcd" fails.
    if (szValue.size() >= a_sizetSize) {
        return false;
    }
    *a_pszValue = szValue;
    return true;
}

// Splits at the first a_sizetParts-1 zero bytes. The last part takes everything left, later zeros
// included, and parts the input lacks come out empty through the resize.
std::vector<std::string> Split(const uint8_t *a_pu8, size_t a_sizet, size_t a_sizetParts)
{
    std::string szRest(reinterpret_cast<const char *>(a_pu8), a_sizet);
    std::vector<std::string> aszParts;
    size_t sizetAt = 0;
    while (aszParts.size() + 1 < a_sizetParts) {
        size_t sizetEnd = szRest.find('\0', sizetAt);
        if (sizetEnd == std::string::npos) {
            break;
        }
        aszParts.push_back(szRest.substr(sizetAt, sizetEnd - sizetAt));
        sizetAt = sizetEnd + 1;
    }
    aszParts.push_back(szRest.substr(sizetAt < szRest.size() ? sizetAt : szRest.size()));
    aszParts.resize(a_sizetParts);
    for (std::string &sz : aszParts) {
        // Reassigning from c_str drops everything from a part's first zero, so each part is the C
        // string the helpers will see; "ab\0cd\0x\0y" in three parts gives "ab", "cd" and "x".
        sz = sz.c_str();
    }
    return aszParts;
}

void TagValue(const std::string &a_szText, const std::string &a_szBegin, const std::string &a_szEnd,
              size_t a_sizetSize, bool a_blCdata)
{
    // Filled with 'z' rather than zeros, so a getter that writes no terminator leaves no stray one
    // to match.
    std::vector<char> achValue(a_sizetSize, 'z');
    std::string szModel;
    bool blModel = Model(a_szText, a_szBegin, a_szEnd, a_sizetSize, a_blCdata, &szModel);
    bool blResult = OsXmlGetTagValue(a_szText.c_str(), a_szBegin.c_str(), a_szEnd.c_str(), achValue.data(),
                                     a_sizetSize, a_blCdata);
    // On failure the model is empty, so the getter must then also leave an empty string in the
    // buffer.
    Check(blResult == blModel && szModel == achValue.data());

    // In place the wrapper always goes, an empty value is a failure, and
    // the text is cut to the value.
    std::vector<char> achText(a_szText.begin(), a_szText.end());
    // The terminator lets the text serve as both source and destination, with size 0 selecting the
    // in-place form.
    achText.push_back('\0');
    // The model's size is the whole buffer, so any value fits and only a missing tag or an empty
    // value can fail.
    blModel = Model(a_szText, a_szBegin, a_szEnd, achText.size(), true, &szModel);
    blResult = OsXmlGetTagValue(achText.data(), a_szBegin.c_str(), a_szEnd.c_str(), achText.data(), 0, a_blCdata);
    // On failure szModel is empty, so the text itself must also have been cut to an empty string.
    Check(blResult == (blModel && !szModel.empty()) && szModel == achText.data());
}

void Wide(const std::string &a_szText, const std::string &a_szTag, size_t a_sizetSize)
{
    // Each byte becomes one UTF-16 unit.
    std::u16string wszText(a_szText.begin(), a_szText.end());
    std::u16string wszBegin = u"<" + std::u16string(a_szTag.begin(), a_szTag.end()) + u">";
    std::u16string wszEnd = u"</" + std::u16string(a_szTag.begin(), a_szTag.end()) + u">";
    std::vector<char16_t> awchValue(a_sizetSize, u'z');
    OsXmlGetTagValueW(wszText.c_str(), wszBegin.c_str(), wszEnd.c_str(), awchValue.data(), a_sizetSize, true);
    // Whatever the outcome, a terminator must lie within the a_sizetSize units; the value itself
    // is not compared.
    Check(std::char_traits<char16_t>::find(awchValue.data(), a_sizetSize, 0) != nullptr);
}

void SetValue(const std::string &a_szText, const std::string &a_szBegin, const std::string &a_szEnd,
              const std::string &a_szValue, size_t a_sizetSize)
{
    // The caller passes the text's size plus 1 to 64, so the buffer always has room for the text
    // and its terminator.
    if (a_szText.size() >= a_sizetSize) {
        return;
    }
    // Zero-filled, so the copied text is terminated and the spare room after it is zero.
    std::vector<char> achText(a_sizetSize, '\0');
    memcpy(achText.data(), a_szText.data(), a_szText.size());
    bool blResult = OsXmlSetTagValue(achText.data(), a_sizetSize, a_szBegin.c_str(), a_szEnd.c_str(),
                                     a_szValue.c_str());
    Check(memchr(achText.data(), '\0', a_sizetSize) != nullptr);
    // A refused set must leave the text as it was.
    Check(blResult || a_szText == achText.data());
}

void Lists(const std::string &a_szText, const std::string &a_szTag, const std::string &a_szValue)
{
    const char *pszFound = nullptr;
    size_t sizetFound = 0;
    // The last name is null when the tag is empty, so both forms of the call are run.
    EOSSTS eossts = OsXmlListFind(&pszFound, &sizetFound, a_szText.c_str(), "l", a_szTag.c_str(), "k",
                                  a_szValue.c_str(), a_szTag.empty() ? nullptr : "q");
    if (eossts == OS_STS_SUCCESS) {
        // A found span must start inside the text and end no later than its terminator.
        Check(pszFound >= a_szText.c_str() && pszFound + sizetFound <= a_szText.c_str() + a_szText.size());
    }
    // The result is unchecked; the call runs only for the faults it might hit in memory.
    OsXmlContainsBoth(a_szText.c_str(), a_szTag.c_str(), a_szValue.c_str(), static_cast<int32_t>(a_szValue.size()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    // Two header bytes are needed; the upper bound keeps each run short.
    if (a_sizetData < 2 || a_sizetData > 8192) {
        return 0;
    }
    // Gives 1 to 64; a first byte of 200 gives 200 % 64 + 1 = 9.
    size_t sizetSize = a_pu8Data[0] % 64 + 1;
    bool blCdata = (a_pu8Data[1] & 1) != 0;
    // The three parts are the tag name, the value and the text, in that order.
    std::vector<std::string> aszParts = Split(a_pu8Data + 2, a_sizetData - 2, 3);
    const std::string &szTag = aszParts[0];
    const std::string &szValue = aszParts[1];
    const std::string &szText = aszParts[2];
    std::string szBegin = "<" + szTag + ">";
    std::string szEnd = "</" + szTag + ">";

    TagValue(szText, szBegin, szEnd, sizetSize, blCdata);
    Wide(szText, szTag, sizetSize);
    // The buffer has 1 to 64 spare bytes past the text, so a set may grow it.
    SetValue(szText, szBegin, szEnd, szValue, szText.size() + sizetSize);
    Lists(szText, szTag, szValue);

    uint64_t u64Value = 0;
    // These results are unchecked, and u64Value is shared across the three calls.
    OsXmlTaskGetId(szText.c_str(), &u64Value);
    OsXmlTaskGetReply(szText.c_str(), &u64Value);
    OsXmlTaskGetBytes(szText.c_str(), &u64Value);
    const char *pszEnd = nullptr;
    int32_t lValue = OsXmlStrtol32(szText.c_str(), &pszEnd);
    // The end pointer must stay within the text, and a non-zero value needs at least one character
    // consumed.
    Check(pszEnd >= szText.c_str() && pszEnd <= szText.c_str() + szText.size() && (lValue == 0 || pszEnd != szText.c_str()));
    return 0;
}
