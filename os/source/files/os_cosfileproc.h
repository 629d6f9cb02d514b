// The running processes that map a module from given folders, and the
// desktop services this edition answers as "not available" (keystrokes to
// the foreground window, raw print jobs; sounds are COsFile::SoundPlay).
// Each of those goes through a platform interface that tests replace with a
// recording fake.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_types.h"

constexpr size_t OS_FILEPROCESS_TEXTSIZE = 512;
// The array's records; at most one less are filled.
constexpr size_t OS_FILEPROCESS_RECORDS = 256;

// One process and one module of it that matched a folder. Records compare
// as whole bytes, so every byte behind a text is zero.
struct OsFileProcess {
    char szImage[OS_FILEPROCESS_TEXTSIZE];  // the program path
    char szModule[OS_FILEPROCESS_TEXTSIZE]; // the mapped file that matched
    char szTitle[OS_FILEPROCESS_TEXTSIZE];  // always empty: no windows or services here
    uint64_t u64ProcessId;                  // 0 ends the list
    uint8_t blSession0;                     // always 0
};

enum EOSFILEKEY : int32_t {
    OS_FILEKEY_F12 = 1,
};

// The "@@@PROGRAMFILES@@@" and "@@@PROGRAMFILESX86@@@" folder when the
// variables "programfiles" and "programfilesx86" are unset. The
// "@@@SYSTEMROOT@@@" default is the platform's Windows folder.
extern const char OS_FILEPROC_PROGRAMFILES[];

// Finds the processes other than this one (and above id 4) that map a file
// inside one of the folders (a list ended by a null or empty entry; the
// tokens above are replaced, then each folder is made absolute, and a
// folder reached through a link also matches by its resolved path). A
// module matches when its path continues with '/' after the folder. With
// a_blFirstModuleOnly a process gives at most one record. The answer is a
// zero-filled array of OS_FILEPROCESS_RECORDS records in one OsMemAlloc
// block, which the caller frees with OsMemFree, sorted as whole bytes. 0; 3
// for a null list or out; 2 when the array cannot be had; 1 when the
// processes cannot be listed (the out is then null). A process that cannot
// be read is passed over.
EOSSTS OsFileFindProcesses(const char *const *a_aszFolders, OsFileProcess **a_pposfileprocess,
                           uint8_t a_blFirstModuleOnly);
// The same over another /proc tree (null: the system's), for tests.
EOSSTS OsFileFindProcessesIn(const char *a_szProcRoot, const char *const *a_aszFolders,
                             OsFileProcess **a_pposfileprocess, uint8_t a_blFirstModuleOnly);

// Presses the key with the modifiers asked for, and releases them all. 0
// when every input was taken; 1 for a bad key (nothing sent) or a refused
// input, after which the modifiers still down are released.
EOSSTS OsFileSendKey(EOSFILEKEY a_eosFileKey, uint8_t a_blShift, uint8_t a_blCtrl, uint8_t a_blMenu);

// Sends the bytes to the printer as one raw document of one page. 0 only
// when the printer took every byte; 1 otherwise, and for a null printer or
// null data with a count above 0 before any step.
EOSSTS OsFilePrintRaw(const char *a_szPrinter, const void *a_pvData, uint32_t a_u32Bytes);

// Drops what the sound player keeps; the services stop calls it. Harmless
// twice.
void OsFileSoundUnload();
