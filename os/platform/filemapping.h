// A file mapped shared into every process that opens it: the stand-in for a
// file-backed section and its view. A new file appears under its name only
// once it is sized and initialised, so an opener never sees a half-made block.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fileio.h"
#include "os_types.h"

struct OsPlatFileMapping;

// Fills a freshly made block before any other process can see it.
typedef void (*OsPlatFileMappingInit)(void *a_pvView, void *a_pvArg);

// Maps a_sizetSize bytes of a_szPath read-write. Links are never followed.
// With a_blCreate a missing file is made with mode 0600, whatever the umask,
// and handed to a_pfnInit (may be null); without it a missing file is
// OS_STS_FILENOTFOUND. A link at the name, or a file of another user or of
// another mode than 0600, is OS_STS_ACCESSDENIED (last error ELOOP or
// EACCES); a file shorter than a_sizetSize, or not a regular file, is
// OS_STS_FAIL.
EOSSTS OsPlatFileMappingOpen(const char *a_szPath, size_t a_sizetSize, uint8_t a_blCreate,
                             OsPlatFileMappingInit a_pfnInit, void *a_pvArg, OsPlatFileMapping **a_ppmapping,
                             uint8_t *a_pblCreated);
void OsPlatFileMappingClose(OsPlatFileMapping *a_pmapping);
// Closes the file but leaves the view mapped until the process ends, for a
// block that must outlive its user (a mutex in it is still held here).
void OsPlatFileMappingAbandon(OsPlatFileMapping *a_pmapping);
void *OsPlatFileMappingView(const OsPlatFileMapping *a_pmapping);

// True while the path still names the mapped file. A user that finds it
// unlinked (its last user left) must open the path anew.
bool OsPlatFileMappingIsLinked(const OsPlatFileMapping *a_pmapping);
// Removes the name, but only while it still names the mapped file.
void OsPlatFileMappingUnlink(const OsPlatFileMapping *a_pmapping);

// Views of an open file at an offset, the stand-in for MapViewOfFile on a
// section. A shared view sees every other process's writes at once; a
// copy-on-write view keeps its changes to itself.
enum EOSPLATVIEW : uint32_t {
    OS_PLATVIEW_READ = 1,
    OS_PLATVIEW_READWRITE = 2,
    OS_PLATVIEW_COPYONWRITE = 3,
};

// Maps a_sizetLength bytes from a_u64Offset, a multiple of the page size.
// Without a file (null) the view is fresh zeroed memory, shared with the
// children forked after it. The caller makes the file cover the range:
// a touch beyond the file's end kills the process.
EOSSTS OsPlatFileViewMap(const OsPlatFile *a_posplatfile, uint64_t a_u64Offset, size_t a_sizetLength,
                         EOSPLATVIEW a_eosplatview, void **a_ppvView);
// Starts writing a range of a view back to its file; a_pvStart need not lie
// on a page.
EOSSTS OsPlatFileViewFlush(void *a_pvStart, size_t a_sizetLength);
EOSSTS OsPlatFileViewUnmap(void *a_pvView, size_t a_sizetLength);
