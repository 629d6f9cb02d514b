// The one-call packager: COsFile::PackageFolder walks its source twice,
// first to count the bytes for the header, then to write the chunks. The
// package is built beside its name, an appended one on a copy of the old,
// and put in place only when complete: a call that fails or is stopped at
// any moment leaves the old package as it was.
#include <cstring>
#include <strings.h>

#include "fileops.h"
#include "os_cosfilepack.h"
#include "os_cosfilepacklist.h"
#include "os_cosfilepacksrc.h"
#include "os_cosfilepath.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_costime.h"

namespace {

// Number of OsFileInfo records allocated for the walk, one per depth, and each one is closed by
// the destructor. Walk starts at depth 1 and Folder stops before depth 32, so indices 1 to 31 are
// the most the walk touches.
constexpr uint32_t kStackDepths = 34;
// Folder at depth d fails when d + 1 reaches this value. For example, a folder met at depth 30 is
// walked at depth 31, but one met at depth 31 fails the whole call with a logged error instead of
// being left out.
constexpr uint32_t kDepthOverflow = 32;

// The count pass only sums sizes into m_u64Total for the header. The write pass emits the chunks
// and content, following the same traversal.
enum EPASS { PASS_COUNT = 1, PASS_WRITE = 2 };

// The two passes test differently. The count pass skips only names containing ".socket". The write
// pass skips paths containing ".socket", and also skips images unless a_blIncludeImages is set or
// the path contains "profiles". So the header total can include bytes that are never packed.
bool Skipped(EPASS a_epass, uint8_t a_blIncludeImages, const OsFileInfo *a_posfileinfo)
{
    if (strcasecmp(a_posfileinfo->szName, "thumbs.db") == 0 ||
        strstr(a_posfileinfo->szNameLower, ".nolog") != nullptr || OsFilePackIsScratch(a_posfileinfo->szPath)) {
        return true;
    }
    if (a_epass == PASS_COUNT) {
        return strstr(a_posfileinfo->szNameLower, ".socket") != nullptr;
    }
    if (strstr(a_posfileinfo->szPath, ".socket") != nullptr) {
        return true;
    }
    return a_blIncludeImages == 0 && OsFilePackIsImage(a_posfileinfo->szNameLower) &&
           strstr(a_posfileinfo->szPath, "profiles") == nullptr;
}

// Holds the whole state of one PackageFolder call. Run is the only entry point, and the destructor
// removes whatever a failed or stopped call leaves behind: find handles, a temp copy or proxy, and
// the work folder.
class CPackFolder {
public:
    // Any mode outside 2..5 becomes 1. Mode 1 builds a fresh package. The other modes append to a
    // copy of an existing one, and modes 3..5 also rename the top folder after the package's first
    // folder chunk.
    CPackFolder(const char *a_szPackage, const char *a_szSource, uint8_t a_blIncludeImages, int32_t a_lMode,
                uint8_t a_blRecurse, EOSFILECOMPRESS a_eosfilecompress, const char *a_szPrefix)
        : m_szPackage(a_szPackage), m_szSource(a_szSource), m_blIncludeImages(a_blIncludeImages),
          m_lMode(a_lMode >= 2 && a_lMode <= 5 ? a_lMode : 1), m_blRecurse(a_blRecurse),
          m_eosfilecompress(a_eosfilecompress), m_szPrefixArg(a_szPrefix)
    {
    }
    // Cleanup runs on every exit path, so a failure inside Run need not undo its own temp files.
    ~CPackFolder();
    CPackFolder(const CPackFolder &) = delete;
    CPackFolder &operator=(const CPackFolder &) = delete;

    EOSSTS Run();

private:
    EOSSTS OpenPackage();
    EOSSTS CheckExisting();
    EOSSTS Pass(EPASS a_epass);
    EOSSTS NameTop(EPASS a_epass, char *a_szPattern);
    EOSSTS Walk(EPASS a_epass, uint32_t a_u32Depth, const char *a_szPattern);
    EOSSTS Folder(EPASS a_epass, uint32_t a_u32Depth, const OsFileInfo *a_posfileinfo);
    EOSSTS CountFile(const OsFileInfo *a_posfileinfo);
    EOSSTS PackFile(const OsFileInfo *a_posfileinfo);
    EOSSTS FolderChunk(const char *a_szName, uint32_t a_u32Access, const OsTimeRecord &a_timerecordAccessed,
                       const OsTimeRecord &a_timerecordModified);
    EOSSTS WriteHeader();
    EOSSTS Finish(EOSSTS a_eossts);

    const char *m_szPackage;
    const char *m_szSource;
    uint8_t m_blIncludeImages;
    int32_t m_lMode;
    uint8_t m_blRecurse;
    EOSFILECOMPRESS m_eosfilecompress;
    const char *m_szPrefixArg;
    COsFile m_osfilePackage;
    COsFile m_osfileSource;
    // Allocated in Run, so a failure in OpenPackage leaves it null and the destructor skips the
    // close loop.
    OsFileInfo *m_paosfileinfo = nullptr; // the walk's records, one per depth
    OsFileInfo m_osfileinfoTop = {};      // the source folder, for its closing chunk
    bool m_blTopFolder = false;
    // Package name of the folder currently being walked. File and folder chunk names are joined
    // onto it, and Folder restores it on the way out.
    char m_szPrefix[OS_FILE_PATHSIZE] = "";
    char m_szPrefixP[OS_FILE_PATHSIZE] = "";
    // Set only by CheckExisting in modes 3..5. When non-empty, NameTop puts the source folder
    // under this name instead of the prefix argument.
    char m_szOverride[OS_FILE_PATHSIZE] = "";
    char m_szWorkFolder[OS_FILE_PATHSIZE] = "";
    char m_szTemp[OS_FILE_PATHSIZE] = "";    // a copy or proxy being packed
    char m_szNew[OS_FILE_PATHSIZE] = "";     // the new package under construction
    uint64_t m_u64OldSize = 0;        // what the package held before the call
    uint64_t m_u64Total = 0;
};

CPackFolder::~CPackFolder()
{
    if (m_paosfileinfo != nullptr) {
        for (uint32_t u32Depth = 0; u32Depth < kStackDepths; ++u32Depth) {
            OsFileFindClose(&m_paosfileinfo[u32Depth]);
        }
        OsMemFree(m_paosfileinfo, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    }
    if (m_szTemp[0] != '\0') {
        OsFileDelete(m_szTemp, OS_FILETYPE_FILE, 0, 0);
    }
    OsFilePackWorkFolderRemove(m_szWorkFolder);
}

// Runs only for a non-empty package. The whole chunk table is checked before anything is appended,
// the old total is carried forward so the count pass adds to it, and the file pointer is left at
// the end for new chunks.
EOSSTS CPackFolder::CheckExisting()
{
    OsFilePackageTable osfilepackagetable;
    EOSSTS eossts = OsFilePackCheckTable(&m_osfilePackage, m_szPackage, &osfilepackagetable);
    if (eossts != OS_STS_SUCCESS) {
        return OS_STS_FAIL;
    }
    const OsFilePackageHeader &header = osfilepackagetable.osfilepackageheader;
    // New chunks are 304 bytes and the header is rewritten as 24: a package
    // with other sizes would come out mixed.
    if (header.u32OsFilePackageHeader != sizeof(OsFilePackageHeader) ||
        header.u32OsFilePackageChunk != sizeof(OsFilePackageChunk)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Corrupt package file...%s (%llu != %llu)", m_szPackage,
               static_cast<unsigned long long>(header.u32OsFilePackageHeader),
               static_cast<unsigned long long>(sizeof(OsFilePackageHeader)));
        return OS_STS_FAIL;
    }
    m_u64Total = header.u64TotalOriginalBytes;
    // Indexed by mode - 1, and only for modes 3..5. For example, with first folder "Data", mode 3
    // gives "Data\extra" and mode 4 gives "Data_locallow".
    static const char *const s_aszSuffix[] = {"", "", "\\extra", "_locallow", "_normal"};
    if (m_lMode >= 3 && osfilepackagetable.blFolder) {
        SStrPrintf(m_szOverride, sizeof(m_szOverride), "%s%s", osfilepackagetable.szFirstFolder,
                   s_aszSuffix[m_lMode - 1]);
    }
    if (m_osfilePackage.SetFilePointer64(OS_FILEPOINTER_END, 0) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "SetFilePointer64 failed...<%s>", m_szPackage);
        return OS_STS_FAIL;
    }
    return OS_STS_SUCCESS;
}

// On failure to make the temp file, m_szNew is cleared so Finish neither replaces nor deletes
// anything. The package's own file is only read, by the copy, until Finish moves the new one over
// it.
EOSSTS CPackFolder::OpenPackage()
{
    EOSSTS eossts = OsFilePackTempBeside(m_szPackage, m_szNew, sizeof(m_szNew));
    if (eossts != OS_STS_SUCCESS) {
        m_szNew[0] = '\0';
        return eossts;
    }
    // The copy takes the place of the empty file just made for its name.
    if (m_lMode != 1 && OsPlatPathExists(m_szPackage) &&
        (OsPlatFileRemove(m_szNew) != OS_STS_SUCCESS || OsPlatFileCopy(m_szPackage, m_szNew) != OS_STS_SUCCESS)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Open failed...<%s>", m_szPackage);
        return OS_STS_FAIL;
    }
    // Mode 1 truncates the fresh temp file. Other modes open the copy of the old package, or the
    // empty temp file when there was no old package, without truncating.
    eossts = m_lMode == 1
                 ? m_osfilePackage.Open(m_szNew, OS_FILEOPEN_CREATEALWAYS, OS_FILEACCESS_WRITE, OS_FILESHARE_WRITE)
                 : m_osfilePackage.Open(m_szNew, OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE,
                                        OS_FILESHARE_READWRITE);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Open failed...<%s>", m_szPackage);
        return eossts;
    }
    if (m_osfilePackage.Size64(&m_u64OldSize) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Size64 failed...<%s>", m_szPackage);
        return OS_STS_FAIL;
    }
    // A zero-size file, whether new or an empty old package, is treated as fresh, and Run writes a
    // placeholder header for it.
    return m_u64OldSize == 0 ? OS_STS_SUCCESS : CheckExisting();
}

// Called once before the count pass when the package is fresh, with a total of 0 so the first
// chunk lands at offset 24. It is called again after counting to rewrite the header in place with
// the real total. Each time it returns with the pointer at the end, ready for appending.
EOSSTS CPackFolder::WriteHeader()
{
    OsFilePackageHeader header;
    OsFilePackHeaderInit(&header, m_u64Total);
    if (m_osfilePackage.SetFilePointer64(OS_FILEPOINTER_BEGIN, 0) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "SetFilePointer64...<%s>", m_szPackage);
        return OS_STS_FAIL;
    }
    EOSSTS eossts = OsFilePackWriteRecord(&m_osfilePackage, &header, sizeof(header), m_szPackage);
    if (eossts == OS_STS_SUCCESS && m_osfilePackage.SetFilePointer64(OS_FILEPOINTER_END, 0) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "SetFilePointer64...<%s>", m_szPackage);
        eossts = OS_STS_FAIL;
    }
    return eossts;
}

// A name longer than 255 bytes is logged by OsFilePackChunkInit and skipped here while still
// returning success, so the walk goes on without that chunk.
EOSSTS CPackFolder::FolderChunk(const char *a_szName, uint32_t a_u32Access, const OsTimeRecord &a_timerecordAccessed,
                                const OsTimeRecord &a_timerecordModified)
{
    OsFilePackageChunk chunk;
    if (!OsFilePackChunkInit(&chunk, a_szName, OS_FILEPACKAGE_FOLDER, a_u32Access)) {
        return OS_STS_SUCCESS;
    }
    chunk.ostimerecordAccessed = a_timerecordAccessed;
    chunk.ostimerecordModified = a_timerecordModified;
    return OsFilePackWriteRecord(&m_osfilePackage, &chunk, sizeof(chunk), m_szPackage);
}

// A file that cannot be opened still adds to the total, the value OsFilePackProxyText returns for
// the failure status, and does not stop the count.
EOSSTS CPackFolder::CountFile(const OsFileInfo *a_posfileinfo)
{
    EOSSTS eosstsFirst = OS_STS_SUCCESS;
    if (OsFilePackOpenRetry(&m_osfileSource, a_posfileinfo->szPath, &eosstsFirst) != OS_STS_SUCCESS) {
        char szText[128];
        m_u64Total += OsFilePackProxyText(szText, sizeof(szText), eosstsFirst);
        return OS_STS_SUCCESS;
    }
    uint64_t u64Size = 0;
    EOSSTS eossts = m_osfileSource.Size64(&u64Size);
    m_osfileSource.Close();
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Size64 failed...<%s>", a_posfileinfo->szPath);
        return eossts;
    }
    m_u64Total += u64Size;
    return OS_STS_SUCCESS;
}

// Skipped names return success. The chunk is written with the source size, then
// OsFilePackAppendContent compresses the content after it and rewrites the chunk's length, using
// the offset captured just before the write. Zero-size files get a chunk and no content.
EOSSTS CPackFolder::PackFile(const OsFileInfo *a_posfileinfo)
{
    OsFilePackageChunk chunk;
    char szName[OS_FILE_PATHSIZE];
    uint32_t u32Access = static_cast<uint32_t>(a_posfileinfo->eosfileaccess);
    if (!OsFilePackJoinName(szName, sizeof(szName), m_szPrefix, a_posfileinfo->szName) ||
        !OsFilePackChunkInit(&chunk, szName, OS_FILEPACKAGE_FILE, u32Access)) {
        return OS_STS_SUCCESS;
    }
    EOSFILEPACKSOURCE eosfilepacksource = OS_FILEPACKSOURCE_FILE;
    // May leave a copy or proxy path in m_szTemp. That path is then packed instead of the
    // original, and the destructor deletes it if this call fails before the end of PackFile.
    EOSSTS eossts = OsFilePackSourceOpen(&m_osfileSource, a_posfileinfo->szPath, m_szWorkFolder, true, m_szTemp,
                                         sizeof(m_szTemp), &eosfilepacksource);
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    eossts = m_osfileSource.Size64(&chunk.u64Size);
    OsTimeRecord timerecordWrite = {};
    m_osfileSource.GetFileTimes(nullptr, &timerecordWrite);
    m_osfileSource.Close();
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Size64 failed...<%s>", a_posfileinfo->szPath);
        return eossts;
    }
    // Both stored times take the source's write time.
    chunk.ostimerecordAccessed = timerecordWrite;
    chunk.ostimerecordModified = timerecordWrite;
    uint64_t u64Chunk = 0;
    m_osfilePackage.GetFilePointer64(&u64Chunk);
    eossts = OsFilePackWriteRecord(&m_osfilePackage, &chunk, sizeof(chunk), m_szPackage);
    if (eossts == OS_STS_SUCCESS && chunk.u64Size != 0) {
        eossts = OsFilePackAppendContent(&m_osfilePackage, m_szPackage, u64Chunk,
                                         m_szTemp[0] != '\0' ? m_szTemp : a_posfileinfo->szPath, m_eosfilecompress,
                                         nullptr, nullptr, nullptr);
    }
    // Deleted after each file, so at most one temp source exists at a time.
    if (m_szTemp[0] != '\0') {
        OsFileDelete(m_szTemp, OS_FILETYPE_FILE, 0, 0);
        m_szTemp[0] = '\0';
    }
    return eossts;
}

// In the write pass each folder gets a chunk before and after its content, both carrying its
// modified time. m_szPrefix is swapped for the inner name during the recursion and restored even
// on failure.
EOSSTS CPackFolder::Folder(EPASS a_epass, uint32_t a_u32Depth, const OsFileInfo *a_posfileinfo)
{
    if (a_u32Depth + 1 >= kDepthOverflow) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Directory depth overflow...<%s> %d", m_szSource, static_cast<int>(a_u32Depth + 1));
        return OS_STS_FAIL;
    }
    char szPrefix[OS_FILE_PATHSIZE];
    char szPattern[OS_FILE_PATHSIZE];
    // A folder whose name cannot be stored is left out with its content.
    if (!OsFilePackJoinName(szPrefix, sizeof(szPrefix), m_szPrefix, a_posfileinfo->szName) ||
        !OsFilePackJoinPattern(szPattern, sizeof(szPattern), a_posfileinfo->szPath)) {
        return OS_STS_SUCCESS;
    }
    char szOuter[OS_FILE_PATHSIZE];
    SStrCpy(szOuter, sizeof(szOuter), m_szPrefix);
    SStrCpy(m_szPrefix, sizeof(m_szPrefix), szPrefix);
    uint32_t u32Access = static_cast<uint32_t>(a_posfileinfo->eosfileaccess);
    EOSSTS eossts = OS_STS_SUCCESS;
    if (a_epass == PASS_WRITE) {
        eossts = FolderChunk(szPrefix, u32Access, a_posfileinfo->timerecordModified, a_posfileinfo->timerecordModified);
    }
    if (eossts == OS_STS_SUCCESS) {
        eossts = Walk(a_epass, a_u32Depth + 1, szPattern);
    }
    if (eossts == OS_STS_SUCCESS && a_epass == PASS_WRITE) {
        eossts = FolderChunk(szPrefix, u32Access, a_posfileinfo->timerecordModified, a_posfileinfo->timerecordModified);
    }
    SStrCpy(m_szPrefix, sizeof(m_szPrefix), szOuter);
    return eossts;
}

// Each depth has its own record, so the parent's find handle stays open while a subfolder is
// walked.
EOSSTS CPackFolder::Walk(EPASS a_epass, uint32_t a_u32Depth, const char *a_szPattern)
{
    OsFileInfo *posfileinfo = &m_paosfileinfo[a_u32Depth];
    // A folder's listing always holds "." and "..": one that finds nothing
    // could not be read, and its content would be missing unsaid.
    EOSSTS eossts = OsFileFindFirst(a_szPattern, posfileinfo);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "FindFirst failed...<%s>", a_szPattern);
        return eossts;
    }
    for (; eossts == OS_STS_SUCCESS; eossts = OsFileFindNext(posfileinfo)) {
        // Links are never followed: they could lead out of the tree.
        if (OsPlatPathIsLink(posfileinfo->szPath)) {
            continue;
        }
        EOSSTS eosstsEntry = OS_STS_SUCCESS;
        // Other entry types are ignored. Directories are entered only when recursion is on, and
        // never for "." or "..".
        if (posfileinfo->eosfiletype == OS_FILETYPE_FILE && !Skipped(a_epass, m_blIncludeImages, posfileinfo)) {
            eosstsEntry = a_epass == PASS_COUNT ? CountFile(posfileinfo) : PackFile(posfileinfo);
        } else if (posfileinfo->eosfiletype == OS_FILETYPE_DIRECTORY && m_blRecurse != 0 &&
                   strcmp(posfileinfo->szName, ".") != 0 && strcmp(posfileinfo->szName, "..") != 0) {
            eosstsEntry = Folder(a_epass, a_u32Depth, posfileinfo);
        }
        if (eosstsEntry != OS_STS_SUCCESS) {
            OsFileFindClose(posfileinfo);
            return eosstsEntry;
        }
    }
    OsFileFindClose(posfileinfo);
    // OS_STS_FILENOTFOUND from OsFileFindNext is the normal end of the listing. Any other status
    // ends the walk as a failure.
    return eossts == OS_STS_FILENOTFOUND ? OS_STS_SUCCESS : eossts;
}

// Starts from the source itself as the pattern and "." or the prefix as the name. A wildcard
// source, or one that is not a directory, is packed directly under that name. A directory source
// becomes a named top folder whose listing is the pattern, with an opening chunk in the write
// pass.
EOSSTS CPackFolder::NameTop(EPASS a_epass, char *a_szPattern)
{
    SStrCpy(a_szPattern, OS_FILE_PATHSIZE, m_szSource);
    const char *pszP = m_szPrefixArg != nullptr ? m_szPrefixP : ".";
    SStrCpy(m_szPrefix, sizeof(m_szPrefix), pszP);
    m_blTopFolder = false;
    if (strpbrk(m_szSource, "?*") != nullptr) {
        return OS_STS_SUCCESS;
    }
    OsFileInfo osfileinfoFind = {};
    EOSSTS eossts = OsFileFindFirst(m_szSource, &osfileinfoFind);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "FindFirst failed...");
        return eossts;
    }
    // Closing zeroes the record.
    OsFileInfo osfileinfo = osfileinfoFind;
    // Clears the handle in the copy so that it does not point at the search closed on the next
    // line.
    osfileinfo.pvFind = nullptr;
    OsFileFindClose(&osfileinfoFind);
    if (osfileinfo.eosfiletype != OS_FILETYPE_DIRECTORY || osfileinfo.szName[0] == '\0') {
        return OS_STS_SUCCESS;
    }
    const char *pszOuter = m_szOverride[0] != '\0' ? m_szOverride : (m_szPrefixArg != nullptr ? m_szPrefixP : "");
    // A top name or pattern that cannot be built fails the call, unlike deeper folders, which are
    // left out.
    if (!OsFilePackJoinName(m_szPrefix, sizeof(m_szPrefix), pszOuter, osfileinfo.szName) ||
        !OsFilePackJoinPattern(a_szPattern, OS_FILE_PATHSIZE, osfileinfo.szPath)) {
        return OS_STS_FAIL;
    }
    m_osfileinfoTop = osfileinfo;
    m_blTopFolder = true;
    if (a_epass == PASS_WRITE) {
        return FolderChunk(m_szPrefix, static_cast<uint32_t>(osfileinfo.eosfileaccess), osfileinfo.timerecordAccessed,
                           osfileinfo.timerecordModified);
    }
    return OS_STS_SUCCESS;
}

// Both passes rebuild the names from scratch, so the write pass sees the same names and order as
// the count pass.
EOSSTS CPackFolder::Pass(EPASS a_epass)
{
    char szPattern[OS_FILE_PATHSIZE];
    EOSSTS eossts = NameTop(a_epass, szPattern);
    if (eossts == OS_STS_SUCCESS) {
        eossts = Walk(a_epass, 1, szPattern);
    }
    // Only a folder source gets a closing chunk: a pattern's would be a
    // folder named "." that extraction could empty the destination for.
    if (eossts == OS_STS_SUCCESS && a_epass == PASS_WRITE && m_blTopFolder) {
        eossts = FolderChunk(m_szPrefix, static_cast<uint32_t>(m_osfileinfoTop.eosfileaccess),
                             m_osfileinfoTop.timerecordModified, m_osfileinfoTop.timerecordModified);
    }
    return eossts;
}

// Flushed only on success. The new file replaces the package only when everything succeeded. On
// any failure it is deleted, and the old package is untouched.
EOSSTS CPackFolder::Finish(EOSSTS a_eossts)
{
    // The new content reaches the disk before its name does.
    if (a_eossts == OS_STS_SUCCESS && m_osfilePackage.Flush() != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Write failed...<%s>", m_szPackage);
        a_eossts = OS_STS_FAIL;
    }
    m_osfilePackage.Close();
    if (m_szNew[0] == '\0') {
        return a_eossts;
    }
    if (a_eossts == OS_STS_SUCCESS && OsPlatFileReplaceMove(m_szNew, m_szPackage) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Unable to put the package in place...<%s>", m_szPackage);
        a_eossts = OS_STS_FAIL;
    }
    if (a_eossts != OS_STS_SUCCESS) {
        OsFileDelete(m_szNew, OS_FILETYPE_FILE, 0, 0);
    }
    return a_eossts;
}

// The order matters. The copy is opened first, a fresh package gets its header slot, the optional
// prefix folder chunk is written, then counting, the real header, and writing follow. m_szPrefixP
// must be filled before Pass, since NameTop reads it.
EOSSTS CPackFolder::Run()
{
    EOSSTS eossts = OpenPackage();
    if (eossts != OS_STS_SUCCESS) {
        return Finish(eossts);
    }
    m_paosfileinfo = static_cast<OsFileInfo *>(
        OsMemAlloc(kStackDepths * sizeof(OsFileInfo), __FILE__, __LINE__, OS_LOGFLAG_NORMAL));
    if (m_paosfileinfo == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OsMemAlloc failed...");
        return Finish(OS_STS_FAIL);
    }
    if (m_u64OldSize == 0) {
        eossts = WriteHeader();
    }
    if (eossts == OS_STS_SUCCESS && m_szPrefixArg != nullptr) {
        SStrCpy(m_szPrefixP, sizeof(m_szPrefixP), m_szPrefixArg);
        OsFilePathNormalize(m_szPrefixP, '\\');
        OsTimeRecord timerecordNow = {};
        OsTimeSystem(&timerecordNow, nullptr);
        // The prefix folder chunk gets read/write access and the current system time.
        eossts = FolderChunk(m_szPrefixP, OS_FILEPACKAGE_READWRITE, timerecordNow, timerecordNow);
    }
    if (eossts == OS_STS_SUCCESS) {
        eossts = Pass(PASS_COUNT);
    }
    if (eossts == OS_STS_SUCCESS) {
        eossts = WriteHeader();
    }
    if (eossts == OS_STS_SUCCESS) {
        eossts = Pass(PASS_WRITE);
    }
    return Finish(eossts);
}

} // namespace

// Only the non-null implementation is checked on this object. The work runs through the helper's
// own COsFile members, and an empty package or source name is rejected as a bad argument.
EOSSTS COsFile::PackageFolder(const char *a_szPackage, const char *a_szSource, uint8_t a_blIncludeImages,
                              int32_t a_lMode, uint8_t a_blRecurse, int32_t a_eosfilecompress, const char *a_szPrefix)
{
    if (m_posfileimpl == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "m_posfileimpl is null...");
        return OS_STS_FAIL;
    }
    if (a_szPackage == nullptr || a_szSource == nullptr || a_szPackage[0] == '\0' || a_szSource[0] == '\0') {
        OS_LOG(OS_LOGLEVEL_ERROR, "null argument...");
        return OS_STS_BADARG;
    }
    CPackFolder packfolder(a_szPackage, a_szSource, a_blIncludeImages, a_lMode, a_blRecurse,
                           static_cast<EOSFILECOMPRESS>(a_eosfilecompress), a_szPrefix);
    return packfolder.Run();
}
