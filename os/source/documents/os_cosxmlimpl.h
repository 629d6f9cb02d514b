// The XML document object's implementation block, shared by the document
// (os_cosxml.cpp) and its template dispatch (os_cosxmldispatch.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_cosfilelib.h"
#include "os_cosxml.h"

struct OsXmlPod {
    int32_t m_lAllocatedAtoms;
    int32_t m_lAtomsInUse;
    int32_t m_lCurrentNode;
};

// One declared dispatch object; a null object marks a free entry. The
// names are the caller's texts, kept by reference.
struct OsXmlDispatchObject {
    const char *szObjectName;
    const char *szClassName;
    void *pvObject;
};

class COsXmlImpl {
public:
    int32_t m_lState;
    int32_t m_lTextCapacity;
    char *m_pszText;
    OsXmlPod pod;
    OsXmlAtom *m_posxmlatom;
    size_t m_sizetAtomRegion; // 0 while the array is tracked memory
    OsXmlAtom *m_aposxmlatomNode[OS_XML_MAXDEPTH];
    int32_t m_lPrologAllocated;
    int32_t m_lPrologInUse;
    OsXmlAtom *m_posxmlatomProlog;
    size_t m_sizetPrologRegion;
    int32_t m_lAtomGrowth;
    int32_t m_lTemplateAtomGrowth;
    COsXml *m_posxmlOwner; // handed to dispatch callbacks

    // Template dispatch.
    OsXmlDispatchObject *m_posxmldispatchobject;
    int32_t m_lDispatchObjects; // capacity; one entry more is allocated
    COsXml *m_posxmlTemplate;
    OsXmlCallbacks *m_posxmlcallbacks;
    void *m_hModule;
    OsFileLibrary m_osfilelibrary; // callback lookups in m_hModule
    bool m_blDispatchReady;        // set only by a whole, successful load
    bool m_blDispatching;          // a callback must not reload or re-enter

    // The element below the top of the node stack, or null at the top.
    const OsXmlAtom *NodeGetParentOsXmlAtom() const;
};

// The template object, its callback records and the object list go; the
// destructor's share of the dispatch.
void XmlDispatchRelease(COsXmlImpl *a_posxmlimpl);
void XmlDispatchFreeObjects(COsXmlImpl *a_posxmlimpl);

// True, after a line, while a callback of this object runs: reloading or
// dispatching it then would free the text under the walk.
bool XmlDispatchBusy(const COsXmlImpl *a_posxmlimpl);

COsXmlImpl *XmlImplOf(const COsXml *a_posxml);
