// JSON documents from scanners, queried by dotted key paths.
//
// A load converts the text to UTF-16 once and builds a tree of nodes that
// hold only positions into it; a query converts just the value asked for.
// The dialect is lenient: single-quoted strings, bare property names and
// strings delimited by a backslash-quote pair load as well. Escapes are
// checked but never decoded: a value comes back exactly as written.
#pragma once

#include <cstddef>
#include <cstdint>

// Node types, also the types that Get reports.
enum {
    OS_JSON_ARRAY = 1,
    OS_JSON_OBJECT = 2,
    OS_JSON_STRING = 3,
    OS_JSON_BOOLEAN = 4,
    OS_JSON_NUMBER = 5,
    OS_JSON_NULL = 6
};

// Deeper documents are refused, so that no walk of the tree can exhaust
// the stack.
constexpr uint32_t OS_JSON_DEPTHMAX = 64;
// UTF-8 bytes a load accepts; positions into the text are 32-bit.
constexpr uint32_t OS_JSON_TEXTMAX = 0x3fffffff;

// One value of the tree. Positions and lengths count UTF-16 units of the
// loaded text; a key length of 0 marks an array element or the root.
struct OsJsonNode {
    OsJsonNode *posjsonnodeNext;
    OsJsonNode *posjsonnodeChild;
    uint32_t u32Type;
    uint32_t u32KeyStart;
    uint32_t u32KeyLength;
    uint32_t u32ValueStart;
    uint32_t u32ValueLength;
    // An array's elements: where they start in the document's element
    // table, which reaches an index at once, and how many there are.
    uint32_t u32ElementAt;
    uint32_t u32Elements;
};

class COsJsonImpl;

class COsJson {
public:
    COsJson();
    ~COsJson();
    COsJson(const COsJson &) = delete;
    COsJson &operator=(const COsJson &) = delete;

    // Replaces the document. On failure the object is empty and
    // *a_pu32ErrorPosition holds the UTF-16 index where parsing stopped.
    // A null text loads nothing and succeeds.
    bool Load(const char *a_szText, uint32_t *a_pu32ErrorPosition = nullptr, uint8_t a_blEdit = 0);

    // The value at a dotted key such as "SystemStatus.WIFI_IP_ADDRESS" or
    // "list[2].name", as UTF-8 (strings without their quotes). A buffer too
    // small gives false with the needed length in *a_pu32Length; without a
    // buffer only the type and the length come back. a_blReport logs a
    // missing key.
    bool Get(const char *a_szKey, char *a_szValue, uint32_t a_u32ValueSize, uint32_t *a_pu32Type = nullptr,
             uint8_t a_blReport = 0, uint32_t *a_pu32Length = nullptr);

    // The index of the first element, from a_u32First and within a_u32Count
    // elements (0: no limit), of the array before "[]." that holds the key
    // after it; -1 when none.
    int32_t FindKey(const char *a_szKey, uint32_t a_u32First, uint32_t a_u32Count);
    // FindKey, then Get of that element's value; the index or -1.
    int32_t FindKeyGet(const char *a_szKey, uint32_t a_u32First, uint32_t a_u32Count, char *a_szValue,
                       uint32_t a_u32ValueSize, uint32_t *a_pu32Type = nullptr, uint8_t a_blReport = 0,
                       uint32_t *a_pu32Length = nullptr);

    // The tree, one line a node, to the log and with a_blPrint to stdout.
    void Dump(uint8_t a_blPrint);
    // The tree as an XML-like text in a tracked buffer the caller frees
    // with OsMemFree.
    bool ToXml(char **a_pszXml);

    // The editable copy kept by a load with the edit flag.
    void EditClear();
    // Appends the indented text of the editable copy to *a_ppwszText, which
    // must be null or a text this function returned (65,536 units at
    // most): any other buffer is refused. The caller frees it with OsMemFree.
    bool EditMakeString(char16_t **a_ppwszText);
    // Adding to the editable copy is not supported: always false.
    bool EditAdd(const char *a_szKey);

private:
    COsJsonImpl *m_posjsonimpl;
};

// A string value as COsJson::Get returns it, its escapes decoded to UTF-8.
// False, with an empty buffer and a log line, for a bad escape, a lone
// surrogate, an escaped zero or a result that does not fit. a_szDst may be
// a_szValue.
bool OsJsonValueUnescape(char *a_szDst, size_t a_sizetDst, const char *a_szValue);

// The value as the content of a JSON string: '"' and '\' escaped, controls
// as their short escapes or \u00XX, every other byte as it stands, so that
// OsJsonValueUnescape gives the value back. Six bytes a character and the
// terminator always suffice. False, with an empty buffer and a log line,
// when it does not fit.
bool OsJsonValueEscape(char *a_szDst, size_t a_sizetDst, const char *a_szValue);
