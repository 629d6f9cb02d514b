/*
 * Parses a JSON text into a tree of nodes that hold only offsets into a UTF-16 copy of the text,
 * and answers lookups by dotted keys with indexes, such as "a.b[2].c", by walking that tree. Load
 * widens the text and runs the recursive parser (Deserialize, ParseObject, ParseArray, ParseValue
 * and the string, number and literal scanners). The parser takes nodes from doubling chunks and
 * gathers each array's elements into one shared table for indexed access. Get, FindKey and
 * FindKeyGet split keys, walk names and convert the chosen span back to UTF-8 on demand, while
 * Dump, ToXml and the edit calls walk the same tree. Every Load starts with Free, so nothing from
 * an earlier load survives, and the editable copy exists only when Load was asked for it.
 */
#include "os_cosjson.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "os_coslnk.h"
#include "os_coslocale.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"

namespace {

// The length of the ",\r\n" that ends each record of the editable text; DropSeparator checks for
// it before looking three units back.
constexpr uint32_t OS_JSON_SEPARATORLENGTH = 3;
// Longest key, in bytes, that a lookup splits; a longer key fails in JsonSplitKey with a message.
constexpr uint32_t OS_JSON_KEYMAX = 255;
// Most dot-separated parts a key may have; also the size of the part array in JsonKey.
constexpr uint32_t OS_JSON_KEYPARTS = 31;
// Size of the buffers that FindIndex and FindKeyGet print built keys into; the lookup itself still
// limits a key to OS_JSON_KEYMAX.
constexpr size_t OS_JSON_KEYBUFFER = 512;
// Longest UTF-8 name that ToXml puts in a tag, without its terminator; the tag buffer adds room
// for the type letter and the ':'.
constexpr size_t OS_JSON_NAMEMAX = 511;
// Dump's one work block: the first OS_JSON_DUMPVALUEMAX + 1 bytes hold a value, the rest holds the
// printed line.
constexpr size_t OS_JSON_DUMPBUFFER = 1024 * 1024;
// Largest value, in UTF-8 bytes, that Dump prints; a larger one stops the dump.
constexpr size_t OS_JSON_DUMPVALUEMAX = 65536;
// Units of the inline name and value arrays of an edit record, terminator included; longer names
// are cut, longer values move to a separate block.
constexpr uint32_t OS_JSON_EDITNAME = 128;
// Size in UTF-16 units of the block that EditMakeString allocates, and the bound on the text it
// writes, terminator included.
constexpr uint32_t OS_JSON_EDITTEXTMAX = 65536;
constexpr uint32_t OS_JSON_EDITNODES = 8;
// First capacity of both a node chunk and a pointer table; each later one doubles.
constexpr uint32_t OS_JSON_POOLFIRST = 64;
// Chunks stop doubling at this many nodes, so a large document adds chunks of 4096 nodes each.
constexpr uint32_t OS_JSON_POOLLARGEST = 4096;

// Indentation source for Dump: four spaces a level, cut at the length of this run.
constexpr char s_szdumpspaces[] = "                                                                                ";
// Indentation source for the editable text, used the same way as the dump's.
constexpr char16_t s_wszeditspaces[] =
    u"                                                                                                    "
    u"                                                 ";

// One record of the editable copy, an item of a COsLnk.
struct OsJsonEdit {
    // One of the OS_JSON_ types, copied from the node; EditJsonLoad accepts only ARRAY through
    // NULL.
    uint32_t u32Type;
    // The key's text as it stands, delimiters included, cut to OS_JSON_EDITNAME - 1 units; empty
    // when the node has no name.
    char16_t wszName[OS_JSON_EDITNAME];
    // A scalar's raw text, quotes included, when it is shorter than OS_JSON_EDITNAME - 1 units.
    char16_t wszValue[OS_JSON_EDITNAME];
    // A separately allocated block for a longer scalar value, freed with the list; null otherwise.
    char16_t *pwszLongValue;
    // A container's records one level down, owned through this list; null for scalars.
    COsLnk *poslnkChildren;
};

// Nodes come from chunks that double in size, so a large document costs a
// few tracker records instead of one a node, and is freed whole.
struct OsJsonChunk {
    // Chunks are linked newest first; only the head chunk can still have free nodes.
    OsJsonChunk *posjsonchunkNext;
    // The number of nodes this chunk was allocated for: 64, 128 and so on, up to 4096.
    uint32_t u32Capacity;
    uint32_t u32Used;
    // Declared with one node but allocated for u32Capacity of them, sized with offsetof in
    // NewNode.
    OsJsonNode aosjsonnode[1];
};

// The six white-space units that Deserialize and SkipWhiteRun skip. A number ends only at a space,
// tab, line feed or carriage return, so a vertical tab or form feed right after a number fails it.
bool JsonIsWhite(char16_t a_wch)
{
    return a_wch == u' ' || a_wch == u'\t' || a_wch == u'\n' || a_wch == u'\v' || a_wch == u'\f' || a_wch == u'\r';
}

bool JsonIsDigit(char16_t a_wch)
{
    return a_wch >= u'0' && a_wch <= u'9';
}

bool JsonIsHex(char16_t a_wch)
{
    return JsonIsDigit(a_wch) || (a_wch >= u'a' && a_wch <= u'f') || (a_wch >= u'A' && a_wch <= u'F');
}

// The units of a bare property name: ASCII letters, digits, '_' and '$'. A bare name may begin
// with a digit.
bool JsonIsNameChar(char16_t a_wch)
{
    return JsonIsDigit(a_wch) || (a_wch >= u'a' && a_wch <= u'z') || (a_wch >= u'A' && a_wch <= u'Z') ||
           a_wch == u'_' || a_wch == u'$';
}

// The units that end a number without being part of it; ParseNumber leaves the position on this
// unit for the caller to read.
bool JsonIsNumberEnd(char16_t a_wch)
{
    return a_wch == u'\t' || a_wch == u'\n' || a_wch == u'\r' || a_wch == u' ' || a_wch == u',' || a_wch == u']' ||
           a_wch == u'}';
}

// The units that make a complete two-unit escape after a backslash; 'u' is checked apart, since it
// needs four hex digits.
bool JsonIsEscape(char16_t a_wch)
{
    return a_wch == u'"' || a_wch == u'/' || a_wch == u'\\' || a_wch == u'b' || a_wch == u'f' || a_wch == u'n' ||
           a_wch == u'r' || a_wch == u't';
}

// One UTF-16 unit as UTF-8 text, for the "<%c>" of a message.
struct JsonUnit {
    // The unit is converted as a one-unit string, so m_sz holds that unit's UTF-8 with its
    // terminator.
    explicit JsonUnit(char16_t a_wch)
    {
        char16_t awsz[2] = {a_wch, 0};
        SWcsToUtf8(m_sz, sizeof(m_sz), awsz);
    }
    char m_sz[8];
};

// The span between a string's delimiters; other values as they stand.
struct JsonSpan {
    uint32_t u32Start;
    uint32_t u32Length;
};

// Strips a string's delimiters from a span: the pair form \"...\" loses two units at each end, a
// plain quote one. Spans shorter than two and unquoted spans come back as they are. Example: a key
// span of 6 units that starts with a backslash, \"ab\", gives its start plus 2 and a length of 2.
inline JsonSpan JsonUnquote(const char16_t *a_pwszText, uint32_t a_u32Start, uint32_t a_u32Length)
{
    if (a_u32Length < 2) {
        return {a_u32Start, a_u32Length};
    }
    char16_t wchFirst = a_pwszText[a_u32Start];
    // The pair form needs all four delimiter units, so a span of two or three units that begins
    // with a backslash is returned whole.
    if (wchFirst == u'\\' && a_u32Length >= 4) {
        return {a_u32Start + 2, a_u32Length - 4};
    }
    if (wchFirst == u'"' || wchFirst == u'\'') {
        return {a_u32Start + 1, a_u32Length - 2};
    }
    return {a_u32Start, a_u32Length};
}

// A key split at its dots: each part's name as nodes hold names (UTF-16),
// or where it is ASCII the key's own bytes, whose units are the same; and
// the index text that follows it, if any.
struct JsonKeyPart {
    // Where this part's UTF-16 name lies in JsonKey::awchNames; read only when pszAsciiName is
    // null.
    const char16_t *pwchName;
    const char *pszAsciiName; // null unless the name is ASCII
    // Length of the name in units, without the index; 0 for an empty name or one the converter
    // refused.
    uint32_t u32Name;
    const char *pszBracket; // null without an index
    const char *pszEnd;     // the dot after the part, or the key's end
};

// The parts point into the caller's key, which outlives the split.
struct JsonKey {
    // The names of all parts, each given its length plus two units. The names add up to at most
    // OS_JSON_KEYMAX and there are at most OS_JSON_KEYPARTS of them, which sizes this array.
    char16_t awchNames[OS_JSON_KEYMAX + 2 * OS_JSON_KEYPARTS];
    JsonKeyPart ajsonkeypart[OS_JSON_KEYPARTS];
    // Number of parts filled; at least one after a successful split.
    uint32_t u32Parts;
};

// ASCII text needs no converter: its UTF-16 units are its bytes. False
// when a byte is not ASCII; what was written then is for the converter to
// replace.
bool JsonWidenAscii(const char *a_pch, size_t a_sizetCount, char16_t *a_pwch)
{
    const auto *pu8 = reinterpret_cast<const uint8_t *>(a_pch);
    uint8_t u8Any = 0;
    size_t sizet = 0;
    // Blocks of a fixed size through local copies, which the compiler turns
    // into vector code; the bytes seen are gathered lane by lane.
    constexpr size_t sizetBlock = 32;
    uint8_t au8Any[sizetBlock] = {};
    for (; sizet + sizetBlock <= a_sizetCount; sizet += sizetBlock) {
        uint8_t au8[sizetBlock];
        memcpy(au8, pu8 + sizet, sizetBlock);
        for (size_t sizetUnit = 0; sizetUnit < sizetBlock; ++sizetUnit) {
            au8Any[sizetUnit] |= au8[sizetUnit];
            a_pwch[sizet + sizetUnit] = au8[sizetUnit];
        }
    }
    // The lanes are folded into one byte only once, after all whole blocks.
    for (uint8_t u8Lane : au8Any) {
        u8Any |= u8Lane;
    }
    // The bytes past the last whole block, one at a time.
    for (; sizet < a_sizetCount; ++sizet) {
        u8Any |= pu8[sizet];
        a_pwch[sizet] = pu8[sizet];
    }
    // Only the high bit matters: any byte that has it set is not ASCII, and ORing all the bytes
    // keeps it.
    return (u8Any & 0x80) == 0;
}

// Room for a_u32More pointers in a growable table of tracked memory; false
// when it cannot grow.
bool JsonGrowTable(OsJsonNode ***a_pppTable, uint32_t *a_pu32Capacity, uint32_t a_u32Used, uint32_t a_u32More)
{
    // Requires a_u32Used to be no more than the capacity, so the subtraction cannot wrap. A
    // request that fits leaves the table unchanged, so a request for zero allocates nothing even
    // when there is no table yet.
    if (a_u32More <= *a_pu32Capacity - a_u32Used) {
        return true;
    }
    // Growth doubles from OS_JSON_POOLFIRST, or takes exactly what is needed when doubling falls
    // short. Example: capacity 64 with 60 used and 10 more gives 128; capacity 64 with 60 used and
    // 100 more gives 160.
    uint64_t u64Capacity = *a_pu32Capacity == 0 ? OS_JSON_POOLFIRST : uint64_t{*a_pu32Capacity} * 2;
    if (u64Capacity < uint64_t{a_u32Used} + a_u32More) {
        u64Capacity = uint64_t{a_u32Used} + a_u32More;
    }
    // The count is kept in 32 bits, so a table that would need more fails, and the caller then
    // gives up the table.
    if (u64Capacity > UINT32_MAX) {
        return false;
    }
    auto *ppTable = static_cast<OsJsonNode **>(
        OsMemAlloc(static_cast<size_t>(u64Capacity) * sizeof(OsJsonNode *), __FILE__, __LINE__, OS_LOGFLAG_NORMAL));
    if (ppTable == nullptr) {
        return false;
    }
    if (*a_pppTable != nullptr) {
        // Only the used entries move, and the old block is freed once they are copied. On a failed
        // allocation the old table stays as it was.
        memcpy(ppTable, *a_pppTable, size_t{a_u32Used} * sizeof(OsJsonNode *));
        OsMemFree(*a_pppTable, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    }
    *a_pppTable = ppTable;
    *a_pu32Capacity = static_cast<uint32_t>(u64Capacity);
    return true;
}

// Frees the table and zeroes both counts, so a later JsonGrowTable starts from OS_JSON_POOLFIRST
// again.
void JsonFreeTable(OsJsonNode ***a_pppTable, uint32_t *a_pu32Capacity, uint32_t *a_pu32Used)
{
    if (*a_pppTable != nullptr) {
        OsMemFree(*a_pppTable, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    }
    *a_pppTable = nullptr;
    *a_pu32Capacity = 0;
    *a_pu32Used = 0;
}

// True when no unit of the span is above 0x7F; GetValue uses it to skip the converter's length
// count.
bool JsonIsAscii(const char16_t *a_pwch, int32_t a_lCount)
{
    for (int32_t l = 0; l < a_lCount; ++l) {
        if (a_pwch[l] >= 0x80) {
            return false;
        }
    }
    return true;
}

// Reads eight bytes at a time through memcpy, which needs no alignment, and tests the high bit of
// every byte at once. The bytes past the last whole group are added one at a time.
bool JsonBytesAscii(const char *a_pch, size_t a_sizetCount)
{
    uint64_t u64Any = 0;
    size_t sizet = 0;
    for (; sizet + sizeof(u64Any) <= a_sizetCount; sizet += sizeof(u64Any)) {
        uint64_t u64;
        memcpy(&u64, a_pch + sizet, sizeof(u64));
        u64Any |= u64;
    }
    for (; sizet < a_sizetCount; ++sizet) {
        u64Any |= static_cast<uint8_t>(a_pch[sizet]);
    }
    return (u64Any & 0x8080808080808080ULL) == 0;
}

// A part's name: an ASCII one (a_blAscii: the whole part is) as it stands,
// any other as UTF-16 into a_pwchName, which holds at least its length plus
// two (the converter keeps one unit spare); the converter's answer, so that
// a name it refuses is empty.
uint32_t JsonPartName(const char *a_pchName, size_t a_sizetName, bool a_blAscii, char16_t *a_pwchName,
                      const char **a_ppszAscii)
{
    *a_ppszAscii = nullptr;
    // An empty name gives length 0 and no ASCII pointer, so it matches only node names that are
    // empty once unquoted.
    if (a_sizetName == 0) {
        return 0;
    }
    if (a_blAscii) {
        *a_ppszAscii = a_pchName;
        return static_cast<uint32_t>(a_sizetName);
    }
    // The name is copied into a terminated buffer for the converter, because the key part has no
    // terminator at its end. a_sizetName is at most OS_JSON_KEYMAX, which this buffer holds.
    char szName[OS_JSON_KEYMAX + 1] = {};
    memcpy(szName, a_pchName, a_sizetName);
    // The converter's answer counts the terminator, as Load's ASCII path shows by using the length
    // plus one, so one is taken off. An answer of 0 or less makes the name empty.
    int32_t lDone = COsLocale::CopyStringFromUtf8(a_pwchName, a_sizetName + 2, szName);
    return lDone > 0 ? static_cast<uint32_t>(lDone - 1) : 0;
}

// Splits a key of at most OS_JSON_KEYMAX characters into its parts; false
// (logged) for a longer key or more than OS_JSON_KEYPARTS parts.
bool JsonSplitKey(const char *a_szKey, JsonKey *a_pjsonkey)
{
    // strnlen stops one past the limit, so a key of any length is measured in at most 256 bytes.
    size_t sizetKey = strnlen(a_szKey, OS_JSON_KEYMAX + 1);
    if (sizetKey > OS_JSON_KEYMAX) {
        OS_LOG(OS_LOGLEVEL_ERROR, "json>>> Get: key is too long...%.*s", static_cast<int>(OS_JSON_KEYMAX), a_szKey);
        return false;
    }
    const char *pszKeyEnd = a_szKey + sizetKey;
    // Keys are mostly ASCII throughout, which spares a look at each part.
    bool blKeyAscii = JsonBytesAscii(a_szKey, sizetKey);
    char16_t *pwchName = a_pjsonkey->awchNames;
    a_pjsonkey->u32Parts = 0;
    // After each part, the next one starts one past its dot, and the loop ends only by returning.
    // Example: "a.b[2].c" gives "a", then "b" with the index text "[2]", then "c".
    for (const char *psz = a_szKey;; psz = a_pjsonkey->ajsonkeypart[a_pjsonkey->u32Parts - 1].pszEnd + 1) {
        // Checked before a new part is taken, so a key of exactly 31 parts succeeds and the 32nd
        // part fails.
        if (a_pjsonkey->u32Parts == OS_JSON_KEYPARTS) {
            OS_LOG(OS_LOGLEVEL_ERROR, "json>>> Get: key goes too deep...");
            return false;
        }
        JsonKeyPart &jsonkeypart = a_pjsonkey->ajsonkeypart[a_pjsonkey->u32Parts++];
        const auto *pszDot = static_cast<const char *>(memchr(psz, '.', static_cast<size_t>(pszKeyEnd - psz)));
        const char *pszEnd = pszDot != nullptr ? pszDot : pszKeyEnd;
        size_t sizetPart = static_cast<size_t>(pszEnd - psz);
        // Only the first '[' of the part is looked for; everything from it to the dot is index
        // text for JsonPartIndex.
        jsonkeypart.pszBracket = static_cast<const char *>(memchr(psz, '[', sizetPart));
        jsonkeypart.pszEnd = pszEnd;
        const char *pszNameEnd = jsonkeypart.pszBracket != nullptr ? jsonkeypart.pszBracket : pszEnd;
        size_t sizetName = static_cast<size_t>(pszNameEnd - psz);
        // A part counts as ASCII when the whole key is, or when its own bytes are, index text
        // included.
        bool blAscii = blKeyAscii || JsonBytesAscii(psz, sizetPart);
        jsonkeypart.pwchName = pwchName;
        jsonkeypart.u32Name = JsonPartName(psz, sizetName, blAscii, pwchName, &jsonkeypart.pszAsciiName);
        // Every part moves the name cursor by its length plus two, whether or not the name was
        // converted, which keeps the cursor within awchNames.
        pwchName += sizetName + 2;
        // A key that ends in a dot gives an empty last part, and an empty key gives one empty
        // part.
        if (pszEnd == pszKeyEnd) {
            return true;
        }
    }
}

// The index of a part: "[" digits "]" up to UINT32_MAX; false otherwise.
bool JsonPartIndex(const JsonKeyPart &a_jsonkeypart, uint32_t *a_pu32Index)
{
    // Precondition: pszBracket is not null.
    const char *pszDigits = a_jsonkeypart.pszBracket + 1;
    uint64_t u64Index = 0;
    // Digits are read up to the first non-digit or the part's end. The running value is checked at
    // each digit, so it never passes UINT32_MAX.
    for (; pszDigits != a_jsonkeypart.pszEnd && *pszDigits >= '0' && *pszDigits <= '9'; ++pszDigits) {
        u64Index = u64Index * 10 + static_cast<uint64_t>(*pszDigits - '0');
        if (u64Index > UINT32_MAX) {
            return false;
        }
    }
    // Needs at least one digit, then ']' as the part's last unit. "[]", "[1" and "[1]x" all fail,
    // and "[007]" gives 7.
    if (pszDigits == a_jsonkeypart.pszBracket + 1 || pszDigits + 1 != a_jsonkeypart.pszEnd || *pszDigits != ']') {
        return false;
    }
    *a_pu32Index = static_cast<uint32_t>(u64Index);
    return true;
}

// Writes into a buffer, or only counts when there is none, so that one walk
// sizes an output and a second fills it.
struct JsonWriter {
    // Null during the counting pass, when nothing is copied.
    char *pszOut;
    // Bytes the buffer holds; Append copies only while the length after copying stays below this,
    // which keeps one byte spare.
    size_t sizetCapacity;
    // Bytes appended so far, counted whether or not they were copied, so after the first walk it
    // is the output's length.
    size_t sizetLength;

    void Append(const char *a_pch, size_t a_sizetCount)
    {
        // A piece that does not fit is skipped but still counted, so the length always covers the
        // whole output.
        if (pszOut != nullptr && sizetLength + a_sizetCount < sizetCapacity) {
            memcpy(pszOut + sizetLength, a_pch, a_sizetCount);
        }
        sizetLength += a_sizetCount;
    }
    void Append(const char *a_sz) { Append(a_sz, strlen(a_sz)); }
};

}  // namespace

class COsJsonImpl {
public:
    // The loaded document as UTF-16, owned here; every node's offsets point into it.
    char16_t *m_pwszText;
    // Length in units, without the terminator; 0 until a non-empty text is loaded.
    uint32_t m_u32TextLength;
    // First node of the tree, holding the document's top object or array; null after Free.
    OsJsonNode *m_posjsonnodeRoot;
    // The editable copy of the tree, made only when Load is asked for it.
    COsLnk *m_poslnkEdit;
    // The newest node chunk, at the head of the chain that Free releases.
    OsJsonChunk *m_posjsonchunk;
    // The elements of every array, each array's in one run: an array's
    // elements wait on the stack until it closes, then move to the table.
    // Without room for either, indexes walk the elements.
    OsJsonNode **m_pposjsonnodeElements;
    // Entries filled in the element table; each closed array takes a run that starts at its
    // u32ElementAt.
    uint32_t m_u32Elements;
    uint32_t m_u32ElementsCapacity;
    // The elements of arrays that are still open, with the innermost array's last element on top;
    // cut back to an array's start when that array closes.
    OsJsonNode **m_pposjsonnodeStack;
    uint32_t m_u32Stack;
    uint32_t m_u32StackCapacity;
    // Set once either table fails to grow. From then on no element is recorded, and after the
    // parse the element table is freed, so ElementAt walks chains for every array.
    bool m_blNoElementTable;

    // Parsing state of the current load.
    const char *m_szSource;
    // Position of the parse in units of m_pwszText; Load reports it as the error position on
    // failure.
    uint32_t m_u32Position;
    // The number of open objects and arrays; Nest bounds it by OS_JSON_DEPTHMAX.
    uint32_t m_u32Depth;

    void Free();
    OsJsonNode *NewNode();
    bool Deserialize();
    bool DeserializeFail(const char *a_szMessage);
    bool ParseObject(OsJsonNode *a_posjsonnode);
    bool ParseArray(OsJsonNode *a_posjsonnode);
    bool ParseValue(OsJsonNode *a_posjsonnode);
    bool ParseLiteral(OsJsonNode *a_posjsonnode, const char16_t *a_wszWord, const char *const *a_aszMessages,
                      uint32_t a_u32Type);
    bool ParseString(OsJsonNode *a_posjsonnode, bool a_blName);
    bool ParseStringBody(char16_t a_wchQuote, bool a_blPair);
    bool ParseNumber(OsJsonNode *a_posjsonnode);
    // False at the end of the text, after a_szRanOut. Most values follow
    // their delimiter at once, and nothing above a space is white.
    bool SkipWhite(const char *a_szRanOut)
    {
        return (m_u32Position < m_u32TextLength && m_pwszText[m_u32Position] > u' ') || SkipWhiteRun(a_szRanOut);
    }
    bool SkipWhiteRun(const char *a_szRanOut);
    bool Nest(const char *a_szTooDeep);
    void PushElement(OsJsonNode *a_posjsonnode);
    void CloseArray(OsJsonNode *a_posjsonnode, uint32_t a_u32StackAt);
    void EndElementTable();

    bool NameEquals(const OsJsonNode *a_posjsonnode, const JsonKeyPart &a_jsonkeypart);
    const OsJsonNode *Find(const char *a_szKey, uint8_t a_blReport);
    const OsJsonNode *Walk(const OsJsonNode *a_posjsonnode, const JsonKeyPart *a_ajsonkeypart, uint32_t a_u32Parts);
    const OsJsonNode *FindPart(const OsJsonNode *a_posjsonnode, const JsonKeyPart &a_jsonkeypart, bool a_blLast);
    const OsJsonNode *ElementAt(const OsJsonNode *a_posjsonnodeArray, uint32_t a_u32Index) const;
    bool GetValue(const OsJsonNode *a_posjsonnode, char *a_szValue, uint32_t a_u32ValueSize, uint32_t *a_pu32Length);
    bool GetWhole(char *a_szValue, uint32_t a_u32ValueSize, uint32_t *a_pu32Length);
    int32_t FindIndex(const char *a_szKey, uint32_t a_u32First, uint32_t a_u32Count);

    bool DumpNode(const OsJsonNode *a_posjsonnode, uint32_t a_u32Depth, int32_t a_lNumber, char *a_szLine,
                  uint8_t a_blPrint);
    bool DumpList(const OsJsonNode *a_posjsonnode, uint32_t a_u32Depth, char *a_szLine, uint8_t a_blPrint);
    bool XmlList(const OsJsonNode *a_posjsonnode, JsonWriter *a_pjsonwriter, char *a_szScratch, size_t a_sizetScratch);

    bool EditJsonLoad(const OsJsonNode *a_posjsonnode, COsLnk *a_poslnk);
};

namespace {

COsLnk *JsonNewEditList()
{
    // The list holds OsJsonEdit records by size. A failed allocation returns null, which makes the
    // caller fail.
    auto *poslnk = new (std::nothrow) COsLnk(sizeof(OsJsonEdit), OS_JSON_EDITNODES);
    if (poslnk == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OsMemNew failed...");
        return nullptr;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p  size:%7d  new %s", static_cast<void *>(poslnk),
                 static_cast<int>(sizeof(COsLnk)), "COsLnk");
    return poslnk;
}

// Lists nest no deeper than the document, which a load bounds.
void JsonFreeEditList(COsLnk *a_poslnk)
{
    if (a_poslnk == nullptr) {
        return;
    }
    // GetFirst, called with 1 as its last argument, is matched by the Unlock after the walk. Each
    // record's long value and child list are freed before the list itself.
    auto *posjsonedit = static_cast<OsJsonEdit *>(a_poslnk->GetFirst(__func__, __FILE__, __LINE__, 1));
    for (; posjsonedit != nullptr; posjsonedit = static_cast<OsJsonEdit *>(a_poslnk->GetNext(posjsonedit))) {
        if (posjsonedit->pwszLongValue != nullptr) {
            OsMemFree(posjsonedit->pwszLongValue, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
        }
        JsonFreeEditList(posjsonedit->poslnkChildren);
    }
    a_poslnk->Unlock();
    delete a_poslnk;
}

// Copies at most a_sizetDst - 1 units and always terminates; a_sizetDst must be at least 1.
// Example: 200 units copied into 128 keep 127.
void JsonCopyUnits(char16_t *a_pwszDst, size_t a_sizetDst, const char16_t *a_pwchSrc, uint32_t a_u32Length)
{
    size_t sizetCount = a_u32Length < a_sizetDst ? a_u32Length : a_sizetDst - 1;
    memcpy(a_pwszDst, a_pwchSrc, sizetCount * sizeof(char16_t));
    a_pwszDst[sizetCount] = 0;
}

}  // namespace

// --- Memory ---

void COsJsonImpl::Free()
{
    // Releases everything a load made (chunks, both tables, the text and the editable copy) and
    // resets the counts, so the object can load again. Called at the start of each Load, on each
    // of its failures and by the destructor.
    while (m_posjsonchunk != nullptr) {
        OsJsonChunk *posjsonchunkNext = m_posjsonchunk->posjsonchunkNext;
        OsMemFree(m_posjsonchunk, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
        m_posjsonchunk = posjsonchunkNext;
    }
    m_posjsonnodeRoot = nullptr;
    JsonFreeTable(&m_pposjsonnodeElements, &m_u32ElementsCapacity, &m_u32Elements);
    JsonFreeTable(&m_pposjsonnodeStack, &m_u32StackCapacity, &m_u32Stack);
    // Clearing the flag lets the next load build its element table again.
    m_blNoElementTable = false;
    if (m_pwszText != nullptr) {
        OsMemFree(m_pwszText, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
        m_pwszText = nullptr;
    }
    m_u32TextLength = 0;
    JsonFreeEditList(m_poslnkEdit);
    m_poslnkEdit = nullptr;
}

OsJsonNode *COsJsonImpl::NewNode()
{
    OsJsonChunk *posjsonchunk = m_posjsonchunk;
    // A new chunk is taken only when the head chunk is full. Older chunks are never revisited and
    // nodes never move, so pointers to nodes stay valid until Free.
    if (posjsonchunk == nullptr || posjsonchunk->u32Used == posjsonchunk->u32Capacity) {
        // Sizes run 64, 128, 256 and so on up to 4096, then stay there: the first 64 nodes come
        // from the first chunk, nodes 65 to 192 from the second.
        uint32_t u32Capacity = posjsonchunk == nullptr ? OS_JSON_POOLFIRST : posjsonchunk->u32Capacity * 2;
        if (u32Capacity > OS_JSON_POOLLARGEST) {
            u32Capacity = OS_JSON_POOLLARGEST;
        }
        size_t sizetBytes = offsetof(OsJsonChunk, aosjsonnode) + size_t{u32Capacity} * sizeof(OsJsonNode);
        posjsonchunk = static_cast<OsJsonChunk *>(OsMemAlloc(sizetBytes, __FILE__, __LINE__, OS_LOGFLAG_NORMAL));
        if (posjsonchunk == nullptr) {
            // A failed allocation leaves the chain as it was; the parser then fails and Load frees
            // what was built.
            return nullptr;
        }
        posjsonchunk->posjsonchunkNext = m_posjsonchunk;
        posjsonchunk->u32Capacity = u32Capacity;
        m_posjsonchunk = posjsonchunk;
    }
    return &posjsonchunk->aosjsonnode[posjsonchunk->u32Used++];
}

// --- Parsing ---

bool COsJsonImpl::DeserializeFail(const char *a_szMessage)
{
    // The message goes first, then the whole source text, both at error level.
    OS_LOG(OS_LOGLEVEL_ERROR, "%s", a_szMessage);
    OS_LOG(OS_LOGLEVEL_ERROR, "%s", m_szSource);
    return false;
}

bool COsJsonImpl::Deserialize()
{
    // An empty text, or one the converter made nothing of, fails here; Load returns early on a
    // null text, before Deserialize.
    if (m_u32TextLength == 0) {
        return DeserializeFail("json>>> Deserialize: null argument...");
    }
    // The root node is taken before any text is read, so it is the first node of the first chunk.
    m_posjsonnodeRoot = NewNode();
    if (m_posjsonnodeRoot == nullptr) {
        return DeserializeFail("json>>> Deserialize: OsMemAlloc failed...");
    }
    while (m_u32Position < m_u32TextLength && JsonIsWhite(m_pwszText[m_u32Position])) {
        m_u32Position += 1;
    }
    if (m_u32Position == m_u32TextLength) {
        return DeserializeFail("json>>> Deserialize: we ran out of data...");
    }
    char16_t wch = m_pwszText[m_u32Position];
    // Only an object or an array may be the top value; a bare string or number fails as a bad
    // token.
    if (wch == u'{') {
        if (!ParseObject(m_posjsonnodeRoot)) {
            return DeserializeFail("json>>> Deserialize: ParseObject failed...");
        }
    } else if (wch == u'[') {
        if (!ParseArray(m_posjsonnodeRoot)) {
            return DeserializeFail("json>>> Deserialize: ParseArray failed...");
        }
    } else {
        return DeserializeFail("json>>> Deserialize: bad token...");
    }
    // Only white space may follow the top value; anything else is reported, with the position on
    // its first unit.
    while (m_u32Position < m_u32TextLength && JsonIsWhite(m_pwszText[m_u32Position])) {
        m_u32Position += 1;
    }
    if (m_u32Position != m_u32TextLength) {
        return DeserializeFail("json>>> Deserialize: found trailing cruft...");
    }
    return true;
}

bool COsJsonImpl::SkipWhiteRun(const char *a_szRanOut)
{
    while (m_u32Position < m_u32TextLength && JsonIsWhite(m_pwszText[m_u32Position])) {
        m_u32Position += 1;
    }
    // Running out of text is an error everywhere this is called, because each caller still expects
    // a delimiter or a value.
    if (m_u32Position < m_u32TextLength) {
        return true;
    }
    OS_LOG(OS_LOGLEVEL_ERROR, "%s", a_szRanOut);
    return false;
}

// Enters one more level of nesting, refused past the limit with the stop
// position on the bracket that goes too deep.
bool COsJsonImpl::Nest(const char *a_szTooDeep)
{
    // The check comes before the increment, so a document may nest exactly OS_JSON_DEPTHMAX
    // levels. A refused bracket leaves the depth as it was, and Load resets it.
    if (m_u32Depth >= OS_JSON_DEPTHMAX) {
        OS_LOG(OS_LOGLEVEL_ERROR, "%s", a_szTooDeep);
        return false;
    }
    m_u32Depth += 1;
    return true;
}

bool COsJsonImpl::ParseObject(OsJsonNode *a_posjsonnode)
{
    if (m_pwszText[m_u32Position] != u'{') {
        OS_LOG(OS_LOGLEVEL_ERROR, "json>>> ParseObject: expected open curly...");
        return false;
    }
    if (!Nest("json>>> ParseObject: nesting goes too deep...")) {
        return false;
    }
    // The value span runs from the '{' to one past the matching '}', and is recorded only after
    // the close.
    uint32_t u32Start = m_u32Position;
    m_u32Position += 1;
    if (!SkipWhite("json>>> ParseObject: we ran out of data...")) {
        return false;
    }
    OsJsonNode *posjsonnodePrevious = nullptr;
    // The closing curly ends the loop at once only before the first member, which accepts "{}".
    // After a comma, a '}' enters the loop and fails as a name, so a trailing comma is refused.
    while (m_pwszText[m_u32Position] != u'}' || posjsonnodePrevious != nullptr) {
        // Each member's node is linked before it is parsed, so a failure leaves a half-filled node
        // in the tree, which Load's Free releases.
        OsJsonNode *posjsonnode = NewNode();
        if (posjsonnode == nullptr) {
            OS_LOG(OS_LOGLEVEL_ERROR, "json>>> ParseObject: OsMemAlloc failed...");
            return false;
        }
        (posjsonnodePrevious == nullptr ? a_posjsonnode->posjsonnodeChild : posjsonnodePrevious->posjsonnodeNext) =
            posjsonnode;
        posjsonnodePrevious = posjsonnode;
        if (!SkipWhite("json>>> ParseObject: we ran out of data...")) {
            return false;
        }
        // The name goes into the node's key fields; the value then fills the type and value fields
        // of the same node.
        if (!ParseString(posjsonnode, true)) {
            OS_LOG(OS_LOGLEVEL_ERROR, "json>>> ParseObject: ParseString failed...");
            return false;
        }
        if (!SkipWhite("json>>> ParseObject: we ran out of data...")) {
            return false;
        }
        if (m_pwszText[m_u32Position] != u':') {
            OS_LOG(OS_LOGLEVEL_ERROR, "json>>> ParseObject: expected a colon...");
            return false;
        }
        m_u32Position += 1;
        if (!SkipWhite("json>>> ParseObject: we ran out of data...")) {
            return false;
        }
        if (!ParseValue(posjsonnode)) {
            OS_LOG(OS_LOGLEVEL_ERROR, "json>>> ParseObject: ParseValue failed...");
            return false;
        }
        if (!SkipWhite("json>>> ParseObject: we ran out of data...")) {
            return false;
        }
        if (m_pwszText[m_u32Position] == u'}') {
            break;
        }
        // A comma that is the text's last unit fails here, with this message, instead of running
        // out of data later.
        if (m_pwszText[m_u32Position] != u',' || m_u32Position + 1 == m_u32TextLength) {
            OS_LOG(OS_LOGLEVEL_ERROR, "json>>> ParseObject: expected a closing curly...");
            return false;
        }
        m_u32Position += 1;
    }
    // Steps over the '}' and leaves one level. The container's type is set only once all of its
    // members have parsed.
    m_u32Position += 1;
    m_u32Depth -= 1;
    a_posjsonnode->u32Type = OS_JSON_OBJECT;
    a_posjsonnode->u32ValueStart = u32Start;
    a_posjsonnode->u32ValueLength = m_u32Position - u32Start;
    return true;
}

bool COsJsonImpl::ParseArray(OsJsonNode *a_posjsonnode)
{
    if (m_pwszText[m_u32Position] != u'[') {
        OS_LOG(OS_LOGLEVEL_ERROR, "json>>> ParseArray: expected a open square bracket...");
        return false;
    }
    if (!Nest("json>>> ParseArray: nesting goes too deep...")) {
        return false;
    }
    uint32_t u32Start = m_u32Position;
    // Where this array's elements begin on the element stack. Inner arrays push and pop above it,
    // so at the close this array's elements are the entries from here up.
    uint32_t u32StackAt = m_u32Stack;
    m_u32Position += 1;
    if (!SkipWhite("json>>> ParseArray: we ran out of data...")) {
        return false;
    }
    OsJsonNode *posjsonnodePrevious = nullptr;
    while (m_pwszText[m_u32Position] != u']' || posjsonnodePrevious != nullptr) {
        OsJsonNode *posjsonnode = NewNode();
        if (posjsonnode == nullptr) {
            OS_LOG(OS_LOGLEVEL_ERROR, "json>>> ParseArray: OsMemAlloc failed...");
            return false;
        }
        // Counted before the value is parsed, so u32Elements includes a member that then failed; a
        // failed parse discards the tree anyway.
        a_posjsonnode->u32Elements += 1;
        // Pushed before its value is parsed, so an inner array's elements go above it and are gone
        // again by the time this array's next element is pushed.
        PushElement(posjsonnode);
        (posjsonnodePrevious == nullptr ? a_posjsonnode->posjsonnodeChild : posjsonnodePrevious->posjsonnodeNext) =
            posjsonnode;
        posjsonnodePrevious = posjsonnode;
        if (!SkipWhite("json>>> ParseArray: we ran out of data...")) {
            return false;
        }
        if (!ParseValue(posjsonnode)) {
            OS_LOG(OS_LOGLEVEL_ERROR, "json>>> ParseArray: ParseValue failed...");
            return false;
        }
        if (!SkipWhite("json>>> ParseArray: we ran out of data...")) {
            return false;
        }
        if (m_pwszText[m_u32Position] == u']') {
            break;
        }
        // As in ParseObject, a ']' after a comma reenters the loop and the value parser refuses
        // it, so "[1,]" fails.
        if (m_pwszText[m_u32Position] != u',') {
            OS_LOG(OS_LOGLEVEL_ERROR, "json>>> ParseArray: expected a closing square bracket...");
            return false;
        }
        m_u32Position += 1;
    }
    m_u32Position += 1;
    m_u32Depth -= 1;
    // Example: in [1,[2,3],4] the inner array closes first and takes table entries 0 and 1. The
    // outer array then finds its three elements on the stack and takes entries 2 to 4, with
    // u32ElementAt 2.
    CloseArray(a_posjsonnode, u32StackAt);
    a_posjsonnode->u32Type = OS_JSON_ARRAY;
    a_posjsonnode->u32ValueStart = u32Start;
    a_posjsonnode->u32ValueLength = m_u32Position - u32Start;
    return true;
}

bool COsJsonImpl::ParseValue(OsJsonNode *a_posjsonnode)
{
    // One message per letter of each literal, with a capital marking the first letter that did not
    // match. Entry i is for letter i + 1, since the switch has already matched the first letter.
    static const char *const s_aszTrue[] = {"json>>> ParseValue: it ain't tRue...", "json>>> ParseValue: it ain't trUe...",
                                            "json>>> ParseValue: it ain't truE..."};
    static const char *const s_aszFalse[] = {
        "json>>> ParseValue: it ain't fAlse...", "json>>> ParseValue: it ain't faLse...",
        "json>>> ParseValue: it ain't falSe...", "json>>> ParseValue: it ain't falsE..."};
    static const char *const s_aszNull[] = {"json>>> ParseValue: it ain't nUll...", "json>>> ParseValue: it ain't nuLl...",
                                            "json>>> ParseValue: it ain't nulL..."};
    char16_t wch = m_pwszText[m_u32Position];
    switch (wch) {
    case u'"':
    case u'\'':
    // A backslash opens the pair form \"...\" or \'...\', which ParseString checks.
    case u'\\':
        return ParseString(a_posjsonnode, false);
    case u'[':
        return ParseArray(a_posjsonnode);
    case u'{':
        return ParseObject(a_posjsonnode);
    case u't':
        return ParseLiteral(a_posjsonnode, u"true", s_aszTrue, OS_JSON_BOOLEAN);
    case u'f':
        return ParseLiteral(a_posjsonnode, u"false", s_aszFalse, OS_JSON_BOOLEAN);
    case u'n':
        return ParseLiteral(a_posjsonnode, u"null", s_aszNull, OS_JSON_NULL);
    default:
        break;
    }
    // A number may start only with '-' or a digit; "+1" and ".5" fail as unexpected tokens.
    if (wch == u'-' || JsonIsDigit(wch)) {
        return ParseNumber(a_posjsonnode);
    }
    OS_LOG(OS_LOGLEVEL_ERROR, "json>>> ParseValue: unexpected token at (%d)...<%s>", static_cast<int>(m_u32Position),
           JsonUnit(wch).m_sz);
    return false;
}

// What follows a whole literal is the caller's to judge.
bool COsJsonImpl::ParseLiteral(OsJsonNode *a_posjsonnode, const char16_t *a_wszWord,
                               const char *const *a_aszMessages, uint32_t a_u32Type)
{
    // Starts at the second letter because the switch matched the first. Example: "trxe" fails at
    // the 'u', letter 2, with the "trUe" message.
    uint32_t u32Length = 1;
    for (; a_wszWord[u32Length] != 0; ++u32Length) {
        uint32_t u32At = m_u32Position + u32Length;
        // A text that ends in the middle of the word fails the same way as a wrong letter.
        if (u32At >= m_u32TextLength || m_pwszText[u32At] != a_wszWord[u32Length]) {
            OS_LOG(OS_LOGLEVEL_ERROR, "%s", a_aszMessages[u32Length - 1]);
            return false;
        }
    }
    // The value span is the word itself, 4 or 5 units long, and the position moves past it.
    a_posjsonnode->u32Type = a_u32Type;
    a_posjsonnode->u32ValueStart = m_u32Position;
    a_posjsonnode->u32ValueLength = u32Length;
    m_u32Position += u32Length;
    return true;
}

bool COsJsonImpl::ParseString(OsJsonNode *a_posjsonnode, bool a_blName)
{
    uint32_t u32Start = m_u32Position;
    char16_t wch = m_pwszText[u32Start];
    // The pair form needs a quote right after the backslash; any other backslash falls through to
    // the checks below and fails.
    bool blPair = wch == u'\\' && u32Start + 1 < m_u32TextLength &&
                  (m_pwszText[u32Start + 1] == u'"' || m_pwszText[u32Start + 1] == u'\'');
    if (blPair || wch == u'"' || wch == u'\'') {
        char16_t wchQuote = blPair ? m_pwszText[u32Start + 1] : wch;
        m_u32Position += blPair ? 2 : 1;
        if (!ParseStringBody(wchQuote, blPair)) {
            return false;
        }
    } else if (!a_blName) {
        OS_LOG(OS_LOGLEVEL_ERROR, "json>>> ParseString: expected an opening quote...");
        return false;
    } else {
        // A bare name takes the longest run of name units, so a colon or white space after it ends
        // it.
        if (!JsonIsNameChar(wch)) {
            OS_LOG(OS_LOGLEVEL_ERROR, "json>>> ParseString: expected a valid property name...");
            return false;
        }
        while (m_u32Position < m_u32TextLength && JsonIsNameChar(m_pwszText[m_u32Position])) {
            m_u32Position += 1;
        }
    }
    // The span keeps the delimiters, which JsonUnquote strips when the text is read. Example: ab
    // gives 2 units bare, 4 in quotes and 6 in the pair form.
    uint32_t u32Length = m_u32Position - u32Start;
    if (a_blName) {
        a_posjsonnode->u32KeyStart = u32Start;
        a_posjsonnode->u32KeyLength = u32Length;
        return true;
    }
    a_posjsonnode->u32Type = OS_JSON_STRING;
    a_posjsonnode->u32ValueStart = u32Start;
    a_posjsonnode->u32ValueLength = u32Length;
    return true;
}

// Scans to the closing delimiter, checking escapes without decoding them.
bool COsJsonImpl::ParseStringBody(char16_t a_wchQuote, bool a_blPair)
{
    static const char *const s_aszHex[] = {
        "json>>> ParseString: it ain't a \\uXxxx", "json>>> ParseString: it ain't a \\uxXxx",
        "json>>> ParseString: it ain't a \\uxxXx", "json>>> ParseString: it ain't a \\uxxxX"};
    for (;;) {
        // Plain characters in one run; the checks below take the rest.
        // Above the backslash no unit ends the run.
        const char16_t *pwch = m_pwszText + m_u32Position;
        const char16_t *pwchEnd = m_pwszText + m_u32TextLength;
        for (; pwch < pwchEnd; ++pwch) {
            char16_t wch = *pwch;
            // A single comparison first lets every unit above the backslash pass; below it, only
            // the closing quote, a backslash or a control unit stops the run.
            if (wch <= u'\\' && (wch == a_wchQuote || wch == u'\\' || wch < 0x20)) {
                break;
            }
        }
        m_u32Position = static_cast<uint32_t>(pwch - m_pwszText);
        if (m_u32Position >= m_u32TextLength) {
            OS_LOG(OS_LOGLEVEL_ERROR, "json>>> ParseString: expected a closing quote or something...");
            return false;
        }
        char16_t wch = m_pwszText[m_u32Position];
        bool blNextIsQuote = m_u32Position + 1 < m_u32TextLength && m_pwszText[m_u32Position + 1] == a_wchQuote;
        // In the pair form only a backslash followed by the quote closes the string, so a lone
        // quote unit is plain content. In the plain form the quote alone closes it.
        if (a_blPair ? (wch == u'\\' && blNextIsQuote) : wch == a_wchQuote) {
            m_u32Position += a_blPair ? 2 : 1;
            return true;
        }
        // Raw control units below 0x20 are refused; they must be escaped.
        if (wch < 0x20) {
            OS_LOG(OS_LOGLEVEL_ERROR, "json>>> ParseString: detected a control character...");
            return false;
        }
        // Reached only in the pair form, for a quote unit that no backslash precedes.
        if (wch != u'\\') {
            m_u32Position += 1;
            continue;
        }
        // A backslash as the text's last unit leaves the string unclosed.
        if (m_u32Position + 1 >= m_u32TextLength) {
            OS_LOG(OS_LOGLEVEL_ERROR, "json>>> ParseString: expected a closing quote or something...");
            return false;
        }
        char16_t wchEscape = m_pwszText[m_u32Position + 1];
        // A backslash-quote escape is accepted here in the plain form; in the pair form it has
        // already closed the string above.
        if (JsonIsEscape(wchEscape)) {
            m_u32Position += 2;
            continue;
        }
        if (wchEscape != u'u') {
            OS_LOG(OS_LOGLEVEL_ERROR, "json>>> ParseString: bad escape character at (%d)...<%s>",
                   static_cast<int>(m_u32Position + 1), JsonUnit(wchEscape).m_sz);
            return false;
        }
        for (uint32_t u32 = 0; u32 < 4; ++u32) {
            uint32_t u32At = m_u32Position + 2 + u32;
            if (u32At >= m_u32TextLength) {
                OS_LOG(OS_LOGLEVEL_ERROR, "json>>> ParseString: expected a closing quote or something...");
                return false;
            }
            if (!JsonIsHex(m_pwszText[u32At])) {
                OS_LOG(OS_LOGLEVEL_ERROR, "%s", s_aszHex[u32]);
                return false;
            }
        }
        // Steps over the backslash, the 'u' and the four digits.
        m_u32Position += 6;
    }
}

bool COsJsonImpl::ParseNumber(OsJsonNode *a_posjsonnode)
{
    uint32_t u32Start = m_u32Position;
    uint32_t u32IntegerDigits = 0;
    uint32_t u32ExponentDigits = 0;
    bool blLeadingZero = false;
    bool blDecimal = false;
    bool blExponent = false;
    bool blExponentSign = false;
    for (;; m_u32Position += 1) {
        // A number that reaches the end of the text fails without a message; inside the required
        // top object or array, a closer must still follow.
        if (m_u32Position >= m_u32TextLength) {
            return false;
        }
        char16_t wch = m_pwszText[m_u32Position];
        // The position stays on the ending unit, which the caller reads as a comma or a closer.
        if (JsonIsNumberEnd(wch)) {
            break;
        }
        uint32_t u32Offset = m_u32Position - u32Start;
        if (JsonIsDigit(wch)) {
            // Digits after the exponent mark are only counted, and digits after the decimal point
            // need no count at all.
            if (blExponent) {
                u32ExponentDigits += 1;
            } else if (!blDecimal) {
                // Any integer digit after a leading zero fails the number, so "0" and "0.5" pass
                // while "01" fails; a message is logged only when that digit is a second zero.
                if (blLeadingZero) {
                    if (wch == u'0') {
                        OS_LOG(OS_LOGLEVEL_ERROR, "json>>> ParseNumber: found a leading zero...");
                    }
                    return false;
                }
                // A zero as the first integer digit, at offset 0 or after the minus at offset 1,
                // marks the leading zero.
                if (wch == u'0' && u32IntegerDigits == 0) {
                    if (u32Offset > 1) {
                        OS_LOG(OS_LOGLEVEL_ERROR, "json>>> ParseNumber: found a leading zero...");
                        return false;
                    }
                    blLeadingZero = true;
                }
                u32IntegerDigits += 1;
            }
            continue;
        }
        if (wch == u'-' && !blExponent) {
            // A minus is allowed only as the number's first unit, and not as the text's last unit.
            if (u32Offset != 0 || m_u32Position + 1 == m_u32TextLength) {
                OS_LOG(OS_LOGLEVEL_ERROR, "json>>> ParseNumber: problem with how minus is being used...");
                return false;
            }
            continue;
        }
        if (wch == u'.') {
            // A decimal point needs an integer digit before it and may appear once. A point with
            // no digits after it, as in "1.", is accepted.
            if (u32IntegerDigits == 0 || blDecimal) {
                OS_LOG(OS_LOGLEVEL_ERROR, "json>>> ParseNumber: bad decimal point...");
                return false;
            }
            blDecimal = true;
            continue;
        }
        if (wch == u'e' || wch == u'E') {
            // An exponent mark needs integer digits before it and may appear once; "1.5e3" and
            // "1E+2" pass.
            if (u32IntegerDigits == 0 || blExponent) {
                OS_LOG(OS_LOGLEVEL_ERROR, "json>>> ParseNumber: bad exponent...");
                return false;
            }
            blExponent = true;
            continue;
        }
        // One sign is allowed after the exponent mark, before its digits; "1e-+2" and "1e2-" fail.
        if ((wch == u'+' || wch == u'-') && blExponent) {
            if (blExponentSign || u32ExponentDigits != 0) {
                OS_LOG(OS_LOGLEVEL_ERROR, "json>>> ParseNumber: bad exponent...");
                return false;
            }
            blExponentSign = true;
            continue;
        }
        OS_LOG(OS_LOGLEVEL_ERROR, "json>>> ParseNumber: not a valid token in a number...");
        return false;
    }
    // A lone "-" has no digits and fails here.
    if (u32IntegerDigits == 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "json>>> ParseNumber: problem with how minus is being used...");
        return false;
    }
    if (blExponent && u32ExponentDigits == 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "json>>> ParseNumber: bad exponent...");
        return false;
    }
    // The value span is the number's text as written; no numeric value is computed.
    a_posjsonnode->u32Type = OS_JSON_NUMBER;
    a_posjsonnode->u32ValueStart = u32Start;
    a_posjsonnode->u32ValueLength = m_u32Position - u32Start;
    return true;
}

// --- Queries ---

bool COsJsonImpl::NameEquals(const OsJsonNode *a_posjsonnode, const JsonKeyPart &a_jsonkeypart)
{
    uint32_t u32Length = a_jsonkeypart.u32Name;
    // A name's delimiters take 0, 2 or 4 units: other lengths differ
    // without a look at the text.
    uint32_t u32KeyLength = a_posjsonnode->u32KeyLength;
    if (u32KeyLength != u32Length && u32KeyLength != u32Length + 2 && u32KeyLength != u32Length + 4) {
        return false;
    }
    // Example for the part "ab": a bare key of 2 units, a quoted key of 4 and a pair-form key of 6
    // all get this far and unquote to 2.
    JsonSpan jsonspan = JsonUnquote(m_pwszText, a_posjsonnode->u32KeyStart, a_posjsonnode->u32KeyLength);
    if (jsonspan.u32Length != u32Length) {
        return false;
    }
    const char16_t *pwchKey = m_pwszText + jsonspan.u32Start;
    // A name converted from non-ASCII key bytes is compared as raw units; an ASCII name compares
    // each key byte with one unit of the node's name.
    if (a_jsonkeypart.pszAsciiName == nullptr) {
        return memcmp(pwchKey, a_jsonkeypart.pwchName, u32Length * sizeof(char16_t)) == 0;
    }
    for (uint32_t u32 = 0; u32 < u32Length; ++u32) {
        if (pwchKey[u32] != static_cast<uint8_t>(a_jsonkeypart.pszAsciiName[u32])) {
            return false;
        }
    }
    return true;
}

// Element a_u32Index of an array, from its table when it has one; null
// past the end.
const OsJsonNode *COsJsonImpl::ElementAt(const OsJsonNode *a_posjsonnodeArray, uint32_t a_u32Index) const
{
    // The table is used only when it exists and no element was missed. A document whose arrays are
    // all empty never allocates one, and then chains are walked.
    if (m_pposjsonnodeElements != nullptr && !m_blNoElementTable) {
        // The index is checked against this array's count, so it never reads into another array's
        // run.
        return a_u32Index < a_posjsonnodeArray->u32Elements
                   ? m_pposjsonnodeElements[a_posjsonnodeArray->u32ElementAt + a_u32Index]
                   : nullptr;
    }
    // Without the table, an index costs a walk of that many links, and running off the chain gives
    // null.
    const OsJsonNode *posjsonnodeElement = a_posjsonnodeArray->posjsonnodeChild;
    for (; posjsonnodeElement != nullptr && a_u32Index != 0; --a_u32Index) {
        posjsonnodeElement = posjsonnodeElement->posjsonnodeNext;
    }
    return posjsonnodeElement;
}

// The node one part of a key selects among a_posjsonnode and its siblings;
// null when there is none.
const OsJsonNode *COsJsonImpl::FindPart(const OsJsonNode *a_posjsonnode, const JsonKeyPart &a_jsonkeypart,
                                        bool a_blLast)
{
    // The first sibling with the part's name wins; later duplicates are never reached.
    const OsJsonNode *posjsonnode = a_posjsonnode;
    while (posjsonnode != nullptr && !NameEquals(posjsonnode, a_jsonkeypart)) {
        posjsonnode = posjsonnode->posjsonnodeNext;
    }
    if (posjsonnode == nullptr) {
        return nullptr;
    }
    // Scalars are the types from OS_JSON_STRING through OS_JSON_NULL.
    bool blScalar = posjsonnode->u32Type >= OS_JSON_STRING && posjsonnode->u32Type <= OS_JSON_NULL;
    if (posjsonnode->u32Type == OS_JSON_OBJECT || blScalar) {
        // An object is returned whether or not this is the last part, and any index on it is not
        // read. A scalar is returned only as the last part, since nothing lies below it.
        return a_blLast || posjsonnode->u32Type == OS_JSON_OBJECT ? posjsonnode : nullptr;
    }
    // An array named without an index is a result only as the last part.
    if (a_jsonkeypart.pszBracket == nullptr) {
        return a_blLast ? posjsonnode : nullptr;
    }
    uint32_t u32Index = 0;
    // Bad index text, such as "[x]", gives no node.
    if (!JsonPartIndex(a_jsonkeypart, &u32Index)) {
        return nullptr;
    }
    const OsJsonNode *posjsonnodeElement = ElementAt(posjsonnode, u32Index);
    // An element in the middle of the key must be an object to have members to walk into; as the
    // last part, an element of any type is returned.
    if (posjsonnodeElement == nullptr || (!a_blLast && posjsonnodeElement->u32Type != OS_JSON_OBJECT)) {
        return nullptr;
    }
    // The element's text, where its first member's name lies, is fetched
    // while its member nodes are, not after them.
    __builtin_prefetch(m_pwszText + posjsonnodeElement->u32ValueStart);
    return posjsonnodeElement;
}

// The node the parts select, starting among a_posjsonnode and its
// siblings; null when there is none.
const OsJsonNode *COsJsonImpl::Walk(const OsJsonNode *a_posjsonnode, const JsonKeyPart *a_ajsonkeypart,
                                    uint32_t a_u32Parts)
{
    const OsJsonNode *posjsonnode = a_posjsonnode;
    for (uint32_t u32 = 0; u32 < a_u32Parts && posjsonnode != nullptr; ++u32) {
        bool blLast = u32 + 1 == a_u32Parts;
        posjsonnode = FindPart(posjsonnode, a_ajsonkeypart[u32], blLast);
        // The last part's node is the answer; each earlier part hands its node's first child to
        // the next part.
        if (posjsonnode != nullptr && blLast) {
            return posjsonnode;
        }
        if (posjsonnode != nullptr) {
            posjsonnode = posjsonnode->posjsonnodeChild;
        }
    }
    // Reached when a part finds nothing, or a middle node has no children.
    return nullptr;
}

// The node at a key, or null after the report the caller asked for.
const OsJsonNode *COsJsonImpl::Find(const char *a_szKey, uint8_t a_blReport)
{
    JsonKey jsonkey;
    if (!JsonSplitKey(a_szKey, &jsonkey)) {
        return nullptr;
    }
    // An object root starts the walk among its members. An array root starts at the root node
    // itself, so the first part is matched against the root's own name.
    const OsJsonNode *posjsonnode = m_posjsonnodeRoot;
    if (posjsonnode->u32Type == OS_JSON_OBJECT) {
        posjsonnode = posjsonnode->posjsonnodeChild;
    }
    posjsonnode = Walk(posjsonnode, jsonkey.ajsonkeypart, jsonkey.u32Parts);
    // The report is made only for a failed walk; split failures log their own messages regardless
    // of a_blReport.
    if (posjsonnode == nullptr && a_blReport != 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "json>>> Get: key not found...%s", a_szKey);
    }
    return posjsonnode;
}

bool COsJsonImpl::GetValue(const OsJsonNode *a_posjsonnode, char *a_szValue, uint32_t a_u32ValueSize,
                           uint32_t *a_pu32Length)
{
    // Strings lose their delimiters; containers give their whole text with brackets, and numbers
    // and literals their text as written. Escapes come back as written, and OsJsonValueUnescape
    // decodes them.
    JsonSpan jsonspan = {a_posjsonnode->u32ValueStart, a_posjsonnode->u32ValueLength};
    bool blString = a_posjsonnode->u32Type == OS_JSON_STRING;
    if (blString) {
        jsonspan = JsonUnquote(m_pwszText, jsonspan.u32Start, jsonspan.u32Length);
    }
    const char16_t *pwch = m_pwszText + jsonspan.u32Start;
    int32_t lCount = static_cast<int32_t>(jsonspan.u32Length);
    // A value that fits is copied in the pass that finds whether it is
    // ASCII; any other unit takes the converter, on a cleared buffer.
    if (a_szValue != nullptr && lCount != 0 && static_cast<uint32_t>(lCount) < a_u32ValueSize) {
        char16_t wchAny = 0;
        for (int32_t l = 0; l < lCount; ++l) {
            wchAny |= pwch[l];
            a_szValue[l] = static_cast<char>(pwch[l]);
        }
        // When every unit is below 0x80, the units copied as single bytes are already the UTF-8
        // result.
        if (wchAny < 0x80) {
            a_szValue[lCount] = '\0';
            *a_pu32Length = static_cast<uint32_t>(lCount);
            return true;
        }
        // The narrowed units are cleared before the converter writes, because the bytes of a
        // non-ASCII value are not its UTF-8.
        memset(a_szValue, 0, static_cast<size_t>(lCount));
    }
    // The needed length is the unit count for ASCII and the converter's count otherwise. Example:
    // "héllo" has 5 units and needs 6 bytes.
    bool blAscii = JsonIsAscii(pwch, lCount);
    uint32_t u32Needed = static_cast<uint32_t>(lCount);
    if (lCount != 0 && !blAscii) {
        u32Needed = static_cast<uint32_t>(COsLocale::GetUtf8LengthFromUnicode(pwch, lCount));
    }
    // A size query (no buffer) or an empty value answers with the length and success; an empty
    // value leaves the buffer as Get cleared it.
    if (a_szValue == nullptr || lCount == 0) {
        *a_pu32Length = u32Needed;
        return true;
    }
    // A value that does not fit returns false with the needed length, so a caller can retry with
    // that length plus one; only strings log. Example: "héllo" needs 6 bytes, so a buffer of 7.
    if (size_t{u32Needed} + 1 > a_u32ValueSize) {
        if (blString) {
            OS_LOG(OS_LOGLEVEL_ERROR, "json>>> GetValue: buffer is too small...");
        }
        *a_pu32Length = u32Needed;
        return false;
    }
    // Only what the value needs: the converter clears all it is given.
    int32_t lDone = COsLocale::CopyUtf8FromUnicode(a_szValue, size_t{u32Needed} + 1, pwch, lCount);
    // On a conversion failure the whole buffer is cleared and the length is left as it was.
    if (lDone <= 0) {
        memset(a_szValue, 0, a_u32ValueSize);
        return false;
    }
    *a_pu32Length = static_cast<uint32_t>(lDone);
    return true;
}

bool COsJsonImpl::GetWhole(char *a_szValue, uint32_t a_u32ValueSize, uint32_t *a_pu32Length)
{
    int32_t lCount = static_cast<int32_t>(m_u32TextLength);
    // The whole text is converted back to UTF-8; a null buffer asks for the length only.
    uint32_t u32Needed = static_cast<uint32_t>(COsLocale::GetUtf8LengthFromUnicode(m_pwszText, lCount));
    *a_pu32Length = u32Needed;
    if (a_szValue == nullptr) {
        return true;
    }
    // The buffer needs the length plus a terminator. A failed conversion or a buffer that is too
    // small leaves it cleared, with the needed length still set.
    if (size_t{u32Needed} + 1 > a_u32ValueSize ||
        COsLocale::CopyUtf8FromUnicode(a_szValue, size_t{u32Needed} + 1, m_pwszText, lCount) <= 0) {
        memset(a_szValue, 0, a_u32ValueSize);
        return false;
    }
    return true;
}

namespace {

// One more part than the key has dots, counted without the split's limits.
uint32_t JsonCountParts(const char *a_sz)
{
    uint32_t u32Parts = 1;
    for (const char *psz = strchr(a_sz, '.'); psz != nullptr; psz = strchr(psz + 1, '.')) {
        u32Parts += 1;
    }
    return u32Parts;
}

// The first index whose keys "array[index]" and "array[index].member" no
// longer fit the key limits (0 when none fits), so that below it the walk
// from the element answers as a lookup of the whole key would, without its
// messages.
uint64_t JsonIndexLimit(size_t a_sizetArray, uint32_t a_u32ArrayParts, size_t a_sizetMember,
                        uint32_t a_u32MemberParts)
{
    // A whole key is the array key, "[", the index digits, "]." and the member key, so three bytes
    // are fixed besides the two keys.
    size_t sizetFixed = a_sizetArray + 3 + a_sizetMember;
    // The whole key has the array key's parts plus the member's, since the index joins the array's
    // last part. No index digit fits when the fixed text alone reaches OS_JSON_KEYMAX.
    if (a_u32ArrayParts + a_u32MemberParts > OS_JSON_KEYPARTS || sizetFixed >= OS_JSON_KEYMAX) {
        return 0;
    }
    uint64_t u64Limit = 1;
    // Each digit that still fits multiplies the limit by ten, until it passes INT32_MAX, beyond
    // which FindIndex never looks. Example: array "items" and member "id" give 10 fixed bytes and
    // room for 245 digits, so the limit is 10^10. With 253 fixed bytes it is 100, and indexes from
    // 100 on build whole keys.
    for (size_t sizetDigits = OS_JSON_KEYMAX - sizetFixed; sizetDigits != 0 && u64Limit <= INT32_MAX; --sizetDigits) {
        u64Limit *= 10;
    }
    return u64Limit;
}

}  // namespace

// Walks the array's elements once; a member key walks from each element as
// the whole key "array[index].member" would. Keys past the limits take the
// whole lookup, which gives the same answer with its messages.
int32_t COsJsonImpl::FindIndex(const char *a_szKey, uint32_t a_u32First, uint32_t a_u32Count)
{
    // Checked before any lookup, since Find needs a loaded root.
    if (m_pwszText == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "json>>> FindKey: empty JSON string...");
        return -1;
    }
    // The key must have the form "array[].member" with both sides non-empty, and the first "[]."
    // splits it. Example: "items[].id" gives the array key "items" and the member "id".
    const char *pszSplit = strstr(a_szKey, "[].");
    if (pszSplit == nullptr || pszSplit == a_szKey || pszSplit[3] == '\0') {
        return -1;
    }
    char szArray[OS_JSON_KEYBUFFER] = {};
    // The array key must fit the buffer together with its terminator.
    if (static_cast<size_t>(pszSplit - a_szKey) >= sizeof(szArray)) {
        return -1;
    }
    memcpy(szArray, a_szKey, static_cast<size_t>(pszSplit - a_szKey));
    const char *pszMember = pszSplit + 3;
    // Looked up without a report; a key that does not name an array gives -1.
    const OsJsonNode *posjsonnodeArray = Find(szArray, 0);
    if (posjsonnodeArray == nullptr || posjsonnodeArray->u32Type != OS_JSON_ARRAY) {
        return -1;
    }
    const char *pszLastDot = strrchr(szArray, '.');
    // When the array key's last part already carries an index, a whole key would put a second
    // index into that part, which JsonPartIndex refuses. The direct walk cannot reproduce that, so
    // every index then takes the whole lookup.
    bool blElementsDirect = strchr(pszLastDot != nullptr ? pszLastDot : szArray, '[') == nullptr;
    JsonKey jsonkeyMember;
    // The length and the part count are checked first, so a member key too long to split goes to
    // the whole lookup without JsonSplitKey's messages.
    bool blMemberSplit = strnlen(pszMember, OS_JSON_KEYMAX + 1) <= OS_JSON_KEYMAX &&
                         JsonCountParts(pszMember) <= OS_JSON_KEYPARTS && JsonSplitKey(pszMember, &jsonkeyMember);
    uint64_t u64Direct = blElementsDirect && blMemberSplit ? JsonIndexLimit(strlen(szArray), JsonCountParts(szArray),
                                                                            strlen(pszMember), jsonkeyMember.u32Parts)
                                                           : 0;
    // Computed in 64 bits, so a_u32First plus a_u32Count cannot wrap.
    uint64_t u64End = uint64_t{a_u32First} + a_u32Count;
    const OsJsonNode *posjsonnodeElement = ElementAt(posjsonnodeArray, a_u32First);
    // A count of 0 means no upper end. Indexes stop at INT32_MAX so that the answer fits the
    // return value.
    for (uint64_t u64 = a_u32First; (a_u32Count == 0 || u64 < u64End) && u64 <= INT32_MAX; ++u64) {
        if (u64 >= u64Direct) {
            char szKey[OS_JSON_KEYBUFFER];
            if (SStrPrintf(szKey, sizeof(szKey), "%s[%" PRIu64 "]", szArray, u64) < 0) {
                return -1;
            }
            const OsJsonNode *posjsonnode = Find(szKey, 0);
            // The end of the array, or an element that is not an object, ends the search with -1
            // instead of being skipped.
            if (posjsonnode == nullptr || posjsonnode->u32Type != OS_JSON_OBJECT) {
                return -1;
            }
            if (SStrCatf(szKey, sizeof(szKey), ".%s", pszMember) < 0) {
                return -1;
            }
            // Any node at the member key counts as found, whatever its type.
            if (Find(szKey, 0) != nullptr) {
                return static_cast<int32_t>(u64);
            }
        } else {
            // The same rule as the whole lookup: the chain's end or a non-object element ends the
            // search.
            if (posjsonnodeElement == nullptr || posjsonnodeElement->u32Type != OS_JSON_OBJECT) {
                return -1;
            }
            if (Walk(posjsonnodeElement->posjsonnodeChild, jsonkeyMember.ajsonkeypart, jsonkeyMember.u32Parts) !=
                nullptr) {
                return static_cast<int32_t>(u64);
            }
        }
        // The element pointer follows the index on every pass, so the direct branch always holds
        // element u64.
        posjsonnodeElement = posjsonnodeElement != nullptr ? posjsonnodeElement->posjsonnodeNext : nullptr;
    }
    return -1;
}

void COsJsonImpl::PushElement(OsJsonNode *a_posjsonnode)
{
    // Once the table has been given up, nothing more is pushed.
    if (m_blNoElementTable) {
        return;
    }
    // A stack that cannot grow gives up the table for the whole document.
    if (!JsonGrowTable(&m_pposjsonnodeStack, &m_u32StackCapacity, m_u32Stack, 1)) {
        m_blNoElementTable = true;
        return;
    }
    m_pposjsonnodeStack[m_u32Stack++] = a_posjsonnode;
}

// Moves the elements of a closed array from the stack to the table.
void COsJsonImpl::CloseArray(OsJsonNode *a_posjsonnode, uint32_t a_u32StackAt)
{
    if (m_blNoElementTable) {
        return;
    }
    // This array's elements are the stack entries above a_u32StackAt, because inner arrays have
    // already removed theirs.
    uint32_t u32Count = m_u32Stack - a_u32StackAt;
    // An empty array asks for no room and so never allocates; it gets u32ElementAt at the current
    // end, with a count of 0.
    if (!JsonGrowTable(&m_pposjsonnodeElements, &m_u32ElementsCapacity, m_u32Elements, u32Count)) {
        m_blNoElementTable = true;
        return;
    }
    if (u32Count != 0) {
        memcpy(m_pposjsonnodeElements + m_u32Elements, m_pposjsonnodeStack + a_u32StackAt,
               size_t{u32Count} * sizeof(OsJsonNode *));
    }
    a_posjsonnode->u32ElementAt = m_u32Elements;
    m_u32Elements += u32Count;
    // Pops this array's entries, which puts the enclosing array's last element back on top.
    m_u32Stack = a_u32StackAt;
}

// After a parse: the stack goes, and so does a table that missed elements.
void COsJsonImpl::EndElementTable()
{
    // The stack is needed only while arrays are open, so it is freed after every parse, good or
    // bad.
    JsonFreeTable(&m_pposjsonnodeStack, &m_u32StackCapacity, &m_u32Stack);
    if (m_blNoElementTable) {
        JsonFreeTable(&m_pposjsonnodeElements, &m_u32ElementsCapacity, &m_u32Elements);
    }
}

// --- Dump and XML ---

namespace {

// Line feeds show as '$'; other control characters go.
void JsonDumpClean(char *a_sz)
{
    // Works in place, since the output never runs ahead of the input. Example: "a\nb\tc" becomes
    // "a$bc".
    char *pszOut = a_sz;
    for (const char *psz = a_sz; *psz != '\0'; ++psz) {
        if (*psz == '\n') {
            *pszOut++ = '$';
        } else if (static_cast<unsigned char>(*psz) >= 0x20) {
            *pszOut++ = *psz;
        }
    }
    *pszOut = '\0';
}

}  // namespace

// One line of the dump: a_szWork holds the value first, then the line.
bool COsJsonImpl::DumpNode(const OsJsonNode *a_posjsonnode, uint32_t a_u32Depth, int32_t a_lNumber, char *a_szWork,
                           uint8_t a_blPrint)
{
    // A node without a name shows as "root". DumpList numbers unnamed nodes other than the root,
    // so only the root shows this name.
    char szName[OS_JSON_KEYBUFFER] = "root";
    if (a_posjsonnode->u32KeyLength != 0) {
        JsonSpan jsonspan = JsonUnquote(m_pwszText, a_posjsonnode->u32KeyStart, a_posjsonnode->u32KeyLength);
        szName[0] = '\0';
        // A name that the converter does not convert into this buffer stops the dump.
        if (jsonspan.u32Length != 0 &&
            COsLocale::CopyUtf8FromUnicode(szName, sizeof(szName), m_pwszText + jsonspan.u32Start,
                                           static_cast<int32_t>(jsonspan.u32Length)) <= 0) {
            return false;
        }
    }
    char *pszValue = a_szWork;
    char *pszLine = a_szWork + OS_JSON_DUMPVALUEMAX + 1;
    uint32_t u32Length = 0;
    // The length is asked for first, so a value over OS_JSON_DUMPVALUEMAX bytes stops the dump
    // instead of being cut. Containers show their whole text, so a large container stops it too.
    if (!GetValue(a_posjsonnode, nullptr, 0, &u32Length) || u32Length > OS_JSON_DUMPVALUEMAX) {
        return false;
    }
    pszValue[0] = '\0';
    if (u32Length != 0 && !GetValue(a_posjsonnode, pszValue, OS_JSON_DUMPVALUEMAX + 1, &u32Length)) {
        return false;
    }
    JsonDumpClean(pszValue);
    // Four spaces a level, cut at the length of s_szdumpspaces.
    uint32_t u32Indent = a_u32Depth * 4 < sizeof(s_szdumpspaces) - 1 ? a_u32Depth * 4 : sizeof(s_szdumpspaces) - 1;
    size_t sizetLine = OS_JSON_DUMPBUFFER - OS_JSON_DUMPVALUEMAX - 1;
    // Array elements show their position, and named nodes show their unquoted name.
    if (a_lNumber >= 0) {
        SStrPrintf(pszLine, sizetLine, "%.*s%d: %s\r\n", static_cast<int>(u32Indent), s_szdumpspaces,
                   static_cast<int>(a_lNumber), pszValue);
    } else {
        SStrPrintf(pszLine, sizetLine, "%.*s%s: %s\r\n", static_cast<int>(u32Indent), s_szdumpspaces, szName,
                   pszValue);
    }
    // Each line goes to the log at error level, and to stdout only when a_blPrint is set.
    OS_LOG(OS_LOGLEVEL_ERROR, "%s", pszLine);
    if (a_blPrint != 0) {
        fputs(pszLine, stdout);
    }
    return true;
}

// A sibling chain in a loop, its children one level deeper; the nesting a
// load allows bounds the recursion.
bool COsJsonImpl::DumpList(const OsJsonNode *a_posjsonnode, uint32_t a_u32Depth, char *a_szWork, uint8_t a_blPrint)
{
    // The position counts every node of the chain, so for an array's elements it is the index.
    int32_t lNumber = 0;
    for (const OsJsonNode *posjsonnode = a_posjsonnode; posjsonnode != nullptr;
         posjsonnode = posjsonnode->posjsonnodeNext, ++lNumber) {
        bool blNameless = posjsonnode->u32KeyLength == 0 && posjsonnode != m_posjsonnodeRoot;
        if (!DumpNode(posjsonnode, a_u32Depth, blNameless ? lNumber : -1, a_szWork, a_blPrint)) {
            if (a_blPrint != 0) {
                printf("\r\nerror>>> %d\r\n", static_cast<int>(a_u32Depth));
            }
            OS_LOG(OS_LOGLEVEL_ERROR, "json>>> Dump: error>>> %d", static_cast<int>(a_u32Depth));
            return false;
        }
        // Each node's children are dumped right after it, one level deeper, before its next
        // sibling.
        if (!DumpList(posjsonnode->posjsonnodeChild, a_u32Depth + 1, a_szWork, a_blPrint)) {
            return false;
        }
    }
    return true;
}

bool COsJsonImpl::XmlList(const OsJsonNode *a_posjsonnode, JsonWriter *a_pjsonwriter, char *a_szScratch,
                          size_t a_sizetScratch)
{
    // One letter per node type, indexed by the type; any type past OS_JSON_NULL takes the first
    // letter.
    static const char s_szLetters[] = "zaosbnu";
    for (const OsJsonNode *posjsonnode = a_posjsonnode; posjsonnode != nullptr;
         posjsonnode = posjsonnode->posjsonnodeNext) {
        uint32_t u32Type = posjsonnode->u32Type <= OS_JSON_NULL ? posjsonnode->u32Type : 0;
        // Room for the letter, the ':' and a name of up to OS_JSON_NAMEMAX bytes with its
        // terminator.
        char szTag[OS_JSON_NAMEMAX + 3] = {s_szLetters[u32Type], '\0'};
        if (posjsonnode->u32KeyLength != 0) {
            JsonSpan jsonspan = JsonUnquote(m_pwszText, posjsonnode->u32KeyStart, posjsonnode->u32KeyLength);
            // A named node's tag is its letter, a ':' and its unquoted name in UTF-8.
            szTag[1] = ':';
            if (jsonspan.u32Length != 0 &&
                COsLocale::CopyUtf8FromUnicode(szTag + 2, OS_JSON_NAMEMAX + 1, m_pwszText + jsonspan.u32Start,
                                               static_cast<int32_t>(jsonspan.u32Length)) <= 0) {
                return false;
            }
        } else if (u32Type != OS_JSON_ARRAY && u32Type != OS_JSON_OBJECT) {
            szTag[0] = 'z';
        }
        a_pjsonwriter->Append("<");
        a_pjsonwriter->Append(szTag);
        a_pjsonwriter->Append(">");
        // A node with children gets them as nested tags; any other node gets its value text, so an
        // empty container writes its brackets.
        if (posjsonnode->posjsonnodeChild != nullptr) {
            if (!XmlList(posjsonnode->posjsonnodeChild, a_pjsonwriter, a_szScratch, a_sizetScratch)) {
                return false;
            }
        } else {
            uint32_t u32Length = 0;
            // The scratch block holds four bytes per unit of the whole text, which is enough for
            // the UTF-8 of any value; a value at or over its size stops the walk.
            if (!GetValue(posjsonnode, nullptr, 0, &u32Length) || u32Length >= a_sizetScratch) {
                return false;
            }
            if (u32Length != 0 && !GetValue(posjsonnode, a_szScratch, static_cast<uint32_t>(a_sizetScratch), &u32Length)) {
                return false;
            }
            // Both walks write the same value text, so the counting pass and the writing pass
            // agree.
            a_pjsonwriter->Append(a_szScratch, u32Length);
        }
        a_pjsonwriter->Append("</");
        a_pjsonwriter->Append(szTag);
        a_pjsonwriter->Append(">");
    }
    return true;
}

// --- Editable copy ---

bool COsJsonImpl::EditJsonLoad(const OsJsonNode *a_posjsonnode, COsLnk *a_poslnk)
{
    for (const OsJsonNode *posjsonnode = a_posjsonnode; posjsonnode != nullptr;
         posjsonnode = posjsonnode->posjsonnodeNext) {
        // Only types ARRAY through NULL are copied; anything else stops the copy with a message.
        if (posjsonnode->u32Type < OS_JSON_ARRAY || posjsonnode->u32Type > OS_JSON_NULL) {
            OS_LOG(OS_LOGLEVEL_ERROR, "unrecognized property...%d", static_cast<int>(posjsonnode->u32Type));
            return false;
        }
        OsJsonEdit osjsonedit = {};
        osjsonedit.u32Type = posjsonnode->u32Type;
        // Names are copied from the key span without stripping, so quotes and pair-form
        // backslashes stay and EditMakeString writes them back as they were.
        JsonCopyUnits(osjsonedit.wszName, OS_JSON_EDITNAME, m_pwszText + posjsonnode->u32KeyStart,
                      posjsonnode->u32KeyLength);
        const char16_t *pwchValue = m_pwszText + posjsonnode->u32ValueStart;
        uint32_t u32Value = posjsonnode->u32ValueLength;
        bool blContainer = posjsonnode->u32Type == OS_JSON_ARRAY || posjsonnode->u32Type == OS_JSON_OBJECT;
        // A container's own text is not kept; its children are copied into its new list after the
        // record has been added.
        if (blContainer) {
            osjsonedit.poslnkChildren = JsonNewEditList();
            if (osjsonedit.poslnkChildren == nullptr) {
                return false;
            }
        } else if (u32Value < OS_JSON_EDITNAME - 1) {
            JsonCopyUnits(osjsonedit.wszValue, OS_JSON_EDITNAME, pwchValue, u32Value);
        } else {
            size_t sizetBytes = (size_t{u32Value} + 1) * sizeof(char16_t);
            osjsonedit.pwszLongValue =
                static_cast<char16_t *>(OsMemAlloc(sizetBytes, __FILE__, __LINE__, OS_LOGFLAG_NORMAL));
            if (osjsonedit.pwszLongValue == nullptr) {
                OS_LOG(OS_LOGLEVEL_ERROR, "OsMemAlloc failed...");
                return false;
            }
            memcpy(osjsonedit.pwszLongValue, pwchValue, size_t{u32Value} * sizeof(char16_t));
        }
        // Once in the list, the record's blocks are the list's to free.
        if (!a_poslnk->Add(&osjsonedit)) {
            JsonFreeEditList(osjsonedit.poslnkChildren);
            if (osjsonedit.pwszLongValue != nullptr) {
                OsMemFree(osjsonedit.pwszLongValue, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
            }
            return false;
        }
        // A failure below leaves the records added so far in the list, and Load frees the whole
        // copy through Free.
        if (blContainer && !EditJsonLoad(posjsonnode->posjsonnodeChild, osjsonedit.poslnkChildren)) {
            return false;
        }
    }
    return true;
}

namespace {

// The indented text of the editable copy, bounded to OS_JSON_EDITTEXTMAX
// units with its terminator.
struct JsonEditText {
    char16_t *pwsz;
    uint32_t u32Length;

    bool Append(const char16_t *a_pwch, uint32_t a_u32Count)
    {
        // The length after appending must stay below OS_JSON_EDITTEXTMAX, which keeps a unit for
        // the terminator. A piece that does not fit fails the text instead of being cut.
        if (u32Length + size_t{a_u32Count} >= OS_JSON_EDITTEXTMAX) {
            return false;
        }
        memcpy(pwsz + u32Length, a_pwch, size_t{a_u32Count} * sizeof(char16_t));
        u32Length += a_u32Count;
        // The text stays terminated after every piece.
        pwsz[u32Length] = 0;
        return true;
    }
    bool Append(const char16_t *a_wsz)
    {
        uint32_t u32Count = 0;
        while (a_wsz[u32Count] != 0) {
            u32Count += 1;
        }
        return Append(a_wsz, u32Count);
    }
    bool Indent(uint32_t a_u32Depth)
    {
        // Four spaces a level, cut at the length of s_wszeditspaces.
        uint32_t u32Spaces = sizeof(s_wszeditspaces) / sizeof(char16_t) - 1;
        return Append(s_wszeditspaces, a_u32Depth * 4 < u32Spaces ? a_u32Depth * 4 : u32Spaces);
    }
    // ",\r\n" before a closing bracket or the end becomes "\r\n".
    void DropSeparator()
    {
        // Example: "1,\r\n" becomes "1\r\n" and the length drops by one. A text shorter than three
        // units, or one without a trailing separator, is left alone.
        if (u32Length >= OS_JSON_SEPARATORLENGTH && pwsz[u32Length - 3] == u',' && pwsz[u32Length - 2] == u'\r' &&
            pwsz[u32Length - 1] == u'\n') {
            pwsz[u32Length - 3] = u'\r';
            pwsz[u32Length - 2] = u'\n';
            pwsz[u32Length - 1] = 0;
            u32Length -= 1;
        }
    }
};

bool JsonEditList(COsLnk *a_poslnk, uint32_t a_u32Depth, JsonEditText *a_pjsonedittext);

bool JsonEditRecord(const OsJsonEdit *a_posjsonedit, uint32_t a_u32Depth, JsonEditText *a_pjsonedittext)
{
    // An empty name marks a node without a name, such as an array element, and a container is then
    // written without one.
    bool blNamed = a_posjsonedit->wszName[0] != 0;
    if (!a_pjsonedittext->Indent(a_u32Depth)) {
        return false;
    }
    if (a_posjsonedit->u32Type == OS_JSON_ARRAY || a_posjsonedit->u32Type == OS_JSON_OBJECT) {
        bool blArray = a_posjsonedit->u32Type == OS_JSON_ARRAY;
        if (blNamed && !(a_pjsonedittext->Append(a_posjsonedit->wszName) && a_pjsonedittext->Append(u": "))) {
            return false;
        }
        // Children are written one level deeper, then the last child's separator is dropped before
        // the closer.
        if (!a_pjsonedittext->Append(blArray ? u"[\r\n" : u"{\r\n") ||
            !JsonEditList(a_posjsonedit->poslnkChildren, a_u32Depth + 1, a_pjsonedittext)) {
            return false;
        }
        a_pjsonedittext->DropSeparator();
        // Every record ends with ",\r\n", and the caller drops the last one of each list.
        return a_pjsonedittext->Indent(a_u32Depth) && a_pjsonedittext->Append(blArray ? u"],\r\n" : u"},\r\n");
    }
    // Any type other than the containers and STRING through NULL fails the text.
    if (a_posjsonedit->u32Type < OS_JSON_STRING || a_posjsonedit->u32Type > OS_JSON_NULL) {
        return false;
    }
    const char16_t *pwszValue =
        a_posjsonedit->pwszLongValue != nullptr ? a_posjsonedit->pwszLongValue : a_posjsonedit->wszValue;
    // A scalar writes its name and ": " even when the name is empty, then its raw value text.
    return a_pjsonedittext->Append(a_posjsonedit->wszName) && a_pjsonedittext->Append(u": ") &&
           a_pjsonedittext->Append(pwszValue) && a_pjsonedittext->Append(u",\r\n");
}

bool JsonEditList(COsLnk *a_poslnk, uint32_t a_u32Depth, JsonEditText *a_pjsonedittext)
{
    // An absent list, such as after EditClear, writes nothing and succeeds.
    if (a_poslnk == nullptr) {
        return true;
    }
    bool blDone = true;
    auto *posjsonedit = static_cast<const OsJsonEdit *>(a_poslnk->GetFirst(__func__, __FILE__, __LINE__, 1));
    // Stops at the first record that fails, and unlocks the list in either case.
    for (; posjsonedit != nullptr && blDone;
         posjsonedit = static_cast<const OsJsonEdit *>(a_poslnk->GetNext(posjsonedit))) {
        blDone = JsonEditRecord(posjsonedit, a_u32Depth, a_pjsonedittext);
    }
    a_poslnk->Unlock();
    return blDone;
}

// A text EditMakeString handed out earlier: a tracked block at least as
// large as the ones it makes.
bool JsonIsEditText(char16_t *a_pwsz)
{
    // Asks the memory manager about the block, which must be tracked, start exactly at a_pwsz and
    // hold at least OS_JSON_EDITTEXTMAX units. Without a memory manager, no text passes.
    OsMemSettings osmemsettings = {};
    return g_posmem != nullptr && g_posmem->OsMemGetSettings(a_pwsz, &osmemsettings, 1) == OS_STS_SUCCESS &&
           osmemsettings.pvAddress == a_pwsz &&
           osmemsettings.sizetSize >= size_t{OS_JSON_EDITTEXTMAX} * sizeof(char16_t);
}

}  // namespace

// --- COsJson ---

namespace {

COsJsonImpl *JsonImplOf(COsJsonImpl *a_posjsonimpl, int a_lLine)
{
    // A null implementation is reported at the caller's line as an assert; each public call then
    // fails or returns without doing anything.
    if (a_posjsonimpl == nullptr) {
        OS_LOG_AT(__FILE__, a_lLine, OS_LOGLEVEL_ASSERT, "null impl...");
    }
    return a_posjsonimpl;
}

}  // namespace

// The implementation comes from a non-throwing new. On failure it stays null, and every later call
// fails through JsonImplOf.
COsJson::COsJson() : m_posjsonimpl(new (std::nothrow) COsJsonImpl())
{
    if (m_posjsonimpl == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OsMemNew failed...");
        return;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p  size:%7d  new %s", static_cast<void *>(m_posjsonimpl),
                 static_cast<int>(sizeof(COsJsonImpl)), "COsJsonImpl");
}

COsJson::~COsJson()
{
    if (m_posjsonimpl == nullptr) {
        return;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p delete-object", static_cast<void *>(m_posjsonimpl));
    // Free releases the document's blocks, and the object itself is deleted after.
    m_posjsonimpl->Free();
    delete m_posjsonimpl;
}

bool COsJson::Load(const char *a_szText, uint32_t *a_pu32ErrorPosition, uint8_t a_blEdit)
{
    COsJsonImpl *posjsonimpl = JsonImplOf(m_posjsonimpl, __LINE__);
    if (posjsonimpl == nullptr) {
        return false;
    }
    if (a_pu32ErrorPosition != nullptr) {
        *a_pu32ErrorPosition = 0;
    }
    // A new load always discards the previous document and editable copy first.
    posjsonimpl->Free();
    // The edit list is made before the text is examined, so a null text still leaves an empty
    // editable copy.
    if (a_blEdit != 0 && (posjsonimpl->m_poslnkEdit = JsonNewEditList()) == nullptr) {
        return false;
    }
    // A null text loads no document but succeeds; Get then reports an empty JSON string.
    if (a_szText == nullptr) {
        return true;
    }
    // strnlen stops one past OS_JSON_TEXTMAX, so an over-long text is refused without being
    // measured in full.
    size_t sizetText = strnlen(a_szText, size_t{OS_JSON_TEXTMAX} + 1);
    if (sizetText > OS_JSON_TEXTMAX) {
        OS_LOG(OS_LOGLEVEL_ERROR, "json>>> Load: text is too long...");
        posjsonimpl->Free();
        return false;
    }
    // Two bytes per source byte, because UTF-8 never yields more UTF-16 units than it has bytes,
    // plus spare room for the terminator.
    posjsonimpl->m_pwszText =
        static_cast<char16_t *>(OsMemAlloc(2 * sizetText + 8, __FILE__, __LINE__, OS_LOGFLAG_NORMAL));
    if (posjsonimpl->m_pwszText == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "json>>> Load: OsMemAlloc failed...");
        posjsonimpl->Free();
        return false;
    }
    // ASCII text is widened directly and counted as its length plus one, the form of the
    // converter's answer; other text is converted afresh. An empty text skips both and gives
    // length 0, which Deserialize refuses.
    int32_t lDone = sizetText == 0 || JsonWidenAscii(a_szText, sizetText, posjsonimpl->m_pwszText)
                        ? static_cast<int32_t>(sizetText) + 1
                        : COsLocale::CopyStringFromUtf8(posjsonimpl->m_pwszText, sizetText + 2, a_szText);
    // A converter failure gives length 0, which Deserialize then refuses.
    posjsonimpl->m_u32TextLength = lDone > 0 ? static_cast<uint32_t>(lDone - 1) : 0;
    // The caller's text is only borrowed, for DeserializeFail's messages.
    posjsonimpl->m_szSource = a_szText;
    posjsonimpl->m_u32Position = 0;
    posjsonimpl->m_u32Depth = 0;
    bool blParsed = posjsonimpl->Deserialize();
    // Runs after both outcomes, so the stack never outlives a parse.
    posjsonimpl->EndElementTable();
    if (!blParsed) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "json>>> Load: Deserialize failed...");
        // The position is in UTF-16 units of the converted text, which differ from byte offsets
        // where the text is not ASCII.
        if (a_pu32ErrorPosition != nullptr) {
            *a_pu32ErrorPosition = posjsonimpl->m_u32Position;
        }
        posjsonimpl->Free();
        return false;
    }
    // The editable copy is made from the whole tree only after a good parse; if that copy fails,
    // the document is discarded too.
    if (a_blEdit != 0 && !posjsonimpl->EditJsonLoad(posjsonimpl->m_posjsonnodeRoot, posjsonimpl->m_poslnkEdit)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "json>>> Load: EditJsonLoad failed...");
        posjsonimpl->Free();
        return false;
    }
    return true;
}

bool COsJson::Get(const char *a_szKey, char *a_szValue, uint32_t a_u32ValueSize, uint32_t *a_pu32Type,
                  uint8_t a_blReport, uint32_t *a_pu32Length)
{
    COsJsonImpl *posjsonimpl = JsonImplOf(m_posjsonimpl, __LINE__);
    if (posjsonimpl == nullptr) {
        return false;
    }
    uint32_t u32Type = 0;
    uint32_t u32Length = 0;
    // Null type or length pointers are pointed at locals, so the code below can write them
    // unconditionally.
    uint32_t *pu32Type = a_pu32Type != nullptr ? a_pu32Type : &u32Type;
    uint32_t *pu32Length = a_pu32Length != nullptr ? a_pu32Length : &u32Length;
    *pu32Type = 0;
    *pu32Length = 0;
    // The whole buffer is cleared first, so any failure below leaves an empty string.
    if (a_szValue != nullptr && a_u32ValueSize != 0) {
        memset(a_szValue, 0, a_u32ValueSize);
    }
    if (a_szKey == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "json>>> Get: null argument...");
        return false;
    }
    if (posjsonimpl->m_pwszText == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "json>>> Get: empty JSON string...");
        return false;
    }
    // An empty key answers with the whole document's text and the root's type.
    if (a_szKey[0] == '\0') {
        *pu32Type = posjsonimpl->m_posjsonnodeRoot->u32Type;
        return posjsonimpl->GetWhole(a_szValue, a_u32ValueSize, pu32Length);
    }
    // A key that is not found returns false, with type and length 0.
    const OsJsonNode *posjsonnode = posjsonimpl->Find(a_szKey, a_blReport);
    if (posjsonnode == nullptr) {
        return false;
    }
    *pu32Type = posjsonnode->u32Type;
    // The type is set even when the value then fails to fit.
    return posjsonimpl->GetValue(posjsonnode, a_szValue, a_u32ValueSize, pu32Length);
}

int32_t COsJson::FindKey(const char *a_szKey, uint32_t a_u32First, uint32_t a_u32Count)
{
    COsJsonImpl *posjsonimpl = JsonImplOf(m_posjsonimpl, __LINE__);
    if (posjsonimpl == nullptr || a_szKey == nullptr) {
        return -1;
    }
    return posjsonimpl->FindIndex(a_szKey, a_u32First, a_u32Count);
}

int32_t COsJson::FindKeyGet(const char *a_szKey, uint32_t a_u32First, uint32_t a_u32Count, char *a_szValue,
                            uint32_t a_u32ValueSize, uint32_t *a_pu32Type, uint8_t a_blReport, uint32_t *a_pu32Length)
{
    COsJsonImpl *posjsonimpl = JsonImplOf(m_posjsonimpl, __LINE__);
    if (posjsonimpl == nullptr || a_szKey == nullptr) {
        return -1;
    }
    // The index search decides first; only then is the whole key built and fetched, under Get's
    // reporting rules.
    int32_t lIndex = posjsonimpl->FindIndex(a_szKey, a_u32First, a_u32Count);
    if (lIndex < 0) {
        return -1;
    }
    const char *pszSplit = strstr(a_szKey, "[].");
    char szKey[OS_JSON_KEYBUFFER];
    // Rebuilds "array[index].member" from the original key. Example: "items[].id" with index 3
    // becomes "items[3].id".
    if (SStrPrintf(szKey, sizeof(szKey), "%.*s[%d].%s", static_cast<int>(pszSplit - a_szKey), a_szKey,
                   static_cast<int>(lIndex), pszSplit + 3) < 0) {
        return -1;
    }
    // Returns the index only when Get also succeeds, so a buffer too small for the value gives -1.
    return Get(szKey, a_szValue, a_u32ValueSize, a_pu32Type, a_blReport, a_pu32Length) ? lIndex : -1;
}

void COsJson::Dump(uint8_t a_blPrint)
{
    COsJsonImpl *posjsonimpl = JsonImplOf(m_posjsonimpl, __LINE__);
    // There is nothing to dump before a good load.
    if (posjsonimpl == nullptr || posjsonimpl->m_posjsonnodeRoot == nullptr) {
        return;
    }
    auto *pszWork = static_cast<char *>(OsMemAlloc(OS_JSON_DUMPBUFFER, __FILE__, __LINE__, OS_LOGFLAG_NORMAL));
    if (pszWork == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "json>>> Dump: OsMemAlloc failed...");
        return;
    }
    // The dump's result is not returned; a failure shows in the log, and on stdout when printing.
    posjsonimpl->DumpList(posjsonimpl->m_posjsonnodeRoot, 0, pszWork, a_blPrint);
    OsMemFree(pszWork, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
}

bool COsJson::ToXml(char **a_pszXml)
{
    COsJsonImpl *posjsonimpl = JsonImplOf(m_posjsonimpl, __LINE__);
    if (posjsonimpl == nullptr || a_pszXml == nullptr || posjsonimpl->m_posjsonnodeRoot == nullptr) {
        return false;
    }
    *a_pszXml = nullptr;
    // Four bytes per unit bounds the UTF-8 of any value span taken from the text.
    size_t sizetScratch = 4 * size_t{posjsonimpl->m_u32TextLength} + 1;
    auto *pszScratch = static_cast<char *>(OsMemAlloc(sizetScratch, __FILE__, __LINE__, OS_LOGFLAG_NORMAL));
    if (pszScratch == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OsMemAlloc failed...");
        return false;
    }
    // The first walk sizes the output, the second writes it.
    JsonWriter jsonwriter = {};
    bool blDone = posjsonimpl->XmlList(posjsonimpl->m_posjsonnodeRoot, &jsonwriter, pszScratch, sizetScratch);
    if (blDone) {
        // The second walk gets exactly the counted length plus one byte.
        jsonwriter.sizetCapacity = jsonwriter.sizetLength + 1;
        jsonwriter.sizetLength = 0;
        jsonwriter.pszOut =
            static_cast<char *>(OsMemAlloc(jsonwriter.sizetCapacity, __FILE__, __LINE__, OS_LOGFLAG_NORMAL));
        if (jsonwriter.pszOut == nullptr) {
            OS_LOG(OS_LOGLEVEL_ERROR, "OsMemAlloc failed...");
        }
        // The second walk writes what the first one counted, since both read the same unchanged
        // tree.
        blDone = jsonwriter.pszOut != nullptr &&
                 posjsonimpl->XmlList(posjsonimpl->m_posjsonnodeRoot, &jsonwriter, pszScratch, sizetScratch);
    }
    OsMemFree(pszScratch, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    if (!blDone) {
        if (jsonwriter.pszOut != nullptr) {
            OsMemFree(jsonwriter.pszOut, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
        }
        return false;
    }
    *a_pszXml = jsonwriter.pszOut;
    return true;
}

void COsJson::EditClear()
{
    COsJsonImpl *posjsonimpl = JsonImplOf(m_posjsonimpl, __LINE__);
    if (posjsonimpl == nullptr) {
        return;
    }
    // Only the editable copy goes; the parsed document stays and Get still works.
    JsonFreeEditList(posjsonimpl->m_poslnkEdit);
    posjsonimpl->m_poslnkEdit = nullptr;
}

bool COsJson::EditMakeString(char16_t **a_ppwszText)
{
    COsJsonImpl *posjsonimpl = JsonImplOf(m_posjsonimpl, __LINE__);
    if (posjsonimpl == nullptr || a_ppwszText == nullptr) {
        return false;
    }
    // A text passed in must be one that EditMakeString allocated, as JsonIsEditText checks; any
    // other pointer is refused and left untouched.
    if (*a_ppwszText != nullptr && !JsonIsEditText(*a_ppwszText)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "json>>> EditMakeString: not a text of ours...");
        return false;
    }
    if (*a_ppwszText == nullptr) {
        *a_ppwszText = static_cast<char16_t *>(
            OsMemAlloc(size_t{OS_JSON_EDITTEXTMAX} * sizeof(char16_t), __FILE__, __LINE__, OS_LOGFLAG_NORMAL));
        if (*a_ppwszText == nullptr) {
            OS_LOG(OS_LOGLEVEL_ERROR, "OsMemAlloc failed...");
            return false;
        }
    }
    JsonEditText jsonedittext = {*a_ppwszText, 0};
    // Appends after what the text already holds; its length is found at its first zero unit, and
    // is at most OS_JSON_EDITTEXTMAX - 1.
    while (jsonedittext.u32Length < OS_JSON_EDITTEXTMAX - 1 && jsonedittext.pwsz[jsonedittext.u32Length] != 0) {
        jsonedittext.u32Length += 1;
    }
    if (JsonEditList(posjsonimpl->m_poslnkEdit, 0, &jsonedittext)) {
        // The last separator of the top list is dropped, as each container drops its own.
        jsonedittext.DropSeparator();
        return true;
    }
    // On failure the text, whether new or passed in, is freed and the pointer cleared.
    OsMemFree(*a_ppwszText, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    *a_ppwszText = nullptr;
    return false;
}

bool COsJson::EditAdd(const char *a_szKey)
{
    if (JsonImplOf(m_posjsonimpl, __LINE__) == nullptr) {
        return false;
    }
    // Adding is refused in every case, after a message naming the key.
    OS_LOG(OS_LOGLEVEL_ERROR, "json>>> EditAdd: adding is not supported...%s", a_szKey != nullptr ? a_szKey : "(null)");
    return false;
}

namespace {

int JsonHexDigit(char a_ch)
{
    if (a_ch >= '0' && a_ch <= '9') {
        return a_ch - '0';
    }
    // ORing with 0x20 folds 'A' to 'F' into 'a' to 'f', so either case is read.
    if ((a_ch | 0x20) >= 'a' && (a_ch | 0x20) <= 'f') {
        return (a_ch | 0x20) - 'a' + 10;
    }
    return -1;
}

// The four hex digits after "\u", or -1.
int32_t JsonHexUnit(const char *a_szHex)
{
    int32_t lUnit = 0;
    // Any unit that is not hex, the terminator included, stops the read, so it never goes past the
    // string's end.
    for (int i = 0; i < 4; ++i) {
        int lDigit = JsonHexDigit(a_szHex[i]);
        if (lDigit < 0) {
            return -1;
        }
        lUnit = lUnit * 16 + lDigit;
    }
    return lUnit;
}

// The code point of the escape at a_szText ("\u..." or a pair of them),
// with the characters it takes; -1 for a bad or lone surrogate or a zero.
int32_t JsonCodePoint(const char *a_szText, size_t *a_psizetTaken)
{
    int32_t lUnit = JsonHexUnit(a_szText + 2);
    *a_psizetTaken = 6;
    // A bad hex group, a zero unit and a lone low surrogate all fail.
    if (lUnit <= 0 || (lUnit >= 0xDC00 && lUnit <= 0xDFFF)) {
        return -1;
    }
    if (lUnit < 0xD800 || lUnit > 0xDBFF) {
        return lUnit;
    }
    if (a_szText[6] != '\\' || a_szText[7] != 'u') {
        return -1;
    }
    int32_t lLow = JsonHexUnit(a_szText + 8);
    // The second group must be a low surrogate; anything else, a bad group included, fails.
    if (lLow < 0xDC00 || lLow > 0xDFFF) {
        return -1;
    }
    *a_psizetTaken = 12;
    return 0x10000 + ((lUnit - 0xD800) << 10) + (lLow - 0xDC00);
}

size_t JsonUtf8(int32_t a_lCodePoint, char *a_pchOut)
{
    // Standard UTF-8 by range: one byte below 0x80, two below 0x800, three below 0x10000 and four
    // otherwise. Example: 0xE9 becomes 0xC3 0xA9.
    auto u32 = static_cast<uint32_t>(a_lCodePoint);
    if (u32 < 0x80) {
        a_pchOut[0] = static_cast<char>(u32);
        return 1;
    }
    if (u32 < 0x800) {
        a_pchOut[0] = static_cast<char>(0xC0 | (u32 >> 6));
        a_pchOut[1] = static_cast<char>(0x80 | (u32 & 0x3F));
        return 2;
    }
    if (u32 < 0x10000) {
        a_pchOut[0] = static_cast<char>(0xE0 | (u32 >> 12));
        a_pchOut[1] = static_cast<char>(0x80 | ((u32 >> 6) & 0x3F));
        a_pchOut[2] = static_cast<char>(0x80 | (u32 & 0x3F));
        return 3;
    }
    a_pchOut[0] = static_cast<char>(0xF0 | (u32 >> 18));
    a_pchOut[1] = static_cast<char>(0x80 | ((u32 >> 12) & 0x3F));
    a_pchOut[2] = static_cast<char>(0x80 | ((u32 >> 6) & 0x3F));
    a_pchOut[3] = static_cast<char>(0x80 | (u32 & 0x3F));
    return 4;
}

} // namespace

bool OsJsonValueUnescape(char *a_szDst, size_t a_sizetDst, const char *a_szValue)
{
    // No buffer, no room or no value fails at once, without writing anything.
    if (a_szDst == nullptr || a_sizetDst == 0 || a_szValue == nullptr) {
        return false;
    }
    // Paired tables: the escape letter at position i of s_szFrom decodes to the byte at position i
    // of s_szTo.
    static const char s_szFrom[] = "\"\\/bfnrt";
    static const char s_szTo[] = "\"\\/\b\f\n\r\t";
    // Decoding never lengthens, so the value may be the destination.
    size_t sizetOut = 0;
    for (size_t sizetIn = 0; a_szValue[sizetIn] != '\0';) {
        char achChar[4] = {a_szValue[sizetIn]};
        size_t sizetChar = 1;
        size_t sizetTaken = 1;
        if (a_szValue[sizetIn] == '\\') {
            // The end of the value is excluded first, because strchr would match the table's own
            // terminator.
            const char *pszFrom = a_szValue[sizetIn + 1] != '\0' ? strchr(s_szFrom, a_szValue[sizetIn + 1]) : nullptr;
            int32_t lCodePoint = a_szValue[sizetIn + 1] == 'u' ? JsonCodePoint(a_szValue + sizetIn, &sizetTaken) : -1;
            if (pszFrom == nullptr && lCodePoint < 0) {
                OS_LOG(OS_LOGLEVEL_ERROR, "json>>> OsJsonValueUnescape: bad escape at (%zu)...", sizetIn);
                a_szDst[0] = '\0';
                return false;
            }
            if (pszFrom != nullptr) {
                achChar[0] = s_szTo[pszFrom - s_szFrom];
                sizetTaken = 2;
            } else {
                sizetChar = JsonUtf8(lCodePoint, achChar);
            }
        }
        // Room is kept for the terminator; a value that does not fit fails with the destination
        // cleared instead of being cut.
        if (sizetOut + sizetChar >= a_sizetDst) {
            OS_LOG(OS_LOGLEVEL_ERROR, "json>>> OsJsonValueUnescape: data overflow...");
            a_szDst[0] = '\0';
            return false;
        }
        memcpy(a_szDst + sizetOut, achChar, sizetChar);
        sizetOut += sizetChar;
        sizetIn += sizetTaken;
    }
    a_szDst[sizetOut] = '\0';
    return true;
}

bool OsJsonValueEscape(char *a_szDst, size_t a_sizetDst, const char *a_szValue)
{
    if (a_szDst == nullptr || a_sizetDst == 0 || a_szValue == nullptr) {
        return false;
    }
    // Paired tables: the byte at position i of s_szFrom is written as a backslash and the letter
    // at position i of s_szTo. '/' passes unescaped.
    static const char s_szFrom[] = "\"\\\b\f\n\r\t";
    static const char s_szTo[] = "\"\\bfnrt";
    size_t sizetOut = 0;
    for (const char *psz = a_szValue; *psz != '\0'; ++psz) {
        char achChar[8] = {*psz};
        size_t sizetChar = 1;
        const char *pszFrom = strchr(s_szFrom, *psz);
        if (pszFrom != nullptr) {
            achChar[0] = '\\';
            achChar[1] = s_szTo[pszFrom - s_szFrom];
            sizetChar = 2;
        } else if (static_cast<unsigned char>(*psz) < 0x20) {
            snprintf(achChar, sizeof(achChar), "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(*psz)));
            sizetChar = 6;
        }
        // Escaping can grow a value sixfold, so the destination must not be the value itself. A
        // value that does not fit fails with the destination cleared.
        if (sizetOut + sizetChar >= a_sizetDst) {
            OS_LOG(OS_LOGLEVEL_ERROR, "json>>> OsJsonValueEscape: data overflow...");
            a_szDst[0] = '\0';
            return false;
        }
        memcpy(a_szDst + sizetOut, achChar, sizetChar);
        sizetOut += sizetChar;
    }
    a_szDst[sizetOut] = '\0';
    return true;
}
