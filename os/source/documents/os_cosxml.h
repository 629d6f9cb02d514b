// The library's XML document object. A text of the library's own dialect
// (elements, attributes in single quotes, CDATA sections, one kind of
// "<?...?>" prolog; no comments, document types or entity references; at
// most 64 levels; at least 7 characters) is parsed in one pass into a flat
// array of atoms that hold offsets into the object's own copy of the text.
// Navigation moves a cursor (a stack of 64 atom positions) over them.
//
// No entity is decoded and no white space is trimmed: an element's data is
// the raw range between its tags, child markup included, or the content of
// its (last) CDATA section.
#pragma once

#include <cstdint>

#include "os_types.h"

class COsXml;
class COsXmlImpl;

enum EOSXMLTYPE : int32_t {
    OS_XML_TYPE_UNDEFINED = 0, // an empty, zero-filled slot
    OS_XML_TYPE_TAG = 1,       // one per element
    OS_XML_TYPE_PROPERTY = 2,  // one per attribute or prolog property
    OS_XML_TYPE_TEXT = 3,
    OS_XML_TYPE_LAST = 4,
};

// The record handed to an element callback of a dispatch template.
struct OsXmlCallback {
    void *pvObject;
    COsXml *posxml;
    int32_t lDepth;
    char *szName;
    char *szData;
    void *pvNameArg;
    void *pvArg;
};

typedef EOSSTS (*OsXmlCallbackFunction)(OsXmlCallback *a_posxmlcallback);

// Template callbacks are static members of a class, exported under the
// name a template builds for them, Class_Function, as C functions:
//
//     class CReader {
//         OS_XML_CALLBACK_DECLARE(EnterDevice);
//     };
//     OS_XML_CALLBACK_EXPORT(CReader, EnterDevice)
//
// OS_XML_CALLBACK_EXPORT_AS exports one body under another name, for
// elements that share it. The program (or library) needs its symbols
// exported: ENABLE_EXPORTS, or the library's own dynamic symbols.
#define OS_XML_CALLBACK_DECLARE(a_Function) static EOSSTS a_Function(OsXmlCallback *a_posxmlcallback)
#define OS_XML_CALLBACK_EXPORT_AS(a_Class, a_Name, a_Function)                                                  \
    extern "C" __attribute__((visibility("default"))) EOSSTS a_Class##_##a_Name(OsXmlCallback *a_posxmlcallback); \
    extern "C" __attribute__((visibility("default"))) EOSSTS a_Class##_##a_Name(OsXmlCallback *a_posxmlcallback)  \
    {                                                                                                            \
        return a_Class::a_Function(a_posxmlcallback);                                                            \
    }
#define OS_XML_CALLBACK_EXPORT(a_Class, a_Function) OS_XML_CALLBACK_EXPORT_AS(a_Class, a_Function, a_Function)

// The callbacks of one template element; a pair with a null object is absent.
struct OsXmlCallbacks {
    void *pvObjectEnter;
    OsXmlCallbackFunction osxmlcallbackfunctionEnter;
    void *pvObjectExit;
    OsXmlCallbackFunction osxmlcallbackfunctionExit;
    void *pvObjectUnknown;
    OsXmlCallbackFunction osxmlcallbackfunctionUnknown;
    void *pvObjectUnordered;
    OsXmlCallbackFunction osxmlcallbackfunctionUnordered;
    void *pvNameArg;
};

// One parsed element or attribute. Names and data are offsets into the
// document text, counted from its first '<'. While an element is open a
// negative lData is the one's complement of its CDATA content's length.
struct OsXmlAtom {
    EOSXMLTYPE eosxmltype;
    int32_t lDepth;
    int32_t lIndex;
    int32_t szName;
    int32_t lName;
    int32_t szData;
    int32_t lData;
    OsXmlCallbacks *pCallbacks;
};

// One attribute as NodeGetProperties and DocumentGetProperties hand it out.
struct OsXmlProperty {
    char szName[64];
    char szValue[256];
};
static_assert(sizeof(OsXmlProperty) == 320, "an OsXmlProperty record is 320 bytes");

// Room of the arrays NodeGetProperties returns.
constexpr int32_t OS_XML_MAXPROPERTIES = 64;
// Levels of elements a document may nest, and of the cursor's stack.
constexpr int32_t OS_XML_MAXDEPTH = 64;

class COsXml {
public:
    COsXml();
    ~COsXml();
    COsXml(const COsXml &) = delete;
    COsXml &operator=(const COsXml &) = delete;

    // State word: 1 free, 2 loaded (kept after a failed load), 3 skip.
    EOSSTS DocumentReset();
    int32_t GetState();
    EOSSTS SetSkip();
    int32_t GetAtomCount();
    // Return the current value; values below 256 are ignored.
    int32_t SetAtomGrowth(int32_t a_lAtomGrowth);
    int32_t SetTemplateAtomGrowth(int32_t a_lAtomGrowth);

    // OS_STS_FAIL for a null text, one shorter than 7 and every parse
    // abort (logged with its position); OS_STS_NOMEMORY when the text
    // buffer cannot be had. A failed load leaves no document behind. With
    // a length the text need not be terminated: it ends at that length or
    // at a NUL before it.
    EOSSTS DocumentLoad(const char *a_szDocument);
    EOSSTS DocumentLoad(const char *a_szDocument, int32_t a_lDocumentLength);

    // The cursor. NodeNext and NodeChild give OS_STS_NOMORE at the end.
    EOSSTS NodeReset();
    EOSSTS NodePush();
    EOSSTS NodePop();
    EOSSTS NodeNext();
    EOSSTS NodeChild();

    // OS_STS_NOMEMORY leaves the buffer untouched.
    EOSSTS NodeGetName(char *a_szName, int32_t a_lName);
    // Exact name match. Not found: OS_STS_FAIL with the value untouched, so
    // callers empty their buffer first; too long: the value is emptied.
    EOSSTS NodeGetProperty(const char *a_szProperty, char *a_szValue, int32_t a_lValue);
    // With a_blCdata a CDATA section is copied with its "<![CDATA[" and "]]>".
    EOSSTS NodeGetData(char *a_szData, int32_t a_lData, bool a_blCdata);
    EOSSTS NodeGetDataOffset(int32_t *a_plOffset, int32_t *a_plSize);
    int32_t NodeGetDepth();
    // A tracked array of OS_XML_MAXPROPERTIES records (names cut at 63,
    // values at 255 characters); free it with OsMemFree.
    OsXmlProperty *NodeGetProperties();
    // The current element's atom, or null; valid until the next load.
    const OsXmlAtom *NodeGetOsXmlAtom();

    // Prolog properties; the first one of "<?xml version='1.0'?>" is named
    // "xml version". DocumentGetProperty empties the value first.
    EOSSTS DocumentGetProperty(const char *a_szProperty, char *a_szValue, int32_t a_lValue);
    OsXmlProperty *DocumentGetProperties();
    // The document text (from its first '<'), or null when none is loaded.
    const char *DocumentGetText();

    // The value of a 20-digit attribute of a task's root, by atom index,
    // clamped to 2,147,483,647; -1 when it is missing or not all digits.
    int32_t TaskGetAttribute(const char *a_szName, int32_t a_lIndex);

    // The atoms, on standard output.
    void DocumentDump();

    // Writes the current element and everything in it to a file, one
    // element per line indented by tabs with "\r\n" line ends (compact: no
    // indentation, no line ends); the prolog is not written. A text given
    // here is loaded first and reset afterwards. The file is replaced only
    // when everything was written.
    EOSSTS DocumentSave(const char *a_szFile, bool a_blCompact, const char *a_szDocument = nullptr,
                        int32_t a_lDocumentLength = 0);

    // Template dispatch: a template document whose elements mirror the
    // data's and whose attributes enter, exit, unknown and unordered name
    // callbacks as 'object.function', and user a callback or an address.
    // A template is code: pass only texts built into the program, never
    // one read from a file or received. Declare the objects first; their
    // names are kept by reference.
    EOSSTS DispatchAddObject(const char *a_szObjectName, const char *a_szClassName, void *a_pvDispatchObj);
    // Callbacks are looked up in a_hModule, by default OsCfgModuleHandle().
    EOSSTS DispatchLoad(const char *a_szTemplate);
    EOSSTS DispatchLoad(const char *a_szTemplate, void *a_hModule);
    EOSSTS DispatchLoadLength(const char *a_szTemplate, int32_t a_lTemplateLength);
    EOSSTS DispatchLoad(const char *a_szTemplate, int32_t a_lTemplateLength, void *a_hModule);
    EOSSTS DispatchUnload();
    // OS_STS_LOADFAILED when the data does not load; otherwise Dispatch's
    // result.
    EOSSTS DocumentLoadAndDispatch(const char *a_szDocument, void *a_pvArg);
    EOSSTS DocumentLoadAndDispatch(const char *a_szDocument, int32_t a_lDocumentLength, void *a_pvArg);
    // Walks the data from the current element, calling the callbacks; the
    // first non-zero callback result ends the walk and is returned.
    EOSSTS Dispatch(void *a_pvArg);

private:
    // The template a dispatch keeps is a COsXml of its own.
    friend COsXmlImpl *XmlImplOf(const COsXml *a_posxml);
    COsXmlImpl *m_posxmlimpl;
};
