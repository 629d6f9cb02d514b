/*
 * Drives a data document's elements to callbacks through a template document. DispatchAddObject
 * records named objects and their class names in a growable map. DispatchLoad parses the template
 * into a private COsXml and fills one OsXmlCallbacks record per template element from its enter,
 * exit, unknown, unordered and user attributes, resolving 'object.function' to an object and an
 * exported Class_function symbol. Dispatch then walks the data's current element and everything
 * below it, keeping the template's cursor on the matching element and calling the pairs. Objects
 * must be declared before DispatchLoad, and DispatchLoad must succeed before Dispatch;
 * m_blDispatching refuses a reload or a dispatch from inside a callback.
 */
#include <cstring>
#include <new>
#include <strings.h>

#include "os_coscfgswitch.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_cosxml.h"
#include "os_cosxmlimpl.h"

namespace {

// Entries the object map starts with on the first DispatchAddObject; each later growth adds
// m_lAtomGrowth entries.
constexpr int32_t OS_XML_DISPATCHOBJECTS = 256;
// A stored template atom growth below this is not applied when the template document is created.
constexpr int32_t OS_XML_MINGROWTH = 256;
// Room for one template attribute value with its terminator; through XmlAttribute a value that
// does not fit counts as not given.
constexpr size_t OS_XML_ATTRIBUTEVALUE = 128;
// Room for a looked-up symbol name such as Class_function, terminator included.
constexpr size_t OS_XML_EXPORTNAME = 512;

#define OS_XML_NOIMPL() OS_LOG(OS_LOGLEVEL_ASSERT, "xml>>> m_posxmlimpl is null...")

// Only a "0x" or "0X" prefix followed by at least one more character counts; the digits are not
// checked. Example: "0x1f" (length 4) is hex, "0x" (length 2) is not.
bool XmlIsHex(const char *a_pch, size_t a_sizetLength)
{
    return a_sizetLength > 2 && a_pch[0] == '0' && (a_pch[1] == 'x' || a_pch[1] == 'X');
}

OsXmlDispatchObject *XmlNewObjects(int32_t a_lCapacity)
{
    // Allocates capacity + 1 entries, one beyond what m_lDispatchObjects counts.
    return static_cast<OsXmlDispatchObject *>(OsMemAlloc(
        (static_cast<size_t>(a_lCapacity) + 1) * sizeof(OsXmlDispatchObject), __FILE__, __LINE__, OS_LOGFLAG_VIRTUAL));
}

// The first free entry among the first capacity - 1, so that a free entry
// always ends the list; null when there is none.
OsXmlDispatchObject *XmlFreeObject(COsXmlImpl *a_posxmlimpl)
{
    // Stops one short of the capacity: with the default 256 the last entry handed out is index
    // 254.
    for (int32_t l = 0; l < a_posxmlimpl->m_lDispatchObjects - 1; ++l) {
        if (a_posxmlimpl->m_posxmldispatchobject[l].pvObject == nullptr) {
            return &a_posxmlimpl->m_posxmldispatchobject[l];
        }
    }
    return nullptr;
}

bool XmlGrowObjects(COsXmlImpl *a_posxmlimpl)
{
    // Grows by the document's atom growth step. Example: 256 entries and a step of 256 give 512,
    // and XmlFreeObject then searches up to index 510.
    int32_t lCapacity = a_posxmlimpl->m_lDispatchObjects + a_posxmlimpl->m_lAtomGrowth;
    OsXmlDispatchObject *posxmldispatchobject = XmlNewObjects(lCapacity);
    if (posxmldispatchobject == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "OsMemAlloc failed...");
        return false;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "xml>>> growing the dispatch object map...%d -> %d",
                 static_cast<int>(a_posxmlimpl->m_lDispatchObjects), static_cast<int>(lCapacity));
    // Only the counted entries are copied; names are pointers, so they still refer to the caller's
    // strings after the move.
    memcpy(posxmldispatchobject, a_posxmlimpl->m_posxmldispatchobject,
           static_cast<size_t>(a_posxmlimpl->m_lDispatchObjects) * sizeof(OsXmlDispatchObject));
    // The old array is released only after the copy; a failed allocation above leaves the map as
    // it was.
    OsMemFree(a_posxmlimpl->m_posxmldispatchobject, __FILE__, __LINE__, OS_LOGFLAG_VIRTUAL);
    a_posxmlimpl->m_posxmldispatchobject = posxmldispatchobject;
    a_posxmlimpl->m_lDispatchObjects = lCapacity;
    return true;
}

// The declared entry of exactly this name; the first declared one wins.
const OsXmlDispatchObject *XmlFindObject(const COsXmlImpl *a_posxmlimpl, const char *a_pchName, size_t a_sizetName)
{
    // Linear scan in insertion order; the first entry without an object marks the end of the
    // declared ones.
    for (int32_t l = 0; l < a_posxmlimpl->m_lDispatchObjects; ++l) {
        const OsXmlDispatchObject &osxmldispatchobject = a_posxmlimpl->m_posxmldispatchobject[l];
        if (osxmldispatchobject.pvObject == nullptr) {
            return nullptr;
        }
        // The length is compared first so a prefix does not match: "dev" never matches a declared
        // "device".
        if (strlen(osxmldispatchobject.szObjectName) == a_sizetName &&
            memcmp(osxmldispatchobject.szObjectName, a_pchName, a_sizetName) == 0) {
            return &osxmldispatchobject;
        }
    }
    return nullptr;
}

void *XmlLookUp(COsXmlImpl *a_posxmlimpl, const char *a_szName)
{
    // Symbols are resolved in m_hModule, the module DispatchLoad stored; the library handle is
    // released in XmlDispatchRelease.
    return OsFileSharedLibraryGetProc(&a_posxmlimpl->m_osfilelibrary, a_szName, a_posxmlimpl->m_hModule,
                                      OS_FILE_PROC_XMLCALLBACK);
}

// 'object.function' into an object and a function.
EOSSTS XmlDispatchResolve(COsXmlImpl *a_posxmlimpl, const char *a_szValue, void **a_ppvObject,
                          OsXmlCallbackFunction *a_pfnFunction)
{
    // Splits at the first dot, so everything after it, further dots included, is the function
    // part.
    const char *pszDot = strchr(a_szValue, '.');
    if (pszDot == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "callback property must be 'object.function'...");
        return OS_STS_FAIL;
    }
    size_t sizetObject = static_cast<size_t>(pszDot - a_szValue);
    int lObject = static_cast<int>(sizetObject);
    void *pvObject = nullptr;
    const char *pszClass = nullptr;
    // A hex object part is taken as an address and has no class, so its function is looked up
    // without a prefix.
    if (XmlIsHex(a_szValue, sizetObject)) {
        pvObject = StrHexToPtr(a_szValue);
    } else if (a_posxmlimpl->m_posxmldispatchobject == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "Must call DispatchAddObject first (null list)...");
        return OS_STS_FAIL;
    } else {
        // A declared name supplies both the object and its class; the class becomes the prefix
        // OS_XML_CALLBACK_EXPORT puts on the symbol.
        const OsXmlDispatchObject *posxmldispatchobject = XmlFindObject(a_posxmlimpl, a_szValue, sizetObject);
        if (posxmldispatchobject == nullptr) {
            OS_LOG(OS_LOGLEVEL_ASSERT,
                   "could not find <%.*s> in object list. Declare objects in DispatchAddObject() before calling "
                   "DispatchLoad()",
                   lObject, a_szValue);
            return OS_STS_FAIL;
        }
        pvObject = posxmldispatchobject->pvObject;
        pszClass = posxmldispatchobject->szClassName;
    }
    if (pvObject == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "object <%.*s> evaluates to NULL ", lObject, a_szValue);
        return OS_STS_FAIL;
    }
    const char *pszFunction = pszDot + 1;
    char szName[OS_XML_EXPORTNAME] = {};
    void *pvFunction = nullptr;
    // A hex function part is used as the address itself; its text is copied only for the log
    // below.
    if (XmlIsHex(pszFunction, strlen(pszFunction))) {
        pvFunction = StrHexToPtr(pszFunction);
        SStrCpy(szName, sizeof(szName), pszFunction);
    } else {
        // Example: 'reader.EnterDevice' with reader declared as class CReader looks up
        // "CReader_EnterDevice". A negative formatting result skips the lookup and fails like a
        // missing symbol.
        int lDone = pszClass != nullptr ? SStrPrintf(szName, sizeof(szName), "%s_%s", pszClass, pszFunction)
                                        : SStrPrintf(szName, sizeof(szName), "%s", pszFunction);
        pvFunction = lDone < 0 ? nullptr : XmlLookUp(a_posxmlimpl, szName);
    }
    if (pvFunction == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "callback function <%s> evaluates to NULL", szName);
        return OS_STS_FAIL;
    }
    *a_ppvObject = pvObject;
    *a_pfnFunction = reinterpret_cast<OsXmlCallbackFunction>(pvFunction);
    // The outputs are written only here, so a failed resolve leaves the caller's pair as it was.
    return OS_STS_SUCCESS;
}

// An attribute's value, or false when it is missing or too long for the
// buffer.
bool XmlAttribute(COsXml *a_posxmlTemplate, const char *a_szName, char *a_szValue)
{
    // Emptied first because NodeGetProperty leaves the buffer untouched when the attribute is
    // missing.
    a_szValue[0] = '\0';
    return a_posxmlTemplate->NodeGetProperty(a_szName, a_szValue, static_cast<int32_t>(OS_XML_ATTRIBUTEVALUE)) ==
           OS_STS_SUCCESS;
}

// A pair from its attribute, or else the enclosing element's.
EOSSTS XmlFillPair(COsXmlImpl *a_posxmlimpl, const char *a_szName, void **a_ppvObject,
                   OsXmlCallbackFunction *a_pfnFunction, void *const *a_ppvParentObject,
                   const OsXmlCallbackFunction *a_pfnParentFunction)
{
    char szValue[OS_XML_ATTRIBUTEVALUE];
    // A given attribute decides the pair; if it cannot be resolved the whole load fails rather
    // than falling back.
    if (XmlAttribute(a_posxmlimpl->m_posxmlTemplate, a_szName, szValue)) {
        return XmlDispatchResolve(a_posxmlimpl, szValue, a_ppvObject, a_pfnFunction);
    }
    // Without the attribute the pair is copied from the parent's record when one is passed;
    // otherwise the record is left as allocated.
    if (a_ppvParentObject != nullptr) {
        *a_ppvObject = *a_ppvParentObject;
        *a_pfnFunction = *a_pfnParentFunction;
    }
    return OS_STS_SUCCESS;
}

EOSSTS XmlFillRecord(COsXmlImpl *a_posxmlimpl, OsXmlCallbacks *a_posxmlcallbacks, const OsXmlCallbacks *a_pParent)
{
    // Enter and exit are never inherited: each applies only to its own element.
    EOSSTS eossts = XmlFillPair(a_posxmlimpl, "enter", &a_posxmlcallbacks->pvObjectEnter,
                                &a_posxmlcallbacks->osxmlcallbackfunctionEnter, nullptr, nullptr);
    if (eossts == OS_STS_SUCCESS) {
        eossts = XmlFillPair(a_posxmlimpl, "exit", &a_posxmlcallbacks->pvObjectExit,
                             &a_posxmlcallbacks->osxmlcallbackfunctionExit, nullptr, nullptr);
    }
    if (eossts == OS_STS_SUCCESS) {
        // Unknown and unordered take the parent's pair when absent; parents are filled first, so
        // what a child copies already includes everything inherited above it.
        eossts = XmlFillPair(a_posxmlimpl, "unknown", &a_posxmlcallbacks->pvObjectUnknown,
                             &a_posxmlcallbacks->osxmlcallbackfunctionUnknown,
                             a_pParent != nullptr ? &a_pParent->pvObjectUnknown : nullptr,
                             a_pParent != nullptr ? &a_pParent->osxmlcallbackfunctionUnknown : nullptr);
    }
    if (eossts == OS_STS_SUCCESS) {
        eossts = XmlFillPair(a_posxmlimpl, "unordered", &a_posxmlcallbacks->pvObjectUnordered,
                             &a_posxmlcallbacks->osxmlcallbackfunctionUnordered,
                             a_pParent != nullptr ? &a_pParent->pvObjectUnordered : nullptr,
                             a_pParent != nullptr ? &a_pParent->osxmlcallbackfunctionUnordered : nullptr);
    }
    // Stops at the first pair that fails; the user attribute is then not read.
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    char szUser[OS_XML_ATTRIBUTEVALUE];
    // The lookup result is stored without a check, so a symbol that cannot be resolved does not
    // fail the load.
    if (XmlAttribute(a_posxmlimpl->m_posxmlTemplate, "user", szUser)) {
        a_posxmlcallbacks->pvNameArg =
            XmlIsHex(szUser, strlen(szUser)) ? StrHexToPtr(szUser) : XmlLookUp(a_posxmlimpl, szUser);
    }
    return OS_STS_SUCCESS;
}

// The next template element in document order after one without a child
// to descend into; false at the end of the top level.
bool XmlTemplateAdvance(COsXml *a_posxmlTemplate, COsXmlImpl *a_posxmlimplTemplate)
{
    // Expects the cursor back on the element just filled. Example with <a><b/><c/></a>: from b
    // NodeNext reaches c; from c it fails at level 1, the pop returns to a, and a's NodeNext fails
    // at level 0, ending the fill.
    for (;;) {
        if (a_posxmlTemplate->NodeNext() == OS_STS_SUCCESS) {
            return true;
        }
        if (a_posxmlimplTemplate->pod.m_lCurrentNode == 0) {
            return false;
        }
        a_posxmlTemplate->NodePop();
    }
}

// Points every template element at its record and fills it, in document
// order, so that an element's parent is filled before it.
EOSSTS XmlFillRecords(COsXmlImpl *a_posxmlimpl, COsXmlImpl *a_posxmlimplTemplate, int32_t a_lAtoms)
{
    COsXml *posxmlTemplate = a_posxmlimpl->m_posxmlTemplate;
    int32_t lVisited = 0;
    bool blMore = true;
    // Bounded by the atom count, which limits the record array of lAtoms + 1 entries.
    while (blMore && lVisited < a_lAtoms) {
        OsXmlAtom *posxmlatom = a_posxmlimplTemplate->m_aposxmlatomNode[a_posxmlimplTemplate->pod.m_lCurrentNode];
        if (posxmlatom == nullptr) {
            OS_LOG(OS_LOGLEVEL_ASSERT, "NodeGetOsXmlAtom failed...");
            return OS_STS_FAIL;
        }
        // Records are handed out in visit order, so record n belongs to the n-th element in
        // document order.
        posxmlatom->pCallbacks = &a_posxmlimpl->m_posxmlcallbacks[lVisited++];
        // The parent is one cursor level below and its record was filled on an earlier pass, which
        // the inheritance in XmlFillRecord relies on.
        const OsXmlAtom *posxmlatomParent = a_posxmlimplTemplate->NodeGetParentOsXmlAtom();
        EOSSTS eossts = XmlFillRecord(a_posxmlimpl, posxmlatom->pCallbacks,
                                      posxmlatomParent != nullptr ? posxmlatomParent->pCallbacks : nullptr);
        if (eossts != OS_STS_SUCCESS) {
            return eossts;
        }
        // Saves this element's position so the pop below returns to it whether or not a child is
        // found.
        eossts = posxmlTemplate->NodePush();
        if (eossts != OS_STS_SUCCESS) {
            OS_LOG(OS_LOGLEVEL_ASSERT, "XML error...%d", static_cast<int>(eossts));
            return eossts;
        }
        // A child is filled next, before any sibling, which keeps parents ahead of their children.
        if (posxmlTemplate->NodeChild() == OS_STS_SUCCESS) {
            continue;
        }
        posxmlTemplate->NodePop();
        blMore = XmlTemplateAdvance(posxmlTemplate, a_posxmlimplTemplate);
    }
    // Only a template without attributes has as many elements as atoms; the
    // spare record keeps it usable.
    if (lVisited >= a_lAtoms) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "xml>>> we overflowed our callback array...");
    }
    return OS_STS_SUCCESS;
}

void XmlClearCallbackRefs(COsXmlImpl *a_posxmlimpl)
{
    if (a_posxmlimpl == nullptr || a_posxmlimpl->m_posxmlatom == nullptr) {
        return;
    }
    // Every atom in use loses its record pointer, so none is left pointing into a freed record
    // array.
    for (int32_t l = 0; l < a_posxmlimpl->pod.m_lAtomsInUse; ++l) {
        a_posxmlimpl->m_posxmlatom[l].pCallbacks = nullptr;
    }
}

void XmlFreeCallbacks(COsXmlImpl *a_posxmlimpl, COsXmlImpl *a_posxmlimplTemplate)
{
    // References are cleared before the array is freed so no template atom points at released
    // memory.
    XmlClearCallbackRefs(a_posxmlimplTemplate);
    if (a_posxmlimpl->m_posxmlcallbacks != nullptr) {
        OsMemFree(a_posxmlimpl->m_posxmlcallbacks, __FILE__, __LINE__, OS_LOGFLAG_VIRTUAL);
        a_posxmlimpl->m_posxmlcallbacks = nullptr;
    }
}

// The walk's state over the data document D and the template T.
struct XmlWalk {
    COsXml *posxmlData;
    COsXmlImpl *posxmlimplData;
    COsXml *posxmlTemplate;
    COsXmlImpl *posxmlimplTemplate;
    void *pvArg;
    // Levels below the element Dispatch started from; the walk ends when an exit brings it back to
    // 0, and callbacks receive it as lDepth.
    int32_t lDepth;
    // Starts at the template's root; supplies the unknown pair for a top-level element that
    // matches nothing.
    const OsXmlAtom *posxmlatomLastMatched;
    // Set by every pair actually called; since the walk stops at the first non-zero result, it
    // ends true only when a callback ended the walk.
    bool blCallbackFailed;
    // The data text's strlen, keeping the temporary terminators inside the text.
    int32_t lTextLength;
};

const OsXmlAtom *XmlTop(const COsXmlImpl *a_posxmlimpl)
{
    return a_posxmlimpl->m_aposxmlatomNode[a_posxmlimpl->pod.m_lCurrentNode];
}

const OsXmlCallbacks *XmlRecordOf(const OsXmlAtom *a_posxmlatom)
{
    return a_posxmlatom != nullptr ? a_posxmlatom->pCallbacks : nullptr;
}

// Calls a pair with D's current element, its name and data terminated in
// place for the call and restored after it, data first.
EOSSTS XmlCall(XmlWalk &a_xmlwalk, void *a_pvObject, OsXmlCallbackFunction a_pfnFunction,
               const OsXmlCallbacks *a_posxmlcallbacks)
{
    // An absent pair is skipped with success, so a template element without callbacks is simply
    // passed through.
    if (a_pvObject == nullptr || a_pfnFunction == nullptr) {
        return OS_STS_SUCCESS;
    }
    OsXmlCallback osxmlcallback = {};
    osxmlcallback.pvObject = a_pvObject;
    // The callback gets the owning COsXml and can read the element through its public calls;
    // reloading or dispatching is refused while the walk runs.
    osxmlcallback.posxml = a_xmlwalk.posxmlimplData->m_posxmlOwner;
    osxmlcallback.lDepth = a_xmlwalk.lDepth;
    osxmlcallback.pvNameArg = a_posxmlcallbacks->pvNameArg;
    osxmlcallback.pvArg = a_xmlwalk.pvArg;
    const OsXmlAtom *posxmlatom = XmlTop(a_xmlwalk.posxmlimplData);
    if (posxmlatom == nullptr) {
        EOSSTS eossts = a_pfnFunction(&osxmlcallback);
        a_xmlwalk.blCallbackFailed = eossts != OS_STS_SUCCESS;
        return eossts;
    }
    // Name and data become C strings by writing NUL into the data document's own text; the bytes
    // are restored after the call, so a callback must not keep these pointers.
    char *pszText = a_xmlwalk.posxmlimplData->m_pszText;
    int32_t lDataOffset = 0;
    int32_t lDataSize = 0;
    a_xmlwalk.posxmlData->NodeGetDataOffset(&lDataOffset, &lDataSize);
    // An empty element that ends the text ("<a/" at its end) has its data
    // past the text: hand out the text's own terminator instead.
    lDataOffset = lDataOffset < a_xmlwalk.lTextLength ? lDataOffset : a_xmlwalk.lTextLength;
    // Example: text length 10, offset 12, size 0: the offset becomes 10 and the size min(0, 0) =
    // 0, so szData is the empty string at the terminator.
    lDataSize = lDataSize < a_xmlwalk.lTextLength - lDataOffset ? lDataSize : a_xmlwalk.lTextLength - lDataOffset;
    char *pchNameEnd = pszText + posxmlatom->szName + posxmlatom->lName;
    char *pchDataEnd = pszText + lDataOffset + lDataSize;
    // Saved name first, data second and restored in reverse; when both ends are the same byte, the
    // name's saved character, the original, is written back last.
    char chName = *pchNameEnd;
    *pchNameEnd = '\0';
    char chData = *pchDataEnd;
    *pchDataEnd = '\0';
    osxmlcallback.szName = pszText + posxmlatom->szName;
    osxmlcallback.szData = pszText + lDataOffset;
    EOSSTS eossts = a_pfnFunction(&osxmlcallback);
    *pchDataEnd = chData;
    *pchNameEnd = chName;
    a_xmlwalk.blCallbackFailed = eossts != OS_STS_SUCCESS;
    return eossts;
}

EOSSTS XmlCallEnter(XmlWalk &a_xmlwalk, const OsXmlCallbacks *a_p)
{
    // A null record, as from XmlRecordOf on a null atom, means no call; the same holds for the
    // three helpers below.
    return a_p == nullptr ? OS_STS_SUCCESS
                          : XmlCall(a_xmlwalk, a_p->pvObjectEnter, a_p->osxmlcallbackfunctionEnter, a_p);
}

EOSSTS XmlCallExit(XmlWalk &a_xmlwalk, const OsXmlCallbacks *a_p)
{
    return a_p == nullptr ? OS_STS_SUCCESS : XmlCall(a_xmlwalk, a_p->pvObjectExit, a_p->osxmlcallbackfunctionExit, a_p);
}

EOSSTS XmlCallUnknown(XmlWalk &a_xmlwalk, const OsXmlCallbacks *a_p)
{
    return a_p == nullptr ? OS_STS_SUCCESS
                          : XmlCall(a_xmlwalk, a_p->pvObjectUnknown, a_p->osxmlcallbackfunctionUnknown, a_p);
}

EOSSTS XmlCallUnordered(XmlWalk &a_xmlwalk, const OsXmlCallbacks *a_p)
{
    return a_p == nullptr ? OS_STS_SUCCESS
                          : XmlCall(a_xmlwalk, a_p->pvObjectUnordered, a_p->osxmlcallbackfunctionUnordered, a_p);
}

bool XmlSameName(const COsXmlImpl *a_posxmlimplA, const OsXmlAtom *a_posxmlatomA, const COsXmlImpl *a_posxmlimplB,
                 const OsXmlAtom *a_posxmlatomB)
{
    // Names are compared by length, then bytes, each in its own document's text; the match is
    // case-sensitive.
    return a_posxmlatomA->lName == a_posxmlatomB->lName &&
           memcmp(a_posxmlimplA->m_pszText + a_posxmlatomA->szName, a_posxmlimplB->m_pszText + a_posxmlatomB->szName,
                  static_cast<size_t>(a_posxmlatomA->lName)) == 0;
}

// T to its next sibling, wrapping to the first child of its parent; at
// the top level, where a template has one element, it stays.
void XmlTemplateNextCyclic(XmlWalk &a_xmlwalk)
{
    if (a_xmlwalk.posxmlTemplate->NodeNext() == OS_STS_SUCCESS || a_xmlwalk.posxmlimplTemplate->pod.m_lCurrentNode == 0) {
        return;
    }
    // Back to the parent, then a fresh saved level on its first child. Example: children b and c,
    // at c: NodeNext fails, the pop returns to the parent and NodeChild lands on b.
    a_xmlwalk.posxmlTemplate->NodePop();
    a_xmlwalk.posxmlTemplate->NodePush();
    a_xmlwalk.posxmlTemplate->NodeChild();
}

// Finds D's current element among T's siblings, cyclically from T's
// position, and calls what the match or its absence asks for. *a_pblKnown
// tells which.
EOSSTS XmlMatch(XmlWalk &a_xmlwalk, bool *a_pblKnown)
{
    const OsXmlAtom *posxmlatomData = XmlTop(a_xmlwalk.posxmlimplData);
    // T is on the previous match or the sibling after it, so data in template order matches
    // without moving.
    const OsXmlAtom *posxmlatomStart = XmlTop(a_xmlwalk.posxmlimplTemplate);
    bool blMoved = false;
    *a_pblKnown = true;
    // Rotates until the names agree or the rotation returns to its start. Example: template
    // children b and c, data b, b: the first b matches in place, T steps to c, and the second b
    // must rotate back, so it counts as unordered.
    while (!XmlSameName(a_xmlwalk.posxmlimplData, posxmlatomData, a_xmlwalk.posxmlimplTemplate,
                        XmlTop(a_xmlwalk.posxmlimplTemplate))) {
        blMoved = true;
        XmlTemplateNextCyclic(a_xmlwalk);
        if (XmlTop(a_xmlwalk.posxmlimplTemplate) == posxmlatomStart) {
            *a_pblKnown = false;
            break;
        }
    }
    const OsXmlAtom *posxmlatomParent = a_xmlwalk.posxmlimplTemplate->NodeGetParentOsXmlAtom();
    if (!*a_pblKnown) {
        // An unknown element uses its template parent's unknown pair, or at the top level the last
        // match's; no enter, exit or descent follows for it.
        return XmlCallUnknown(a_xmlwalk, XmlRecordOf(posxmlatomParent != nullptr ? posxmlatomParent
                                                                                 : a_xmlwalk.posxmlatomLastMatched));
    }
    const OsXmlAtom *posxmlatomMatched = XmlTop(a_xmlwalk.posxmlimplTemplate);
    a_xmlwalk.posxmlatomLastMatched = posxmlatomMatched;
    // Any rotation means the data left the template's order; the unordered pair runs before enter,
    // and its failure skips enter.
    if (blMoved) {
        EOSSTS eossts =
            XmlCallUnordered(a_xmlwalk, XmlRecordOf(posxmlatomParent != nullptr ? posxmlatomParent : posxmlatomMatched));
        if (eossts != OS_STS_SUCCESS) {
            return eossts;
        }
    }
    return XmlCallEnter(a_xmlwalk, XmlRecordOf(posxmlatomMatched));
}

// A navigation answer the walk cannot go on after.
bool XmlNavigationFailed(EOSSTS a_eossts)
{
    // OS_STS_NOMORE is an ordinary end of a level, not an error.
    if (a_eossts == OS_STS_SUCCESS || a_eossts == OS_STS_NOMORE) {
        return false;
    }
    OS_LOG(OS_LOGLEVEL_ASSERT, "XML error...%d", static_cast<int>(a_eossts));
    return true;
}

// The children of a known element the template says nothing about: each
// goes to the element's unknown pair, unvisited below.
EOSSTS XmlUndescribedChildren(XmlWalk &a_xmlwalk)
{
    // The known element's record, so its unknown pair, possibly inherited, takes each data child
    // in turn; grandchildren are not visited and no enter or exit runs for the children.
    const OsXmlCallbacks *posxmlcallbacks = XmlRecordOf(XmlTop(a_xmlwalk.posxmlimplTemplate));
    EOSSTS eossts = OS_STS_SUCCESS;
    do {
        eossts = XmlCallUnknown(a_xmlwalk, posxmlcallbacks);
    } while (eossts == OS_STS_SUCCESS && a_xmlwalk.posxmlData->NodeNext() == OS_STS_SUCCESS);
    return eossts;
}

// Keeps the template's cursor in step with the data: match an element,
// descend into it, then ascend to the next sibling.
EOSSTS XmlWalkRun(XmlWalk &a_xmlwalk)
{
    COsXml *posxmlData = a_xmlwalk.posxmlData;
    COsXml *posxmlTemplate = a_xmlwalk.posxmlTemplate;
    for (;;) {
        bool blKnown = false;
        EOSSTS eossts = XmlMatch(a_xmlwalk, &blKnown);
        if (eossts != OS_STS_SUCCESS) {
            return eossts;
        }
        // Saves D's position so the ascent's pop returns to this element whether or not it has
        // children.
        eossts = posxmlData->NodePush();
        if (XmlNavigationFailed(eossts)) {
            return eossts;
        }
        bool blDataChild = posxmlData->NodeChild() == OS_STS_SUCCESS;
        // Only a known element with children is descended into; an unknown one keeps its subtree
        // unvisited.
        if (blKnown && blDataChild) {
            a_xmlwalk.lDepth += 1;
            eossts = posxmlTemplate->NodePush();
            if (XmlNavigationFailed(eossts)) {
                return eossts;
            }
            // The template describes children too: loop to match D's first child against T's first
            // child.
            if (posxmlTemplate->NodeChild() == OS_STS_SUCCESS) {
                continue;
            }
            // T returns to the element without children, and every data child goes to its unknown
            // pair.
            posxmlTemplate->NodePop();
            eossts = XmlUndescribedChildren(a_xmlwalk);
            a_xmlwalk.lDepth -= 1;
            if (eossts != OS_STS_SUCCESS) {
                return eossts;
            }
        }
        // Ascend until a next sibling is found or the walk is done.
        for (;;) {
            posxmlData->NodePop();
            // Exit is called only for known elements, with T still on the matching template
            // element.
            if (blKnown) {
                eossts = XmlCallExit(a_xmlwalk, XmlRecordOf(XmlTop(a_xmlwalk.posxmlimplTemplate)));
                if (eossts != OS_STS_SUCCESS) {
                    return eossts;
                }
            }
            // Every level above was descended into, so it was known.
            blKnown = true;
            // Depth 0 means the start element was just exited; its siblings are never visited.
            if (a_xmlwalk.lDepth == 0) {
                return OS_STS_SUCCESS;
            }
            // A data sibling moves T one step too, so the next element in template order matches
            // without rotation.
            if (posxmlData->NodeNext() == OS_STS_SUCCESS) {
                XmlTemplateNextCyclic(a_xmlwalk);
                break;
            }
            // No more data siblings: T and the depth go up one level, and the next pass exits the
            // parent.
            posxmlTemplate->NodePop();
            a_xmlwalk.lDepth -= 1;
        }
    }
}

EOSSTS XmlDispatchLoadBody(COsXmlImpl *a_posxmlimpl, const char *a_szTemplate,
                           int32_t a_lTemplateLength, void *a_hModule)
{
    if (a_szTemplate == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "a_szTemplate is NULL...");
        return OS_STS_FAIL;
    }
    if (XmlDispatchBusy(a_posxmlimpl)) {
        return OS_STS_FAIL;
    }
    // Cleared before anything changes, so any failure below leaves Dispatch refusing to run until
    // a load succeeds.
    a_posxmlimpl->m_blDispatchReady = false;
    // The template document is created once and reused by later loads; the stored growth applies
    // only at creation.
    if (a_posxmlimpl->m_posxmlTemplate == nullptr) {
        a_posxmlimpl->m_posxmlTemplate = new (std::nothrow) COsXml();
        if (a_posxmlimpl->m_posxmlTemplate == nullptr) {
            OS_LOG(OS_LOGLEVEL_ASSERT, "new failed...");
            return OS_STS_FAIL;
        }
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p  size:%7d  new %s",
                     static_cast<void *>(a_posxmlimpl->m_posxmlTemplate), static_cast<int>(sizeof(COsXml)), "COsXml");
        if (a_posxmlimpl->m_lTemplateAtomGrowth >= OS_XML_MINGROWTH) {
            a_posxmlimpl->m_posxmlTemplate->SetAtomGrowth(a_posxmlimpl->m_lTemplateAtomGrowth);
        }
    }
    // Stored before the records are filled, since every symbol lookup reads it.
    a_posxmlimpl->m_hModule = a_hModule;
    COsXml *posxmlTemplate = a_posxmlimpl->m_posxmlTemplate;
    COsXmlImpl *posxmlimplTemplate = XmlImplOf(posxmlTemplate);
    // The old records go before the new template replaces the atoms that referred to them.
    XmlFreeCallbacks(a_posxmlimpl, posxmlimplTemplate);
    if (posxmlTemplate->DocumentLoad(a_szTemplate, a_lTemplateLength) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "DocumentLoad failed...");
        return OS_STS_FAIL;
    }
    posxmlTemplate->NodeReset();
    // A second top-level element is refused because the walk's top level never moves T.
    if (posxmlTemplate->NodeNext() == OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "xml>>> a template has one top-level element...");
        return OS_STS_FAIL;
    }
    // The count includes attribute atoms, so it is at least the number of elements.
    int32_t lAtoms = posxmlTemplate->GetAtomCount();
    a_posxmlimpl->m_posxmlcallbacks = static_cast<OsXmlCallbacks *>(OsMemAlloc(
        (static_cast<size_t>(lAtoms) + 1) * sizeof(OsXmlCallbacks), __FILE__, __LINE__, OS_LOGFLAG_VIRTUAL));
    if (a_posxmlimpl->m_posxmlcallbacks == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "OsMemAlloc failed...");
        return OS_STS_FAIL;
    }
    EOSSTS eossts = XmlFillRecords(a_posxmlimpl, posxmlimplTemplate, lAtoms);
    // The fill leaves T's cursor inside the tree; it is returned to the start.
    posxmlTemplate->NodeReset();
    a_posxmlimpl->m_blDispatchReady = eossts == OS_STS_SUCCESS;
    return eossts;
}

// The task check of a data document, only while debugging.
void XmlCheckTask(COsXml *a_posxml, const COsXmlImpl *a_posxmlimpl, int32_t a_lDocumentLength)
{
    // Runs only with debug logging on and a non-empty document.
    if (g_poslog == nullptr || g_poslog->IsDebug() == 0 || a_posxmlimpl->pod.m_lAtomsInUse == 0) {
        return;
    }
    const OsXmlAtom &osxmlatom = a_posxmlimpl->m_posxmlatom[0];
    // Only a first atom that is a depth-0 element named exactly "task" is checked.
    if (osxmlatom.eosxmltype != OS_XML_TYPE_TAG || osxmlatom.lDepth != 0 || osxmlatom.lName != 4 ||
        memcmp(a_posxmlimpl->m_pszText + osxmlatom.szName, "task", 4) != 0) {
        return;
    }
    // Attributes are read by atom index, 1 to 3 after the root; only the bytes value is compared.
    int32_t lBytes = a_posxml->TaskGetAttribute("bytes", 1);
    a_posxml->TaskGetAttribute("id", 2);
    a_posxml->TaskGetAttribute("reply", 3);
    // A missing or non-numeric bytes (-1) is not reported; any other value must equal the length
    // given to the load.
    if (lBytes != -1 && lBytes != a_lDocumentLength) {
        OS_LOG(OS_LOGLEVEL_INFO, "***INVALID XML TASK - 'bytes' does not match length %ld",
               static_cast<long>(a_lDocumentLength));
    }
}

} // namespace

COsXmlImpl *XmlImplOf(const COsXml *a_posxml)
{
    // Lets this file reach another COsXml's implementation, as it does for the template.
    return a_posxml->m_posxmlimpl;
}

const OsXmlAtom *COsXmlImpl::NodeGetParentOsXmlAtom() const
{
    // One cursor level below the current one, which after NodePush and NodeChild is the parent;
    // null at level 0.
    return pod.m_lCurrentNode > 0 ? m_aposxmlatomNode[pod.m_lCurrentNode - 1] : nullptr;
}

bool XmlDispatchBusy(const COsXmlImpl *a_posxmlimpl)
{
    // m_blDispatching is set only for the duration of Dispatch's walk.
    if (!a_posxmlimpl->m_blDispatching) {
        return false;
    }
    OS_LOG(OS_LOGLEVEL_ASSERT, "xml>>> a callback may not reload or dispatch its own document...");
    return true;
}

void XmlDispatchRelease(COsXmlImpl *a_posxmlimpl)
{
    // Without a template nothing is released, declared objects and the library handle included.
    if (a_posxmlimpl->m_posxmlTemplate == nullptr) {
        return;
    }
    XmlFreeCallbacks(a_posxmlimpl, XmlImplOf(a_posxmlimpl->m_posxmlTemplate));
    // After the template's references, the data document's own atoms lose theirs as well.
    XmlClearCallbackRefs(a_posxmlimpl);
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p delete-object", static_cast<void *>(a_posxmlimpl->m_posxmlTemplate));
    delete a_posxmlimpl->m_posxmlTemplate;
    a_posxmlimpl->m_posxmlTemplate = nullptr;
    a_posxmlimpl->m_blDispatchReady = false;
    XmlDispatchFreeObjects(a_posxmlimpl);
    OsFileSharedLibraryFree(&a_posxmlimpl->m_osfilelibrary);
}

void XmlDispatchFreeObjects(COsXmlImpl *a_posxmlimpl)
{
    // With the count at 0 and the array null, the next DispatchAddObject allocates a fresh map of
    // 256.
    a_posxmlimpl->m_lDispatchObjects = 0;
    if (a_posxmlimpl->m_posxmldispatchobject != nullptr) {
        OsMemFree(a_posxmlimpl->m_posxmldispatchobject, __FILE__, __LINE__, OS_LOGFLAG_VIRTUAL);
        a_posxmlimpl->m_posxmldispatchobject = nullptr;
    }
}

EOSSTS COsXml::DispatchAddObject(const char *a_szObjectName, const char *a_szClassName, void *a_pvDispatchObj)
{
    if (m_posxmlimpl == nullptr) {
        OS_XML_NOIMPL();
        return OS_STS_FAIL;
    }
    // Empty names and null objects are refused; XmlFindObject treats an entry without an object as
    // the end of the list.
    if (a_szObjectName == nullptr || a_szObjectName[0] == '\0') {
        OS_LOG(OS_LOGLEVEL_ASSERT, "a_szObjectName is null or empty...");
        return OS_STS_FAIL;
    }
    if (a_szClassName == nullptr || a_szClassName[0] == '\0') {
        OS_LOG(OS_LOGLEVEL_ASSERT, "a_szClassName is null or empty...");
        return OS_STS_FAIL;
    }
    if (a_pvDispatchObj == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "a_pvDispatchObj is null...");
        return OS_STS_FAIL;
    }
    if (m_posxmlimpl->m_posxmldispatchobject == nullptr) {
        m_posxmlimpl->m_posxmldispatchobject = XmlNewObjects(OS_XML_DISPATCHOBJECTS);
        if (m_posxmlimpl->m_posxmldispatchobject == nullptr) {
            OS_LOG(OS_LOGLEVEL_ASSERT, "OsMemAlloc failed...");
            return OS_STS_FAIL;
        }
        m_posxmlimpl->m_lDispatchObjects = OS_XML_DISPATCHOBJECTS;
    }
    // A full map grows once; a second miss after growing is a failure.
    OsXmlDispatchObject *posxmldispatchobject = XmlFreeObject(m_posxmlimpl);
    if (posxmldispatchobject == nullptr) {
        if (!XmlGrowObjects(m_posxmlimpl)) {
            return OS_STS_FAIL;
        }
        posxmldispatchobject = XmlFreeObject(m_posxmlimpl);
        if (posxmldispatchobject == nullptr) {
            OS_LOG(OS_LOGLEVEL_ASSERT, "xml>>> DispatchAddObject failed...");
            return OS_STS_FAIL;
        }
    }
    *posxmldispatchobject = {a_szObjectName, a_szClassName, a_pvDispatchObj};
    // Only pointers are stored, so the names must outlive the map. A duplicate name is accepted
    // but never found, since the first one wins. Objects are resolved at DispatchLoad, so one
    // declared later counts only from the next load.
    return OS_STS_SUCCESS;
}

EOSSTS COsXml::DispatchLoad(const char *a_szTemplate)
{
    return DispatchLoad(a_szTemplate, OsCfgModuleHandle());
}

EOSSTS COsXml::DispatchLoad(const char *a_szTemplate, void *a_hModule)
{
    if (m_posxmlimpl == nullptr) {
        OS_XML_NOIMPL();
        return OS_STS_FAIL;
    }
    if (a_szTemplate == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "a_szTemplate is null...");
        return OS_STS_FAIL;
    }
    // The template is measured here; lengths beyond int32 range are refused before narrowing.
    size_t sizetLength = strlen(a_szTemplate);
    if (sizetLength > INT32_MAX) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "a_szTemplate is too long...%zu", sizetLength);
        return OS_STS_FAIL;
    }
    return DispatchLoad(a_szTemplate, static_cast<int32_t>(sizetLength), a_hModule);
}

EOSSTS COsXml::DispatchLoadLength(const char *a_szTemplate, int32_t a_lTemplateLength)
{
    return DispatchLoad(a_szTemplate, a_lTemplateLength, OsCfgModuleHandle());
}

EOSSTS COsXml::DispatchLoad(const char *a_szTemplate, int32_t a_lTemplateLength, void *a_hModule)
{
    if (m_posxmlimpl == nullptr) {
        OS_XML_NOIMPL();
        return OS_STS_FAIL;
    }
    return XmlDispatchLoadBody(m_posxmlimpl, a_szTemplate, a_lTemplateLength, a_hModule);
}

EOSSTS COsXml::DispatchUnload()
{
    if (m_posxmlimpl == nullptr) {
        OS_XML_NOIMPL();
        return OS_STS_FAIL;
    }
    if (XmlDispatchBusy(m_posxmlimpl)) {
        return OS_STS_FAIL;
    }
    XmlDispatchRelease(m_posxmlimpl);
    return OS_STS_SUCCESS;
}

EOSSTS COsXml::DocumentLoadAndDispatch(const char *a_szDocument, void *a_pvArg)
{
    if (m_posxmlimpl == nullptr) {
        OS_XML_NOIMPL();
        return OS_STS_FAIL;
    }
    // A null or oversized text is reported as OS_STS_LOADFAILED, so callers can tell it apart from
    // a dispatch result.
    if (a_szDocument == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "a_szDocument is null...");
        return OS_STS_LOADFAILED;
    }
    size_t sizetLength = strlen(a_szDocument);
    if (sizetLength > INT32_MAX) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "a_szDocument is too long...%zu", sizetLength);
        return OS_STS_LOADFAILED;
    }
    return DocumentLoadAndDispatch(a_szDocument, static_cast<int32_t>(sizetLength), a_pvArg);
}

EOSSTS COsXml::DocumentLoadAndDispatch(const char *a_szDocument, int32_t a_lDocumentLength, void *a_pvArg)
{
    if (m_posxmlimpl == nullptr) {
        OS_XML_NOIMPL();
        return OS_STS_FAIL;
    }
    // Every load failure becomes OS_STS_LOADFAILED; DocumentLoad's own status is not passed on.
    if (DocumentLoad(a_szDocument, a_lDocumentLength) != OS_STS_SUCCESS) {
        return OS_STS_LOADFAILED;
    }
    // The length checked against the task's bytes attribute is the one given here.
    XmlCheckTask(this, m_posxmlimpl, a_lDocumentLength);
    return Dispatch(a_pvArg);
}

EOSSTS COsXml::Dispatch(void *a_pvArg)
{
    if (m_posxmlimpl == nullptr) {
        OS_XML_NOIMPL();
        return OS_STS_FAIL;
    }
    if (XmlDispatchBusy(m_posxmlimpl)) {
        return OS_STS_FAIL;
    }
    // Requires both a template whose load succeeded and state 2, a loaded document.
    if (!m_posxmlimpl->m_blDispatchReady || m_posxmlimpl->m_lState != 2) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "Must call DispatchLoad first...");
        return OS_STS_FAIL;
    }
    if (m_posxmlimpl->m_aposxmlatomNode[0] == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "Must call COsXmlImpl::DocumentLoad first...");
        return OS_STS_FAIL;
    }
    // A cursor on no element has nothing to walk.
    if (XmlTop(m_posxmlimpl) == nullptr) {
        return OS_STS_NOMORE;
    }
    COsXml *posxmlTemplate = m_posxmlimpl->m_posxmlTemplate;
    // The starting level, restored after any walk not ended by a callback failure.
    int32_t lStart = m_posxmlimpl->pod.m_lCurrentNode;
    // Saves the starting element so the walk's own pushes and pops stay above it.
    EOSSTS eossts = NodePush();
    if (XmlNavigationFailed(eossts)) {
        return eossts;
    }
    // T starts on its single top element, which the first match compares with D's current element.
    posxmlTemplate->NodeReset();
    XmlWalk xmlwalk = {this, m_posxmlimpl, posxmlTemplate, XmlImplOf(posxmlTemplate), a_pvArg, 0,
                       XmlTop(XmlImplOf(posxmlTemplate)), false,
                       static_cast<int32_t>(strlen(m_posxmlimpl->m_pszText))};
    // Set only around the walk and cleared whatever the walk returns.
    m_posxmlimpl->m_blDispatching = true;
    eossts = XmlWalkRun(xmlwalk);
    m_posxmlimpl->m_blDispatching = false;
    posxmlTemplate->NodeReset();
    // A callback's failure drops one saved level and leaves the cursor
    // there; any other end returns it to where the walk began.
    if (xmlwalk.blCallbackFailed) {
        NodePop();
        return eossts;
    }
    while (m_posxmlimpl->pod.m_lCurrentNode > lStart) {
        NodePop();
    }
    return eossts;
}
