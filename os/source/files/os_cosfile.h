// The file object: one open file with the library's open, access and share
// modes, data calls, times, and byte-range locks that every process of the
// library respects (a conflicting open fails with OS_STS_SHARINGVIOLATION,
// a locked range refuses other holders' locks, reads and writes). The path
// functions and the whole-file and folder operations come with it.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "os_cosfilemon.h"
#include "os_cosstring.h"
#include "os_types.h"

enum EOSFILEOPEN : int32_t {
    OS_FILEOPEN_CREATEALWAYS = 1,
    OS_FILEOPEN_OPENEXISTING = 2,
    OS_FILEOPEN_OPENALWAYS = 3,
    OS_FILEOPEN_TEMPORARY = 4, // created anew (0600, never through a link, only a regular file
                               // of this user with one link), deleted at close
    OS_FILEOPEN_DIRECTORY = 5, // opens a folder, for reading whatever the access
    OS_FILEOPEN_TRUSTED = 6,   // opens an existing file, never through a link, only a regular file
                               // of root or this user that neither group nor others can write
    OS_FILEOPEN_SHARED = 7,    // opens or creates a lock file that the users of one group share,
                               // never through a link, only a regular file with one link
                               // (new: 0660)
};

enum EOSFILEACCESS : int32_t {
    OS_FILEACCESS_READ = 1,
    OS_FILEACCESS_WRITE = 2,
    OS_FILEACCESS_READWRITE = 3,
    OS_FILEACCESS_QUERY = 4, // no data access
};

// Sharing granted to the other opens of the file.
enum EOSFILESHARE : int32_t {
    OS_FILESHARE_NONE = 1,
    OS_FILESHARE_READ = 2,
    OS_FILESHARE_WRITE = 3,
    OS_FILESHARE_READWRITE = 4,
};

enum EOSFILEPOINTER : int32_t {
    OS_FILEPOINTER_BEGIN = 1,
    OS_FILEPOINTER_CURRENT = 2,
    OS_FILEPOINTER_END = 3,
};

class COsFileImpl;
struct OsPlatFileStamp;
class COsThread;
struct OsFilePackage;
struct OsFilePackageProgress;
typedef EOSSTS (*OsFilePfnProgress)(OsFilePackageProgress *a_posfilepackageprogress);

// One thread uses an object at a time. Every method answers 1 without its
// implementation; a data call on a closed object answers 3.
class COsFile {
public:
    COsFile();
    ~COsFile();
    COsFile(const COsFile &) = delete;
    COsFile &operator=(const COsFile &) = delete;

    // 0, or 257 missing, 258 refused, 260 sharing violation, 1 other
    // failures, 3 bad arguments. An open object is closed first.
    EOSSTS Open(const char *a_szFilename, EOSFILEOPEN a_eosfileopen, EOSFILEACCESS a_eosfileaccess,
                EOSFILESHARE a_eosfileshare);
    // Closes the file, which drops its locks (a temporary one is deleted).
    EOSSTS Close();
    bool IsOpen();
    // True for an open regular file, false for a device, FIFO or socket.
    bool IsRegular();

    // At the current position; fewer bytes than asked (end of file) is
    // success. A range that another holder has locked refuses the call (1).
    EOSSTS Read(void *a_pBuffer, uint32_t a_u32Bytes, uint32_t *a_pu32Read);
    EOSSTS Write(const void *a_pBuffer, uint32_t a_u32Bytes, uint32_t *a_pu32Written);

    // Formats into the object's buffer and writes the text: its length in
    // bytes, or -1.
    int32_t Printf(const char *a_szFormat, ...) OS_PRINTF_FORMAT(2, 3);
    int32_t VPrintf(const char *a_szFormat, va_list a_valist) OS_PRINTF_FORMAT(2, 0);
    // The previous size; the next Printf allocates the new one. -1 without
    // an implementation.
    int32_t SetPrintfBufferSize(int32_t a_lSize);

    EOSSTS Flush();
    // Cuts or extends the file at the current position.
    EOSSTS SetEndOfFile();
    // Origin 2 current, 3 end, anything else the beginning; 1 when the
    // system refuses the move (a negative position).
    EOSSTS SetFilePointer(EOSFILEPOINTER a_eosfilepointer, int32_t a_lDistance);
    // An origin outside 1 to 3 does not move and answers 0.
    EOSSTS SetFilePointer64(EOSFILEPOINTER a_eosfilepointer, int64_t a_s64Distance);
    // The low 32 bits of the position; 3 not open or null out.
    EOSSTS GetFilePointer(size_t *a_psizetBytes);
    // 1 not open or null out.
    EOSSTS GetFilePointer64(uint64_t *a_pu64Bytes);
    // The low 32 bits of the size; not open: the out becomes 0 and 3.
    EOSSTS Size(size_t *a_psizetBytes);
    EOSSTS Size64(uint64_t *a_pu64Bytes);

    // UTC records, or raw 100-ns file times; each out may be null. There is
    // no creation time to set.
    EOSSTS GetFileTimes(OsTimeRecord *a_ptimerecordAccess, OsTimeRecord *a_ptimerecordWrite);
    EOSSTS GetFileTimes64(uint64_t *a_pu64Access, uint64_t *a_pu64Write);
    EOSSTS SetFileTimes(const OsTimeRecord *a_ptimerecordAccess, const OsTimeRecord *a_ptimerecordWrite);

    // The name given to the last Open; 2 when it does not fit.
    EOSSTS GetName(char *a_szName, size_t a_sizetName);
    // Whether the name given to Open still refers to this open file; false
    // once another file was renamed over it, or when not open.
    bool IsNamed();
    // The open file's write time, inode and size, so that a reader can tell
    // later whether the file is still what it read; 1 when not open.
    EOSSTS GetStamp(OsPlatFileStamp *a_pstamp);

    // Locks a byte range, trying every 100 ms until the time-out (one try up
    // to 100 ms): 0 locked or already held by this object; 4 busy; 1 not
    // open, size 0 or above 32 bits, or all 64 ranges of the object in use.
    // A range that overlaps one of the object's own without equalling it
    // stays busy.
    EOSSTS Lock(uint32_t a_u32Offset, size_t a_sizetRegion, int32_t a_lTimeout, const char *a_szName, uint8_t a_blLog);
    // Releases a range held exactly so; 0 also when none matches.
    EOSSTS Unlock(uint32_t a_u32Offset, size_t a_sizetRegion);
    // One try, released at once: 0 free, 4 held elsewhere.
    EOSSTS LockTest(uint32_t a_u32Offset, size_t a_sizetRegion);

    // Console output for command-line tools, whatever file the object has
    // open. Writes the text (cut to 8,191 bytes) to standard error, turning
    // each colour sequence that follows an ESC into the console attribute;
    // an unknown sequence is written as text.
    void ConsolePrint(const char *a_szText);
    // Prints the question, coloured by a_szPrefix and reset after it, or
    // plain to standard output when the prefix is empty; then reads one
    // answer line, its line end kept when it fits, into the zero-filled
    // buffer. The buffer, or null at the end of input or when the buffer is
    // null or smaller than 3 bytes.
    char *ConsolePrompt(const char *a_szPrefix, const char *a_szQuestion, char *a_szAnswer, size_t a_sizetAnswer);

    // Starts playing a sound file without waiting for its end: 0 started,
    // 3 null name, 1 when the player refuses (this edition has none; see
    // os_cosfileproc.h). The flags have no effect.
    EOSSTS SoundPlay(const char *a_szSoundName, uint32_t a_u32Flags);

    // Monitors (os_cosfilemon.h): one file or one folder's matching files,
    // with a callback on the object. Closing the file leaves a monitor
    // running; the destructor stops it.
    EOSSTS MonitorFile(const char *a_szName, const char *a_szFilename, OsMonitorCallback a_pfnCallback,
                       void *a_pvUser);
    EOSSTS MonitorFolder(const char *a_szName, const char *a_szFolder, const char *a_szPatterns,
                         OsMonitorCallback a_pfnCallback, void *a_pvUser);
    EOSSTS MonitorGet(uint8_t *a_pblInitialCall, char *a_szPath, size_t a_sizetPath, EOSSTS *a_peosstsStatus,
                      OsMonitorCallback *a_ppfnCallback, void **a_ppvUser);
    // The user pointer of a callback that reports a change; null for the
    // call every monitor makes right after it starts, or without one.
    void *MonitorChangeUser();
    bool MonitorChanges(OsMonitorEntry **a_pposmonitorentryList);
    void MonitorChangesFree(OsMonitorEntry **a_pposmonitorentryList);
    bool MonitorSeen(const char *a_szPath, const void *a_pvData, size_t a_sizetData);
    // The watcher loop, on the thread of a_posthread.
    EOSSTS Monitor(COsThread *a_posthread);
    void MonitorStop();
    // The object's shared library (os_cosfilelib.h), freed by the
    // destructor; the arguments are those of the free functions.
    EOSSTS SharedLibraryLoad(const char *a_szLibrary, int32_t a_eosfileopen, const char *a_szAlternate,
                             uint32_t a_u32Flags);
    void *SharedLibraryGetProc(const char *a_szProcedure, void *a_hModule, int32_t a_lMode);
    bool SharedLibraryIsLoaded();
    void SharedLibraryFree();
    // Packages (os_cosfilepacklist.h, os_cosfilepack.h). A contents list:
    // create (0; 3 bad record; 2 no memory), add folders, files or patterns
    // ('*'), write, free.
    EOSSTS PackageDataCreate(OsFilePackage *a_posfilepackage, uint8_t a_blIncludeImages,
                             OsFilePfnProgress a_pfnCallback, void *a_pvUser);
    void PackageDataFree(OsFilePackage *a_posfilepackage);
    EOSSTS PackageAddFolder(OsFilePackage *a_posfilepackage, const char *a_szPath, const char *a_szPrefix,
                            uint8_t a_blRecurse, uint8_t a_blDelete);
    // Writes the listed entries; an existing package is replaced only with
    // a_blOverwrite (261 otherwise) and only once the new one is complete.
    EOSSTS PackageWrite(OsFilePackage *a_posfilepackage, const char *a_szPackage, uint8_t a_blOverwrite);
    // Recreates the package's tree under a_szDestination; without a_blKeep
    // the package's top folder is emptied first. With a_blDump the package
    // is described in "ospackagedump.txt" in the log folder.
    EOSSTS PackageExtract(const char *a_szDestination, const char *a_szPackage, uint8_t a_blKeep,
                          OsFilePfnProgress a_pfnCallback, uint8_t a_blDump);
    // Packs a folder, file or pattern in one call. a_lMode 1 (or unknown)
    // makes a new package; 2 appends; 3, 4 and 5 append a folder source
    // under the package's first folder name followed by "\extra",
    // "_locallow" or "_normal". A failed append leaves the package as it was.
    EOSSTS PackageFolder(const char *a_szPackage, const char *a_szSource, uint8_t a_blIncludeImages, int32_t a_lMode,
                         uint8_t a_blRecurse, int32_t a_eosfilecompress, const char *a_szPrefix);

private:
    COsFileImpl *m_posfileimpl;
};

// Renames a file or folder; an existing target is refused (1).
EOSSTS OsFileMove(const char *a_szFilename, const char *a_szNewFilename);

#include "os_cosfileops.h"
#include "os_cosfilepath.h"
