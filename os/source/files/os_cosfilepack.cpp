/*
 * Builds and unpacks a package: one file holding a header, then for each entry a chunk record
 * followed by that entry's compressed content. CPackWriter walks the caller's contents list block
 * by block, writing each chunk with a size of 0 and patching in the real content size once the
 * content is appended. PackageWrite builds into a temporary file beside the package, moves it into
 * place only when complete, and only then deletes the flagged sources whose own content went in.
 * CPackReader validates the whole chunk table with OsFilePackCheckTable, then walks the same
 * offsets: it keeps each stored name under the destination, creates folders at once, stages files
 * in a replace batch committed at the end, and sets folder times last, while CPackDump can mirror
 * each header and chunk into a text file in the log folder.
 */
#include "os_cosfilepack.h"

#include <cstring>
#include <string>
#include <vector>

#include "fileops.h"
#include "filereplace.h"
#include "os_coscfg.h"
#include "os_cosfilepacklist.h"
#include "os_cosfilepacksrc.h"
#include "os_cosfilepath.h"
#include "os_coslog.h"
#include "os_costime.h"

namespace {

// The first 8 bytes of every package must equal this tag. OsFilePackHeaderInit writes it and
// OsFilePackCheckTable compares it with memcmp over kTagSize bytes, so its terminator is never
// stored.
constexpr char kTag[] = "ZVSPKG01";
constexpr size_t kTagSize = 8;
// Octal mode for the dump file: owner read and write, group and others read.
constexpr uint32_t kDumpMode = 0644;

// Succeeds only when exactly a_u32Bytes arrive. A failing Read logs a fixed message, while a short
// read logs a_szShort, a format with one %s for the package name, so each caller chooses how a
// truncated record is reported (e.g. "Not a package file" for the header).
EOSSTS ReadExactly(COsFile *a_posfile, void *a_pvBuffer, uint32_t a_u32Bytes, const char *a_szPackage,
                   const char *a_szShort)
{
    uint32_t u32Read = 0;
    if (a_posfile->Read(a_pvBuffer, a_u32Bytes, &u32Read) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Read failed...<%s>", a_szPackage);
        return OS_STS_FAIL;
    }
    if (u32Read != a_u32Bytes) {
        OS_LOG(OS_LOGLEVEL_ERROR, a_szShort, a_szPackage);
        return OS_STS_FAIL;
    }
    return OS_STS_SUCCESS;
}

// Moves to an absolute offset from the start of the file; a_szFormat is the log format, with one
// %s for the package name.
EOSSTS SeekTo(COsFile *a_posfile, uint64_t a_u64Offset, const char *a_szFormat, const char *a_szPackage)
{
    if (a_posfile->SetFilePointer64(OS_FILEPOINTER_BEGIN, static_cast<int64_t>(a_u64Offset)) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, a_szFormat, a_szPackage);
        return OS_STS_FAIL;
    }
    return OS_STS_SUCCESS;
}

// Logs the offset that broke a check against the file size and always returns OS_STS_FAIL, so
// callers can return its result directly.
EOSSTS Corrupt(const char *a_szPackage, uint64_t a_u64Offset, uint64_t a_u64Size)
{
    OS_LOG(OS_LOGLEVEL_ERROR, "Corrupt package file...%s (%llu != %llu)", a_szPackage,
           static_cast<unsigned long long>(a_u64Offset), static_cast<unsigned long long>(a_u64Size));
    return OS_STS_FAIL;
}

// The log folder, or the current folder without a configuration.
void LogFolder(char *a_szFolder, size_t a_sizetFolder)
{
    const char *pszLog = OsCfgText(OS_CFGTAG_LOGDIRECTORY);
    SStrCpy(a_szFolder, a_sizetFolder, pszLog[0] != '\0' ? pszLog : ".");
}

// The smaller of the two, so no more of a chunk record is read than the struct holds. If a package
// declares 700-byte records against a 600-byte struct, only the first 600 bytes are read, and the
// offset step skips the rest.
uint32_t Bounded(uint32_t a_u32Field, uint32_t a_u32Record)
{
    return a_u32Field < a_u32Record ? a_u32Field : a_u32Record;
}

// ---- writing a contents list ----

// Writes a contents list into an open package file.
class CPackWriter {
public:
    // The package name is kept only for log messages; Write's target is a separate path, the
    // temporary file that PackageWrite passes in.
    CPackWriter(OsFilePackageData *a_posfilepackagedata, const char *a_szPackage)
        : m_pdata(a_posfilepackagedata), m_szPackage(a_szPackage)
    {
    }
    // Removes any temporary copy left by the last opened source, also when the walk ended early.
    ~CPackWriter() { DropTemp(); }
    CPackWriter(const CPackWriter &) = delete;
    CPackWriter &operator=(const CPackWriter &) = delete;

    EOSSTS Write(const char *a_szTarget);
    void DeletePacked();

private:
    // Visits the entries in list order with their index, and a_blockend
    // after each block; the first failure ends the walk.
    template <typename Visit, typename BlockEnd>
    EOSSTS ForEachEntry(Visit a_visit, BlockEnd a_blockend);
    EOSSTS Entries();
    EOSSTS Entry(const OsFilePackageEntry *a_posentry, size_t a_sizetIndex);
    EOSSTS Folder(const OsFilePackageEntry *a_posentry, OsFilePackageChunk *a_pchunk, bool *a_pblLeftOut);
    EOSSTS FileSource(const OsFilePackageEntry *a_posentry, OsFilePackageChunk *a_pchunk, bool *a_pblLeftOut,
                      bool *a_pblOwn);
    EOSSTS Advance(uint64_t a_u64Bytes);
    EOSSTS Report();
    void DropTemp();

    OsFilePackageData *m_pdata;
    const char *m_szPackage;
    // Path of a temporary copy that OsFileOpenPackSource may leave for the current entry; empty
    // when there is none. When it is set, Entry packs from it instead of szSource, and DropTemp
    // deletes it after each entry.
    char m_szTemp[OS_FILE_PATHSIZE] = "";
    std::vector<uint8_t> m_vecPacked; // per entry: its own content reached the package
};

// Clearing the name after the delete makes a second call (after each entry and again in the
// destructor) do nothing.
void CPackWriter::DropTemp()
{
    if (m_szTemp[0] != '\0') {
        OsFileDelete(m_szTemp, OS_FILETYPE_FILE, 0, 0);
        m_szTemp[0] = '\0';
    }
}

// Calls the progress callback, if any, with the shared progress record. A status other than
// success is logged and returned, and every caller returns it at once, so a callback ends the
// whole write by returning non-zero.
EOSSTS CPackWriter::Report()
{
    if (m_pdata->pfnCallback == nullptr) {
        return OS_STS_SUCCESS;
    }
    EOSSTS eossts = m_pdata->pfnCallback(&m_pdata->osfilepackageprogress);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Progress callback error...<%d>", static_cast<int>(eossts));
    }
    return eossts;
}

// Counts one entry as done and adds the list's size for it, not the bytes actually packed, so a
// skipped or left-out entry still moves the totals toward u64TotalBytes. Without a callback
// nothing is counted.
EOSSTS CPackWriter::Advance(uint64_t a_u64Bytes)
{
    if (m_pdata->pfnCallback == nullptr) {
        return OS_STS_SUCCESS;
    }
    ++m_pdata->osfilepackageprogress.u32EntriesDone;
    m_pdata->osfilepackageprogress.u64BytesDone += a_u64Bytes;
    return Report();
}

// Fills a folder chunk's times. An entry with no source is a folder that exists only in the
// package and gets the system time for both times; otherwise both take the source's modified time.
// A source that cannot be found leaves the folder out: *a_pblLeftOut is set and the entry is
// counted as done.
EOSSTS CPackWriter::Folder(const OsFilePackageEntry *a_posentry, OsFilePackageChunk *a_pchunk, bool *a_pblLeftOut)
{
    if (a_posentry->szSource[0] == '\0') {
        OsTimeSystem(&a_pchunk->ostimerecordModified, nullptr);
        a_pchunk->ostimerecordAccessed = a_pchunk->ostimerecordModified;
        return OS_STS_SUCCESS;
    }
    OsFileInfo osfileinfo = {};
    if (OsFileFindFirst(a_posentry->szSource, &osfileinfo) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Cannot find directory...<%s>", a_posentry->szSource);
        *a_pblLeftOut = true;
        return Advance(a_posentry->u64Size);
    }
    a_pchunk->ostimerecordAccessed = osfileinfo.timerecordModified;
    a_pchunk->ostimerecordModified = osfileinfo.timerecordModified;
    OsFileFindClose(&osfileinfo);
    return OS_STS_SUCCESS;
}

// Opens the entry's content and takes its size and times; *a_pblOwn when
// it is the file's own content (the file or a copy, not a proxy).
EOSSTS CPackWriter::FileSource(const OsFilePackageEntry *a_posentry, OsFilePackageChunk *a_pchunk,
                               bool *a_pblLeftOut, bool *a_pblOwn)
{
    EOSFILEPACKSOURCE eosfilepacksource = OS_FILEPACKSOURCE_FILE;
    // When the source cannot be opened the entry is still packed, as an empty chunk (its size is 0
    // from OsFilePackChunkInit) stamped with the system time. *a_pblOwn stays false, so that
    // source is never deleted.
    if (OsFileOpenPackSource(m_pdata, a_posentry->szSource, m_szTemp, sizeof(m_szTemp), &eosfilepacksource) !=
        OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Cannot get file contents...<%s>", a_posentry->szSource);
        OsTimeSystem(&a_pchunk->ostimerecordModified, nullptr);
        a_pchunk->ostimerecordAccessed = a_pchunk->ostimerecordModified;
        return OS_STS_SUCCESS;
    }
    COsFile *posfile = &m_pdata->osfileSource;
    // The measured size goes into the chunk and becomes the content length that Entry packs; if it
    // cannot be measured, the entry is left out entirely.
    if (posfile->Size64(&a_pchunk->u64Size) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Size64 failed...<%s>", a_posentry->szSource);
        posfile->Close();
        a_pchunk->u64Size = 0;
        *a_pblLeftOut = true;
        return Advance(a_posentry->u64Size);
    }
    posfile->GetFileTimes(&a_pchunk->ostimerecordAccessed, &a_pchunk->ostimerecordModified);
    posfile->Close();
    *a_pblOwn = eosfilepacksource != OS_FILEPACKSOURCE_PROXY;
    return OS_STS_SUCCESS;
}

// Writes one entry: its chunk record with size 0, then, for non-empty content, the compressed
// content, after which OsFilePackAppendContent patches the real size into the record at u64Chunk.
// A name that does not fit a chunk, or a left-out source, skips the entry without failing the
// write; m_vecPacked is set only when the record, and any content, were written.
EOSSTS CPackWriter::Entry(const OsFilePackageEntry *a_posentry, size_t a_sizetIndex)
{
    OsFilePackageProgress *pprogress = &m_pdata->osfilepackageprogress;
    // The path is shown to the callback before any work, so a cancel here writes nothing of this
    // entry.
    if (m_pdata->pfnCallback != nullptr) {
        SStrCpy(pprogress->szCurrentPath, sizeof(pprogress->szCurrentPath), a_posentry->szSource);
        EOSSTS eossts = Report();
        if (eossts != OS_STS_SUCCESS) {
            return eossts;
        }
    }
    COsFile *posfile = &m_pdata->osfilePackage;
    uint64_t u64Chunk = 0;
    // Where this chunk record starts; OsFilePackAppendContent seeks back here to write the content
    // size into the record.
    posfile->GetFilePointer64(&u64Chunk);
    OsFilePackageChunk chunk;
    if (!OsFilePackChunkInit(&chunk, a_posentry->szName, a_posentry->u32Type, a_posentry->u32Access)) {
        return Advance(a_posentry->u64Size);
    }
    bool blLeftOut = false;
    bool blOwn = false;
    EOSSTS eossts = a_posentry->u32Type == OS_FILEPACKAGE_FOLDER
                        ? Folder(a_posentry, &chunk, &blLeftOut)
                        : FileSource(a_posentry, &chunk, &blLeftOut, &blOwn);
    if (eossts != OS_STS_SUCCESS || blLeftOut) {
        return eossts;
    }
    // The record is written with size 0 and the measured length is kept aside; for an empty file
    // or a folder nothing more is written and the 0 stands.
    uint64_t u64Content = chunk.u64Size;
    chunk.u64Size = 0;
    eossts = OsFilePackWriteRecord(posfile, &chunk, sizeof(chunk), m_szPackage);
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    if (u64Content == 0) {
        m_vecPacked[a_sizetIndex] = blOwn ? 1 : 0;
        return Advance(a_posentry->u64Size);
    }
    // When the source opener left a temporary copy, that copy is what gets compressed.
    const char *pszContent = m_szTemp[0] != '\0' ? m_szTemp : a_posentry->szSource;
    eossts = OsFilePackAppendContent(posfile, m_szPackage, u64Chunk, pszContent, OS_FILECOMPRESS_AUTO,
                                     m_pdata->pfnCallback, pprogress, &a_posentry->u64Size);
    if (eossts == OS_STS_SUCCESS) {
        m_vecPacked[a_sizetIndex] = blOwn ? 1 : 0;
    }
    return eossts;
}

template <typename Visit, typename BlockEnd>
EOSSTS CPackWriter::ForEachEntry(Visit a_visit, BlockEnd a_blockend)
{
    size_t sizetIndex = 0;
    // The index keeps counting across blocks: blocks of 3 and 2 entries give indexes 0-2 and 3-4.
    // It stays within m_vecPacked's u32Blocks * OS_FILEPACKAGE_BLOCKENTRIES slots while no block
    // counts more than that.
    for (uint32_t u32Block = 0; u32Block < m_pdata->u32Blocks; ++u32Block) {
        const OsFilePackageBlock *posblock = m_pdata->aposfilepackageblock[u32Block];
        for (uint32_t u32Entry = 0; u32Entry < posblock->u32Count; ++u32Entry, ++sizetIndex) {
            EOSSTS eossts = a_visit(&posblock->aosfilepackageentry[u32Entry], sizetIndex);
            if (eossts != OS_STS_SUCCESS) {
                return eossts;
            }
        }
        // The block-end step runs only after every entry of the block succeeded.
        EOSSTS eossts = a_blockend();
        if (eossts != OS_STS_SUCCESS) {
            return eossts;
        }
    }
    return OS_STS_SUCCESS;
}

EOSSTS CPackWriter::Entries()
{
    // The temporary copy is dropped after every entry, failed or not, so at most one copy exists
    // at a time; each block end reports progress once more.
    return ForEachEntry(
        [this](const OsFilePackageEntry *a_posentry, size_t a_sizetIndex) {
            EOSSTS eossts = Entry(a_posentry, a_sizetIndex);
            DropTemp();
            return eossts;
        },
        [this] { return Report(); });
}

EOSSTS CPackWriter::Write(const char *a_szTarget)
{
    // One cleared flag per possible list slot, so an entry the walk never reached counts as not
    // packed.
    m_vecPacked.assign(static_cast<size_t>(m_pdata->u32Blocks) * OS_FILEPACKAGE_BLOCKENTRIES, 0);
    COsFile *posfile = &m_pdata->osfilePackage;
    // CREATEALWAYS starts from an empty file at the temporary target, so an existing package is
    // not touched here.
    EOSSTS eossts = posfile->Open(a_szTarget, OS_FILEOPEN_CREATEALWAYS, OS_FILEACCESS_WRITE, OS_FILESHARE_WRITE);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Open failed...<%s>", m_szPackage);
        return eossts;
    }
    OsFilePackageHeader header;
    // The header holds this build's record sizes and the caller's total original bytes.
    OsFilePackHeaderInit(&header, m_pdata->osfilepackageprogress.u64TotalBytes);
    eossts = SeekTo(posfile, 0, "SetFilePointer64...<%s>", m_szPackage);
    if (eossts == OS_STS_SUCCESS) {
        eossts = OsFilePackWriteRecord(posfile, &header, sizeof(header), m_szPackage);
    }
    if (eossts == OS_STS_SUCCESS) {
        eossts = Entries();
    }
    // Closed on every path, so PackageWrite can move or delete the file afterwards.
    posfile->Close();
    return eossts;
}

// Deletes the source of each file entry that asked for it (blDelete) and whose own content reached
// the package; folders, proxies, and skipped or failed entries are kept. Results are ignored and
// every visit returns success, so the walk always covers the whole list; it belongs after the
// package is in place.
void CPackWriter::DeletePacked()
{
    ForEachEntry(
        [this](const OsFilePackageEntry *a_posentry, size_t a_sizetIndex) {
            if (a_posentry->blDelete != 0 && a_posentry->u32Type != OS_FILEPACKAGE_FOLDER &&
                m_vecPacked[a_sizetIndex] != 0) {
                OsFileDelete(a_posentry->szSource, OS_FILETYPE_FILE, 0, 0);
            }
            return OS_STS_SUCCESS;
        },
        [] { return OS_STS_SUCCESS; });
}

// ---- extracting ----

// The dump, written beside nothing and replaced whole.
class CPackDump {
public:
    CPackDump() { OsPlatReplaceInit(&m_osplatreplace); }
    // An opened dump is committed when the object is destroyed, so the file appears whole with
    // whatever lines were written, even after a failed extraction.
    ~CPackDump()
    {
        if (m_blOn) {
            OsPlatReplaceCommit(&m_osplatreplace);
        }
    }
    CPackDump(const CPackDump &) = delete;
    CPackDump &operator=(const CPackDump &) = delete;

    // Starts a replacement of ospackagedump.txt in the log folder with mode 0644. Until Open
    // succeeds every Line is dropped, so an extraction without a dump calls the same methods to no
    // effect.
    EOSSTS Open()
    {
        char szDump[OS_FILE_PATHSIZE];
        LogFolder(szDump, sizeof(szDump));
        PathAppend(szDump, sizeof(szDump), "ospackagedump.txt");
        if (OsPlatReplaceBegin(szDump, kDumpMode, 0, &m_osplatreplace) != OS_STS_SUCCESS) {
            OS_LOG(OS_LOGLEVEL_ERROR, "Open failed...<%s>", szDump);
            return OS_STS_FAIL;
        }
        m_blOn = true;
        return OS_STS_SUCCESS;
    }

    template <typename... Args>
    void Line(const char *a_szFormat, Args... a_args)
    {
        if (m_blOn) {
            OsPlatReplacePrintf(&m_osplatreplace, a_szFormat, a_args...);
        }
    }

    void Common(const char *a_szTitle, const OsFilePackageHeader *a_pheader)
    {
        Line("%s", a_szTitle);
        // %8.8s prints at most the 8 tag bytes, which carry no terminator of their own.
        Line(" au8Tag...................%8.8s\r\n", reinterpret_cast<const char *>(a_pheader->au8Tag));
        Line(" u32OsFilePackageHeader...%u\r\n", a_pheader->u32OsFilePackageHeader);
        Line(" u32OsFilePackageChunk....%u\r\n", a_pheader->u32OsFilePackageChunk);
    }

    void Time(const char *a_szLabel, const OsTimeRecord &a_timerecord)
    {
        Line(" %s%04d/%02d/%02d %02d:%02d:%02d.%03d (%d)\r\n", a_szLabel, a_timerecord.u16Year, a_timerecord.u16Month,
             a_timerecord.u16Day, a_timerecord.u16Hour, a_timerecord.u16Minute, a_timerecord.u16Second,
             a_timerecord.u16Milliseconds, a_timerecord.u16DayOfWeek);
    }

    void Chunk(int a_lCount, uint64_t a_u64Offset, const OsFilePackageChunk *a_pchunk)
    {
        Line("\r\nPackage Chunk (count=%d offset=%llu)\r\n", a_lCount, static_cast<unsigned long long>(a_u64Offset));
        Line(" u64Size..................%llu\r\n", static_cast<unsigned long long>(a_pchunk->u64Size));
        Line(" szFilename...............%s\r\n", a_pchunk->szFilename);
        // Any type other than OS_FILEPACKAGE_FOLDER is shown as a file, and any access other than
        // OS_FILEPACKAGE_READONLY as read-write, the same split the reader applies.
        Line(" u32OsFileType............%u (%s)\r\n", a_pchunk->u32OsFileType,
             a_pchunk->u32OsFileType == OS_FILEPACKAGE_FOLDER ? "dir" : "file");
        Line(" u32OsFileAccess..........%u (%s)\r\n", a_pchunk->u32OsFileAccess,
             a_pchunk->u32OsFileAccess == OS_FILEPACKAGE_READONLY ? "readonly" : "readwrite");
        Time("ostimerecordAccessed.....", a_pchunk->ostimerecordAccessed);
        Time("ostimerecordModified.....", a_pchunk->ostimerecordModified);
    }

private:
    OsPlatReplace m_osplatreplace;
    bool m_blOn = false;
};

// Joins a stored name under the destination: both separators split it,
// "." parts are dropped, and an absolute name, a drive or a ".." part is
// refused, so nothing lands outside the destination. No part below the
// destination may be a link. *a_psizetParts counts the parts kept.
bool OutputPath(const char *a_szDestination, const char *a_szName, char *a_szOut, size_t a_sizetOut,
                size_t *a_psizetParts)
{
    *a_psizetParts = 0;
    // A byte below 0x20, or 0x7F, stops the plain length short of the terminator; "a\nb" gives 1
    // and is refused. Bytes from 0x80 up pass, so UTF-8 names are kept.
    size_t sizetPlain = OsFilePackPlainLength(a_szName);
    if (a_szName[sizetPlain] != '\0') {
        OS_LOG(OS_LOGLEVEL_ERROR, "Entry name holds a control character...<%.*s>", static_cast<int>(sizetPlain),
               a_szName);
        return false;
    }
    // A leading separator makes the name absolute, and a ':' in the second byte names a drive, as
    // in "C:x"; both are refused before any joining.
    if (a_szName[0] == '\\' || a_szName[0] == '/' || (a_szName[0] != '\0' && a_szName[1] == ':')) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Entry outside the destination...<%s>", a_szName);
        return false;
    }
    // The destination is taken as given; only the parts added below it are checked for links.
    SStrCpy(a_szOut, a_sizetOut, a_szDestination);
    // SStrTok writes into the string it splits, so the name is split in a copy.
    char szName[256];
    SStrCpy(szName, sizeof(szName), a_szName);
    char *pszContext = nullptr;
    // With destination "/d", the name "a/./b\c" gives "/d/a/b/c" with 3 parts, while "." gives
    // "/d" with 0 parts, which Chunk refuses for a file.
    for (char *pszPart = SStrTok(szName, "\\/", &pszContext); pszPart != nullptr;
         pszPart = SStrTok(nullptr, "\\/", &pszContext)) {
        if (strcmp(pszPart, ".") == 0) {
            continue;
        }
        if (strcmp(pszPart, "..") == 0) {
            OS_LOG(OS_LOGLEVEL_ERROR, "Entry outside the destination...<%s>", a_szName);
            return false;
        }
        // Replacing a link at the last part is harmless for a file (a rename
        // replaces the link itself), but the caller checks its own case.
        if (*a_psizetParts > 0 && OsPlatPathIsLink(a_szOut)) {
            OS_LOG(OS_LOGLEVEL_ERROR, "Entry passes through a link...<%s>", a_szName);
            return false;
        }
        // A return of 0 from PathAppend is taken to mean the joined path does not fit a_sizetOut.
        if (PathAppend(a_szOut, a_sizetOut, pszPart) == 0) {
            OS_LOG(OS_LOGLEVEL_ERROR, "Entry name too long...<%s>", a_szName);
            return false;
        }
        ++*a_psizetParts;
    }
    return true;
}

// Files are written beside their places and put in place together at the
// end (or when the reading stops), after one sync: syncing each file and
// its folder alone made extraction many times slower. The folders' times
// are set last, since each rename into a folder changes them.
class CPackReader {
public:
    CPackReader(const char *a_szDestination, const char *a_szPackage, uint8_t a_blKeep,
                OsFilePfnProgress a_pfnCallback)
        : m_szDestination(a_szDestination), m_szPackage(a_szPackage), m_blKeep(a_blKeep), m_pfnCallback(a_pfnCallback)
    {
        m_progress.u32Size = sizeof(m_progress);
    }
    // Frees the replace batch, whether or not it was committed.
    ~CPackReader() { OsPlatReplaceBatchFree(m_pbatch); }
    CPackReader(const CPackReader &) = delete;
    CPackReader &operator=(const CPackReader &) = delete;

    EOSSTS Extract(CPackDump *a_pdump);

private:
    EOSSTS CheckDestination();
    EOSSTS Header(CPackDump *a_pdump, uint64_t *a_pu64Offset);
    EOSSTS Chunk(const OsFilePackageChunk *a_pchunk, uint64_t a_u64Content);
    EOSSTS Folder(const OsFilePackageChunk *a_pchunk, const char *a_szOutput, size_t a_sizetParts);
    EOSSTS File(const OsFilePackageChunk *a_pchunk, uint64_t a_u64Content, const char *a_szOutput);
    EOSSTS Call(const char *a_szOutput);
    EOSSTS Content(const OsFilePackageChunk *a_pchunk, uint64_t a_u64Content, const char *a_szOutput);
    EOSSTS PutInPlace(EOSSTS a_eossts);

    struct FolderTimes {
        std::string szPath;
        OsTimeRecord timerecordAccessed;
        OsTimeRecord timerecordModified;
    };

    const char *m_szDestination;
    const char *m_szPackage;
    // With 0, the first folder entry may empty an existing subfolder before filling it.
    uint8_t m_blKeep;
    OsFilePfnProgress m_pfnCallback;
    OsFilePackageProgress m_progress = {};
    COsFile m_osfilePackage;
    COsFile m_osfileOutput;
    // Filled by OsFilePackCheckTable with the file size, the header and the first folder name;
    // Extract walks chunk offsets up to its u64Size.
    OsFilePackageTable m_table = {};
    // True until the first folder chunk is met; only that chunk can trigger the emptying.
    bool m_blFirstFolder = true;
    // Created with the first file; it stays null when the package holds no file, and PutInPlace
    // then commits nothing.
    OsPlatReplaceBatch *m_pbatch = nullptr;
    // Every folder made or met, in package order, waiting for its times after the commit.
    std::vector<FolderTimes> m_vecFolderTimes;
};

// Any status from the callback other than success is taken as a cancel request and returned.
// Chunk, Folder and Content return it at once, ending the walk, while files already staged are
// still put in place.
EOSSTS CPackReader::Call(const char *a_szOutput)
{
    if (m_pfnCallback == nullptr) {
        return OS_STS_SUCCESS;
    }
    EOSSTS eossts = m_pfnCallback(&m_progress);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "Cancel requested...<%s>", a_szOutput);
    }
    return eossts;
}

// A missing destination is accepted here; an existing one must be a folder, as reported by
// OsFileFindFirst on the path itself.
EOSSTS CPackReader::CheckDestination()
{
    if (!OsPlatPathExists(m_szDestination)) {
        return OS_STS_SUCCESS;
    }
    OsFileInfo osfileinfo = {};
    if (OsFileFindFirst(m_szDestination, &osfileinfo) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OsFileFindFirst failed...<%s>", m_szPackage);
        return OS_STS_FAIL;
    }
    int32_t eosfiletype = osfileinfo.eosfiletype;
    OsFileFindClose(&osfileinfo);
    if (eosfiletype != OS_FILETYPE_DIRECTORY) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Destination not a directory...<%s>", m_szDestination);
        return OS_STS_FAIL;
    }
    return OS_STS_SUCCESS;
}

// Opens the package, dumps its first 16 bytes, then has OsFilePackCheckTable validate the whole
// chunk table before anything is written. The first chunk starts at the header size the package
// declares, which may be larger than this build's header.
EOSSTS CPackReader::Header(CPackDump *a_pdump, uint64_t *a_pu64Offset)
{
    COsFile *posfile = &m_osfilePackage;
    if (posfile->Open(m_szPackage, OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READ) !=
        OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Open failed...<%s>", m_szPackage);
        return OS_STS_FAIL;
    }
    OsFilePackageHeader header = {};
    // Only the tag and the two record sizes are read here, for the dump; OsFilePackCheckTable
    // reads the header again.
    if (ReadExactly(posfile, &header, 16, m_szPackage, "Read failed...<%s>") != OS_STS_SUCCESS) {
        return OS_STS_FAIL;
    }
    a_pdump->Line("Package: %s\r\n", m_szPackage);
    a_pdump->Common("\r\nPackage Common Header\r\n", &header);
    EOSSTS eossts = OsFilePackCheckTable(posfile, m_szPackage, &m_table);
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    a_pdump->Common("\r\nPackage Header\r\n", &m_table.osfilepackageheader);
    a_pdump->Line(" u64TotalOriginalBytes....%llu\r\n",
                  static_cast<unsigned long long>(m_table.osfilepackageheader.u64TotalOriginalBytes));
    // The recorded total becomes the progress total, so the callback counts original bytes, not
    // compressed ones.
    m_progress.u64TotalBytes = m_table.osfilepackageheader.u64TotalOriginalBytes;
    *a_pu64Offset = m_table.osfilepackageheader.u32OsFilePackageHeader;
    return OS_STS_SUCCESS;
}

EOSSTS CPackReader::Folder(const OsFilePackageChunk *a_pchunk, const char *a_szOutput, size_t a_sizetParts)
{
    // OutputPath does not check the last part for a link, so a folder entry whose place is a link
    // is refused here, before anything is deleted or created through it.
    if (a_sizetParts > 0 && OsPlatPathIsLink(a_szOutput)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Entry passes through a link...<%s>", a_pchunk->szFilename);
        return OS_STS_FAIL;
    }
    // Only a strict subfolder of the destination is emptied: a name of "."
    // would take everything the user kept there.
    if (m_blFirstFolder && m_blKeep == 0 && a_sizetParts > 0 && OsPlatPathExists(a_szOutput)) {
        OsFileDelete(a_szOutput, OS_FILETYPE_DIRECTORY, 1, 0);
    }
    // Only the first folder chunk may empty its folder, whether or not that chunk did.
    m_blFirstFolder = false;
    // An existing folder is reused with its content; OsFileCreateDirectory also makes any missing
    // parent.
    if (!OsPlatPathExists(a_szOutput) && OsFileCreateDirectory(a_szOutput, nullptr) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OsFileCreateDirectory failed...<%s>", a_szOutput);
        return OS_STS_FAIL;
    }
    // Recorded for PutInPlace, also for a folder that already existed.
    m_vecFolderTimes.push_back({a_szOutput, a_pchunk->ostimerecordAccessed, a_pchunk->ostimerecordModified});
    ++m_progress.u32EntriesDone;
    return Call(a_szOutput);
}

// The content, access and times of the temporary open on m_osfileOutput.
EOSSTS CPackReader::Content(const OsFilePackageChunk *a_pchunk, uint64_t a_u64Content, const char *a_szOutput)
{
    COsFile *posfile = &m_osfileOutput;
    EOSSTS eossts = OS_STS_SUCCESS;
    if (a_u64Content != 0) {
        uint64_t u64Start = 0;
        uint64_t u64Written = 0;
        // The package position before and after decompression measures how much of the chunk's
        // content the stream used. For content of 100 bytes starting at 1240 the pointer must end
        // at 1340; a stream that stops at 1300 fails the file even though decompression reported
        // success.
        m_osfilePackage.GetFilePointer64(&u64Start);
        eossts = DecompressFileInto(posfile, a_szOutput, &u64Written, &m_osfilePackage, m_pfnCallback, &m_progress,
                                    a_u64Content);
        uint64_t u64End = 0;
        m_osfilePackage.GetFilePointer64(&u64End);
        // The stream must fill its chunk's content exactly.
        if (eossts == OS_STS_SUCCESS && u64End - u64Start != a_u64Content) {
            eossts = OS_STS_FAIL;
        }
        if (eossts != OS_STS_SUCCESS) {
            OS_LOG(OS_LOGLEVEL_ERROR, "Decompress failed...<%s>", a_szOutput);
            return eossts;
        }
    } else {
        // An empty file is counted as one entry here, and the callback can still cancel.
        ++m_progress.u32EntriesDone;
        eossts = Call(a_szOutput);
        if (eossts != OS_STS_SUCCESS) {
            return eossts;
        }
    }
    // The times go onto the temporary file and are carried over when the batch renames it; a
    // failure is only logged.
    if (posfile->SetFileTimes(&a_pchunk->ostimerecordAccessed, &a_pchunk->ostimerecordModified) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "SetFileTimes failed...<%s>", a_szOutput);
    }
    return OS_STS_SUCCESS;
}

// The file is made new under a name of its own beside its place (whatever
// entry holds the place, a read-only or linked file too, is replaced when
// the batch is put in place).
EOSSTS CPackReader::File(const OsFilePackageChunk *a_pchunk, uint64_t a_u64Content, const char *a_szOutput)
{
    char szTemp[OS_FILE_PATHSIZE];
    // The batch is made with the first file. OsPlatReplaceBatchTemp names a file beside
    // a_szOutput, and the open below uses OPENEXISTING, so that file must already exist.
    if ((m_pbatch == nullptr && OsPlatReplaceBatchCreate(&m_pbatch) != OS_STS_SUCCESS) ||
        OsPlatReplaceBatchTemp(m_pbatch, a_szOutput, szTemp, sizeof(szTemp)) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Open failed...<%s>", a_szOutput);
        return OS_STS_FAIL;
    }
    COsFile *posfile = &m_osfileOutput;
    EOSSTS eossts = posfile->Open(szTemp, OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_WRITE, OS_FILESHARE_WRITE);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Open failed...<%s>", a_szOutput);
    } else {
        eossts = Content(a_pchunk, a_u64Content, a_szOutput);
        posfile->Close();
    }
    if (eossts != OS_STS_SUCCESS) {
        // A file that failed is dropped from the batch (it is the last one added) before the
        // failure is returned.
        OsPlatReplaceBatchDropLast(m_pbatch);
        return eossts;
    }
    // The platform's call, not SetFileAccess: that one pauses a millisecond
    // after each file.
    if (OsPlatFileSetReadOnly(szTemp, a_pchunk->u32OsFileAccess == OS_FILEPACKAGE_READONLY) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "SetAccess failed...<%s>", a_szOutput);
    }
    // A failure to set read-only is only logged; the file still goes in place.
    return OS_STS_SUCCESS;
}

// Puts the files read so far in place, also after a failure (what was
// read whole stays), then gives the folders their times.
EOSSTS CPackReader::PutInPlace(EOSSTS a_eossts)
{
    // The commit runs whenever a batch exists, also after a failure. Its own failure is reported
    // only when nothing failed before, so the first failure is the one returned.
    if (m_pbatch != nullptr && OsPlatReplaceBatchCommit(m_pbatch) != OS_STS_SUCCESS && a_eossts == OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Write failed...<%s>", m_szDestination);
        a_eossts = OS_STS_FAIL;
    }
    // Each folder is opened as a directory to set its times. A failed open counts as a failure and
    // the other folders go on; a failed SetFileTimes is only logged.
    for (const FolderTimes &foldertimes : m_vecFolderTimes) {
        COsFile *posfile = &m_osfileOutput;
        if (posfile->Open(foldertimes.szPath.c_str(), OS_FILEOPEN_DIRECTORY, OS_FILEACCESS_READWRITE,
                          OS_FILESHARE_READWRITE) != OS_STS_SUCCESS) {
            OS_LOG(OS_LOGLEVEL_ERROR, "Open failed...<%s>", foldertimes.szPath.c_str());
            a_eossts = a_eossts == OS_STS_SUCCESS ? OS_STS_FAIL : a_eossts;
            continue;
        }
        if (posfile->SetFileTimes(&foldertimes.timerecordAccessed, &foldertimes.timerecordModified) !=
            OS_STS_SUCCESS) {
            OS_LOG(OS_LOGLEVEL_ERROR, "SetFileTimes failed...<%s>", foldertimes.szPath.c_str());
        }
        posfile->Close();
    }
    return a_eossts;
}

EOSSTS CPackReader::Chunk(const OsFilePackageChunk *a_pchunk, uint64_t a_u64Content)
{
    char szOutput[OS_FILE_PATHSIZE];
    size_t sizetParts = 0;
    // A name that OutputPath refuses fails the whole extraction, not just the entry.
    if (!OutputPath(m_szDestination, a_pchunk->szFilename, szOutput, sizeof(szOutput), &sizetParts)) {
        return OS_STS_FAIL;
    }
    if (m_pfnCallback != nullptr) {
        SStrCpy(m_progress.szCurrentPath, sizeof(m_progress.szCurrentPath), szOutput);
        EOSSTS eossts = Call(szOutput);
        if (eossts != OS_STS_SUCCESS) {
            return eossts;
        }
    }
    if (a_pchunk->u32OsFileType == OS_FILEPACKAGE_FOLDER) {
        return Folder(a_pchunk, szOutput, sizetParts);
    }
    // A file needs at least one part below the destination; a name such as "." joins to the
    // destination itself.
    if (sizetParts == 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Entry outside the destination...<%s>", a_pchunk->szFilename);
        return OS_STS_FAIL;
    }
    return File(a_pchunk, a_u64Content, szOutput);
}

// Walks the chunks at offsets that OsFilePackCheckTable has already bounded: each record is
// u32Chunk bytes long and is followed by u64Size bytes of content. With a declared header size of
// 40, a chunk size of 600 and contents of 0 and 100 bytes, the chunks sit at 40 and 640, the
// second's content at 1240, and the walk ends at 1340.
EOSSTS CPackReader::Extract(CPackDump *a_pdump)
{
    EOSSTS eossts = CheckDestination();
    uint64_t u64Offset = 0;
    if (eossts == OS_STS_SUCCESS) {
        eossts = Header(a_pdump, &u64Offset);
    }
    const uint32_t u32Chunk = m_table.osfilepackageheader.u32OsFilePackageChunk;
    // lCount numbers the chunks from 1 for the dump.
    for (int lCount = 1; eossts == OS_STS_SUCCESS && u64Offset < m_table.u64Size; ++lCount) {
        OsFilePackageChunk chunk = {};
        eossts = SeekTo(&m_osfilePackage, u64Offset, "SetFilePointer64 failed...<%s>", m_szPackage);
        if (eossts == OS_STS_SUCCESS) {
            eossts = ReadExactly(&m_osfilePackage, &chunk, Bounded(u32Chunk, sizeof(chunk)), m_szPackage,
                                 "Error reading chunk...<%s>");
        }
        if (eossts != OS_STS_SUCCESS) {
            break;
        }
        // The terminator is forced so that a name filling the field is still a bounded string for
        // the dump and for OutputPath.
        chunk.szFilename[sizeof(chunk.szFilename) - 1] = '\0';
        a_pdump->Chunk(lCount, u64Offset, &chunk);
        // The step uses u32Chunk, not sizeof(chunk), so a longer record's unread tail is skipped.
        u64Offset += u32Chunk;
        eossts = SeekTo(&m_osfilePackage, u64Offset, "SetFilePointer64 failed...<%s>", m_szPackage);
        if (eossts == OS_STS_SUCCESS) {
            eossts = Chunk(&chunk, chunk.u64Size);
        }
        u64Offset += chunk.u64Size;
    }
    // Both files are closed before the commit, so no staged file is still open while the batch is
    // put in place.
    m_osfilePackage.Close();
    m_osfileOutput.Close();
    return PutInPlace(eossts);
}

} // namespace

// Validates a package before anything uses it: the tag, record sizes no smaller than this build's
// structs, a header inside the file, and each chunk record and its content ending within the file
// size. It also keeps the first folder entry's name. The table is zeroed first, so after a failure
// it holds only what was read before it.
EOSSTS OsFilePackCheckTable(COsFile *a_posfile, const char *a_szPackage, OsFilePackageTable *a_posfilepackagetable)
{
    memset(a_posfilepackagetable, 0, sizeof(*a_posfilepackagetable));
    if (a_posfile->Size64(&a_posfilepackagetable->u64Size) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Size64 failed...<%s>", a_szPackage);
        return OS_STS_FAIL;
    }
    OsFilePackageHeader *pheader = &a_posfilepackagetable->osfilepackageheader;
    const char *szNotPackage = "Not a package file...<%s>";
    // The first 16 bytes are the tag and the two record sizes; a file shorter than that is logged
    // as not a package.
    if (SeekTo(a_posfile, 0, "SetFilePointer64 failed...<%s>", a_szPackage) != OS_STS_SUCCESS ||
        ReadExactly(a_posfile, pheader, 16, a_szPackage, szNotPackage) != OS_STS_SUCCESS) {
        return OS_STS_FAIL;
    }
    if (memcmp(pheader->au8Tag, kTag, kTagSize) != 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Not a package file...<%s>", a_szPackage);
        return OS_STS_FAIL;
    }
    uint32_t u32Header = pheader->u32OsFilePackageHeader;
    uint32_t u32Chunk = pheader->u32OsFilePackageChunk;
    // Smaller records than the ones defined would make every offset wrong,
    // and a chunk size of 0 would never move on.
    if (u32Header < sizeof(OsFilePackageHeader) || u32Chunk < sizeof(OsFilePackageChunk) ||
        u32Header > a_posfilepackagetable->u64Size) {
        return Corrupt(a_szPackage, u32Header, a_posfilepackagetable->u64Size);
    }
    // The total original bytes are the 8 bytes after those 16, and the first read has already left
    // the file position there.
    uint8_t *pu8Total = reinterpret_cast<uint8_t *>(pheader) + 16;
    if (ReadExactly(a_posfile, pu8Total, 8, a_szPackage, "Error reading chunk...<%s>") != OS_STS_SUCCESS) {
        return OS_STS_FAIL;
    }
    uint64_t u64Offset = u32Header;
    const uint64_t u64Size = a_posfilepackagetable->u64Size;
    while (u64Offset < u64Size) {
        OsFilePackageChunk chunk = {};
        // Each chunk is read with this build's record size, while the bounds check below uses the
        // package's u32Chunk.
        if (SeekTo(a_posfile, u64Offset, "SetFilePointer64 failed...<%s>", a_szPackage) != OS_STS_SUCCESS ||
            ReadExactly(a_posfile, &chunk, sizeof(chunk), a_szPackage, "Error reading chunk...<%s>") !=
                OS_STS_SUCCESS) {
            return OS_STS_FAIL;
        }
        // Every sum stays below the file size, so nothing wraps.
        if (u32Chunk > u64Size - u64Offset || chunk.u64Size > u64Size - u64Offset - u32Chunk) {
            // In a 1000-byte file, a chunk at 900 with u32Chunk 600 fails the first test (600 >
            // 100), and one at 100 with u32Chunk 600 and u64Size 400 fails the second (400 > 300).
            return Corrupt(a_szPackage, u64Offset, u64Size);
        }
        // Only the first folder chunk's name is kept in the table.
        if (chunk.u32OsFileType == OS_FILEPACKAGE_FOLDER && !a_posfilepackagetable->blFolder) {
            a_posfilepackagetable->blFolder = true;
            memcpy(a_posfilepackagetable->szFirstFolder, chunk.szFilename, sizeof(chunk.szFilename) - 1);
        }
        u64Offset += u32Chunk + chunk.u64Size;
    }
    return OS_STS_SUCCESS;
}

// Counts the leading bytes that are neither control characters (below 0x20) nor DEL; "ab\tc" gives
// 2. Callers compare it with the full length to detect an embedded control character.
size_t OsFilePackPlainLength(const char *a_szName)
{
    size_t sizetLength = 0;
    while (a_szName[sizetLength] != '\0' && static_cast<unsigned char>(a_szName[sizetLength]) >= 0x20 &&
           a_szName[sizetLength] != 0x7F) {
        ++sizetLength;
    }
    return sizetLength;
}

// The sizes come from this build's structs, so a reader accepts the package when its own structs
// are no larger.
void OsFilePackHeaderInit(OsFilePackageHeader *a_posfilepackageheader, uint64_t a_u64Total)
{
    memcpy(a_posfilepackageheader->au8Tag, kTag, kTagSize);
    a_posfilepackageheader->u32OsFilePackageHeader = sizeof(OsFilePackageHeader);
    a_posfilepackageheader->u32OsFilePackageChunk = sizeof(OsFilePackageChunk);
    a_posfilepackageheader->u64TotalOriginalBytes = a_u64Total;
}

// Zeroes the record, so u64Size starts at 0 and unused name bytes are 0. The name must fit with
// its terminator: a name as long as the field is refused, and false tells the caller to skip the
// entry.
bool OsFilePackChunkInit(OsFilePackageChunk *a_posfilepackagechunk, const char *a_szName, uint32_t a_u32Type,
                         uint32_t a_u32Access)
{
    memset(a_posfilepackagechunk, 0, sizeof(*a_posfilepackagechunk));
    if (strlen(a_szName) >= sizeof(a_posfilepackagechunk->szFilename)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Name too long for a package...<%s>", a_szName);
        return false;
    }
    SStrCpy(a_posfilepackagechunk->szFilename, sizeof(a_posfilepackagechunk->szFilename), a_szName);
    a_posfilepackagechunk->u32OsFileType = a_u32Type;
    a_posfilepackagechunk->u32OsFileAccess = a_u32Access;
    return true;
}

// A short write counts as a failure, so a full disk cannot leave a truncated record unnoticed.
EOSSTS OsFilePackWriteRecord(COsFile *a_posfile, const void *a_pvRecord, uint32_t a_u32Bytes, const char *a_szPackage)
{
    uint32_t u32Written = 0;
    if (a_posfile->Write(a_pvRecord, a_u32Bytes, &u32Written) != OS_STS_SUCCESS || u32Written != a_u32Bytes) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Write failed...<%s>", a_szPackage);
        return OS_STS_FAIL;
    }
    return OS_STS_SUCCESS;
}

// Compresses a_szSource onto the end of the package, seeks to a_u64Chunk, and writes the appended
// byte count over the record's first 8 bytes, which the reader takes as the chunk's u64Size; it
// then returns the pointer to the end for the next record. A cancel is logged only at debug level,
// and both a cancel and a failure return before the size is patched, leaving the record at 0.
EOSSTS OsFilePackAppendContent(COsFile *a_posfile, const char *a_szPackage, uint64_t a_u64Chunk,
                               const char *a_szSource, EOSFILECOMPRESS a_eosfilecompress,
                               OsFilePfnProgress a_pfnCallback, OsFilePackageProgress *a_posfilepackageprogress,
                               const uint64_t *a_pu64Report)
{
    uint64_t u64Appended = 0;
    EOSSTS eossts = CompressFile(a_posfile, &u64Appended, a_szSource, a_eosfilecompress, a_pfnCallback,
                                 a_posfilepackageprogress, a_pu64Report);
    if (eossts == OS_STS_CANCELLED) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "Compress cancelled...<%s>", a_szPackage);
        return eossts;
    }
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Compress failed...<%s>", a_szPackage);
        return eossts;
    }
    eossts = SeekTo(a_posfile, a_u64Chunk, "SetFilePointer64...<%s>", a_szPackage);
    if (eossts == OS_STS_SUCCESS) {
        eossts = OsFilePackWriteRecord(a_posfile, &u64Appended, sizeof(u64Appended), a_szPackage);
    }
    if (eossts == OS_STS_SUCCESS && a_posfile->SetFilePointer64(OS_FILEPOINTER_END, 0) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "SetFilePointer64...<%s>", a_szPackage);
        eossts = OS_STS_FAIL;
    }
    return eossts;
}

// Makes a temporary name with the ".zvspkg." prefix in the package's own folder, so the final move
// does not cross folders. When the split leaves no folder part, a path starting with '/' uses "/"
// and any other path uses ".".
EOSSTS OsFilePackTempBeside(const char *a_szPath, char *a_szTemp, size_t a_sizetTemp)
{
    char szFolder[OS_FILE_PATHSIZE];
    SStrCpy(szFolder, sizeof(szFolder), a_szPath);
    size_t sizetFolder = 0;
    OsFilePathSplit(szFolder, &sizetFolder, nullptr);
    szFolder[sizetFolder] = '\0';
    const char *pszFolder = sizetFolder > 0 ? szFolder : (a_szPath[0] == '/' ? "/" : ".");
    EOSSTS eossts = OsPlatTempFileName(pszFolder, ".zvspkg.", a_szTemp, a_sizetTemp);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Open failed...<%s>", a_szPath);
    }
    return eossts;
}

// Builds the package from the list in posfilepackagedata and puts it at a_szPackage. Without
// a_blOverwrite, an existing name is refused before any work is done. On any failure the temporary
// file is deleted and any old package remains.
EOSSTS COsFile::PackageWrite(OsFilePackage *a_posfilepackage, const char *a_szPackage, uint8_t a_blOverwrite)
{
    if (m_posfileimpl == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "m_posfileimpl is null...");
        return OS_STS_FAIL;
    }
    // u32Size must equal sizeof(OsFilePackage), which checks the caller's struct against this
    // build's.
    if (a_posfilepackage == nullptr || a_posfilepackage->u32Size != sizeof(OsFilePackage) ||
        a_posfilepackage->posfilepackagedata == nullptr || a_szPackage == nullptr || a_szPackage[0] == '\0') {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "pointer is null");
        return OS_STS_BADARG;
    }
    OsFilePackageData *posfilepackagedata = a_posfilepackage->posfilepackagedata;
    // The done counters restart with each call; u64TotalBytes is kept, because it is the caller's
    // total that goes into the header.
    posfilepackagedata->osfilepackageprogress.u32EntriesDone = 0;
    posfilepackagedata->osfilepackageprogress.u64BytesDone = 0;
    // The exact name: a package present only in another case is another file.
    if (OsPlatPathExists(a_szPackage) && a_blOverwrite == 0) {
        return OS_STS_ALREADYEXISTS;
    }
    // The old package stays until the new one is complete.
    char szTemp[OS_FILE_PATHSIZE];
    EOSSTS eossts = OsFilePackTempBeside(a_szPackage, szTemp, sizeof(szTemp));
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    CPackWriter packwriter(posfilepackagedata, a_szPackage);
    eossts = packwriter.Write(szTemp);
    // The work folder is removed whatever the result, before the move.
    OsFilePackWorkFolderRemove(posfilepackagedata->szWorkFolder);
    if (eossts == OS_STS_SUCCESS) {
        eossts = a_blOverwrite != 0 ? OsPlatFileReplaceMove(szTemp, a_szPackage) : OsPlatFileMove(szTemp, a_szPackage);
        if (eossts != OS_STS_SUCCESS) {
            OS_LOG(OS_LOGLEVEL_ERROR, "Unable to put the package in place...<%s> %d", a_szPackage,
                   static_cast<int>(eossts));
        }
    }
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "delete package file...<%s>", szTemp);
        OsFileDelete(szTemp, OS_FILETYPE_FILE, 0, 0);
        return eossts;
    }
    // Sources are deleted only now, so a failed write or move never loses them.
    packwriter.DeletePacked();
    return OS_STS_SUCCESS;
}

// Unpacks a_szPackage under a_szDestination, optionally writing a dump. With a_blKeep 0, the first
// folder entry may empty its existing subfolder, and the callback can cancel at each entry.
EOSSTS COsFile::PackageExtract(const char *a_szDestination, const char *a_szPackage, uint8_t a_blKeep,
                               OsFilePfnProgress a_pfnCallback, uint8_t a_blDump)
{
    if (m_posfileimpl == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "m_posfileimpl is null...");
        return OS_STS_FAIL;
    }
    // An empty destination would put names under the root.
    if (a_szDestination == nullptr || a_szPackage == nullptr || a_szDestination[0] == '\0') {
        OS_LOG(OS_LOGLEVEL_ERROR, "null argument...");
        return OS_STS_BADARG;
    }
    // The dump is declared before the reader, so it is committed after the reader is destroyed,
    // once Extract has returned.
    CPackDump packdump;
    // Without a_blDump the dump is never opened and its lines are dropped; a dump that cannot be
    // opened stops the extraction before the package is read.
    if (a_blDump != 0 && packdump.Open() != OS_STS_SUCCESS) {
        return OS_STS_FAIL;
    }
    CPackReader packreader(a_szDestination, a_szPackage, a_blKeep, a_pfnCallback);
    return packreader.Extract(&packdump);
}
