/*
 * Packs an XML document into a compact byte form and unpacks it back to indented text, optionally
 * using a shared dictionary of NUL-separated words. Packing loads the text into a COsXml and walks
 * its first element in pre-order. It writes a name token for each element, a value token after
 * each leaf (a number, a dictionary word or literal text), and a tag-end byte when a nested
 * element's children run out. Each token's low four bits give its kind: a literal token spends a
 * whole code byte, while a dictionary token folds its code into a two-byte word. Unpacking reads
 * the tokens in order into one fixed 64 KiB buffer, keeps a stack of open names so each end tag
 * matches its start tag, and closes each leaf right after its value.
 */
#include "os_cosxmlpack.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosxml.h"
#include "os_cosxmltext.h"

namespace {

// At most ten names may be open at once, in packing and unpacking alike.
constexpr int32_t OS_XML_PACKLEVELS = 10;
// Buffer sizes, NUL included, for one element name and one leaf value; packing fails when
// NodeGetName or NodeGetData does not succeed into them.
constexpr size_t OS_XML_PACKNAME = 64;
constexpr size_t OS_XML_PACKVALUE = 1024;
// Unpacked text goes into one buffer of this size, so it holds at most 65,535 characters plus the
// NUL.
constexpr size_t OS_XML_UNPACKSIZE = 65536;
constexpr int32_t OS_XML_UNPACKTABS = 20;
// Largest dictionary offset a token word can carry: twelve bits above the four-bit code, so 4095
// << 4 = 0xFFF0 still fits in 16 bits.
constexpr size_t OS_XML_MAXOFFSET = 4095;

// The built-in dictionary: no entry.
const char g_szNoDictionary[] = "";

// Offset of the entry equal to a_szText, or -1.
int64_t XmlDictionaryFind(const char *a_szDictionary, const char *a_szText)
{
    // Each step skips an entry and its NUL, and the list ends at the first empty entry. Example:
    // in "ab\0cd\0\0", "cd" is found at offset 3.
    for (size_t sizetOffset = 0; a_szDictionary[sizetOffset] != '\0';
         sizetOffset += strlen(a_szDictionary + sizetOffset) + 1) {
        if (strcmp(a_szDictionary + sizetOffset, a_szText) == 0) {
            return static_cast<int64_t>(sizetOffset);
        }
    }
    return -1;
}

// Offset of the empty string that ends the dictionary: every entry starts below it.
size_t XmlDictionaryEnd(const char *a_szDictionary)
{
    size_t sizetOffset = 0;
    while (a_szDictionary[sizetOffset] != '\0') {
        sizetOffset += strlen(a_szDictionary + sizetOffset) + 1;
    }
    return sizetOffset;
}

// ---------------------------------------------------------------------------
// Packing

struct XmlPackOut {
    // The packed buffer, its allocated size and the bytes written so far; sizetLength never passes
    // sizetCapacity.
    uint8_t *pu8;
    size_t sizetCapacity;
    size_t sizetLength;
};

bool XmlPackPut(XmlPackOut &a_out, const void *a_pv, size_t a_sizetLength)
{
    // The check compares against the room left rather than adding to sizetLength, so the sum
    // cannot wrap. A token that does not fit whole writes nothing.
    if (a_sizetLength > a_out.sizetCapacity - a_out.sizetLength) {
        OS_LOG(OS_LOGLEVEL_ERROR, "overflow...");
        return false;
    }
    memcpy(a_out.pu8 + a_out.sizetLength, a_pv, a_sizetLength);
    a_out.sizetLength += a_sizetLength;
    return true;
}

// The word is little-endian, with the offset in the top twelve bits and the token code in the low
// four, so the code lands in the low nibble of the first byte, just where a code byte would put
// it. Example: offset 10 with code 3 gives 0x00A3, written A3 00.
bool XmlPackDictionaryWord(XmlPackOut &a_out, int64_t a_s64Offset, uint8_t a_u8Code)
{
    if (a_s64Offset > static_cast<int64_t>(OS_XML_MAXOFFSET)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "offset overflow...");
        return false;
    }
    uint16_t u16Word = static_cast<uint16_t>((a_s64Offset << 4) | a_u8Code);
    uint8_t au8Word[2] = {static_cast<uint8_t>(u16Word & 0xFF), static_cast<uint8_t>(u16Word >> 8)};
    return XmlPackPut(a_out, au8Word, sizeof(au8Word));
}

// A code byte, then the text and its NUL.
bool XmlPackLiteral(XmlPackOut &a_out, uint8_t a_u8Code, const char *a_szText)
{
    return XmlPackPut(a_out, &a_u8Code, 1) && XmlPackPut(a_out, a_szText, strlen(a_szText) + 1);
}

// A name found in the dictionary becomes a word whose code is one above a_u8Code; any other name
// becomes a literal token with a_u8Code itself.
bool XmlPackName(XmlPackOut &a_out, const char *a_szDictionary, const char *a_szName, uint8_t a_u8Code)
{
    int64_t s64Offset = XmlDictionaryFind(a_szDictionary, a_szName);
    if (s64Offset >= 0) {
        return XmlPackDictionaryWord(a_out, s64Offset, static_cast<uint8_t>(a_u8Code + 1));
    }
    return XmlPackLiteral(a_out, a_u8Code, a_szName);
}

// Fewest bytes: 1 down to -255, 2 down to -65,535, 3 down to -16,777,215.
bool XmlPackNumber(XmlPackOut &a_out, int32_t a_lValue)
{
    size_t sizetBytes;
    uint8_t u8Code;
    // Negative values choose the byte count from their magnitude, and unpacking sign-extends from
    // those bytes. Example: 300 takes two bytes, code UNSIGNED + 1, bytes 2C 01; -256 takes two
    // bytes, 00 FF.
    if (a_lValue >= 0) {
        sizetBytes = a_lValue < 0x100 ? 1 : a_lValue < 0x10000 ? 2 : a_lValue < 0x1000000 ? 3 : 4;
        u8Code = static_cast<uint8_t>(OS_XML_PACKTOKEN_UNSIGNED + sizetBytes - 1);
    } else {
        sizetBytes = a_lValue >= -0xFF ? 1 : a_lValue >= -0xFFFF ? 2 : a_lValue >= -0xFFFFFF ? 3 : 4;
        u8Code = static_cast<uint8_t>(OS_XML_PACKTOKEN_NEGATIVE + sizetBytes - 1);
    }
    // The low sizetBytes bytes of the two's-complement value follow the code, lowest first. The
    // unused slots of au8Token stay zero and are never written out.
    uint32_t u32Value = static_cast<uint32_t>(a_lValue);
    uint8_t au8Token[5] = {u8Code};
    for (size_t l = 0; l < sizetBytes; ++l) {
        au8Token[l + 1] = static_cast<uint8_t>(u32Value >> (8 * l));
    }
    return XmlPackPut(a_out, au8Token, sizetBytes + 1);
}

// Only a text that unpacking prints back the same is a number: no sign
// '+', no leading zeros or blanks, no "-0", nothing beyond 32 bits.
bool XmlIsPackableNumber(const char *a_szValue, int32_t *a_plValue)
{
    if (a_szValue[0] == '\0') {
        return false;
    }
    // The parsed value is printed back and must equal the text exactly. Example: "007" parses to 7
    // and prints as "7", so it stays text.
    int32_t lValue = OsXmlStrtol32(a_szValue, nullptr);
    char szPrinted[16];
    if (lValue >= 0) {
        snprintf(szPrinted, sizeof(szPrinted), "%u", static_cast<unsigned>(lValue));
    } else {
        snprintf(szPrinted, sizeof(szPrinted), "%d", lValue);
    }
    *a_plValue = lValue;
    return strcmp(szPrinted, a_szValue) == 0;
}

// Forms are tried in order: number, dictionary word, literal. On unpacking, a literal value comes
// back wrapped in CDATA and a dictionary value comes back plain.
bool XmlPackValue(XmlPackOut &a_out, const char *a_szDictionary, const char *a_szValue)
{
    int32_t lValue;
    if (XmlIsPackableNumber(a_szValue, &lValue)) {
        return XmlPackNumber(a_out, lValue);
    }
    int64_t s64Offset = XmlDictionaryFind(a_szDictionary, a_szValue);
    if (s64Offset >= 0) {
        return XmlPackDictionaryWord(a_out, s64Offset, OS_XML_PACKTOKEN_TEXT_DICTIONARY);
    }
    return XmlPackLiteral(a_out, OS_XML_PACKTOKEN_TEXT, a_szValue);
}

// The leaf's name and value; the cursor stays on the leaf.
bool XmlPackLeaf(COsXml &a_osxml, XmlPackOut &a_out, const char *a_szDictionary, const char *a_szName)
{
    char szValue[OS_XML_PACKVALUE];
    // Only leaves carry a value; the text of an element that has children is never read.
    if (a_osxml.NodeGetData(szValue, sizeof(szValue), false) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "value too long to pack...<%s>", a_szName);
        return false;
    }
    return XmlPackName(a_out, a_szDictionary, a_szName, OS_XML_PACKTOKEN_LEAF) &&
           XmlPackValue(a_out, a_szDictionary, szValue);
}

// Pre-order over the first element: children before the next sibling,
// a tag end where a level runs out, done back at the top.
bool XmlPackWalk(COsXml &a_osxml, XmlPackOut &a_out, const char *a_szDictionary)
{
    // Counts tag tokens written and not yet ended. The walk returns when this count climbs back to
    // zero, so siblings of the first element are never packed.
    int32_t lLevels = 0;
    for (;;) {
        char szName[OS_XML_PACKNAME];
        if (a_osxml.NodeGetName(szName, sizeof(szName)) != OS_STS_SUCCESS) {
            OS_LOG(OS_LOGLEVEL_ERROR, "name too long to pack...");
            return false;
        }
        // This check runs before a leaf as well as before a tag. The deepest leaf therefore sits
        // under nine tags, so no more than ten names are ever open, the same bound the unpacker's
        // name stack holds.
        if (lLevels >= OS_XML_PACKLEVELS) {
            OS_LOG(OS_LOGLEVEL_ERROR, "nesting too deep to pack...<%s>", szName);
            return false;
        }
        // The push saves the position to return to if a child exists. With no child it is popped
        // at once and the element is packed as a leaf.
        a_osxml.NodePush();
        if (a_osxml.NodeChild() == OS_STS_SUCCESS) {
            if (!XmlPackName(a_out, a_szDictionary, szName, OS_XML_PACKTOKEN_TAG)) {
                return false;
            }
            lLevels += 1;
            continue;
        }
        a_osxml.NodePop();
        if (!XmlPackLeaf(a_osxml, a_out, a_szDictionary, szName)) {
            return false;
        }
        // Climb: move to the next sibling if there is one, otherwise pop to the parent and end its
        // tag, until a sibling is found or the top is reached. A leaf writes no tag end, because
        // the unpacker closes it after its value.
        for (;;) {
            if (lLevels == 0) {
                return true;
            }
            if (a_osxml.NodeNext() == OS_STS_SUCCESS) {
                break;
            }
            a_osxml.NodePop();
            lLevels -= 1;
            uint8_t u8Code = OS_XML_PACKTOKEN_TAG_END;
            if (!XmlPackPut(a_out, &u8Code, 1)) {
                return false;
            }
        }
    }
}

bool XmlPackDocument(COsXml &a_osxml, const char *a_szXml, const char *a_szDictionary, XmlPackOut &a_out)
{
    if (a_osxml.DocumentLoad(a_szXml) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "DocumentLoad failed...");
        return false;
    }
    // The packed form may not grow beyond the text it encodes.
    a_out.sizetCapacity = strlen(a_szXml);
    a_out.pu8 = static_cast<uint8_t *>(OsMemAlloc(a_out.sizetCapacity, __FILE__, __LINE__, OS_LOGFLAG_NORMAL));
    if (a_out.pu8 == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OsXml failed...");
        return false;
    }
    // On failure the buffer stays in a_out for the caller to free.
    return XmlPackWalk(a_osxml, a_out, a_szDictionary);
}

// ---------------------------------------------------------------------------
// Unpacking: every read is bounded by the bytes left, every write by the
// text's size.

struct XmlUnpacker {
    // Reading state over the packed bytes; sizetPos never passes sizetPacked.
    const uint8_t *pu8;
    size_t sizetPacked;
    size_t sizetPos;
    // The offset of the dictionary's closing empty entry; every valid offset lies below it.
    const char *pszDictionary;
    size_t sizetDictionary;
    // The fixed output buffer, holding sizetLength characters and NUL-terminated after every
    // write.
    char *psz;
    size_t sizetLength;
    // Tabs for the next line; starts at the caller's depth, which may be negative.
    int32_t lDepth;
    // Names of open elements, so each end tag repeats its start tag's name; lNames is how many are
    // open.
    char aszNames[OS_XML_PACKLEVELS][OS_XML_PACKNAME];
    int32_t lNames;
};

bool XmlUnpackPut(XmlUnpacker &a_unpacker, const char *a_pch, size_t a_sizetLength)
{
    // Using >= keeps one byte free for the NUL written below.
    if (a_sizetLength >= OS_XML_UNPACKSIZE - a_unpacker.sizetLength) {
        OS_LOG(OS_LOGLEVEL_ERROR, "overflow...");
        return false;
    }
    memcpy(a_unpacker.psz + a_unpacker.sizetLength, a_pch, a_sizetLength);
    a_unpacker.sizetLength += a_sizetLength;
    a_unpacker.psz[a_unpacker.sizetLength] = '\0';
    return true;
}

bool XmlUnpackPutText(XmlUnpacker &a_unpacker, const char *a_sz)
{
    return XmlUnpackPut(a_unpacker, a_sz, strlen(a_sz));
}

bool XmlUnpackIndent(XmlUnpacker &a_unpacker)
{
    static const char s_szTabs[] = "\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t";
    static_assert(sizeof(s_szTabs) == OS_XML_UNPACKTABS + 1, "twenty tabs");
    // A negative depth indents nothing and a deep one stops at twenty tabs; depth 25 writes 20.
    int32_t lTabs = a_unpacker.lDepth < 0 ? 0 : a_unpacker.lDepth;
    return XmlUnpackPut(a_unpacker, s_szTabs, static_cast<size_t>(lTabs < OS_XML_UNPACKTABS ? lTabs : 20));
}

// A NUL-terminated text that lies wholly inside the packed bytes.
const char *XmlUnpackLiteral(XmlUnpacker &a_unpacker)
{
    const uint8_t *pu8Text = a_unpacker.pu8 + a_unpacker.sizetPos;
    // The search is limited to the bytes left, so a text with no NUL before the end is refused.
    // When a code byte is the last byte, the length is zero and nothing is found.
    const void *pvEnd = memchr(pu8Text, 0, a_unpacker.sizetPacked - a_unpacker.sizetPos);
    if (pvEnd == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "packed text runs past the end...%u", static_cast<unsigned>(a_unpacker.sizetPos));
        return nullptr;
    }
    a_unpacker.sizetPos = static_cast<size_t>(static_cast<const uint8_t *>(pvEnd) - a_unpacker.pu8) + 1;
    return reinterpret_cast<const char *>(pu8Text);
}

// The dictionary entry of the token word at the position.
const char *XmlUnpackDictionary(XmlUnpacker &a_unpacker)
{
    if (a_unpacker.sizetPacked - a_unpacker.sizetPos < 2) {
        OS_LOG(OS_LOGLEVEL_ERROR, "packed token runs past the end...%u", static_cast<unsigned>(a_unpacker.sizetPos));
        return nullptr;
    }
    const uint8_t *pu8 = a_unpacker.pu8 + a_unpacker.sizetPos;
    // Unlike a literal, no code byte is skipped here: the code is the word's low nibble, which the
    // shift drops. Example: bytes A3 00 give 0x00A3 >> 4 = 10.
    size_t sizetOffset = static_cast<size_t>(pu8[0] | (pu8[1] << 8)) >> 4;
    a_unpacker.sizetPos += 2;
    // Offsets at or past the closing empty entry are refused, so with a dictionary that has no
    // entries every dictionary token fails.
    if (sizetOffset >= a_unpacker.sizetDictionary) {
        OS_LOG(OS_LOGLEVEL_ERROR, "dictionary offset out of range...%u", static_cast<unsigned>(sizetOffset));
        return nullptr;
    }
    return a_unpacker.pszDictionary + sizetOffset;
}

bool XmlUnpackOpen(XmlUnpacker &a_unpacker, const char *a_szName, bool a_blLeaf)
{
    // A null name means the literal or dictionary read has already failed and logged.
    if (a_szName == nullptr) {
        return false;
    }
    // The name must fit one 64-byte slot of aszNames together with its NUL.
    if (strlen(a_szName) >= OS_XML_PACKNAME) {
        OS_LOG(OS_LOGLEVEL_ERROR, "packed name too long...%u", static_cast<unsigned>(strlen(a_szName)));
        return false;
    }
    if (a_unpacker.lNames == OS_XML_PACKLEVELS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "packed nesting too deep...<%s>", a_szName);
        return false;
    }
    memcpy(a_unpacker.aszNames[a_unpacker.lNames], a_szName, strlen(a_szName) + 1);
    a_unpacker.lNames += 1;
    // A leaf's start tag leaves its line open so the value and end tag follow on it; a tag's start
    // tag ends the line.
    bool blOk = XmlUnpackIndent(a_unpacker) && XmlUnpackPut(a_unpacker, "<", 1) &&
                XmlUnpackPutText(a_unpacker, a_szName) && XmlUnpackPutText(a_unpacker, a_blLeaf ? ">" : ">\n");
    // Depth rises even when a write has failed; a false return ends the unpack anyway.
    a_unpacker.lDepth += 1;
    return blOk;
}

// An element's end tag; a_blIndent is false for the end of a leaf.
bool XmlUnpackClose(XmlUnpacker &a_unpacker, bool a_blIndent)
{
    if (a_unpacker.lNames == 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OS_XML_PACKTOKEN_TAG_END underflow...");
        return false;
    }
    // Depth drops before indenting, so the end tag lines up with its start tag.
    a_unpacker.lDepth -= 1;
    a_unpacker.lNames -= 1;
    // An '@' element's end tag goes unindented, but keeps the whole name:
    // the end tag must match the start tag.
    const char *pszName = a_unpacker.aszNames[a_unpacker.lNames];
    if (pszName[0] == '@') {
        a_blIndent = false;
    }
    return (!a_blIndent || XmlUnpackIndent(a_unpacker)) && XmlUnpackPut(a_unpacker, "</", 2) &&
           XmlUnpackPutText(a_unpacker, pszName) && XmlUnpackPut(a_unpacker, ">\n", 2);
}

bool XmlUnpackNumber(XmlUnpacker &a_unpacker, uint8_t a_u8Code)
{
    // The code's distance from its base gives the byte count, 1 to 4 for the codes packing writes.
    bool blNegative = a_u8Code >= OS_XML_PACKTOKEN_NEGATIVE;
    size_t sizetBytes = static_cast<size_t>(a_u8Code - (blNegative ? OS_XML_PACKTOKEN_NEGATIVE : OS_XML_PACKTOKEN_UNSIGNED)) + 1;
    if (a_unpacker.sizetPacked - a_unpacker.sizetPos < sizetBytes) {
        OS_LOG(OS_LOGLEVEL_ERROR, "packed number runs past the end...%u", static_cast<unsigned>(a_unpacker.sizetPos));
        return false;
    }
    // Negative values start with all bits set, and each byte read replaces one byte, which
    // sign-extends the result. Example: byte FB reads as 0xFFFFFFFB and prints as -5.
    uint32_t u32Value = blNegative ? 0xFFFFFFFFu : 0;
    for (size_t l = 0; l < sizetBytes; ++l) {
        u32Value &= ~(0xFFu << (8 * l));
        u32Value |= static_cast<uint32_t>(a_unpacker.pu8[a_unpacker.sizetPos + l]) << (8 * l);
    }
    a_unpacker.sizetPos += sizetBytes;
    char szNumber[16];
    if (blNegative) {
        snprintf(szNumber, sizeof(szNumber), "%d", static_cast<int32_t>(u32Value));
    } else {
        snprintf(szNumber, sizeof(szNumber), "%u", u32Value);
    }
    return XmlUnpackPutText(a_unpacker, szNumber);
}

bool XmlUnpackText(XmlUnpacker &a_unpacker, const char *a_szText, bool a_blCdata)
{
    if (a_szText == nullptr) {
        return false;
    }
    if (!a_blCdata) {
        return XmlUnpackPutText(a_unpacker, a_szText);
    }
    // An empty literal writes nothing and leaves an empty element; any other literal is wrapped in
    // CDATA.
    return a_szText[0] == '\0' || (XmlUnpackPut(a_unpacker, "<![CDATA[", 9) && XmlUnpackPutText(a_unpacker, a_szText) &&
                                   XmlUnpackPut(a_unpacker, "]]>", 3));
}

// One token. a_blLeaf says whether the token before it opened a leaf, and
// tells the caller whether this one does.
bool XmlUnpackToken(XmlUnpacker &a_unpacker, bool &a_blLeaf)
{
    // The caller's loop guarantees a byte is left here; only its low nibble gives the token's
    // kind.
    uint8_t u8Code = a_unpacker.pu8[a_unpacker.sizetPos] & 0x0F;
    bool blAfterLeaf = a_blLeaf;
    a_blLeaf = false;
    bool blOk;
    switch (u8Code) {
    case OS_XML_PACKTOKEN_TAG:
    case OS_XML_PACKTOKEN_LEAF:
        // Literal tokens step over their code byte. Dictionary tokens leave the position on the
        // word, which the dictionary read then consumes.
        a_unpacker.sizetPos += 1;
        a_blLeaf = u8Code == OS_XML_PACKTOKEN_LEAF;
        return XmlUnpackOpen(a_unpacker, XmlUnpackLiteral(a_unpacker), a_blLeaf);
    case OS_XML_PACKTOKEN_TAG_DICTIONARY:
    case OS_XML_PACKTOKEN_LEAF_DICTIONARY:
        a_blLeaf = u8Code == OS_XML_PACKTOKEN_LEAF_DICTIONARY;
        return XmlUnpackOpen(a_unpacker, XmlUnpackDictionary(a_unpacker), a_blLeaf);
    case OS_XML_PACKTOKEN_TAG_END:
        a_unpacker.sizetPos += 1;
        return XmlUnpackClose(a_unpacker, true);
    case OS_XML_PACKTOKEN_TEXT:
        a_unpacker.sizetPos += 1;
        blOk = XmlUnpackText(a_unpacker, XmlUnpackLiteral(a_unpacker), true);
        break;
    case OS_XML_PACKTOKEN_TEXT_DICTIONARY:
        blOk = XmlUnpackText(a_unpacker, XmlUnpackDictionary(a_unpacker), false);
        break;
    case 15:
        OS_LOG(OS_LOGLEVEL_ERROR, "invalid packed token...%u", static_cast<unsigned>(a_unpacker.sizetPos));
        return false;
    default:
        a_unpacker.sizetPos += 1;
        blOk = XmlUnpackNumber(a_unpacker, u8Code);
        break;
    }
    // When the token before opened a leaf, this value is followed by that leaf's end tag,
    // unindented on the same line. Tag, leaf and tag-end tokens return before reaching this point.
    return blOk && (!blAfterLeaf || XmlUnpackClose(a_unpacker, false));
}

} // namespace

bool OsXmlPack(uint8_t **a_ppu8Packed, int32_t *a_plPacked, const char *a_szXml, const char *a_szDictionary)
{
    if (a_ppu8Packed == nullptr || a_plPacked == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "null arg...");
        return false;
    }
    *a_ppu8Packed = nullptr;
    *a_plPacked = 0;
    // The document object lives only for this call and is deleted once packing ends.
    COsXml *posxml = new (std::nothrow) COsXml();
    if (posxml == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OsXml failed...");
        return false;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p  size:%7d  new %s", static_cast<void *>(posxml),
                 static_cast<int>(sizeof(COsXml)), "COsXml");
    XmlPackOut out = {nullptr, 0, 0};
    bool blOk = XmlPackDocument(*posxml, a_szXml, a_szDictionary != nullptr ? a_szDictionary : g_szNoDictionary, out);
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p delete-object", static_cast<void *>(posxml));
    delete posxml;
    // On failure both outputs stay null and zero, and any partial buffer is freed. On success the
    // caller owns the OsMemAlloc buffer, whose size may exceed the length returned.
    if (!blOk) {
        if (out.pu8 != nullptr) {
            OsMemFree(out.pu8, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
        }
        return false;
    }
    *a_ppu8Packed = out.pu8;
    *a_plPacked = static_cast<int32_t>(out.sizetLength);
    return true;
}

bool OsXmlUnpack(char **a_ppszXml, const uint8_t *a_pu8Packed, int32_t a_lPacked, const char *a_szDictionary,
                 int32_t a_lDepth)
{
    if (a_ppszXml == nullptr || a_pu8Packed == nullptr || a_lPacked <= 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "null arg...");
        if (a_ppszXml != nullptr) {
            *a_ppszXml = nullptr;
        }
        return false;
    }
    *a_ppszXml = nullptr;
    // Zero-initialised: reading and writing start at position 0 with no names open.
    XmlUnpacker unpacker{};
    unpacker.psz = static_cast<char *>(OsMemAlloc(OS_XML_UNPACKSIZE, __FILE__, __LINE__, OS_LOGFLAG_NORMAL));
    if (unpacker.psz == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OsMemAlloc failed...");
        return false;
    }
    unpacker.pu8 = a_pu8Packed;
    unpacker.sizetPacked = static_cast<size_t>(a_lPacked);
    unpacker.pszDictionary = a_szDictionary != nullptr ? a_szDictionary : g_szNoDictionary;
    unpacker.sizetDictionary = XmlDictionaryEnd(unpacker.pszDictionary);
    unpacker.lDepth = a_lDepth;
    bool blLeaf = false;
    // Each successful token advances sizetPos, so the loop ends. Any failure frees the buffer and
    // leaves *a_ppszXml null.
    while (unpacker.sizetPos < unpacker.sizetPacked) {
        if (!XmlUnpackToken(unpacker, blLeaf)) {
            OsMemFree(unpacker.psz, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
            return false;
        }
    }
    // One trailing newline is trimmed, so text that ends in an end tag ends at its '>'.
    if (unpacker.sizetLength > 0 && unpacker.psz[unpacker.sizetLength - 1] == '\n') {
        unpacker.psz[unpacker.sizetLength - 1] = '\0';
    }
    *a_ppszXml = unpacker.psz;
    return true;
}
