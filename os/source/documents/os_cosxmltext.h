// XML as plain text: single values by their tags, the head of a task
// document, one item of a list element. Nothing here parses a document:
// the first occurrence of a tag anywhere counts, whatever its nesting, and
// an opening tag matches only as given (attributes included). Nothing here
// allocates; the tag getter runs before the services exist and logs its
// overflow line only when a log does.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_types.h"

// The text between the first a_szTagBegin ("<name>") and the first
// a_szTagEnd ("</name>") after it, terminated. With a_blCdata a value that
// is one CDATA section loses "<![CDATA[" and "]]>". A value of a_sizetValue
// characters or more logs "data overflow" and gives false with an empty
// buffer; a missing tag gives false and an empty buffer; an empty value
// gives true.
//
// In place (a_szValue is a_szXml): the text is cut to the value, the CDATA
// wrapper is always dropped, a_sizetValue may be 0 (the value cannot
// outgrow the text), and a missing tag or an empty value gives false with
// an empty text. A separate buffer needs its size.
bool OsXmlGetTagValue(const char *a_szXml, const char *a_szTagBegin, const char *a_szTagEnd, char *a_szValue,
                      size_t a_sizetValue, bool a_blCdata);

// The same on UTF-16, sizes in UTF-16 units; a missing tag and an empty
// value give true with an empty result.
bool OsXmlGetTagValueW(const char16_t *a_wszXml, const char16_t *a_wszTagBegin, const char16_t *a_wszTagEnd,
                       char16_t *a_wszValue, size_t a_sizetValue, bool a_blCdata);

// Replaces the value of the first such element within a_sizetXml. False,
// with the text unchanged, when the element is missing, when the old or the
// new element does not fit in 1,023 characters, or when the result would
// not fit.
bool OsXmlSetTagValue(char *a_szXml, size_t a_sizetXml, const char *a_szTagBegin, const char *a_szTagEnd,
                      const char *a_szValue);

// The "id", "reply" or "bytes" attribute of a text that begins with
// exactly "<task ", searched within its first 256 characters, read as a
// signed 32-bit decimal number (clamped) and sign-extended. False without
// a message when the attribute is missing.
bool OsXmlTaskGetId(const char *a_szXml, uint64_t *a_pu64Id);
bool OsXmlTaskGetReply(const char *a_szXml, uint64_t *a_pu64Reply);
bool OsXmlTaskGetBytes(const char *a_szXml, uint64_t *a_pu64Bytes);

// The first a_szItem element inside the first a_szList element whose
// a_szKey element holds exactly a_szKeyValue (CDATA wrapper dropped) and,
// when a_szRequired is given, which holds that element too. Names are bare
// ("device"). The span found takes in the tabs and spaces around the item
// and one line end after it, so removing it removes the item's line.
// OS_STS_NOMORE when no item matches, OS_STS_FAIL for a malformed list.
EOSSTS OsXmlListFind(const char **a_ppszFound, size_t *a_psizetFound, const char *a_szXml, const char *a_szList,
                     const char *a_szItem, const char *a_szKey, const char *a_szKeyValue, const char *a_szRequired);

// A decimal number as strtol reads it (leading white space, a sign, then
// digits), clamped to the signed 32-bit range; 0 with *a_ppszEnd at the
// text when there are no digits. a_ppszEnd may be null.
int32_t OsXmlStrtol32(const char *a_szText, const char **a_ppszEnd);

// Whether the string occurs in the text, within its first a_lLength
// characters, or anywhere for a negative length. OsXmlContainsBoth tests
// the second string first.
bool OsXmlContains(const char *a_szXml, const char *a_szString, int32_t a_lLength);
bool OsXmlContainsBoth(const char *a_szXml, const char *a_szFirst, const char *a_szSecond, int32_t a_lLength);

// Values from outside (names a network announces, device texts) go into
// documents with '&', '<' and '>' written as "&amp;", "&lt;" and "&gt;",
// inside CDATA too: the parser decodes no entity, and a raw "]]>" or
// markup would add elements of the sender's choosing. False, with an empty
// buffer and a log line, when the escaped value does not fit.
bool OsXmlValueEscape(char *a_szDst, size_t a_sizetDst, const char *a_szValue);

// Undoes exactly those three, leaving any other '&' as it is, and cuts the
// result to a_sizetDst - 1 characters. a_szDst may be a_szValue.
void OsXmlValueUnescape(char *a_szDst, size_t a_sizetDst, const char *a_szValue);
