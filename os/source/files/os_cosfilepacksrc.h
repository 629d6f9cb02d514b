// Getting at a file that cannot simply be copied or opened. The
// protected-mode copy is a plain copy here: there is no protected mode. The
// package writer's source opener retries a file another program holds,
// falls back to a copy of it, and as a last resort to a short text that
// says why, so the package still gets an entry for the file. Copies and
// texts go into a private folder of the packaging call, never into a
// shared folder under a fixed name.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_cosfile.h"

struct OsFilePackageData;

// 0 copied; 1 not (an existing destination too); 3 for a null argument.
EOSSTS OsFileProtectedModeCopy(const char *a_szFilename, const char *a_szNewFilename);

// Makes the private folder of one packaging call in the log folder (the
// current folder without a configuration); a_szFolder holds 512 bytes. 0,
// or the failure (logged).
EOSSTS OsFilePackWorkFolderCreate(char *a_szFolder, size_t a_sizetFolder);
// Removes it with whatever is left in it, and empties the name; harmless
// on an empty name.
void OsFilePackWorkFolderRemove(char *a_szFolder);

// What a source opener opened.
enum EOSFILEPACKSOURCE : int32_t {
    OS_FILEPACKSOURCE_FILE = 1,  // the file itself
    OS_FILEPACKSOURCE_COPY = 2,  // a copy of it, named by the temporary path
    OS_FILEPACKSOURCE_PROXY = 3, // the text naming the failure, named by the temporary path
};

// The text that stands in for a file that cannot be read; its length.
uint32_t OsFilePackProxyText(char *a_szText, size_t a_sizetText, EOSSTS a_eossts);

// Opens a_szFilename for reading: a second try 100 ms after a sharing
// violation, unless the name marks a file its owner holds on purpose. The
// last status, and the first in *a_peosstsFirst.
EOSSTS OsFilePackOpenRetry(COsFile *a_posfile, const char *a_szFilename, EOSSTS *a_peosstsFirst);

// Opens a_szFilename for reading on a_posfile, else a copy of it, else the
// text "Unable to package file: eossts=0x%x\r\n" with the open status (the
// first one with a_blFirstStatus, else the last), positioned at its start.
// Copy and text are made in the work folder a_szWorkFolder (512 bytes; made
// when empty) and named in a_szTemp, which the caller deletes after
// packing; it stays empty for the file itself. 0, or the failing status
// with a_szTemp empty.
EOSSTS OsFilePackSourceOpen(COsFile *a_posfile, const char *a_szFilename, char *a_szWorkFolder,
                            bool a_blFirstStatus, char *a_szTemp, size_t a_sizetTemp,
                            EOSFILEPACKSOURCE *a_peosfilepacksource);

// The opener on the contents list's source-file object, in the list's work
// folder (made by the first call that needs it; the writer removes it).
// What was opened goes to the optional last argument.
EOSSTS OsFileOpenPackSource(OsFilePackageData *a_posfilepackagedata, const char *a_szFilename, char *a_szTemp,
                            size_t a_sizetTemp, EOSFILEPACKSOURCE *a_peosfilepacksource = nullptr);
