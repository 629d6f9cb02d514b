/*
 * Reads and edits values in XML-like text by plain substring search on the literal tag text,
 * without a parser. The tag getters take the text between the first opening tag and the first
 * closing tag after it, strip one whole CDATA section, and can write the result over the source
 * text in place. The task-header readers pull numeric attributes from the first 256 bytes of a
 * task, and the list finder returns the span of the first list item whose key value matches.
 * Escape and unescape share one table of three entities. The only shared state is that constant
 * table.
 */
#include "os_cosxmltext.h"

#include <climits>
#include <cstring>

#include "os_coslog.h"
#include "os_cosstring.h"

namespace {

// The length of "<![CDATA[", while the wrap below adds the three characters of "]]>" (9 + 3 = 12).
constexpr size_t OS_XML_CDATAOPEN = 9;
constexpr size_t OS_XML_CDATAWRAP = 12;
// Bounds a whole element rebuilt by OsXmlSetTagValue; TASKHEAD limits how far into a task its
// header attributes are searched, and TAGMAX holds one built tag with its terminator.
constexpr size_t OS_XML_ELEMENTMAX = 1024;
constexpr size_t OS_XML_TASKHEAD = 256;
constexpr size_t OS_XML_TAGMAX = 64;

// Only a whole section counts: a shorter value, or one that does not end
// in "]]>", is taken as it stands.
bool XmlIsCdata(const char *a_pch, size_t a_sizetLength)
{
    return a_sizetLength >= OS_XML_CDATAWRAP && memcmp(a_pch, "<![CDATA[", OS_XML_CDATAOPEN) == 0 &&
           memcmp(a_pch + a_sizetLength - 3, "]]>", 3) == 0;
}

// Counts char16_t units up to the first zero unit, since the standard library has no length
// function for char16_t strings.
size_t XmlWcsLen(const char16_t *a_wsz)
{
    size_t sizetLength = 0;
    while (a_wsz[sizetLength] != 0) {
        sizetLength += 1;
    }
    return sizetLength;
}

// Tries each start in turn and compares with memcmp; an empty search text matches at the start,
// and one longer than the text gives null.
const char16_t *XmlWcsStr(const char16_t *a_wszText, const char16_t *a_wszSearch)
{
    size_t sizetText = XmlWcsLen(a_wszText);
    size_t sizetSearch = XmlWcsLen(a_wszSearch);
    for (size_t l = 0; l + sizetSearch <= sizetText; ++l) {
        if (memcmp(a_wszText + l, a_wszSearch, sizetSearch * sizeof(char16_t)) == 0) {
            return a_wszText + l;
        }
    }
    return nullptr;
}

bool XmlIsCdataW(const char16_t *a_pwch, size_t a_sizetLength)
{
    static const char16_t s_wszOpen[] = u"<![CDATA[";
    static const char16_t s_wszClose[] = u"]]>";
    return a_sizetLength >= OS_XML_CDATAWRAP && memcmp(a_pwch, s_wszOpen, OS_XML_CDATAOPEN * sizeof(char16_t)) == 0 &&
           memcmp(a_pwch + a_sizetLength - 3, s_wszClose, 3 * sizeof(char16_t)) == 0;
}

// Reads a numeric attribute from a task's header; the text must begin with "<task ".
// a_szNullResult is only the message logged when the result pointer is null.
bool XmlTaskHead(const char *a_szXml, uint64_t *a_pu64Value, const char *a_szAttribute, bool a_blQuote,
                 const char *a_szNullResult)
{
    if (a_szXml == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "a_szXml is null");
        return false;
    }
    if (a_pu64Value == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "%s", a_szNullResult);
        return false;
    }
    if (strncmp(a_szXml, "<task ", 6) != 0) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "not an XML task");
        return false;
    }
    // strnlen keeps memmem inside the text's terminator and inside its first 256 bytes, so an
    // attribute further on is not found.
    size_t sizetHead = strnlen(a_szXml, OS_XML_TASKHEAD);
    size_t sizetAttribute = strlen(a_szAttribute);
    const void *pvFound = memmem(a_szXml, sizetHead, a_szAttribute, sizetAttribute);
    if (pvFound == nullptr) {
        return false;
    }
    const char *pszValue = static_cast<const char *>(pvFound) + sizetAttribute;
    // With a_blQuote a quote must follow somewhere after the attribute name; the search runs to
    // the end of the text, not only the header.
    if (a_blQuote && strchr(pszValue, '\'') == nullptr) {
        return false;
    }
    *a_pu64Value = static_cast<uint64_t>(static_cast<int64_t>(OsXmlStrtol32(pszValue, nullptr)));
    return true;
}

// Opening and closing tag texts for one name, with their lengths, built once and reused for every
// search.
struct XmlTags {
    char szBegin[OS_XML_TAGMAX];
    char szEnd[OS_XML_TAGMAX];
    size_t sizetBegin;
    size_t sizetEnd;
};

// A cut tag would match other text, so a name that does not fit is refused.
bool XmlMakeTags(const char *a_szName, XmlTags &a_xmltags)
{
    // A name of n characters needs n + 3 for "</n>" plus a terminator, so at most 60 characters
    // are taken.
    if (strlen(a_szName) + 3 >= OS_XML_TAGMAX) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "tag name too long...<%s>", a_szName);
        return false;
    }
    a_xmltags.sizetBegin = static_cast<size_t>(SStrPrintf(a_xmltags.szBegin, OS_XML_TAGMAX, "<%s>", a_szName));
    a_xmltags.sizetEnd = static_cast<size_t>(SStrPrintf(a_xmltags.szEnd, OS_XML_TAGMAX, "</%s>", a_szName));
    return true;
}

// Searching with memmem over [from, end) keeps a match inside one item; an empty or inverted range
// gives null.
const char *XmlFindIn(const char *a_pchFrom, const char *a_pchEnd, const char *a_szTag, size_t a_sizetTag)
{
    if (a_pchFrom >= a_pchEnd) {
        return nullptr;
    }
    return static_cast<const char *>(memmem(a_pchFrom, static_cast<size_t>(a_pchEnd - a_pchFrom), a_szTag, a_sizetTag));
}

// Only the first key element in the item is checked, and its value must match exactly after CDATA
// stripping: "ab" matches "<k>ab</k>" and "<k><![CDATA[ab]]></k>" but not "<k>abc</k>".
bool XmlKeyMatches(const char *a_pchBody, const char *a_pchItemEnd, const XmlTags &a_xmltags, const char *a_szKeyValue)
{
    const char *pchKey = XmlFindIn(a_pchBody, a_pchItemEnd, a_xmltags.szBegin, a_xmltags.sizetBegin);
    if (pchKey == nullptr) {
        return false;
    }
    const char *pchValue = pchKey + a_xmltags.sizetBegin;
    const char *pchClose = XmlFindIn(pchValue, a_pchItemEnd, a_xmltags.szEnd, a_xmltags.sizetEnd);
    if (pchClose == nullptr) {
        return false;
    }
    size_t sizetValue = static_cast<size_t>(pchClose - pchValue);
    if (XmlIsCdata(pchValue, sizetValue)) {
        pchValue += OS_XML_CDATAOPEN;
        sizetValue -= OS_XML_CDATAWRAP;
    }
    return sizetValue == strlen(a_szKeyValue) && memcmp(pchValue, a_szKeyValue, sizetValue) == 0;
}

// The opening tag must lie inside the item; the closing tag is searched for anywhere after it with
// strstr.
bool XmlHasRequired(const char *a_pchBody, const char *a_pchItemEnd, const XmlTags &a_xmltags)
{
    const char *pchOpen = XmlFindIn(a_pchBody, a_pchItemEnd, a_xmltags.szBegin, a_xmltags.sizetBegin);
    return pchOpen != nullptr && strstr(pchOpen + a_xmltags.sizetBegin, a_xmltags.szEnd) != nullptr;
}

// The item with the tabs and spaces around it and one line end after it.
void XmlItemSpan(const char *a_szXml, const char *a_pchItem, const char *a_pchItemEnd, const char **a_ppszFound,
                 size_t *a_psizetFound)
{
    // Backs up over leading spaces and tabs without passing the start of the text. The span then
    // runs through trailing blanks and an optional CR, then LF, so "\t<i>x</i>\r\n" is taken
    // whole.
    while (a_pchItem > a_szXml && (a_pchItem[-1] == ' ' || a_pchItem[-1] == '\t')) {
        a_pchItem -= 1;
    }
    while (*a_pchItemEnd == ' ' || *a_pchItemEnd == '\t') {
        a_pchItemEnd += 1;
    }
    if (*a_pchItemEnd == '\r') {
        a_pchItemEnd += 1;
    }
    if (*a_pchItemEnd == '\n') {
        a_pchItemEnd += 1;
    }
    *a_ppszFound = a_pchItem;
    *a_psizetFound = static_cast<size_t>(a_pchItemEnd - a_pchItem);
}

} // namespace

// Parses a decimal int32 as strtol would, clamping out-of-range values. With no digits it returns
// 0 and sets the end to the text's start, even when blanks or a sign were read.
int32_t OsXmlStrtol32(const char *a_szText, const char **a_ppszEnd)
{
    const char *psz = a_szText;
    while (*psz == ' ' || (*psz >= '\t' && *psz <= '\r')) {
        psz += 1;
    }
    bool blNegative = *psz == '-';
    if (*psz == '-' || *psz == '+') {
        psz += 1;
    }
    const char *pszDigits = psz;
    int64_t s64Value = 0;
    for (; *psz >= '0' && *psz <= '9'; ++psz) {
        // Past the 32-bit range the value only needs to stay past it.
        if (s64Value <= static_cast<int64_t>(INT32_MAX) + 1) {
            s64Value = s64Value * 10 + (*psz - '0');
        }
    }
    if (psz == pszDigits) {
        if (a_ppszEnd != nullptr) {
            *a_ppszEnd = a_szText;
        }
        return 0;
    }
    if (a_ppszEnd != nullptr) {
        *a_ppszEnd = psz;
    }
    if (blNegative) {
        // A negative value may reach 2147483648, giving exactly INT32_MIN; "-2147483649" clamps to
        // INT32_MIN, and "99999999999" clamps to INT32_MAX.
        return s64Value > static_cast<int64_t>(INT32_MAX) + 1 ? INT32_MIN : static_cast<int32_t>(-s64Value);
    }
    return s64Value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(s64Value);
}

// Copies the text between the first a_szTagBegin and the first a_szTagEnd after it. When a_szValue
// is a_szXml the value replaces the text in place (memmove handles the overlap) and a zero size
// means no limit.
bool OsXmlGetTagValue(const char *a_szXml, const char *a_szTagBegin, const char *a_szTagEnd, char *a_szValue,
                      size_t a_sizetValue, bool a_blCdata)
{
    if (a_szXml == nullptr || a_szTagBegin == nullptr || a_szTagEnd == nullptr || a_szValue == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "null argument...%p %p %p %p", static_cast<const void *>(a_szXml),
               static_cast<const void *>(a_szTagBegin), static_cast<const void *>(a_szTagEnd),
               static_cast<void *>(a_szValue));
        return false;
    }
    bool blInPlace = a_szValue == a_szXml;
    // Without a size a separate buffer would take outside text unbounded.
    if (!blInPlace && a_sizetValue == 0) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "a_sizetValue is 0...%s", a_szTagBegin);
        return false;
    }
    // In place, clearing first would erase the text still to be searched.
    if (!blInPlace) {
        a_szValue[0] = '\0';
    }
    const char *pchBegin = strstr(a_szXml, a_szTagBegin);
    const char *pchValue = pchBegin == nullptr ? nullptr : pchBegin + strlen(a_szTagBegin);
    const char *pchEnd = pchValue == nullptr ? nullptr : strstr(pchValue, a_szTagEnd);
    if (pchEnd == nullptr) {
        // On failure the output is emptied; in place this empties the whole text.
        a_szValue[0] = '\0';
        return false;
    }
    size_t sizetLength = static_cast<size_t>(pchEnd - pchValue);
    // CDATA is always stripped in place, otherwise only on request.
    if ((a_blCdata || blInPlace) && XmlIsCdata(pchValue, sizetLength)) {
        pchValue += OS_XML_CDATAOPEN;
        sizetLength -= OS_XML_CDATAWRAP;
    }
    // The value needs one byte for its terminator: a size of 8 takes up to 7 characters.
    if (a_sizetValue != 0 && sizetLength >= a_sizetValue) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "data overflow: %s %s", a_szTagBegin, a_szXml);
        a_szValue[0] = '\0';
        return false;
    }
    memmove(a_szValue, pchValue, sizetLength);
    a_szValue[sizetLength] = '\0';
    // An empty value is a failure only in place.
    return !blInPlace || sizetLength != 0;
}

// The char16_t form of OsXmlGetTagValue. Here a missing tag returns true with an empty value, and
// the output is not cleared before the search.
bool OsXmlGetTagValueW(const char16_t *a_wszXml, const char16_t *a_wszTagBegin, const char16_t *a_wszTagEnd,
                       char16_t *a_wszValue, size_t a_sizetValue, bool a_blCdata)
{
    if (a_wszXml == nullptr || a_wszTagBegin == nullptr || a_wszTagEnd == nullptr || a_wszValue == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "null argument...%p %p %p %p", static_cast<const void *>(a_wszXml),
               static_cast<const void *>(a_wszTagBegin), static_cast<const void *>(a_wszTagEnd),
               static_cast<void *>(a_wszValue));
        return false;
    }
    bool blInPlace = a_wszValue == a_wszXml;
    if (!blInPlace && a_sizetValue == 0) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "a_sizetValue is 0...");
        return false;
    }
    const char16_t *pwchBegin = XmlWcsStr(a_wszXml, a_wszTagBegin);
    const char16_t *pwchValue = pwchBegin == nullptr ? nullptr : pwchBegin + XmlWcsLen(a_wszTagBegin);
    const char16_t *pwchEnd = pwchValue == nullptr ? nullptr : XmlWcsStr(pwchValue, a_wszTagEnd);
    if (pwchEnd == nullptr) {
        a_wszValue[0] = 0;
        return true;
    }
    size_t sizetLength = static_cast<size_t>(pwchEnd - pwchValue);
    if ((a_blCdata || blInPlace) && XmlIsCdataW(pwchValue, sizetLength)) {
        pwchValue += OS_XML_CDATAOPEN;
        sizetLength -= OS_XML_CDATAWRAP;
    }
    if (a_sizetValue != 0 && sizetLength >= a_sizetValue) {
        char szTag[256];
        char szXml[4096];
        OS_LOG(OS_LOGLEVEL_ASSERT, "data overflow: %s %s", SWcsToUtf8(szTag, sizeof(szTag), a_wszTagBegin),
               SWcsToUtf8(szXml, sizeof(szXml), a_wszXml));
        a_wszValue[0] = 0;
        return false;
    }
    memmove(a_wszValue, pwchValue, sizetLength * sizeof(char16_t));
    a_wszValue[sizetLength] = 0;
    return true;
}

// Reads the current value without CDATA stripping, rebuilds the old and new element texts and
// hands both to SStrReplace. The result is true only when SStrReplace reports success.
bool OsXmlSetTagValue(char *a_szXml, size_t a_sizetXml, const char *a_szTagBegin, const char *a_szTagEnd,
                      const char *a_szValue)
{
    if (a_szXml == nullptr || a_szTagBegin == nullptr || a_szTagEnd == nullptr || a_szValue == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "null argument...");
        return false;
    }
    char szOld[OS_XML_ELEMENTMAX];
    // The old value must fit in 1,023 characters, or nothing is changed.
    if (!OsXmlGetTagValue(a_szXml, a_szTagBegin, a_szTagEnd, szOld, sizeof(szOld), false)) {
        return false;
    }
    size_t sizetTags = strlen(a_szTagBegin) + strlen(a_szTagEnd);
    // A cut element would replace the wrong text: tags of 10 characters with a 1,014-character
    // value total 1,024 and are refused.
    if (sizetTags + strlen(szOld) >= OS_XML_ELEMENTMAX || sizetTags + strlen(a_szValue) >= OS_XML_ELEMENTMAX) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "element too long...<%s>", a_szTagBegin);
        return false;
    }
    char szOldElement[OS_XML_ELEMENTMAX];
    char szNewElement[OS_XML_ELEMENTMAX];
    SStrPrintf(szOldElement, sizeof(szOldElement), "%s%s%s", a_szTagBegin, szOld, a_szTagEnd);
    SStrPrintf(szNewElement, sizeof(szNewElement), "%s%s%s", a_szTagBegin, a_szValue, a_szTagEnd);
    return SStrReplace(a_szXml, a_sizetXml, szOldElement, szNewElement, false) == OS_STS_SUCCESS;
}

// Each attribute is found by plain search in the first 256 bytes; "bytes" also needs a quote after
// its name.
bool OsXmlTaskGetId(const char *a_szXml, uint64_t *a_pu64Id)
{
    return XmlTaskHead(a_szXml, a_pu64Id, "id='", false, "a_pu64Id is null");
}

bool OsXmlTaskGetReply(const char *a_szXml, uint64_t *a_pu64Reply)
{
    return XmlTaskHead(a_szXml, a_pu64Reply, "reply='", false, "a_pu64Reply is null");
}

bool OsXmlTaskGetBytes(const char *a_szXml, uint64_t *a_pu64Bytes)
{
    return XmlTaskHead(a_szXml, a_pu64Bytes, "bytes='", true, "a_pu64Bytes is null");
}

// The list runs from its first opening tag to the first closing tag in the text. Items inside it
// are tried in order, and the first one whose key matches and that holds the required element is
// returned as a span. Missing names select every item. The result is OS_STS_FAIL for bad
// arguments, long names, a missing list or an unclosed item, and OS_STS_NOMORE when nothing
// matches.
EOSSTS OsXmlListFind(const char **a_ppszFound, size_t *a_psizetFound, const char *a_szXml, const char *a_szList,
                     const char *a_szItem, const char *a_szKey, const char *a_szKeyValue, const char *a_szRequired)
{
    if (a_ppszFound == nullptr || a_psizetFound == nullptr || a_szXml == nullptr || a_szList == nullptr ||
        a_szItem == nullptr || (a_szKey != nullptr && a_szKeyValue == nullptr)) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "null argument...");
        return OS_STS_FAIL;
    }
    XmlTags xmltagsList, xmltagsItem, xmltagsKey, xmltagsRequired;
    if (!XmlMakeTags(a_szList, xmltagsList) || !XmlMakeTags(a_szItem, xmltagsItem) ||
        (a_szKey != nullptr && !XmlMakeTags(a_szKey, xmltagsKey)) ||
        (a_szRequired != nullptr && !XmlMakeTags(a_szRequired, xmltagsRequired))) {
        return OS_STS_FAIL;
    }
    const char *pchList = strstr(a_szXml, xmltagsList.szBegin);
    const char *pchListEnd = strstr(a_szXml, xmltagsList.szEnd);
    if (pchList == nullptr || pchListEnd == nullptr || pchListEnd <= pchList) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "List tag not found: %s", a_szList);
        return OS_STS_FAIL;
    }
    const char *pchFrom = pchList;
    const char *pchItem;
    // An item must open before the list's end tag; its own closing tag is not bounded by the list.
    while ((pchItem = strstr(pchFrom, xmltagsItem.szBegin)) != nullptr && pchItem < pchListEnd) {
        const char *pchBody = pchItem + xmltagsItem.sizetBegin;
        const char *pchClose = strstr(pchBody, xmltagsItem.szEnd);
        if (pchClose == nullptr) {
            OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "No matching end tag found: %s", xmltagsItem.szEnd);
            return OS_STS_FAIL;
        }
        const char *pchItemEnd = pchClose + xmltagsItem.sizetEnd;
        if ((a_szKey == nullptr || XmlKeyMatches(pchBody, pchItemEnd, xmltagsKey, a_szKeyValue)) &&
            (a_szRequired == nullptr || XmlHasRequired(pchBody, pchItemEnd, xmltagsRequired))) {
            XmlItemSpan(a_szXml, pchItem, pchItemEnd, a_ppszFound, a_psizetFound);
            OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "Found a match");
            return OS_STS_SUCCESS;
        }
        // The next search starts after this item's closing tag.
        pchFrom = pchItemEnd;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "No match found");
    return OS_STS_NOMORE;
}

// A negative length searches the whole text; any other length bounds the search through StrNstr.
bool OsXmlContains(const char *a_szXml, const char *a_szString, int32_t a_lLength)
{
    if (a_szXml == nullptr || a_szString == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "null argument...");
        return false;
    }
    if (a_lLength < 0) {
        return strstr(a_szXml, a_szString) != nullptr;
    }
    return StrNstr(a_szXml, a_szString, static_cast<size_t>(a_lLength)) != nullptr;
}

bool OsXmlContainsBoth(const char *a_szXml, const char *a_szFirst, const char *a_szSecond, int32_t a_lLength)
{
    // The second string is checked first; when it is absent the first is never searched.
    return OsXmlContains(a_szXml, a_szSecond, a_lLength) && OsXmlContains(a_szXml, a_szFirst, a_lLength);
}

namespace {

// One entity per character; the table has three, so quotes and apostrophes pass through both
// escape and unescape unchanged.
struct XmlEntity {
    char ch;
    const char *szEntity;
    size_t sizetEntity;
};

const XmlEntity s_axmlentity[] = {
    {'&', "&amp;", 5},
    {'<', "&lt;", 4},
    {'>', "&gt;", 4},
};

const XmlEntity *XmlEntityOfChar(char a_ch)
{
    for (const XmlEntity &xmlentity : s_axmlentity) {
        if (xmlentity.ch == a_ch) {
            return &xmlentity;
        }
    }
    return nullptr;
}

const XmlEntity *XmlEntityAt(const char *a_szText)
{
    for (const XmlEntity &xmlentity : s_axmlentity) {
        if (strncmp(a_szText, xmlentity.szEntity, xmlentity.sizetEntity) == 0) {
            return &xmlentity;
        }
    }
    return nullptr;
}

} // namespace

// Replaces each listed character with its entity and copies the rest. The output can grow, so it
// must not share storage with the value. On overflow the output is emptied and false returned:
// "a<b" becomes "a&lt;b" and needs 7 bytes.
bool OsXmlValueEscape(char *a_szDst, size_t a_sizetDst, const char *a_szValue)
{
    if (a_szDst == nullptr || a_sizetDst == 0 || a_szValue == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OsXmlValueEscape: bad argument...");
        return false;
    }
    size_t sizetOut = 0;
    for (const char *psz = a_szValue; *psz != '\0'; psz++) {
        const XmlEntity *pxmlentity = XmlEntityOfChar(*psz);
        const char *pszPiece = pxmlentity != nullptr ? pxmlentity->szEntity : psz;
        size_t sizetPiece = pxmlentity != nullptr ? pxmlentity->sizetEntity : 1;
        if (sizetOut + sizetPiece >= a_sizetDst) {
            a_szDst[0] = '\0';
            OS_LOG(OS_LOGLEVEL_ERROR, "OsXmlValueEscape: value does not fit...<%s> %u", a_szValue,
                   static_cast<unsigned>(a_sizetDst));
            return false;
        }
        memcpy(a_szDst + sizetOut, pszPiece, sizetPiece);
        sizetOut += sizetPiece;
    }
    a_szDst[sizetOut] = '\0';
    return true;
}

// Turns each of the three entities back into its character and copies everything else, including
// unknown entities. One pass only, so "&amp;lt;" becomes "&lt;". A value too long for the output
// is cut without notice, and bad arguments do nothing.
void OsXmlValueUnescape(char *a_szDst, size_t a_sizetDst, const char *a_szValue)
{
    if (a_szDst == nullptr || a_sizetDst == 0 || a_szValue == nullptr) {
        return;
    }
    // The output never runs ahead of the input, so it may be written in place.
    size_t sizetOut = 0;
    const char *psz = a_szValue;
    while (*psz != '\0' && sizetOut + 1 < a_sizetDst) {
        const XmlEntity *pxmlentity = *psz == '&' ? XmlEntityAt(psz) : nullptr;
        a_szDst[sizetOut++] = pxmlentity != nullptr ? pxmlentity->ch : *psz;
        psz += pxmlentity != nullptr ? pxmlentity->sizetEntity : 1;
    }
    a_szDst[sizetOut] = '\0';
}
