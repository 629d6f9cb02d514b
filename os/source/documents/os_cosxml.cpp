/*
 * Loads XML-like text into a private copy, parses it into a flat, document-ordered array of atoms
 * (elements and their single-quoted attributes, located by offsets and lengths into that copy)
 * plus a separate array for "<?...?>" properties, and then lets a caller walk, read and save it.
 * DocumentLoad clears the old atoms, sizes the text buffer with XmlProvideText and runs XmlParse,
 * whose helpers append atoms through XmlNewAtom and track open elements on a fixed stack. On
 * success, slot 0 of a stack of current-element pointers is set to the first atom, which
 * XmlIsLoaded takes as the sign of a loaded document. NodeNext, NodeChild, NodePush and NodePop
 * move along that stack; the NodeGet and DocumentGet methods copy names, values and data out of
 * the text; and DocumentSave rebuilds markup from the atoms below the current element into a file.
 * Each public method but the constructor does nothing, or returns a failure value, when the
 * constructor could not allocate the implementation object.
 */
#include "os_cosxml.h"
#include "os_cosxmlimpl.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "filereplace.h"
#include "lasterror.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "virtualalloc.h"

namespace {

// DocumentLoad refuses a document whose given length is shorter than this before any parsing.
constexpr int32_t OS_XML_MINDOCUMENT = 7;
// Smallest and default atom growth: the constructor starts both growth fields here, and SwapGrowth
// ignores any smaller request.
constexpr int32_t OS_XML_MINGROWTH = 256;
// Smallest count step for the prolog array, passed to XmlNewAtom as a_lStep.
constexpr int32_t OS_XML_PROLOGSTEP = 8;
// An atom array of this size or more lives in pages of its own, which grow
// without a copy or a second touch of every page. A smaller one comes from
// the C library, whose heap serves it again from pages already touched;
// from this size on the C library maps fresh pages for every block anyway.
constexpr size_t OS_XML_REGIONBYTES = 33554432;
// Levels below the saved element that XmlSaveTree's fixed open-tag stack can hold; XmlSaveLoaded
// refuses a deeper subtree.
constexpr int32_t OS_XML_SAVEDEPTH = 16;
// A saved document made anew, less the umask.
constexpr uint32_t OS_XML_SAVEMODE = 0666;
// The CDATA opener that XmlCdataWrapped looks for just before an element's data.
constexpr char g_szCdataOpen[] = "<![CDATA[";
// Length of g_szCdataOpen without its terminator.
constexpr int32_t OS_XML_CDATAOPEN = 9;
// The opener's 9 bytes plus the 3 of "]]>", added to a content length to cover the whole section.
constexpr int32_t OS_XML_CDATAWRAP = 12;

} // namespace


namespace {

// Logged by each public method when the constructor's allocation failed and there is nothing to
// work on.
#define OS_XML_NOIMPL() OS_LOG(OS_LOGLEVEL_ASSERT, "xml>>> m_posxmlimpl is null...")

// ---------------------------------------------------------------------------
// Storage

void XmlFreeText(COsXmlImpl *a_posxmlimpl)
{
    if (a_posxmlimpl->m_pszText != nullptr) {
        OsMemFree(a_posxmlimpl->m_pszText, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    }
    // Capacity and pointer go together, or the next load copies into freed memory.
    a_posxmlimpl->m_pszText = nullptr;
    a_posxmlimpl->m_lTextCapacity = 0;
}

// Every slot from the count in use on is zero-filled, the spare slot beyond
// the allocation included; so only the slots the last document used need
// clearing, whatever the array grew to for an earlier, larger one.
void XmlZeroAtoms(OsXmlAtom *a_posxmlatom, int32_t *a_plInUse)
{
    // A null array has no slots in use, so only the count is reset.
    if (a_posxmlatom != nullptr) {
        memset(a_posxmlatom, 0, static_cast<size_t>(*a_plInUse) * sizeof(OsXmlAtom));
    }
    *a_plInUse = 0;
}

void XmlClearDocument(COsXmlImpl *a_posxmlimpl)
{
    // Both arrays and their allocations are kept for the next load; only the slots the last
    // document used are zeroed.
    XmlZeroAtoms(a_posxmlimpl->m_posxmlatom, &a_posxmlimpl->pod.m_lAtomsInUse);
    XmlZeroAtoms(a_posxmlimpl->m_posxmlatomProlog, &a_posxmlimpl->m_lPrologInUse);
    a_posxmlimpl->pod.m_lCurrentNode = 0;
    // Nulling the whole current-element stack makes XmlIsLoaded fail until a load succeeds again,
    // and drops pointers into atoms that a reload could move.
    memset(a_posxmlimpl->m_aposxmlatomNode, 0, sizeof(a_posxmlimpl->m_aposxmlatomNode));
}

// A failed load leaves no document behind; the state word stays.
void XmlForgetDocument(COsXmlImpl *a_posxmlimpl)
{
    XmlFreeText(a_posxmlimpl);
    XmlClearDocument(a_posxmlimpl);
}

void XmlFreeAtoms(OsXmlAtom **a_pposxmlatom, size_t *a_psizetRegion)
{
    if (*a_pposxmlatom == nullptr) {
        return;
    }
    // A nonzero region size marks pages from OsPlatVirtualAlloc or OsPlatVirtualGrow, and zero
    // marks a block from OsMemAlloc, so each is released by its own call.
    if (*a_psizetRegion != 0) {
        OsPlatVirtualFree(*a_pposxmlatom, *a_psizetRegion);
    } else {
        OsMemFree(*a_pposxmlatom, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    }
    *a_pposxmlatom = nullptr;
    *a_psizetRegion = 0;
}

// An array of a_s64Slots zero-filled slots holding the first a_lInUse atoms
// of the old one, which it replaces; null when it cannot be had, with the
// old array kept. A large array is grown in place, its new pages untouched
// until the parser writes them.
OsXmlAtom *XmlGrowAtoms(OsXmlAtom *a_posxmlatom, size_t *a_psizetRegion, int32_t a_lInUse, int64_t a_s64Slots)
{
    size_t sizetBytes = static_cast<size_t>(a_s64Slots) * sizeof(OsXmlAtom);
    // Once an array lives in pages of its own it stays there and is grown in place by
    // OsPlatVirtualGrow, which is handed its region size.
    if (*a_psizetRegion != 0) {
        return static_cast<OsXmlAtom *>(OsPlatVirtualGrow(a_posxmlatom, *a_psizetRegion, sizetBytes, a_psizetRegion));
    }
    size_t sizetRegion = 0;
    void *pv = sizetBytes < OS_XML_REGIONBYTES
                   ? OsMemAlloc(sizetBytes, __FILE__, __LINE__, OS_LOGFLAG_NORMAL)
                   : OsPlatVirtualAlloc(sizetBytes, &sizetRegion);
    if (pv == nullptr) {
        return nullptr;
    }
    auto *posxmlatom = static_cast<OsXmlAtom *>(pv);
    // A heap array moves whole: only the a_lInUse slots holding atoms are copied before the old
    // block is freed. When the new array is pages, *a_psizetRegion becomes nonzero here, and later
    // growth takes the path above.
    if (a_posxmlatom != nullptr) {
        memcpy(posxmlatom, a_posxmlatom, static_cast<size_t>(a_lInUse) * sizeof(OsXmlAtom));
        OsMemFree(a_posxmlatom, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    }
    *a_psizetRegion = sizetRegion;
    return posxmlatom;
}

// Null when the array cannot grow. The count rises by a_lStep (the atom
// growth, or 8 for the prolog) and the allocation by a_lGrowth + 1 slots,
// both at least doubling, so that a large document is not copied once per
// step.
OsXmlAtom *XmlNewAtom(OsXmlAtom **a_pposxmlatom, size_t *a_psizetRegion, int32_t *a_plAllocated, int32_t *a_plInUse,
                      int32_t a_lGrowth, int32_t a_lStep)
{
    // Growth happens only when every counted slot is used. Worked for elements with growth 256: a
    // count of 0 gives 257 slots and a count of 256, then 513 and 512, then 1025 and 1024. For the
    // prolog with growth 256, the first step gives 257 slots but a count of 8. The allocation
    // always stays at least one slot beyond the count.
    if (*a_plInUse == *a_plAllocated) {
        int64_t s64Step = std::max<int64_t>(a_lStep, *a_plAllocated);
        int64_t s64Slots = *a_plAllocated + std::max<int64_t>(a_lGrowth, s64Step) + 1;
        // Computed in 64 bits so that a step near the 32-bit limit is refused rather than wrapped.
        if (s64Slots > INT32_MAX) {
            return nullptr;
        }
        OsXmlAtom *posxmlatom = XmlGrowAtoms(*a_pposxmlatom, a_psizetRegion, *a_plInUse, s64Slots);
        if (posxmlatom == nullptr) {
            return nullptr;
        }
        *a_pposxmlatom = posxmlatom;
        *a_plAllocated += static_cast<int32_t>(s64Step);
    }
    // Each atom records its own index, so that a caller that must look it up again after the array
    // has moved, such as XmlParseStartTag, can do so.
    OsXmlAtom *posxmlatom = &(*a_pposxmlatom)[*a_plInUse];
    posxmlatom->lIndex = *a_plInUse;
    *a_plInUse += 1;
    return posxmlatom;
}

// The text buffer is kept while the new text is shorter than its capacity;
// a new one at least doubles it, so that a reader of ever longer documents
// does not copy each into a buffer that only just fits.
EOSSTS XmlProvideText(COsXmlImpl *a_posxmlimpl, int32_t a_lLength)
{
    if (a_posxmlimpl->m_pszText != nullptr && a_lLength < a_posxmlimpl->m_lTextCapacity) {
        return OS_STS_SUCCESS;
    }
    // Worked with growth 256: a first 1000-byte text gets capacity 1256. A later 1300-byte text
    // does not fit and gets max(1556, 2512) = 2512, because doubling wins.
    int64_t s64Capacity = static_cast<int64_t>(a_lLength) + a_posxmlimpl->m_lAtomGrowth;
    int64_t s64Double = std::min<int64_t>(2 * static_cast<int64_t>(a_posxmlimpl->m_lTextCapacity), INT32_MAX - 1);
    s64Capacity = std::max(s64Capacity, s64Double);
    // The old buffer goes first, so after an allocation failure the object holds no text at all,
    // with pointer and capacity both reset.
    XmlFreeText(a_posxmlimpl);
    char *pszText = nullptr;
    // A capacity at the 32-bit limit is not allocated and is reported as out of memory.
    if (s64Capacity < INT32_MAX) {
        pszText = static_cast<char *>(
            OsMemAlloc(static_cast<size_t>(s64Capacity) + 1, __FILE__, __LINE__, OS_LOGFLAG_NORMAL));
    }
    if (pszText == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "OsMemAlloc failed...");
        return OS_STS_NOMEMORY;
    }
    a_posxmlimpl->m_pszText = pszText;
    a_posxmlimpl->m_lTextCapacity = static_cast<int32_t>(s64Capacity);
    return OS_STS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Parsing. Every step stays below lLength; the byte at lLength is the
// terminator, so looking one character ahead of a position inside the text
// is always allowed.

#define OS_XML_ABORT(...)                               \
    do {                                                \
        OS_LOG(OS_LOGLEVEL_ASSERT, __VA_ARGS__);        \
        return false;                                   \
    } while (0)

// State of one parse: the text and its length, plus a stack, lOpen deep, of the atom indexes of
// the elements still open. Its top is the element that a CDATA section or end tag belongs to.
struct XmlParser {
    COsXmlImpl *posxmlimpl;
    const char *psz;
    int32_t lLength;
    int32_t alOpen[OS_XML_MAXDEPTH];
    int32_t lOpen;
};

// Position of a_ch in [a_lFrom, length), or -1.
int32_t XmlFind(const XmlParser &a_parser, int32_t a_lFrom, char a_ch)
{
    // Most searches end within a few characters, sooner than a call would.
    int32_t lNear = a_lFrom + 16 < a_parser.lLength ? a_lFrom + 16 : a_parser.lLength;
    // Worked: from position 0 in a 100-byte text, this loop checks positions 0 to 15 and memchr
    // searches the remaining 84.
    for (int32_t l = a_lFrom; l < lNear; ++l) {
        if (a_parser.psz[l] == a_ch) {
            return l;
        }
    }
    // When the short scan has already reached the end, nothing is left for memchr.
    if (lNear >= a_parser.lLength) {
        return -1;
    }
    const void *pv = memchr(a_parser.psz + lNear, a_ch, static_cast<size_t>(a_parser.lLength - lNear));
    return pv == nullptr ? -1 : static_cast<int32_t>(static_cast<const char *>(pv) - a_parser.psz);
}

// Position of the next "]]>" from a_lFrom, or -1. The byte after a ']'
// inside the text is at most the terminator, and the one after that is read
// only when the first is not.
int32_t XmlFindCdataEnd(const XmlParser &a_parser, int32_t a_lFrom)
{
    // Each ']' that does not start "]]>" is passed by one position, so overlapping runs of
    // brackets are still found.
    for (int32_t l = XmlFind(a_parser, a_lFrom, ']'); l >= 0; l = XmlFind(a_parser, l + 1, ']')) {
        if (a_parser.psz[l + 1] == ']' && a_parser.psz[l + 2] == '>') {
            return l;
        }
    }
    return -1;
}

// The four blank characters skipped before a document and before attribute names.
bool XmlIsBlank(char a_ch)
{
    return a_ch == '\t' || a_ch == ' ' || a_ch == '\r' || a_ch == '\n';
}

// Element tags and their attributes share one array in document order; the configured growth
// serves both as the count step and as the slot growth.
OsXmlAtom *XmlNewElementAtom(XmlParser &a_parser)
{
    COsXmlImpl *posxmlimpl = a_parser.posxmlimpl;
    return XmlNewAtom(&posxmlimpl->m_posxmlatom, &posxmlimpl->m_sizetAtomRegion, &posxmlimpl->pod.m_lAllocatedAtoms,
                      &posxmlimpl->pod.m_lAtomsInUse, posxmlimpl->m_lAtomGrowth, posxmlimpl->m_lAtomGrowth);
}

// Hands out a reference by index; a caller fetches it again after any call that may add atoms,
// because growth can move the array.
OsXmlAtom &XmlAtomAt(XmlParser &a_parser, int32_t a_lIndex)
{
    return a_parser.posxmlimpl->m_posxmlatom[a_lIndex];
}

// "<![CDATA[...]]>": the innermost open element's data becomes the content.
bool XmlParseCdata(XmlParser &a_parser, int32_t &a_lPos)
{
    const char *psz = a_parser.psz;
    // The opener's nine bytes and at least one more must lie inside the text before the seven
    // bytes after "<!" are compared.
    if (a_parser.lLength - a_lPos < 10) {
        OS_XML_ABORT("XML abort...invalid CDATA section. pos=<%d>", a_lPos + 1);
    }
    // A section outside every element has no element to take it.
    if (memcmp(psz + a_lPos + 2, "[CDATA[", 7) != 0 || a_parser.lOpen == 0) {
        OS_XML_ABORT("XML abort...invalid CDATA section. pos=<%d>", a_lPos + OS_XML_CDATAOPEN);
    }
    int32_t lContent = a_lPos + OS_XML_CDATAOPEN;
    OsXmlAtom &osxmlatom = XmlAtomAt(a_parser, a_parser.alOpen[a_parser.lOpen - 1]);
    // The data offset moves to the section's content, replacing the one set after the start tag.
    osxmlatom.szData = lContent;
    // A substring search also ends "]]]>" at its last three characters.
    int32_t lEnd = XmlFindCdataEnd(a_parser, lContent);
    // Without "]]>" the rest of the text is skipped; the element stays open, so XmlParse then
    // fails its nesting check.
    if (lEnd < 0) {
        a_lPos = a_parser.lLength;
        return true;
    }
    // The length is stored complemented, and so always negative, which tells XmlParseEndTag it is
    // already known. Worked: content "xy" gives ~2 = -3, which the end tag turns back into 2;
    // empty content gives -1.
    osxmlatom.lData = ~(lEnd - lContent);
    a_lPos = lEnd + 3;
    return true;
}

bool XmlParseEndTag(XmlParser &a_parser, int32_t &a_lPos)
{
    int32_t lName = a_lPos + 2;
    if (a_parser.lOpen == 0) {
        OS_XML_ABORT("XML abort...more closing tags than opens. pos=<%d>", lName);
    }
    int32_t lClose = XmlFind(a_parser, lName, '>');
    // A '>' right after "</" means an empty name, and a missing '>' gives -1; both fail.
    if (lClose <= lName) {
        OS_XML_ABORT("XML abort...didn't find '>' in closing tag.  pos=<%d>", lName);
    }
    OsXmlAtom &osxmlatom = XmlAtomAt(a_parser, a_parser.alOpen[a_parser.lOpen - 1]);
    // The comparison reads the open element's name length plus one more byte, all of which must
    // lie before the end of the text.
    if (static_cast<int64_t>(lName) + osxmlatom.lName >= a_parser.lLength) {
        OS_XML_ABORT("XML abort...ran out of buffer.  pos=<%d>", lName);
    }
    // The close must repeat the innermost open name exactly and end at once in '>', so "</a >"
    // fails, as does closing an outer element first.
    if (memcmp(a_parser.psz + lName, a_parser.psz + osxmlatom.szName, static_cast<size_t>(osxmlatom.lName)) != 0 ||
        a_parser.psz[lName + osxmlatom.lName] != '>') {
        OS_XML_ABORT("XML abort...tags out of synch (closing doesn't match opening) %d %d %d %.64s", osxmlatom.szName,
                     lName, a_parser.lLength, a_parser.psz);
    }
    // Complemented by XmlParseCdata: the CDATA content length is restored.
    if (osxmlatom.lData < 0) {
        osxmlatom.lData = ~osxmlatom.lData;
    } else {
        // Otherwise the data is everything between the start tag's '>' and this '<', child markup
        // included. Worked: in "<a>hi</a>" the data starts at 3 and the end tag at 5, giving 2.
        osxmlatom.lData = a_lPos >= osxmlatom.szData ? a_lPos - osxmlatom.szData : 0;
    }
    a_parser.lOpen -= 1;
    // Parsing resumes right after the '>' of this end tag.
    a_lPos = lName + osxmlatom.lName + 1;
    return true;
}

// "<?name='value' name='value'?>"; the first name starts right after "<?".
bool XmlParseProlog(XmlParser &a_parser, int32_t &a_lPos)
{
    COsXmlImpl *posxmlimpl = a_parser.posxmlimpl;
    const char *psz = a_parser.psz;
    // Prolog properties go in their own array without a depth, and only the DocumentGet methods
    // read them. Worked: in "<?a b='c'?>" the first name is everything up to '=', which is "a b".
    int32_t lName = a_lPos + 2;
    for (;;) {
        int32_t lEquals = XmlFind(a_parser, lName, '=');
        // An empty name, or no '=' left in the text, fails.
        if (lEquals <= lName) {
            OS_XML_ABORT("XML abort...didn't find '=' in property name. pos=<%d>",
                         lEquals < 0 ? a_parser.lLength : lName);
        }
        if (psz[lEquals + 1] != '\'') {
            OS_XML_ABORT("XML abort...expected single quote. pos=<%d>", lEquals + 1);
        }
        int32_t lValue = lEquals + 2;
        int32_t lQuote = XmlFind(a_parser, lValue, '\'');
        // A value must have at least one character: '' fails, as does a missing closing quote.
        if (lQuote <= lValue) {
            OS_XML_ABORT("XML abort...didn't find ending single quote in property. pos=<%d>", lValue);
        }
        OsXmlAtom *posxmlatom =
            XmlNewAtom(&posxmlimpl->m_posxmlatomProlog, &posxmlimpl->m_sizetPrologRegion,
                       &posxmlimpl->m_lPrologAllocated, &posxmlimpl->m_lPrologInUse, posxmlimpl->m_lAtomGrowth,
                       OS_XML_PROLOGSTEP);
        if (posxmlatom == nullptr) {
            OS_XML_ABORT("XML abort...out of memory. pos=<%d>", a_lPos + 1);
        }
        posxmlatom->eosxmltype = OS_XML_TYPE_PROPERTY;
        posxmlatom->szName = lName;
        posxmlatom->lName = lEquals - lName;
        posxmlatom->szData = lValue;
        posxmlatom->lData = lQuote - lValue;
        // Exactly one space separates pairs; anything else after a value must be "?>".
        char chNext = psz[lQuote + 1];
        if (chNext == ' ') {
            lName = lQuote + 2;
            continue;
        }
        if (chNext != '?') {
            OS_XML_ABORT("XML abort...expected '?' character. pos=<%d>", lQuote + 1);
        }
        if (psz[lQuote + 2] != '>') {
            OS_XML_ABORT("XML abort...expected '>'. pos=<%d>", lQuote + 2);
        }
        a_lPos = lQuote + 3;
        // Newlines, spaces and tabs after the prolog are passed over, but carriage returns are
        // not.
        while (a_lPos < a_parser.lLength && (psz[a_lPos] == '\n' || psz[a_lPos] == ' ' || psz[a_lPos] == '\t')) {
            a_lPos += 1;
        }
        return true;
    }
}

// Attributes after the space at a_lPos; on return a_lPos is at the '>' or
// '/' that ends the tag. White space before that end is let through.
bool XmlParseAttributes(XmlParser &a_parser, int32_t &a_lPos, int32_t a_lDepth)
{
    const char *psz = a_parser.psz;
    // Worked: for " a='1' b='2'>" the first pass makes an atom for a and leaves a_lPos on the
    // space before b; the second pass makes b and leaves a_lPos on '>'.
    for (;;) {
        int32_t lSpace = a_lPos;
        int32_t lName = lSpace + 1;
        // Blanks of any of the four kinds may come before a name or before the tag end, but the
        // character right after a value must still be a space.
        while (lName < a_parser.lLength && XmlIsBlank(psz[lName])) {
            lName += 1;
        }
        if (lName < a_parser.lLength && (psz[lName] == '>' || psz[lName] == '/')) {
            a_lPos = lName;
            return true;
        }
        // The atom is taken before the pair is checked; a failure below aborts the whole load,
        // which clears it again.
        OsXmlAtom *posxmlatom = XmlNewElementAtom(a_parser);
        if (posxmlatom == nullptr) {
            OS_XML_ABORT("XML abort...out of memory. pos=<%d>", lSpace);
        }
        int32_t lEquals = XmlFind(a_parser, lName, '=');
        if (lEquals <= lName) {
            OS_XML_ABORT("XML abort...can't find '=' in property. pos=<%d>", lName);
        }
        if (psz[lEquals + 1] != '\'') {
            OS_XML_ABORT("XML abort...can't find ' after '=' in property (spaces after = not allowed). pos=<%d>",
                         lEquals + 1);
        }
        int32_t lValue = lEquals + 2;
        int32_t lQuote = XmlFind(a_parser, lValue, '\'');
        if (lQuote <= lValue) {
            OS_XML_ABORT("XML abort...can't find closing ' in property data.  pos=<%d>",
                         lQuote < 0 ? a_parser.lLength : lValue);
        }
        posxmlatom->eosxmltype = OS_XML_TYPE_PROPERTY;
        // An attribute takes the depth of its element, which lets readers tell it apart from the
        // attributes of that element's children.
        posxmlatom->lDepth = a_lDepth;
        posxmlatom->szName = lName;
        posxmlatom->lName = lEquals - lName;
        posxmlatom->szData = lValue;
        posxmlatom->lData = lQuote - lValue;
        char chNext = psz[lQuote + 1];
        a_lPos = lQuote + 1;
        if (chNext == '>' || chNext == '/') {
            return true;
        }
        if (chNext != ' ') {
            OS_XML_ABORT("XML abort...expected closing bracket '>' or '/>'.  pos=<%d>", lQuote + 1);
        }
    }
}

bool XmlParseStartTag(XmlParser &a_parser, int32_t &a_lPos)
{
    const char *psz = a_parser.psz;
    int32_t lName = a_lPos + 1;
    // The open stack is full: one more element would not fit in alOpen.
    if (a_parser.lOpen == OS_XML_MAXDEPTH) {
        OS_XML_ABORT("XML abort...exceeded max tag depth. pos=<%d>", lName);
    }
    OsXmlAtom *posxmlatom = XmlNewElementAtom(a_parser);
    if (posxmlatom == nullptr) {
        OS_XML_ABORT("XML abort...out of memory. pos=<%d>", lName);
    }
    // The atom's index, not its pointer, survives XmlParseAttributes growing the array.
    int32_t lIndex = posxmlatom->lIndex;
    int32_t lEnd = lName;
    // The name ends only at a space, '/' or '>'; a tab or newline is taken as part of it.
    while (lEnd < a_parser.lLength && psz[lEnd] != ' ' && psz[lEnd] != '/' && psz[lEnd] != '>') {
        lEnd += 1;
    }
    // Refused when no terminator is left, or when the name is empty, as in "<>" or "< a>".
    if (lEnd == a_parser.lLength || lEnd == lName) {
        OS_XML_ABORT("XML abort...can't find ' ' or '>' or '/>' in tag. pos=<%d>", lName);
    }
    posxmlatom->eosxmltype = OS_XML_TYPE_TAG;
    // Depth is the number of elements open around this one, so a top-level element has depth 0.
    posxmlatom->lDepth = a_parser.lOpen;
    posxmlatom->szName = lName;
    posxmlatom->lName = lEnd - lName;
    if (psz[lEnd] == ' ' && !XmlParseAttributes(a_parser, lEnd, a_parser.lOpen)) {
        return false;
    }
    // The attributes may have moved the array.
    OsXmlAtom &osxmlatom = XmlAtomAt(a_parser, lIndex);
    if (psz[lEnd] == '>') {
        // An element with content is pushed: its data starts after '>', and its end tag supplies
        // the length.
        osxmlatom.szData = lEnd + 1;
        a_parser.alOpen[a_parser.lOpen] = lIndex;
        a_parser.lOpen += 1;
        a_lPos = lEnd + 1;
        return true;
    }
    // "/>": the character after '/' is not examined, and at the end of the
    // text these offsets lie past it.
    osxmlatom.szData = lEnd + 2;
    // An empty element has data of length 0 and is never pushed, so it needs no end tag.
    osxmlatom.lData = 0;
    a_lPos = lEnd + 2;
    return true;
}

bool XmlParse(XmlParser &a_parser)
{
    // DocumentLoad strips leading blanks before this, so the stored text must start with a tag.
    if (a_parser.psz[0] != '<') {
        OS_XML_ABORT("XML abort...first char not <");
    }
    int32_t lPos = 0;
    while (lPos < a_parser.lLength) {
        // Text between tags makes no atom.
        lPos = XmlFind(a_parser, lPos, '<');
        if (lPos < 0) {
            break;
        }
        bool blOk;
        // The byte after '<' is at most the terminator, so it can always be read. Worked: "</"
        // goes to XmlParseEndTag, "<?" to the prolog, "<!" to CDATA, and anything else such as
        // "<a" to XmlParseStartTag.
        switch (a_parser.psz[lPos + 1]) {
        case '!':
            blOk = XmlParseCdata(a_parser, lPos);
            break;
        case '/':
            blOk = XmlParseEndTag(a_parser, lPos);
            break;
        case '?':
            blOk = XmlParseProlog(a_parser, lPos);
            break;
        default:
            blOk = XmlParseStartTag(a_parser, lPos);
            break;
        }
        if (!blOk) {
            return false;
        }
    }
    // Any element still open fails the load, including one whose CDATA never ended.
    if (a_parser.lOpen != 0) {
        OS_XML_ABORT("XML abort...nesting problem in document.");
    }
    // A text holding only a prolog has no element for slot 0 of the node stack to start at.
    if (a_parser.posxmlimpl->pod.m_lAtomsInUse == 0) {
        OS_XML_ABORT("XML abort...no element in document.");
    }
    return true;
}

// ---------------------------------------------------------------------------
// Navigation

bool XmlIsLoaded(COsXmlImpl *a_posxmlimpl)
{
    // Slot 0 is set only by a successful load or by NodeReset, and it is cleared along with the
    // document.
    if (a_posxmlimpl->m_aposxmlatomNode[0] == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "Must call COsXmlImpl::Load first...");
        return false;
    }
    return true;
}

OsXmlAtom *XmlCurrent(COsXmlImpl *a_posxmlimpl)
{
    // The top of the current-element stack; it is null at least whenever no document is loaded.
    return a_posxmlimpl->m_aposxmlatomNode[a_posxmlimpl->pod.m_lCurrentNode];
}

int32_t XmlIndexOf(COsXmlImpl *a_posxmlimpl, const OsXmlAtom *a_posxmlatom)
{
    // Meaningful only for pointers into the current element array; it turns a node pointer back
    // into a position to walk from.
    return static_cast<int32_t>(a_posxmlatom - a_posxmlimpl->m_posxmlatom);
}

// The current element for a copy into the caller's buffer, once the
// buffer (named a_szBuffer in the log), its size (a_szSize) and the loaded
// document pass. Null, with the status in *a_peossts, on a refusal or
// without a current element.
const OsXmlAtom *XmlCurrentForCopy(COsXmlImpl *a_posxmlimpl, const char *a_pchBuffer, const char *a_szBuffer,
                                   int32_t a_lSize, const char *a_szSize, EOSSTS *a_peossts)
{
    *a_peossts = OS_STS_FAIL;
    // The checks run in the order buffer, size, document, and each refusal leaves the status at
    // OS_STS_FAIL.
    if (a_pchBuffer == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "%s is null...", a_szBuffer);
        return nullptr;
    }
    if (a_lSize <= 0) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "%s is too small...%d", a_szSize, a_lSize);
        return nullptr;
    }
    if (!XmlIsLoaded(a_posxmlimpl)) {
        return nullptr;
    }
    const OsXmlAtom *posxmlatom = XmlCurrent(a_posxmlimpl);
    // A loaded document with an empty top slot gives OS_STS_NOMORE, a status distinct from a
    // refusal.
    if (posxmlatom == nullptr) {
        *a_peossts = OS_STS_NOMORE;
    }
    return posxmlatom;
}

// The arguments of a property look-up; false (logged) when refused.
bool XmlPropertyArgumentsOk(const char *a_szProperty, const char *a_szValue, int32_t a_lValue)
{
    if (a_szProperty == nullptr || a_szValue == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, a_szProperty == nullptr ? "a_szProperty is null..." : "a_szValue is null...");
        return false;
    }
    // A size below one leaves no room even for the terminator.
    if (a_lValue <= 0) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "a_lValue is too small...%ld", static_cast<long>(a_lValue));
        return false;
    }
    return true;
}

// What a walk from the current element does with a later atom.
enum class XmlStep { Skip, Take, Stop };

// Walks the atoms after the current element; the first one a_step takes
// becomes the current element.
template <typename Step>
EOSSTS XmlMoveCurrent(COsXmlImpl *a_posxmlimpl, Step a_step)
{
    // A successful step replaces the top of the stack in place, so a caller first uses NodePush to
    // keep a copy it can return to with NodePop.
    if (!XmlIsLoaded(a_posxmlimpl)) {
        return OS_STS_FAIL;
    }
    OsXmlAtom *posxmlatomCurrent = XmlCurrent(a_posxmlimpl);
    if (posxmlatomCurrent == nullptr) {
        return OS_STS_NOMORE;
    }
    // The scan runs over later atoms in document order; on NOMORE the current element is left as
    // it was.
    for (int32_t l = XmlIndexOf(a_posxmlimpl, posxmlatomCurrent) + 1; l < a_posxmlimpl->pod.m_lAtomsInUse; ++l) {
        OsXmlAtom &osxmlatom = a_posxmlimpl->m_posxmlatom[l];
        switch (a_step(osxmlatom, *posxmlatomCurrent)) {
        case XmlStep::Take:
            a_posxmlimpl->m_aposxmlatomNode[a_posxmlimpl->pod.m_lCurrentNode] = &osxmlatom;
            return OS_STS_SUCCESS;
        case XmlStep::Stop:
            return OS_STS_NOMORE;
        case XmlStep::Skip:
            break;
        }
    }
    return OS_STS_NOMORE;
}

// The attributes of an element follow it directly, before its children; a
// property of its depth can come after a deeper atom only when an element
// of its depth came first, so the first other atom ends them.
const OsXmlAtom *XmlNextProperty(COsXmlImpl *a_posxmlimpl, const OsXmlAtom *a_posxmlatomElement, int32_t &a_lIndex)
{
    // Worked: for <a x='1' y='2'><b z='3'/></a> starting from a, x and y are returned, and then b,
    // a tag, ends the run.
    if (a_lIndex >= a_posxmlimpl->pod.m_lAtomsInUse) {
        return nullptr;
    }
    const OsXmlAtom &osxmlatom = a_posxmlimpl->m_posxmlatom[a_lIndex];
    if (osxmlatom.eosxmltype != OS_XML_TYPE_PROPERTY || osxmlatom.lDepth != a_posxmlatomElement->lDepth) {
        return nullptr;
    }
    a_lIndex += 1;
    return &osxmlatom;
}

bool XmlNameIs(const char *a_pszText, const OsXmlAtom &a_osxmlatom, const char *a_szName)
{
    // Names match only at equal length, so "ab" does not match an atom named "abc".
    size_t sizetName = strlen(a_szName);
    return sizetName == static_cast<size_t>(a_osxmlatom.lName) &&
           memcmp(a_pszText + a_osxmlatom.szName, a_szName, sizetName) == 0;
}

const OsXmlAtom *XmlFindProperty(COsXmlImpl *a_posxmlimpl, const OsXmlAtom *a_posxmlatomElement,
                                 const char *a_szProperty)
{
    // When an element repeats an attribute name, the first one in the text wins.
    int32_t lIndex = XmlIndexOf(a_posxmlimpl, a_posxmlatomElement) + 1;
    const OsXmlAtom *posxmlatom;
    while ((posxmlatom = XmlNextProperty(a_posxmlimpl, a_posxmlatomElement, lIndex)) != nullptr) {
        if (XmlNameIs(a_posxmlimpl->m_pszText, *posxmlatom, a_szProperty)) {
            return posxmlatom;
        }
    }
    return nullptr;
}

void XmlCopyOut(char *a_szDst, const char *a_pchSrc, int32_t a_lLength)
{
    // The caller has checked that a_lLength is below its buffer size, which leaves one byte for
    // the terminator.
    memcpy(a_szDst, a_pchSrc, static_cast<size_t>(a_lLength));
    a_szDst[a_lLength] = '\0';
}

void XmlFillProperty(OsXmlProperty &a_osxmlproperty, const char *a_pszText, const OsXmlAtom &a_osxmlatom)
{
    // Names longer than 63 characters and values longer than 255 are cut to those lengths, and
    // each is followed by a terminator.
    int32_t lName = a_osxmlatom.lName < 63 ? a_osxmlatom.lName : 63;
    int32_t lValue = a_osxmlatom.lData < 255 ? a_osxmlatom.lData : 255;
    XmlCopyOut(a_osxmlproperty.szName, a_pszText + a_osxmlatom.szName, lName);
    XmlCopyOut(a_osxmlproperty.szValue, a_pszText + a_osxmlatom.szData, lValue);
}

OsXmlProperty *XmlAllocProperties(int32_t a_lCount, int32_t a_lLevel)
{
    // The caller receives the block just as OsMemAlloc returned it; a_lLevel only sets the level
    // of the failure log.
    auto *posxmlproperty = static_cast<OsXmlProperty *>(
        OsMemAlloc(static_cast<size_t>(a_lCount) * sizeof(OsXmlProperty), __FILE__, __LINE__, OS_LOGFLAG_NORMAL));
    if (posxmlproperty == nullptr) {
        OS_LOG(a_lLevel, "OsMemAlloc failed...");
    }
    return posxmlproperty;
}

// Offset and length of an element's data together with its CDATA wrapper,
// when it has one. The offset is tested first, so that an element near the
// start of the text is not compared with bytes before the buffer.
bool XmlCdataWrapped(const COsXmlImpl *a_posxmlimpl, const OsXmlAtom &a_osxmlatom)
{
    // Worked: in "<a><![CDATA[xy]]></a>" the data is at 12 and the opener nine bytes back at 3, so
    // the wrapped span starts at 3 and runs 2 + 12 = 14 bytes.
    return a_osxmlatom.szData >= OS_XML_CDATAOPEN &&
           memcmp(a_posxmlimpl->m_pszText + a_osxmlatom.szData - OS_XML_CDATAOPEN, g_szCdataOpen,
                  OS_XML_CDATAOPEN) == 0;
}

const char *XmlTypeName(EOSXMLTYPE a_eosxmltype)
{
    // Names used by the dump; a value outside the enumeration prints as invalid.
    switch (a_eosxmltype) {
    case OS_XML_TYPE_UNDEFINED:
        return "OS_XML_TYPE_UNDEFINED";
    case OS_XML_TYPE_TAG:
        return "OS_XML_TYPE_TAG";
    case OS_XML_TYPE_PROPERTY:
        return "OS_XML_TYPE_PROPERTY";
    case OS_XML_TYPE_TEXT:
        return "OS_XML_TYPE_TEXT";
    case OS_XML_TYPE_LAST:
        return "OS_XML_TYPE_LAST";
    }
    return "<<invalid>>";
}

const char g_szDumpLine[] = "-------------------------------------------------------\n";
static_assert(sizeof(g_szDumpLine) == 57, "55 dashes and a newline");

void XmlDumpCallbacks(const OsXmlCallbacks *a_posxmlcallbacks)
{
    if (a_posxmlcallbacks == nullptr) {
        printf("pCallbacks=null\n");
        return;
    }
    // glibc's %p writes its own "0x", so the prefix is empty.
    const char *pszPrefix = "";
    printf("pCallbacks=%s%p:\n", pszPrefix, static_cast<const void *>(a_posxmlcallbacks));
    printf("\tpvObjectEnter=%s%p\tosxmlcallbackfunctionEnter=%s%p\n", pszPrefix, a_posxmlcallbacks->pvObjectEnter,
           pszPrefix, reinterpret_cast<void *>(a_posxmlcallbacks->osxmlcallbackfunctionEnter));
    printf("\tpvObjectExit =%s%p\tosxmlcallbackfunctionExit =%s%p\n", pszPrefix, a_posxmlcallbacks->pvObjectExit,
           pszPrefix, reinterpret_cast<void *>(a_posxmlcallbacks->osxmlcallbackfunctionExit));
    printf("\tpvObjectUnknown =%s%p\tosxmlcallbackfunctionUnknown =%s%p\n", pszPrefix,
           a_posxmlcallbacks->pvObjectUnknown, pszPrefix,
           reinterpret_cast<void *>(a_posxmlcallbacks->osxmlcallbackfunctionUnknown));
    printf("\tpvObjectUnordered =%s%p\tosxmlcallbackfunctionUnordered =%s%p\n", pszPrefix,
           a_posxmlcallbacks->pvObjectUnordered, pszPrefix,
           reinterpret_cast<void *>(a_posxmlcallbacks->osxmlcallbackfunctionUnordered));
    printf("\n\tpvNameArg=%s%p\n", pszPrefix, a_posxmlcallbacks->pvNameArg);
}

// ---------------------------------------------------------------------------
// Saving. The output is measured in a first pass (null buffer) and written
// in a second, straight from the document text at full length.

struct XmlSaveOut {
    // Null in the measuring pass, which only adds up lengths, and the output buffer in the writing
    // pass.
    char *pch;
    // Bytes produced so far, which is also the offset where the next write goes.
    size_t sizetLength;
    // Compact output has no indentation and no line ends.
    bool blCompact;
};

void XmlSavePut(XmlSaveOut &a_out, const char *a_pch, size_t a_sizetLength)
{
    if (a_out.pch != nullptr) {
        memcpy(a_out.pch + a_out.sizetLength, a_pch, a_sizetLength);
    }
    a_out.sizetLength += a_sizetLength;
}

// "%*.*s" over ten tabs: a tab per level, and beyond ten, spaces on the left.
void XmlSaveIndent(XmlSaveOut &a_out, int32_t a_lDepth)
{
    if (a_out.blCompact) {
        return;
    }
    static const char s_szTabs[] = "\t\t\t\t\t\t\t\t\t\t";
    // Worked: depth 12 gives two spaces followed by ten tabs, while depth 3 gives three tabs and
    // no spaces.
    for (int32_t lSpace = 10; lSpace < a_lDepth; ++lSpace) {
        XmlSavePut(a_out, " ", 1);
    }
    XmlSavePut(a_out, s_szTabs, static_cast<size_t>(a_lDepth < 10 ? a_lDepth : 10));
}

void XmlSaveLineEnd(XmlSaveOut &a_out)
{
    if (!a_out.blCompact) {
        // Line ends are CR LF whatever the platform.
        XmlSavePut(a_out, "\r\n", 2);
    }
}

void XmlSaveName(XmlSaveOut &a_out, const char *a_pszText, const OsXmlAtom &a_osxmlatom)
{
    XmlSavePut(a_out, a_pszText + a_osxmlatom.szName, static_cast<size_t>(a_osxmlatom.lName));
}

void XmlSaveEndTag(XmlSaveOut &a_out, const char *a_pszText, const OsXmlAtom &a_osxmlatom)
{
    XmlSavePut(a_out, "</", 2);
    XmlSaveName(a_out, a_pszText, a_osxmlatom);
    XmlSavePut(a_out, ">", 1);
}

bool XmlHasChild(const COsXmlImpl *a_posxmlimpl, int32_t a_lIndex)
{
    const OsXmlAtom *posxmlatom = a_posxmlimpl->m_posxmlatom;
    int32_t lDepth = posxmlatom[a_lIndex].lDepth;
    // Only the first tag after the element decides: if it is one level deeper, the element has
    // children; a sibling, a shallower tag or the end of the atoms means it has none.
    for (int32_t l = a_lIndex + 1; l < a_posxmlimpl->pod.m_lAtomsInUse; ++l) {
        if (posxmlatom[l].eosxmltype == OS_XML_TYPE_TAG) {
            return posxmlatom[l].lDepth == lDepth + 1;
        }
    }
    return false;
}

// The start tag and attributes; a_lIndex moves past the attributes.
void XmlSaveStartTag(XmlSaveOut &a_out, const COsXmlImpl *a_posxmlimpl, int32_t &a_lIndex, int32_t a_lLevel)
{
    const char *pszText = a_posxmlimpl->m_pszText;
    const OsXmlAtom &osxmlatomTag = a_posxmlimpl->m_posxmlatom[a_lIndex];
    XmlSaveIndent(a_out, a_lLevel);
    XmlSavePut(a_out, "<", 1);
    XmlSaveName(a_out, pszText, osxmlatomTag);
    // The element's own attributes follow it at its depth and are written back in single quotes,
    // as loaded. The loop leaves a_lIndex on the first atom that is not one of them.
    for (a_lIndex += 1; a_lIndex < a_posxmlimpl->pod.m_lAtomsInUse; ++a_lIndex) {
        const OsXmlAtom &osxmlatom = a_posxmlimpl->m_posxmlatom[a_lIndex];
        if (osxmlatom.eosxmltype != OS_XML_TYPE_PROPERTY || osxmlatom.lDepth != osxmlatomTag.lDepth) {
            break;
        }
        XmlSavePut(a_out, " ", 1);
        XmlSaveName(a_out, pszText, osxmlatom);
        XmlSavePut(a_out, "='", 2);
        XmlSavePut(a_out, pszText + osxmlatom.szData, static_cast<size_t>(osxmlatom.lData));
        XmlSavePut(a_out, "'", 1);
    }
    XmlSavePut(a_out, ">", 1);
}

void XmlSaveData(XmlSaveOut &a_out, const COsXmlImpl *a_posxmlimpl, const OsXmlAtom &a_osxmlatom)
{
    // A CDATA element is written together with its wrapper, so the saved file keeps the section.
    if (XmlCdataWrapped(a_posxmlimpl, a_osxmlatom)) {
        XmlSavePut(a_out, a_posxmlimpl->m_pszText + a_osxmlatom.szData - OS_XML_CDATAOPEN,
                   static_cast<size_t>(a_osxmlatom.lData) + OS_XML_CDATAWRAP);
        return;
    }
    XmlSavePut(a_out, a_posxmlimpl->m_pszText + a_osxmlatom.szData, static_cast<size_t>(a_osxmlatom.lData));
}

// The element at a_lStart and everything in it. The starting element's end
// tag has no indentation and no line end.
void XmlSaveTree(XmlSaveOut &a_out, const COsXmlImpl *a_posxmlimpl, int32_t a_lStart)
{
    const char *pszText = a_posxmlimpl->m_pszText;
    const OsXmlAtom *posxmlatom = a_posxmlimpl->m_posxmlatom;
    // Output levels are depths relative to the starting element, which is at level 0.
    int32_t lBase = posxmlatom[a_lStart].lDepth;
    // Tags with children that still await their end tags, deepest on top; XmlSaveLoaded has
    // already checked that the subtree fits.
    int32_t alOpen[OS_XML_SAVEDEPTH];
    int32_t lOpen = 0;
    int32_t lIndex = a_lStart;
    while (lIndex < a_posxmlimpl->pod.m_lAtomsInUse) {
        const OsXmlAtom &osxmlatom = posxmlatom[lIndex];
        // XmlSaveStartTag writes the attributes of tags in this subtree; any other non-tag atom is
        // passed over.
        if (osxmlatom.eosxmltype != OS_XML_TYPE_TAG) {
            lIndex += 1;
            continue;
        }
        // A tag at the starting element's depth or above lies outside the subtree and ends the
        // walk.
        if (lIndex != a_lStart && osxmlatom.lDepth <= lBase) {
            break;
        }
        int32_t lLevel = osxmlatom.lDepth - lBase;
        // Before a tag at level L is written, every open tag at level L or deeper has already
        // ended in the text, so its end tag comes first.
        for (; lOpen > 0 && posxmlatom[alOpen[lOpen - 1]].lDepth - lBase >= lLevel; --lOpen) {
            XmlSaveIndent(a_out, posxmlatom[alOpen[lOpen - 1]].lDepth - lBase);
            XmlSaveEndTag(a_out, pszText, posxmlatom[alOpen[lOpen - 1]]);
            XmlSaveLineEnd(a_out);
        }
        int32_t lTag = lIndex;
        XmlSaveStartTag(a_out, a_posxmlimpl, lIndex, lLevel);
        // Only childless elements have their data written; text that an element holds between its
        // children is not saved.
        if (XmlHasChild(a_posxmlimpl, lTag)) {
            XmlSaveLineEnd(a_out);
            alOpen[lOpen++] = lTag;
            continue;
        }
        XmlSaveData(a_out, a_posxmlimpl, osxmlatom);
        XmlSaveEndTag(a_out, pszText, osxmlatom);
        // The starting element's end tag gets no line end, matching the closing below.
        if (lTag != a_lStart) {
            XmlSaveLineEnd(a_out);
        }
    }
    // Tags still open at the end are closed innermost first; the bottom entry is the starting
    // element, which is closed below without indentation or line end.
    for (; lOpen > 1; --lOpen) {
        XmlSaveIndent(a_out, posxmlatom[alOpen[lOpen - 1]].lDepth - lBase);
        XmlSaveEndTag(a_out, pszText, posxmlatom[alOpen[lOpen - 1]]);
        XmlSaveLineEnd(a_out);
    }
    if (lOpen == 1) {
        XmlSaveEndTag(a_out, pszText, posxmlatom[a_lStart]);
    }
}

int32_t XmlTreeDepth(const COsXmlImpl *a_posxmlimpl, int32_t a_lStart)
{
    const OsXmlAtom *posxmlatom = a_posxmlimpl->m_posxmlatom;
    int32_t lBase = posxmlatom[a_lStart].lDepth;
    int32_t lDeepest = 0;
    // Worked: a root holding a child that holds a grandchild gives 2, which XmlSaveLoaded reports
    // as 3 levels.
    for (int32_t l = a_lStart + 1; l < a_posxmlimpl->pod.m_lAtomsInUse; ++l) {
        if (posxmlatom[l].eosxmltype != OS_XML_TYPE_TAG) {
            continue;
        }
        if (posxmlatom[l].lDepth <= lBase) {
            break;
        }
        if (posxmlatom[l].lDepth - lBase > lDeepest) {
            lDeepest = posxmlatom[l].lDepth - lBase;
        }
    }
    return lDeepest;
}

// The text goes to a temporary file beside the target, which replaces the
// target only when everything was written: a failure leaves the old file,
// and a name planted at the target is replaced, never written through.
EOSSTS XmlSaveReplaceFile(const char *a_szFile, const char *a_pch, size_t a_sizetLength)
{
    OsPlatReplace osplatreplace;
    if (OsPlatReplaceBegin(a_szFile, OS_XML_SAVEMODE, 0, &osplatreplace) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Open failed...<%s>", a_szFile);
        return OS_STS_FAIL;
    }
    OsPlatReplaceWrite(&osplatreplace, a_pch, a_sizetLength);
    if (OsPlatReplaceCommit(&osplatreplace) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Write failed...%u <%s>", OsPlatGetLastError(), a_szFile);
        return OS_STS_FAIL;
    }
    return OS_STS_SUCCESS;
}

EOSSTS XmlSaveLoaded(COsXmlImpl *a_posxmlimpl, const char *a_szFile, bool a_blCompact)
{
    if (!XmlIsLoaded(a_posxmlimpl)) {
        return OS_STS_FAIL;
    }
    // Saving starts at the current element rather than at the document's first element and writes
    // only its subtree, so the prolog and everything outside the subtree are left out.
    int32_t lStart = XmlIndexOf(a_posxmlimpl, XmlCurrent(a_posxmlimpl));
    int32_t lDeepest = XmlTreeDepth(a_posxmlimpl, lStart);
    // Sixteen or more levels below the start would not fit XmlSaveTree's open stack.
    if (lDeepest >= OS_XML_SAVEDEPTH) {
        OS_LOG(OS_LOGLEVEL_ERROR, "xml>>> document too deep to save...%d", lDeepest + 1);
        return OS_STS_FAIL;
    }
    // The first pass, with a null buffer, only measures the output.
    XmlSaveOut out = {nullptr, 0, a_blCompact};
    XmlSaveTree(out, a_posxmlimpl, lStart);
    // The buffer is one byte longer than measured, but only the measured length is passed on to
    // the file.
    out.pch = static_cast<char *>(OsMemAlloc(out.sizetLength + 1, __FILE__, __LINE__, OS_LOGFLAG_NORMAL));
    if (out.pch == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OsMemAlloc failed...");
        return OS_STS_NOMEMORY;
    }
    // The second pass writes from offset 0 and produces the measured length again.
    out.sizetLength = 0;
    XmlSaveTree(out, a_posxmlimpl, lStart);
    EOSSTS eossts = XmlSaveReplaceFile(a_szFile, out.pch, out.sizetLength);
    OsMemFree(out.pch, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    return eossts;
}

} // namespace

// ---------------------------------------------------------------------------

COsXml::COsXml()
{
    // Without the implementation object, every other method logs and returns its failure value.
    m_posxmlimpl = new (std::nothrow) COsXmlImpl();
    if (m_posxmlimpl == nullptr) {
        return;
    }
    // A state of 1 is set again by DocumentReset; a successful load sets 2 and SetSkip sets 3.
    m_posxmlimpl->m_lState = 1;
    m_posxmlimpl->m_lAtomGrowth = OS_XML_MINGROWTH;
    m_posxmlimpl->m_lTemplateAtomGrowth = OS_XML_MINGROWTH;
    m_posxmlimpl->m_posxmlOwner = this;
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p  size:%7d  new %s", static_cast<void *>(m_posxmlimpl),
                 static_cast<int>(sizeof(COsXmlImpl)), "COsXmlImpl");
}

COsXml::~COsXml()
{
    if (m_posxmlimpl == nullptr) {
        return;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p delete-object", static_cast<void *>(m_posxmlimpl));
    // The XmlDispatch calls run first, while the text and atoms still exist; then each atom array
    // goes through XmlFreeAtoms, which releases it with the call matching its allocator.
    XmlDispatchRelease(m_posxmlimpl);
    XmlDispatchFreeObjects(m_posxmlimpl);
    XmlFreeText(m_posxmlimpl);
    XmlFreeAtoms(&m_posxmlimpl->m_posxmlatom, &m_posxmlimpl->m_sizetAtomRegion);
    XmlFreeAtoms(&m_posxmlimpl->m_posxmlatomProlog, &m_posxmlimpl->m_sizetPrologRegion);
    delete m_posxmlimpl;
    m_posxmlimpl = nullptr;
}

EOSSTS COsXml::DocumentReset()
{
    if (m_posxmlimpl == nullptr) {
        OS_XML_NOIMPL();
        return OS_STS_FAIL;
    }
    // Refused, with the document kept, while XmlDispatchBusy reports true, just as a load is
    // refused.
    if (XmlDispatchBusy(m_posxmlimpl)) {
        return OS_STS_FAIL;
    }
    // The text is freed and the atoms cleared, but both array allocations stay for later loads.
    XmlForgetDocument(m_posxmlimpl);
    m_posxmlimpl->m_lState = 1;
    return OS_STS_SUCCESS;
}

int32_t COsXml::GetState()
{
    if (m_posxmlimpl == nullptr) {
        OS_XML_NOIMPL();
        return 0;
    }
    return m_posxmlimpl->m_lState;
}

EOSSTS COsXml::SetSkip()
{
    if (m_posxmlimpl == nullptr) {
        OS_XML_NOIMPL();
        return OS_STS_FAIL;
    }
    // The state becomes 3 whatever it was before; a state other than 1 is only logged.
    if (m_posxmlimpl->m_lState != 1) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Setting to skip something that wasn't free...");
    }
    m_posxmlimpl->m_lState = 3;
    return OS_STS_SUCCESS;
}

int32_t COsXml::GetAtomCount()
{
    if (m_posxmlimpl == nullptr) {
        OS_XML_NOIMPL();
        return 0;
    }
    return m_posxmlimpl->pod.m_lAtomsInUse;
}

namespace {

// The growth before the change; a value under the minimum changes nothing.
int32_t SwapGrowth(int32_t *a_plGrowth, int32_t a_lAtomGrowth)
{
    int32_t lOld = *a_plGrowth;
    // Worked from the default: a request of 100 leaves 256 in place and returns 256, while a
    // request of 1024 sets it and returns the old 256.
    if (a_lAtomGrowth >= OS_XML_MINGROWTH) {
        *a_plGrowth = a_lAtomGrowth;
    }
    return lOld;
}

} // namespace

int32_t COsXml::SetAtomGrowth(int32_t a_lAtomGrowth)
{
    if (m_posxmlimpl == nullptr) {
        OS_XML_NOIMPL();
        return 0;
    }
    // Takes effect at the next growth of either atom array or of the text buffer.
    return SwapGrowth(&m_posxmlimpl->m_lAtomGrowth, a_lAtomGrowth);
}

int32_t COsXml::SetTemplateAtomGrowth(int32_t a_lAtomGrowth)
{
    if (m_posxmlimpl == nullptr) {
        OS_XML_NOIMPL();
        return 0;
    }
    return SwapGrowth(&m_posxmlimpl->m_lTemplateAtomGrowth, a_lAtomGrowth);
}

EOSSTS COsXml::DocumentLoad(const char *a_szDocument)
{
    if (m_posxmlimpl == nullptr) {
        OS_XML_NOIMPL();
        return OS_STS_FAIL;
    }
    if (XmlDispatchBusy(m_posxmlimpl)) {
        return OS_STS_FAIL;
    }
    if (a_szDocument == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "a_szDocument is null...");
        XmlForgetDocument(m_posxmlimpl);
        return OS_STS_FAIL;
    }
    size_t sizetLength = strlen(a_szDocument);
    // The length must fit the 32-bit form of DocumentLoad, which then makes the remaining checks.
    if (sizetLength > INT32_MAX) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "a_szDocument is too long...%zu", sizetLength);
        XmlForgetDocument(m_posxmlimpl);
        return OS_STS_FAIL;
    }
    return DocumentLoad(a_szDocument, static_cast<int32_t>(sizetLength));
}

EOSSTS COsXml::DocumentLoad(const char *a_szDocument, int32_t a_lDocumentLength)
{
    if (m_posxmlimpl == nullptr) {
        OS_XML_NOIMPL();
        return OS_STS_FAIL;
    }
    if (XmlDispatchBusy(m_posxmlimpl)) {
        return OS_STS_FAIL;
    }
    if (a_szDocument == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "a_szDocument is null...");
        XmlForgetDocument(m_posxmlimpl);
        return OS_STS_FAIL;
    }
    // This is checked before blanks are stripped, so the given length, not the stored text, has to
    // reach the minimum.
    if (a_lDocumentLength < OS_XML_MINDOCUMENT) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "a_lDocumentLength is too small...");
        XmlForgetDocument(m_posxmlimpl);
        return OS_STS_FAIL;
    }
    // The text ends at the length or at a NUL before it; nothing beyond
    // the length is read.
    int32_t lEnd = static_cast<int32_t>(strnlen(a_szDocument, static_cast<size_t>(a_lDocumentLength)));
    int32_t lLead = 0;
    // Leading blanks are dropped from the stored copy, so every offset, including those
    // NodeGetDataOffset reports, counts from the first non-blank byte.
    while (lLead < lEnd && XmlIsBlank(a_szDocument[lLead])) {
        lLead += 1;
    }
    int32_t lLength = lEnd - lLead;
    // The old atoms are cleared before the text is replaced, because they hold offsets into it.
    XmlClearDocument(m_posxmlimpl);
    EOSSTS eossts = XmlProvideText(m_posxmlimpl, lLength);
    // After an allocation failure the old text is already gone and the atoms are cleared, so no
    // document remains loaded.
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    memcpy(m_posxmlimpl->m_pszText, a_szDocument + lLead, static_cast<size_t>(lLength));
    // The terminator at lLength is what lets the parser look one byte ahead at any position.
    m_posxmlimpl->m_pszText[lLength] = '\0';
    XmlParser parser;
    parser.posxmlimpl = m_posxmlimpl;
    parser.psz = m_posxmlimpl->m_pszText;
    parser.lLength = lLength;
    parser.lOpen = 0;
    if (!XmlParse(parser)) {
        // A parse failure drops whatever atoms were made, together with the text.
        XmlForgetDocument(m_posxmlimpl);
        return OS_STS_FAIL;
    }
    // The first element atom is always a tag, because attributes follow their element and prolog
    // properties live in the other array; it becomes slot 0 and the current element.
    m_posxmlimpl->m_aposxmlatomNode[0] = &m_posxmlimpl->m_posxmlatom[0];
    m_posxmlimpl->pod.m_lCurrentNode = 0;
    m_posxmlimpl->m_lState = 2;
    return OS_STS_SUCCESS;
}

EOSSTS COsXml::NodeReset()
{
    if (m_posxmlimpl == nullptr) {
        OS_XML_NOIMPL();
        return OS_STS_FAIL;
    }
    if (!XmlIsLoaded(m_posxmlimpl)) {
        return OS_STS_FAIL;
    }
    // Back to the first element, with the stack at depth 0.
    m_posxmlimpl->m_aposxmlatomNode[0] = &m_posxmlimpl->m_posxmlatom[0];
    m_posxmlimpl->pod.m_lCurrentNode = 0;
    return OS_STS_SUCCESS;
}

EOSSTS COsXml::NodePush()
{
    if (m_posxmlimpl == nullptr) {
        OS_XML_NOIMPL();
        return OS_STS_FAIL;
    }
    OsXmlPod &pod = m_posxmlimpl->pod;
    if (XmlCurrent(m_posxmlimpl) == nullptr) {
        return OS_STS_NOMORE;
    }
    // Slot m_lCurrentNode + 1 must exist in the node stack.
    if (pod.m_lCurrentNode + 1 >= OS_XML_MAXDEPTH) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "pod.m_lCurrentNode is in trouble...%d", pod.m_lCurrentNode);
        return OS_STS_NOMEMORY;
    }
    // The new top starts as a copy of the current element, so walking from it leaves the saved one
    // to return to.
    m_posxmlimpl->m_aposxmlatomNode[pod.m_lCurrentNode + 1] = m_posxmlimpl->m_aposxmlatomNode[pod.m_lCurrentNode];
    pod.m_lCurrentNode += 1;
    return OS_STS_SUCCESS;
}

EOSSTS COsXml::NodePop()
{
    if (m_posxmlimpl == nullptr) {
        OS_XML_NOIMPL();
        return OS_STS_FAIL;
    }
    OsXmlPod &pod = m_posxmlimpl->pod;
    if (pod.m_lCurrentNode >= OS_XML_MAXDEPTH) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "pod.m_lCurrentNode is in trouble...%d", pod.m_lCurrentNode);
        return OS_STS_NOMEMORY;
    }
    // At depth 0 a pop does nothing and still succeeds; otherwise the top slot is nulled before
    // the index drops.
    if (pod.m_lCurrentNode > 0) {
        m_posxmlimpl->m_aposxmlatomNode[pod.m_lCurrentNode] = nullptr;
        pod.m_lCurrentNode -= 1;
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsXml::NodeNext()
{
    if (m_posxmlimpl == nullptr) {
        OS_XML_NOIMPL();
        return OS_STS_FAIL;
    }
    return XmlMoveCurrent(m_posxmlimpl, [](const OsXmlAtom &a_osxmlatom, const OsXmlAtom &a_osxmlatomCurrent) {
        // A shallower atom means the current element's parent has ended, so there is no later
        // sibling. Worked: in <r><a x='1'><b/></a><c/></r>, from a the walk skips x and b and
        // takes c; from c it runs out and returns NOMORE.
        if (a_osxmlatom.lDepth < a_osxmlatomCurrent.lDepth) {
            return XmlStep::Stop;
        }
        return a_osxmlatom.eosxmltype == OS_XML_TYPE_TAG && a_osxmlatom.lDepth == a_osxmlatomCurrent.lDepth
                   ? XmlStep::Take
                   : XmlStep::Skip;
    });
}

EOSSTS COsXml::NodeChild()
{
    if (m_posxmlimpl == nullptr) {
        OS_XML_NOIMPL();
        return OS_STS_FAIL;
    }
    // The element's own attributes come first; the next other atom must be
    // its first child.
    return XmlMoveCurrent(m_posxmlimpl, [](const OsXmlAtom &a_osxmlatom, const OsXmlAtom &a_osxmlatomCurrent) {
        // Worked with the same document: from r the child is a; from b the next atom is c, which
        // is not one level deeper, so the result is NOMORE.
        if (a_osxmlatom.eosxmltype == OS_XML_TYPE_PROPERTY && a_osxmlatom.lDepth == a_osxmlatomCurrent.lDepth) {
            return XmlStep::Skip;
        }
        return a_osxmlatom.eosxmltype == OS_XML_TYPE_TAG && a_osxmlatom.lDepth == a_osxmlatomCurrent.lDepth + 1
                   ? XmlStep::Take
                   : XmlStep::Stop;
    });
}

EOSSTS COsXml::NodeGetName(char *a_szName, int32_t a_lName)
{
    if (m_posxmlimpl == nullptr) {
        OS_XML_NOIMPL();
        return OS_STS_FAIL;
    }
    EOSSTS eossts = OS_STS_FAIL;
    const OsXmlAtom *posxmlatom = XmlCurrentForCopy(m_posxmlimpl, a_szName, "a_szName", a_lName, "a_lName", &eossts);
    if (posxmlatom == nullptr) {
        return eossts;
    }
    // The name plus its terminator must fit, so a 5-character name needs a_lName of at least 6.
    if (posxmlatom->lName >= a_lName) {
        return OS_STS_NOMEMORY;
    }
    XmlCopyOut(a_szName, m_posxmlimpl->m_pszText + posxmlatom->szName, posxmlatom->lName);
    return OS_STS_SUCCESS;
}

EOSSTS COsXml::NodeGetProperty(const char *a_szProperty, char *a_szValue, int32_t a_lValue)
{
    if (m_posxmlimpl == nullptr) {
        OS_XML_NOIMPL();
        return OS_STS_FAIL;
    }
    if (!XmlPropertyArgumentsOk(a_szProperty, a_szValue, a_lValue)) {
        return OS_STS_FAIL;
    }
    if (!XmlIsLoaded(m_posxmlimpl)) {
        a_szValue[0] = '\0';
        return OS_STS_FAIL;
    }
    const OsXmlAtom *posxmlatomCurrent = XmlCurrent(m_posxmlimpl);
    if (posxmlatomCurrent == nullptr) {
        a_szValue[0] = '\0';
        return OS_STS_NOMORE;
    }
    const OsXmlAtom *posxmlatom = XmlFindProperty(m_posxmlimpl, posxmlatomCurrent, a_szProperty);
    // An absent attribute fails and leaves a_szValue as the caller passed it.
    if (posxmlatom == nullptr) {
        return OS_STS_FAIL;
    }
    if (posxmlatom->lData >= a_lValue) {
        a_szValue[0] = '\0';
        return OS_STS_NOMEMORY;
    }
    XmlCopyOut(a_szValue, m_posxmlimpl->m_pszText + posxmlatom->szData, posxmlatom->lData);
    return OS_STS_SUCCESS;
}

EOSSTS COsXml::NodeGetData(char *a_szData, int32_t a_lData, bool a_blCdata)
{
    if (m_posxmlimpl == nullptr) {
        OS_XML_NOIMPL();
        return OS_STS_FAIL;
    }
    EOSSTS eossts = OS_STS_FAIL;
    const OsXmlAtom *posxmlatom = XmlCurrentForCopy(m_posxmlimpl, a_szData, "a_szData", a_lData, "a_lData", &eossts);
    if (posxmlatom == nullptr) {
        return eossts;
    }
    // For an element with children, the data includes their markup, because the end tag's length
    // spans them.
    const char *pchData = m_posxmlimpl->m_pszText + posxmlatom->szData;
    int32_t lLength = posxmlatom->lData;
    // With a_blCdata the copy includes "<![CDATA[" and "]]>", twelve bytes more than the content
    // alone.
    if (a_blCdata && XmlCdataWrapped(m_posxmlimpl, *posxmlatom)) {
        pchData -= OS_XML_CDATAOPEN;
        lLength += OS_XML_CDATAWRAP;
    }
    if (lLength >= a_lData) {
        return OS_STS_NOMEMORY;
    }
    XmlCopyOut(a_szData, pchData, lLength);
    return OS_STS_SUCCESS;
}

EOSSTS COsXml::NodeGetDataOffset(int32_t *a_plOffset, int32_t *a_plSize)
{
    if (m_posxmlimpl == nullptr) {
        OS_XML_NOIMPL();
        return OS_STS_FAIL;
    }
    if (a_plOffset == nullptr || a_plSize == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, a_plOffset == nullptr ? "a_plOffset is null..." : "a_plSize is null...");
        return OS_STS_FAIL;
    }
    if (!XmlIsLoaded(m_posxmlimpl)) {
        return OS_STS_FAIL;
    }
    // Offset and length point into the stored text that DocumentGetText returns; for a CDATA
    // element they cover the bare content.
    const OsXmlAtom *posxmlatom = XmlCurrent(m_posxmlimpl);
    if (posxmlatom == nullptr) {
        return OS_STS_NOMORE;
    }
    *a_plOffset = posxmlatom->szData;
    *a_plSize = posxmlatom->lData;
    return OS_STS_SUCCESS;
}

int32_t COsXml::NodeGetDepth()
{
    if (m_posxmlimpl == nullptr) {
        OS_XML_NOIMPL();
        return -1;
    }
    if (!XmlIsLoaded(m_posxmlimpl)) {
        return -1;
    }
    const OsXmlAtom *posxmlatom = XmlCurrent(m_posxmlimpl);
    // Depth 0 is a top-level element, and -1 covers every failure.
    return posxmlatom == nullptr ? -1 : posxmlatom->lDepth;
}

OsXmlProperty *COsXml::NodeGetProperties()
{
    if (m_posxmlimpl == nullptr) {
        OS_XML_NOIMPL();
        return nullptr;
    }
    if (!XmlIsLoaded(m_posxmlimpl)) {
        return nullptr;
    }
    // Without a current element the answer is one empty record.
    const OsXmlAtom *posxmlatomCurrent = XmlCurrent(m_posxmlimpl);
    OsXmlProperty *posxmlproperty =
        XmlAllocProperties(posxmlatomCurrent == nullptr ? 1 : OS_XML_MAXPROPERTIES, OS_LOGLEVEL_ASSERT);
    if (posxmlproperty == nullptr || posxmlatomCurrent == nullptr) {
        return posxmlproperty;
    }
    // Only as many records as the element has attributes are filled, in document order and up to
    // OS_XML_MAXPROPERTIES.
    int32_t lIndex = XmlIndexOf(m_posxmlimpl, posxmlatomCurrent) + 1;
    const OsXmlAtom *posxmlatom;
    for (int32_t lCount = 0; lCount < OS_XML_MAXPROPERTIES &&
                             (posxmlatom = XmlNextProperty(m_posxmlimpl, posxmlatomCurrent, lIndex)) != nullptr;
         ++lCount) {
        XmlFillProperty(posxmlproperty[lCount], m_posxmlimpl->m_pszText, *posxmlatom);
    }
    return posxmlproperty;
}

const OsXmlAtom *COsXml::NodeGetOsXmlAtom()
{
    if (m_posxmlimpl == nullptr) {
        OS_XML_NOIMPL();
        return nullptr;
    }
    // A pointer into the element array, good only until the next load, which clears the atoms and
    // may move the array.
    return XmlCurrent(m_posxmlimpl);
}

EOSSTS COsXml::DocumentGetProperty(const char *a_szProperty, char *a_szValue, int32_t a_lValue)
{
    if (m_posxmlimpl == nullptr) {
        OS_XML_NOIMPL();
        return OS_STS_FAIL;
    }
    if (!XmlPropertyArgumentsOk(a_szProperty, a_szValue, a_lValue)) {
        return OS_STS_FAIL;
    }
    // The value is emptied before any check that can still fail, so it stays empty on every
    // failure below.
    a_szValue[0] = '\0';
    if (!XmlIsLoaded(m_posxmlimpl)) {
        return OS_STS_FAIL;
    }
    // NOMORE comes only when no prolog array was ever allocated on this object; once one exists, a
    // document without a prolog finds no match and fails.
    if (m_posxmlimpl->m_posxmlatomProlog == nullptr) {
        return OS_STS_NOMORE;
    }
    // The first prolog property with that name is the one returned.
    for (int32_t l = 0; l < m_posxmlimpl->m_lPrologInUse; ++l) {
        const OsXmlAtom &osxmlatom = m_posxmlimpl->m_posxmlatomProlog[l];
        if (!XmlNameIs(m_posxmlimpl->m_pszText, osxmlatom, a_szProperty)) {
            continue;
        }
        if (osxmlatom.lData >= a_lValue) {
            return OS_STS_NOMEMORY;
        }
        XmlCopyOut(a_szValue, m_posxmlimpl->m_pszText + osxmlatom.szData, osxmlatom.lData);
        return OS_STS_SUCCESS;
    }
    return OS_STS_FAIL;
}

OsXmlProperty *COsXml::DocumentGetProperties()
{
    if (m_posxmlimpl == nullptr) {
        OS_XML_NOIMPL();
        return nullptr;
    }
    if (!XmlIsLoaded(m_posxmlimpl)) {
        return nullptr;
    }
    int32_t lCount = m_posxmlimpl->m_lPrologInUse;
    // At least one record is allocated even without a prolog, and in that case it is left
    // unfilled.
    OsXmlProperty *posxmlproperty = XmlAllocProperties(lCount > 0 ? lCount : 1, OS_LOGLEVEL_ERROR);
    if (posxmlproperty == nullptr) {
        return nullptr;
    }
    for (int32_t l = 0; l < lCount; ++l) {
        XmlFillProperty(posxmlproperty[l], m_posxmlimpl->m_pszText, m_posxmlimpl->m_posxmlatomProlog[l]);
    }
    return posxmlproperty;
}

const char *COsXml::DocumentGetText()
{
    if (m_posxmlimpl == nullptr) {
        OS_XML_NOIMPL();
        return nullptr;
    }
    // The stored copy, without its leading blanks, is returned only while a document is loaded.
    return m_posxmlimpl->m_aposxmlatomNode[0] == nullptr ? nullptr : m_posxmlimpl->m_pszText;
}

int32_t COsXml::TaskGetAttribute(const char *a_szName, int32_t a_lIndex)
{
    if (m_posxmlimpl == nullptr) {
        OS_XML_NOIMPL();
        return -999;
    }
    if (a_szName == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "a_szName is null...");
        return -1;
    }
    const OsXmlAtom *posxmlatom = nullptr;
    // Any index outside the element array yields no atom, so after a reset the answer is always
    // -1.
    if (a_lIndex >= 0 && a_lIndex < m_posxmlimpl->pod.m_lAtomsInUse) {
        posxmlatom = &m_posxmlimpl->m_posxmlatom[a_lIndex];
    }
    // The atom must be an attribute of a top-level element, with depth 0, carry the requested name
    // and hold exactly 20 characters.
    if (posxmlatom == nullptr || posxmlatom->eosxmltype != OS_XML_TYPE_PROPERTY || posxmlatom->lDepth != 0 ||
        !XmlNameIs(m_posxmlimpl->m_pszText, *posxmlatom, a_szName) || posxmlatom->lData != 20) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "***INVALID XML TASK - '%s' attrib missing, invalid or not element %d",
                     a_szName, a_lIndex);
        return -1;
    }
    const char *pchDigits = m_posxmlimpl->m_pszText + posxmlatom->szData;
    int32_t lDigits = 0;
    // Every one of the twenty characters must be a digit.
    while (lDigits < 20 && pchDigits[lDigits] >= '0' && pchDigits[lDigits] <= '9') {
        lDigits += 1;
    }
    if (lDigits < 20) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "***INVALID XML TASK - '%s' must contain only digits (%d)", a_szName, lDigits);
        return -1;
    }
    // Twenty digits overflow even 64 bits: stop counting at the clamp.
    int64_t s64Value = 0;
    // Worked: "00000000000000000042" gives 42. The loop stops once the value passes INT32_MAX,
    // which also keeps the next multiplication inside 64 bits, and the result is clamped to
    // INT32_MAX.
    for (int32_t l = 0; l < 20 && s64Value <= INT32_MAX; ++l) {
        s64Value = s64Value * 10 + (pchDigits[l] - '0');
    }
    return s64Value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(s64Value);
}

void COsXml::DocumentDump()
{
    if (m_posxmlimpl == nullptr) {
        OS_XML_NOIMPL();
        return;
    }
    const char *pszText = m_posxmlimpl->m_pszText;
    // Prints the counts and then, for each element atom, its type, depth, index, offsets with
    // their text and callback pointers; prolog atoms are not dumped.
    printf("pod.m_lAllocatedAtoms=%d\n", m_posxmlimpl->pod.m_lAllocatedAtoms);
    printf("pod.m_lAtomsInUse=%d\n", m_posxmlimpl->pod.m_lAtomsInUse);
    for (int32_t l = 0; l < m_posxmlimpl->pod.m_lAtomsInUse; ++l) {
        const OsXmlAtom &osxmlatom = m_posxmlimpl->m_posxmlatom[l];
        printf("\nAtom %d:\n", l);
        fputs(g_szDumpLine, stdout);
        printf("OsXmlAtom : this=%p\n", static_cast<const void *>(&osxmlatom));
        printf("eosxmltype=%s\n", XmlTypeName(osxmlatom.eosxmltype));
        printf("lDepth=%d lIndex=%d\n", osxmlatom.lDepth, osxmlatom.lIndex);
        // %.*s prints exactly the atom's length, since the stored text has no terminator after a
        // name.
        printf("szName,lName=%d,%d \"%.*s\"\n", osxmlatom.szName, osxmlatom.lName, osxmlatom.lName,
               pszText + osxmlatom.szName);
        printf("szData,lData=%d,%d \"%.*s\"\n", osxmlatom.szData, osxmlatom.lData, osxmlatom.lData,
               pszText + osxmlatom.szData);
        XmlDumpCallbacks(osxmlatom.pCallbacks);
        fputs(g_szDumpLine, stdout);
        printf("\n\n");
    }
}

EOSSTS COsXml::DocumentSave(const char *a_szFile, bool a_blCompact, const char *a_szDocument,
                            int32_t a_lDocumentLength)
{
    if (m_posxmlimpl == nullptr) {
        OS_XML_NOIMPL();
        return OS_STS_FAIL;
    }
    if (a_szFile == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "a_szFile is null...");
        return OS_STS_FAIL;
    }
    // Given text is loaded over any current document, saved from its first element and then reset,
    // so the object holds no document afterwards either way. Without text, the loaded document is
    // saved from the current element.
    bool blOwnText = a_szDocument != nullptr && a_lDocumentLength != 0;
    if (blOwnText) {
        EOSSTS eossts = DocumentLoad(a_szDocument, a_lDocumentLength);
        if (eossts != OS_STS_SUCCESS) {
            OS_LOG(OS_LOGLEVEL_ERROR, "DocumentLoad failed...");
            // A failed load is followed by a reset as well, which sets the state back to 1.
            DocumentReset();
            return eossts;
        }
    }
    EOSSTS eossts = XmlSaveLoaded(m_posxmlimpl, a_szFile, a_blCompact);
    if (blOwnText) {
        DocumentReset();
    }
    return eossts;
}
