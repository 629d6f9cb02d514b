// Packed XML: element names and values as tokens, numbers as little-endian
// binary, and names or values found in a dictionary as 16-bit references
// to it. Attributes and the text of elements that hold elements are not
// kept. A dictionary is a run of NUL-terminated strings ended by an empty
// one; an entry is named by the offset of its first byte (0 to 4,095).
//
// A token starts with a byte whose low four bits are its code; the
// dictionary tokens are a little-endian word (offset << 4) | code.
#pragma once

#include <cstdint>

#include "os_types.h"

enum EOSXMLPACKTOKEN : uint8_t {
    OS_XML_PACKTOKEN_TAG = 0,               // element with children, name follows
    OS_XML_PACKTOKEN_TAG_DICTIONARY = 1,
    OS_XML_PACKTOKEN_LEAF = 2,              // element closed by the value after it
    OS_XML_PACKTOKEN_LEAF_DICTIONARY = 3,
    OS_XML_PACKTOKEN_TAG_END = 4,
    OS_XML_PACKTOKEN_TEXT = 5,              // NUL-terminated text, unpacked as CDATA
    OS_XML_PACKTOKEN_TEXT_DICTIONARY = 6,
    OS_XML_PACKTOKEN_UNSIGNED = 7,          // 7 to 10: 1 to 4 bytes
    OS_XML_PACKTOKEN_NEGATIVE = 11,         // 11 to 14: the low 1 to 4 bytes of a negative number
};

// Packs the first element of a document into a tracked buffer (free it
// with OsMemFree) no longer than the text. A value is packed as a number
// only when unpacking gives back the same text. On any failure the
// outputs are null and 0 and the result is false. Names of 64 characters
// or more, values of 1,024 or more and nesting deeper than 10 levels are
// refused, as unpacking would refuse them.
bool OsXmlPack(uint8_t **a_ppu8Packed, int32_t *a_plPacked, const char *a_szXml, const char *a_szDictionary);

// Unpacks into a tracked text (free it with OsMemFree) of at most 65,535
// characters, one element per line, indented by tabs from a_lDepth (at
// most 20). False, with a null text, for anything malformed: truncated
// tokens, names of 64 bytes or more, nesting deeper than 10, dictionary
// offsets outside the dictionary, an unknown code, or a result too long.
bool OsXmlUnpack(char **a_ppszXml, const uint8_t *a_pu8Packed, int32_t a_lPacked, const char *a_szDictionary,
                 int32_t a_lDepth);
