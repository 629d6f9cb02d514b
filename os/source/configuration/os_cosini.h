// Ini profiles: small ini files read and edited through one process-wide
// cache of eight files, and the "const.ini" loader that points configuration
// values into a file's text.
//
// A cached file is a list of lines: its first 8191 bytes without a leading
// UTF-8 byte-order mark, without '\r' and without empty lines, ended at a
// zero byte. Section headers ("[name]", whole line) and keys (a line that
// begins with "key=") match without regard to case. Paths are normalised
// ('/' separators, runs collapsed) and compared byte for byte, since two
// names that differ only in case are two files here.
//
// Edits stay in memory until ProfileWrite, which writes every line with
// "\r\n" and a blank line before a header (or other non-key line) that
// follows key lines; the byte-order mark and the file's own blank lines are
// not written back. So that no byte of a file is ever lost, a file that the
// cache does not hold whole (more than 8191 bytes, or a zero byte) is
// read-only, and an edit whose written file would no longer fit is refused.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_types.h"

// The size of a "const.ini" text buffer the configuration keeps.
constexpr size_t OS_INI_CONSTINISIZE = 65536;

// Copies the value of the key in the section into a_szValue and answers 0.
// Answers 1 with a_szValue emptied when the file, the section or the key is
// missing, and when the value does not fit. A key "@n" takes the n-th line
// after the header (from 0, comments included) when it holds '='; its value
// follows the first '='. A cached file is read again when its last-write time
// changed, dropping unsaved edits. a_blLock 0 is only for a caller that
// already holds the cache. 3 for a null argument or a size of 0.
EOSSTS ProfileOpen(const char *a_szFilename, const char *a_szSection, const char *a_szKey, char *a_szValue,
                   size_t a_sizetValue, uint8_t a_blLock);

// Sets the key's value in the cached text, adding the key (after the
// section's last key line) or the section (at the end) when missing; a
// missing file starts empty. Nothing is written to disk. 1 for an empty key,
// a file that cannot be cached or edited, or an edit that does not fit.
EOSSTS ProfileSetString(const char *a_szFilename, const char *a_szSection, const char *a_szKey,
                        const char *a_szValue);

// Removes the first line of the section that begins with key + "="; a
// missing section or key changes nothing and answers 0. 1 for an empty key
// or a file that cannot be cached or edited.
EOSSTS ProfileDeleteKey(const char *a_szFilename, const char *a_szSection, const char *a_szKey);

// Writes an edited file back: 0 also when there was nothing to write; 1
// when the file is not cached or cannot be written, and the edits then stay
// cached for another try.
EOSSTS ProfileWrite(const char *a_szFilename);

// The tables of the configuration that ReadFileAll looks names up in.
enum EOSININAMES : int32_t {
    OS_ININAMES_SECTION = 1,       // the configuration's sections, ids 1 to 5
    OS_ININAMES_TAG = 2,           // its tag names, ids 1 to 400
    OS_ININAMES_CALLERSECTION = 3, // a component's own sections, ids from 1001
    OS_ININAMES_CALLERTAG = 4,     // a component's own tags, ids from 1001
};

// The configuration as ReadFileAll fills it. pfnFindName answers the id of
// the first row of that table whose name equals a_szName without regard to
// case, 0 when none (or there is no such table); pfnSet stores the value
// pointer under the ids. A null target, or a null function, finds no name
// and sets nothing, which is how the loader runs without a configuration.
struct OsIniCfgTarget {
    void *pvCfg;
    uint32_t (*pfnFindName)(void *a_pvCfg, EOSININAMES a_eosininames, const char *a_szName);
    EOSSTS (*pfnSet)(void *a_pvCfg, uint32_t a_u32Section, uint32_t a_u32Tag, const char *a_pszValue);
};

// Reads a "const.ini" file into the buffer (at most a_sizetBuffer - 1 bytes,
// terminated; a longer file is logged and its rest ignored) and sets every
// "name=value" line under a known section: the name as written, the value
// after the blanks and tabs behind '='. The values point into the buffer,
// which must outlive them. Lines beginning with ';' are comments. 0; 257
// when the file cannot be opened; 1 when it cannot be read; 3 for a null
// name or buffer or a size of 0.
EOSSTS ReadFileAll(const char *a_szFilename, char *a_szBuffer, size_t a_sizetBuffer,
                   const OsIniCfgTarget *a_posinicfgtarget);

// ReadFileAll's grammar on a terminated text already in memory, which the
// values then point into.
void ReadTextAll(char *a_szText, const OsIniCfgTarget *a_posinicfgtarget);

// The cache's rules on a file's bytes already in memory, with no cache and
// no file. ProfileOpen's look-up on them (its answers, 3 for a null
// argument or a size of 0).
EOSSTS ProfileTextOpen(const char *a_pchBytes, size_t a_sizetBytes, const char *a_szSection, const char *a_szKey,
                       char *a_szValue, size_t a_sizetValue);
// ProfileSetString on them, answered as the file ProfileWrite would write
// (its size in *a_psizetWritten): 1 where ProfileSetString would refuse,
// OS_STS_NOMEMORY when a_pchWritten is too small, 3 for a null argument.
EOSSTS ProfileTextSetString(const char *a_pchBytes, size_t a_sizetBytes, const char *a_szSection,
                            const char *a_szKey, const char *a_szValue, char *a_pchWritten, size_t a_sizetWritten,
                            size_t *a_psizetWritten);

// Empties the cache, unsaved edits included; the services stop calls it.
void OsIniTerminateStatic();
