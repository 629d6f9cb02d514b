/*
 * Reads and rewrites a resource section, found by its name OS_PLATRES_SECTIONNAME, in 64-bit
 * little-endian ELF images. ParseElf checks the headers into an ElfImage and locates that section,
 * and ParseSectionBytes checks its records. OsPlatResNext and OsPlatResFind then walk the records
 * in place, and OsPlatResModuleOpen keeps a read-only mapping of a file so they stay valid until
 * OsPlatResModuleClose. OsPlatResUpdate builds the new section with BuildSection, and PlanLayout
 * takes the old resource section, the name table when it must grow, and the section header table
 * out of the copy. PlaceParts and WriteHeaders then append them rebuilt at the end.
 */
#include "moduleres.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "filereplace.h"
#include "lasterror.h"

namespace {

// Sizes of the ELF64 file, section and program headers, checked against <elf.h> below; records and
// their data are padded to 8 bytes.
constexpr size_t kEhdrSize = 64;
constexpr size_t kShdrSize = 64;
constexpr size_t kPhdrSize = 56;
constexpr size_t kRecordAlign = 8;
// Section alignments above this are not let widen the shift unit in ShiftUnit.
constexpr uint64_t kMaxShift = 65536;
static_assert(sizeof(Elf64_Ehdr) == kEhdrSize && sizeof(Elf64_Shdr) == kShdrSize && sizeof(Elf64_Phdr) == kPhdrSize,
              "ELF64 header sizes");

// Reads assemble little-endian values byte by byte, so they work at any address in a mapped image
// and on any host byte order.
uint16_t GetU16(const uint8_t *a_pu8)
{
    return static_cast<uint16_t>(a_pu8[0] | (a_pu8[1] << 8));
}

uint32_t GetU32(const uint8_t *a_pu8)
{
    return static_cast<uint32_t>(GetU16(a_pu8)) | (static_cast<uint32_t>(GetU16(a_pu8 + 2)) << 16);
}

uint64_t GetU64(const uint8_t *a_pu8)
{
    return static_cast<uint64_t>(GetU32(a_pu8)) | (static_cast<uint64_t>(GetU32(a_pu8 + 4)) << 32);
}

// Writes mirror the readers: least significant byte first, at any alignment.
void PutU16(uint8_t *a_pu8, uint16_t a_u16)
{
    a_pu8[0] = static_cast<uint8_t>(a_u16);
    a_pu8[1] = static_cast<uint8_t>(a_u16 >> 8);
}

void PutU32(uint8_t *a_pu8, uint32_t a_u32)
{
    PutU16(a_pu8, static_cast<uint16_t>(a_u32));
    PutU16(a_pu8 + 2, static_cast<uint16_t>(a_u32 >> 16));
}

void PutU64(uint8_t *a_pu8, uint64_t a_u64)
{
    PutU32(a_pu8, static_cast<uint32_t>(a_u64));
    PutU32(a_pu8 + 4, static_cast<uint32_t>(a_u64 >> 32));
}

// Rounds up to a power-of-two a_u64Align; e.g. AlignUp(13, 8) = 20 & ~7 = 16. Values within
// a_u64Align - 1 of the top wrap, so callers bound the value first.
uint64_t AlignUp(uint64_t a_u64Value, uint64_t a_u64Align)
{
    return (a_u64Value + a_u64Align - 1) & ~(a_u64Align - 1);
}

// True when [offset, offset + size) lies within a_u64Limit bytes.
bool Within(uint64_t a_u64Offset, uint64_t a_u64Size, uint64_t a_u64Limit)
{
    // Tests the offset first so limit - offset cannot wrap, and never forms offset + size; e.g.
    // offset 100, size 50, limit 120 gives 50 > 20, false.
    return a_u64Offset <= a_u64Limit && a_u64Size <= a_u64Limit - a_u64Offset;
}

// Stores the reason, a string literal, only when the caller gave somewhere to put it, and returns
// the status unchanged so callers can return Refuse(...) directly.
EOSSTS Refuse(EOSSTS a_eossts, const char *a_szWhy, const char **a_ppszWhy)
{
    if (a_ppszWhy != nullptr) {
        *a_ppszWhy = a_szWhy;
    }
    return a_eossts;
}

// Section header fields the reader and the writer use.
struct ElfSection {
    uint32_t u32Name;
    uint32_t u32Type;
    uint64_t u64Flags;
    uint64_t u64Offset;
    uint64_t u64Size;
    uint64_t u64Align;
};

// The checked outline of an image.
struct ElfImage {
    // The caller's bytes, borrowed for as long as the outline is used; nothing here copies them.
    const uint8_t *pu8Image;
    size_t sizetImage;
    uint64_t u64Phoff;
    uint32_t u32Phnum;
    uint64_t u64Shoff;
    uint32_t u32Shnum;   // every section, also under extended numbering
    uint32_t u32Shstrndx; // 0: no section names
    uint32_t u32Resndx;  // 0: no resource section
};

// Does no bounds check: callers pass an index below u32Shnum, whose whole table ParseSectionCounts
// has proven to lie within the image.
ElfSection SectionAt(const ElfImage &a_elfimage, uint32_t a_u32Index)
{
    const uint8_t *pu8 = a_elfimage.pu8Image + a_elfimage.u64Shoff + uint64_t{a_u32Index} * kShdrSize;
    ElfSection elfsection;
    elfsection.u32Name = GetU32(pu8 + offsetof(Elf64_Shdr, sh_name));
    elfsection.u32Type = GetU32(pu8 + offsetof(Elf64_Shdr, sh_type));
    elfsection.u64Flags = GetU64(pu8 + offsetof(Elf64_Shdr, sh_flags));
    elfsection.u64Offset = GetU64(pu8 + offsetof(Elf64_Shdr, sh_offset));
    elfsection.u64Size = GetU64(pu8 + offsetof(Elf64_Shdr, sh_size));
    elfsection.u64Align = GetU64(pu8 + offsetof(Elf64_Shdr, sh_addralign));
    return elfsection;
}

// The section's bytes lie within the image (a NOBITS section has none).
bool HasFileBytes(const ElfSection &a_elfsection)
{
    // SHT_NULL, SHT_NOBITS and empty sections occupy no file range, so KeptEnd leaves them out of
    // the kept extent and out of the overlap checks.
    return a_elfsection.u32Type != SHT_NOBITS && a_elfsection.u32Type != SHT_NULL && a_elfsection.u64Size != 0;
}

EOSSTS ParseIdent(const uint8_t *a_pu8Image, size_t a_sizetImage, const char **a_ppszWhy)
{
    // Requiring a full 64-byte header here lets every later read of an Elf64_Ehdr field go
    // unchecked.
    if (a_pu8Image == nullptr || a_sizetImage < kEhdrSize || memcmp(a_pu8Image, ELFMAG, SELFMAG) != 0) {
        return Refuse(OS_STS_BADARG, "not an ELF file", a_ppszWhy);
    }
    if (a_pu8Image[EI_CLASS] != ELFCLASS64 || a_pu8Image[EI_DATA] != ELFDATA2LSB) {
        return Refuse(OS_STS_BADARG, "not a 64-bit little-endian ELF file", a_ppszWhy);
    }
    return OS_STS_SUCCESS;
}

EOSSTS ParseProgramHeaders(ElfImage *a_pelfimage, const char **a_ppszWhy)
{
    const uint8_t *pu8 = a_pelfimage->pu8Image;
    a_pelfimage->u64Phoff = GetU64(pu8 + offsetof(Elf64_Ehdr, e_phoff));
    a_pelfimage->u32Phnum = GetU16(pu8 + offsetof(Elf64_Ehdr, e_phnum));
    // With no program headers, e_phoff is not checked; the later loops over them then run zero
    // times.
    if (a_pelfimage->u32Phnum == 0) {
        return OS_STS_SUCCESS;
    }
    if (GetU16(pu8 + offsetof(Elf64_Ehdr, e_phentsize)) != kPhdrSize) {
        return Refuse(OS_STS_FAIL, "program header size is not 56", a_ppszWhy);
    }
    // At most 65535 * 56 bytes, so the product cannot overflow.
    if (!Within(a_pelfimage->u64Phoff, uint64_t{a_pelfimage->u32Phnum} * kPhdrSize, a_pelfimage->sizetImage)) {
        return Refuse(OS_STS_FAIL, "program headers lie outside the file", a_ppszWhy);
    }
    return OS_STS_SUCCESS;
}

// Section count and name table index, with extended numbering held in
// section 0.
EOSSTS ParseSectionCounts(ElfImage *a_pelfimage, const char **a_ppszWhy)
{
    const uint8_t *pu8 = a_pelfimage->pu8Image;
    // Section 0 must fit first, since extended numbering reads its sh_size and sh_link.
    if (!Within(a_pelfimage->u64Shoff, kShdrSize, a_pelfimage->sizetImage)) {
        return Refuse(OS_STS_FAIL, "section headers lie outside the file", a_ppszWhy);
    }
    uint64_t u64Room = a_pelfimage->sizetImage - a_pelfimage->u64Shoff;
    if (GetU16(pu8 + offsetof(Elf64_Ehdr, e_shentsize)) != kShdrSize) {
        return Refuse(OS_STS_FAIL, "section header size is not 64", a_ppszWhy);
    }
    const uint8_t *pu8Zero = pu8 + a_pelfimage->u64Shoff;
    uint64_t u64Shnum = GetU16(pu8 + offsetof(Elf64_Ehdr, e_shnum));
    if (u64Shnum == 0) {
        u64Shnum = GetU64(pu8Zero + offsetof(Elf64_Shdr, sh_size));
    }
    // Comparing the count with room / 64 rather than count * 64 with room avoids overflow; e.g.
    // with 640 bytes behind e_shoff at most 10 headers pass.
    if (u64Shnum == 0 || u64Shnum > u64Room / kShdrSize) {
        return Refuse(OS_STS_FAIL, "section headers lie outside the file", a_ppszWhy);
    }
    uint32_t u32Shstrndx = GetU16(pu8 + offsetof(Elf64_Ehdr, e_shstrndx));
    // Under SHN_XINDEX the real name table index is in section 0's sh_link; 0 passes the range
    // check and means there are no names.
    if (u32Shstrndx == SHN_XINDEX) {
        u32Shstrndx = GetU32(pu8Zero + offsetof(Elf64_Shdr, sh_link));
    }
    if (u32Shstrndx >= u64Shnum) {
        return Refuse(OS_STS_FAIL, "section name table index out of range", a_ppszWhy);
    }
    a_pelfimage->u32Shnum = static_cast<uint32_t>(u64Shnum);
    a_pelfimage->u32Shstrndx = u32Shstrndx;
    return OS_STS_SUCCESS;
}

// True when the section's name in the name table is exactly ".zvsres".
bool IsResourceName(const ElfImage &a_elfimage, const ElfSection &a_elfsectionNames, uint32_t a_u32Name)
{
    // sizeof counts the terminator, so only the exact name followed by NUL matches, not a longer
    // name with the same start. The bound is written as a subtraction to avoid wrapping. The
    // table's range was checked by the caller.
    if (a_u32Name >= a_elfsectionNames.u64Size ||
        a_elfsectionNames.u64Size - a_u32Name < sizeof(OS_PLATRES_SECTIONNAME)) {
        return false;
    }
    const uint8_t *pu8Name = a_elfimage.pu8Image + a_elfsectionNames.u64Offset + a_u32Name;
    return memcmp(pu8Name, OS_PLATRES_SECTIONNAME, sizeof(OS_PLATRES_SECTIONNAME)) == 0;
}

EOSSTS FindResourceSection(ElfImage *a_pelfimage, const char **a_ppszWhy)
{
    if (a_pelfimage->u32Shstrndx == SHN_UNDEF) {
        return OS_STS_SUCCESS;
    }
    ElfSection elfsectionNames = SectionAt(*a_pelfimage, a_pelfimage->u32Shstrndx);
    // The name table's range is checked once here so IsResourceName can read it without checks.
    if (elfsectionNames.u32Type != SHT_STRTAB ||
        !Within(elfsectionNames.u64Offset, elfsectionNames.u64Size, a_pelfimage->sizetImage)) {
        return Refuse(OS_STS_FAIL, "section name table is damaged", a_ppszWhy);
    }
    // The walk runs to the end after a match, so that a second section of the same name is
    // refused.
    for (uint32_t u32Index = 1; u32Index < a_pelfimage->u32Shnum; ++u32Index) {
        ElfSection elfsection = SectionAt(*a_pelfimage, u32Index);
        if (!IsResourceName(*a_pelfimage, elfsectionNames, elfsection.u32Name)) {
            continue;
        }
        if (a_pelfimage->u32Resndx != 0) {
            return Refuse(OS_STS_FAIL, "two resource sections", a_ppszWhy);
        }
        // NOBITS or any other type is refused rather than skipped.
        if (elfsection.u32Type != SHT_PROGBITS) {
            return Refuse(OS_STS_FAIL, "resource section holds no file bytes", a_ppszWhy);
        }
        if (!Within(elfsection.u64Offset, elfsection.u64Size, a_pelfimage->sizetImage)) {
            return Refuse(OS_STS_FAIL, "resource section lies outside the file", a_ppszWhy);
        }
        a_pelfimage->u32Resndx = u32Index;
    }
    return OS_STS_SUCCESS;
}

// Clears the outline first, so on failure or with no section table it keeps u32Shnum 0 and
// u32Resndx 0. The ident comes first because every later step reads header fields.
EOSSTS ParseElf(const uint8_t *a_pu8Image, size_t a_sizetImage, ElfImage *a_pelfimage, const char **a_ppszWhy)
{
    *a_pelfimage = ElfImage{};
    EOSSTS eossts = ParseIdent(a_pu8Image, a_sizetImage, a_ppszWhy);
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    a_pelfimage->pu8Image = a_pu8Image;
    a_pelfimage->sizetImage = a_sizetImage;
    eossts = ParseProgramHeaders(a_pelfimage, a_ppszWhy);
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    a_pelfimage->u64Shoff = GetU64(a_pu8Image + offsetof(Elf64_Ehdr, e_shoff));
    // An e_shoff of 0 means the file has no section table: parsing succeeds with no resource
    // section.
    if (a_pelfimage->u64Shoff == 0) {
        return OS_STS_SUCCESS;
    }
    eossts = ParseSectionCounts(a_pelfimage, a_ppszWhy);
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    return FindResourceSection(a_pelfimage, a_ppszWhy);
}

// Checks every record of a section's bytes.
EOSSTS ParseSectionBytes(const uint8_t *a_pu8Data, size_t a_sizetSize, OsPlatResSection *a_posplatressection,
                         const char **a_ppszWhy)
{
    // The section starts with 8 magic bytes and a 32-bit record count at offset 8.
    if (a_sizetSize < OS_PLATRES_HEADERSIZE || memcmp(a_pu8Data, OS_PLATRES_MAGIC, 8) != 0) {
        return Refuse(OS_STS_FAIL, "resource section has no header", a_ppszWhy);
    }
    uint32_t u32Count = GetU32(a_pu8Data + 8);
    // Each record takes at least OS_PLATRES_RECORDSIZE bytes, so a larger count cannot fit;
    // dividing keeps the bound free of overflow.
    if (u32Count > (a_sizetSize - OS_PLATRES_HEADERSIZE) / OS_PLATRES_RECORDSIZE) {
        return Refuse(OS_STS_FAIL, "resource count exceeds the section", a_ppszWhy);
    }
    size_t sizetOffset = OS_PLATRES_HEADERSIZE;
    for (uint32_t u32Index = 0; u32Index < u32Count; ++u32Index) {
        // Still needed, because data and padding use room that the count bound did not reserve.
        if (a_sizetSize - sizetOffset < OS_PLATRES_RECORDSIZE) {
            return Refuse(OS_STS_FAIL, "resource record cut short", a_ppszWhy);
        }
        const uint8_t *pu8Record = a_pu8Data + sizetOffset;
        // The name field must start with a non-NUL byte and hold its terminator within
        // OS_PLATRES_NAMESIZE bytes, so pszName can be used as a C string. The record holds its
        // kind at offset 64 and its data size at offset 72.
        if (pu8Record[0] == 0 || memchr(pu8Record, 0, OS_PLATRES_NAMESIZE) == nullptr) {
            return Refuse(OS_STS_FAIL, "resource name empty or not terminated", a_ppszWhy);
        }
        uint64_t u64Size = GetU64(pu8Record + 72);
        size_t sizetRoom = a_sizetSize - sizetOffset - OS_PLATRES_RECORDSIZE;
        // The first test keeps AlignUp from wrapping and the second makes the padding fit as well;
        // e.g. size 13 pads to 16, passing with 16 bytes of room and refused with 14.
        if (u64Size > sizetRoom || AlignUp(u64Size, kRecordAlign) > sizetRoom) {
            return Refuse(OS_STS_FAIL, "resource data exceeds the section", a_ppszWhy);
        }
        sizetOffset += OS_PLATRES_RECORDSIZE + AlignUp(u64Size, kRecordAlign);
    }
    a_posplatressection->pu8Data = a_pu8Data;
    // The size covers only the checked records, so any bytes behind the last one are not carried
    // over when BuildSection rebuilds the section.
    a_posplatressection->sizetSize = sizetOffset;
    a_posplatressection->u32Count = u32Count;
    return OS_STS_SUCCESS;
}

EOSSTS ParseResources(const ElfImage &a_elfimage, OsPlatResSection *a_posplatressection, const char **a_ppszWhy)
{
    *a_posplatressection = OsPlatResSection{};
    // With no resource section the record stays zeroed; OsPlatResNext then sees a count of 0, so
    // callers can treat NOTFOUND as an empty section.
    if (a_elfimage.u32Resndx == 0) {
        return OS_STS_NOTFOUND;
    }
    ElfSection elfsection = SectionAt(a_elfimage, a_elfimage.u32Resndx);
    return ParseSectionBytes(a_elfimage.pu8Image + elfsection.u64Offset, elfsection.u64Size, a_posplatressection,
                             a_ppszWhy);
}

size_t RecordBytes(size_t a_sizetData)
{
    return OS_PLATRES_RECORDSIZE + AlignUp(a_sizetData, kRecordAlign);
}

// Zeroes the whole record first, so the name field is terminated and the padding is zero; the name
// must be shorter than the name field. Returns the position of the next record.
uint8_t *WriteRecord(uint8_t *a_pu8Out, const char *a_szName, uint32_t a_u32Kind, const void *a_pvData,
                     size_t a_sizetData)
{
    memset(a_pu8Out, 0, RecordBytes(a_sizetData));
    memcpy(a_pu8Out, a_szName, strlen(a_szName));
    PutU32(a_pu8Out + 64, a_u32Kind);
    PutU64(a_pu8Out + 72, a_sizetData);
    if (a_sizetData != 0) {
        memcpy(a_pu8Out + OS_PLATRES_RECORDSIZE, a_pvData, a_sizetData);
    }
    return a_pu8Out + RecordBytes(a_sizetData);
}

bool Matches(const OsPlatResRecord &a_osplatresrecord, const char *a_szName, uint32_t a_u32Kind)
{
    // Kinds must be equal; names compare without regard to ASCII case.
    return a_osplatresrecord.u32Kind == a_u32Kind && strcasecmp(a_osplatresrecord.pszName, a_szName) == 0;
}

// The new section's bytes: the old records with the target replaced (its
// name kept as stored), removed or appended. Null when memory runs out.
uint8_t *BuildSection(const OsPlatResSection &a_osplatressection, const char *a_szName, uint32_t a_u32Kind,
                      const void *a_pvData, size_t a_sizetData, size_t *a_psizetOut)
{
    // Null data or a size of 0 removes the record.
    bool blRemove = a_pvData == nullptr || a_sizetData == 0;
    OsPlatResRecord osplatresrecordOld;
    bool blFound = OsPlatResFind(&a_osplatressection, a_szName, a_u32Kind, &osplatresrecordOld);
    // With no section yet, the new one starts as a bare header.
    size_t sizetSize = a_osplatressection.pu8Data == nullptr ? OS_PLATRES_HEADERSIZE : a_osplatressection.sizetSize;
    uint32_t u32Count = a_osplatressection.u32Count;
    // Sizes are worked out before writing. E.g. replacing a 13-byte record with 40 bytes subtracts
    // RecordBytes(13), which pads to 16, and adds RecordBytes(40), with the count unchanged.
    // OsPlatResFind and the loop below both act on the first match, so the sum agrees with what is
    // written.
    if (blFound) {
        sizetSize -= RecordBytes(osplatresrecordOld.u64Size);
        u32Count -= 1;
    }
    if (!blRemove) {
        sizetSize += RecordBytes(a_sizetData);
        u32Count += 1;
    }
    // calloc, so every byte left unwritten is zero.
    uint8_t *pu8Out = static_cast<uint8_t *>(calloc(1, sizetSize));
    if (pu8Out == nullptr) {
        return nullptr;
    }
    memcpy(pu8Out, OS_PLATRES_MAGIC, 8);
    PutU32(pu8Out + 8, u32Count);
    uint8_t *pu8Next = pu8Out + OS_PLATRES_HEADERSIZE;
    bool blWritten = false;
    OsPlatResCursor osplatrescursor{};
    OsPlatResRecord osplatresrecord;
    while (OsPlatResNext(&a_osplatressection, &osplatrescursor, &osplatresrecord)) {
        // Only the first match is replaced or removed, and it keeps its stored name; later
        // duplicates are copied unchanged.
        if (!blWritten && Matches(osplatresrecord, a_szName, a_u32Kind)) {
            blWritten = true;
            if (!blRemove) {
                pu8Next = WriteRecord(pu8Next, osplatresrecord.pszName, a_u32Kind, a_pvData, a_sizetData);
            }
            continue;
        }
        pu8Next = WriteRecord(pu8Next, osplatresrecord.pszName, osplatresrecord.u32Kind, osplatresrecord.pu8Data,
                              osplatresrecord.u64Size);
    }
    // With no match, the new record goes after all the old ones.
    if (!blWritten && !blRemove) {
        WriteRecord(pu8Next, a_szName, a_u32Kind, a_pvData, a_sizetData);
    }
    *a_psizetOut = sizetSize;
    return pu8Out;
}

// A byte range that the rewrite takes out of the file: it drops the first
// u64Drop bytes and leaves the rest as zeros, so that everything behind
// keeps its alignment.
struct Cut {
    uint64_t u64Start;
    uint64_t u64End;
    // AddCut sets this to the whole length; PlanLayout rounds it down to the shift unit before any
    // copy uses it.
    uint64_t u64Drop;
};

// At most three cuts: the old resource section, the name table, and the section header table.
constexpr size_t kMaxCuts = 3;

struct Layout {
    Cut acut[kMaxCuts];
    size_t sizetCuts;
    uint64_t u64KeepEnd; // the old bytes copied: [0, u64KeepEnd) less the cuts
};

// Each cut in front moves the offset back by its drop, or, for an offset inside the cut, only back
// to the cut's start. E.g. with a cut from 1000 to 1100 dropping 96, offset 1200 becomes 1104,
// 1050 becomes 1000, and 1000 itself stays.
uint64_t NewOffset(const Layout &a_layout, uint64_t a_u64Offset)
{
    uint64_t u64Shift = 0;
    for (size_t sizetIndex = 0; sizetIndex < a_layout.sizetCuts; ++sizetIndex) {
        const Cut &cut = a_layout.acut[sizetIndex];
        if (a_u64Offset > cut.u64Start) {
            u64Shift += a_u64Offset - cut.u64Start < cut.u64Drop ? a_u64Offset - cut.u64Start : cut.u64Drop;
        }
    }
    return a_u64Offset - u64Shift;
}

// A section counts as a cut only when both its start and its length match exactly; KeptEnd skips
// such sections instead of treating them as overlapping.
bool IsCut(const Layout &a_layout, uint64_t a_u64Offset, uint64_t a_u64Size)
{
    for (size_t sizetIndex = 0; sizetIndex < a_layout.sizetCuts; ++sizetIndex) {
        const Cut &cut = a_layout.acut[sizetIndex];
        if (cut.u64Start == a_u64Offset && cut.u64End - cut.u64Start == a_u64Size) {
            return true;
        }
    }
    return false;
}

bool Overlaps(uint64_t a_u64Offset, uint64_t a_u64Size, const Cut &a_cut)
{
    // Ranges are half-open, so touching ends do not overlap.
    return a_u64Offset < a_cut.u64End && a_cut.u64Start < a_u64Offset + a_u64Size;
}

void AddCut(Layout *a_playout, uint64_t a_u64Offset, uint64_t a_u64Size)
{
    // Empty ranges are not added, so there may be fewer cuts than kMaxCuts.
    if (a_u64Size == 0) {
        return;
    }
    Cut cut{a_u64Offset, a_u64Offset + a_u64Size, a_u64Size};
    size_t sizetIndex = a_playout->sizetCuts++;
    // Insertion keeps the cuts sorted by start, which the neighbour overlap check, CopyKept and
    // the tail trim depend on.
    while (sizetIndex > 0 && a_playout->acut[sizetIndex - 1].u64Start > cut.u64Start) {
        a_playout->acut[sizetIndex] = a_playout->acut[sizetIndex - 1];
        --sizetIndex;
    }
    a_playout->acut[sizetIndex] = cut;
}

// The end of everything that stays: headers, segments and the other
// sections. False when one of them overlaps a cut.
bool KeptEnd(const ElfImage &a_elfimage, const Layout &a_layout, uint64_t *a_pu64End)
{
    // Starts from the ELF header's end and widens with the program header table, every non-empty
    // segment and every kept section.
    uint64_t u64End = kEhdrSize;
    if (a_elfimage.u32Phnum != 0) {
        u64End = std::max(u64End, a_elfimage.u64Phoff + uint64_t{a_elfimage.u32Phnum} * kPhdrSize);
    }
    for (uint32_t u32Index = 0; u32Index < a_elfimage.u32Phnum; ++u32Index) {
        const uint8_t *pu8 = a_elfimage.pu8Image + a_elfimage.u64Phoff + uint64_t{u32Index} * kPhdrSize;
        uint64_t u64Offset = GetU64(pu8 + offsetof(Elf64_Phdr, p_offset));
        uint64_t u64Size = GetU64(pu8 + offsetof(Elf64_Phdr, p_filesz));
        // A segment reaching outside the file refuses the whole plan.
        if (u64Size != 0 && !Within(u64Offset, u64Size, a_elfimage.sizetImage)) {
            return false;
        }
        u64End = std::max(u64End, u64Size != 0 ? u64Offset + u64Size : 0);
    }
    for (uint32_t u32Index = 1; u32Index < a_elfimage.u32Shnum; ++u32Index) {
        ElfSection elfsection = SectionAt(a_elfimage, u32Index);
        // Sections being cut are skipped; every other section must lie clear of all cuts.
        if (!HasFileBytes(elfsection) || IsCut(a_layout, elfsection.u64Offset, elfsection.u64Size)) {
            continue;
        }
        if (!Within(elfsection.u64Offset, elfsection.u64Size, a_elfimage.sizetImage)) {
            return false;
        }
        for (size_t sizetIndex = 0; sizetIndex < a_layout.sizetCuts; ++sizetIndex) {
            if (Overlaps(elfsection.u64Offset, elfsection.u64Size, a_layout.acut[sizetIndex])) {
                return false;
            }
        }
        u64End = std::max(u64End, elfsection.u64Offset + elfsection.u64Size);
    }
    *a_pu64End = u64End;
    return true;
}

// Whether the file's bytes behind a_u64From are only cuts and zeros, which
// the rewrite may drop since it writes what matters of them again.
bool TailIsSpare(const ElfImage &a_elfimage, const Layout &a_layout, uint64_t a_u64From)
{
    // Goes byte by byte; inside a cut the index jumps to the cut's last byte, so the loop's
    // increment resumes at its end.
    for (uint64_t u64Offset = a_u64From; u64Offset < a_elfimage.sizetImage; ++u64Offset) {
        bool blInCut = false;
        for (size_t sizetIndex = 0; sizetIndex < a_layout.sizetCuts; ++sizetIndex) {
            const Cut &cut = a_layout.acut[sizetIndex];
            if (u64Offset >= cut.u64Start && u64Offset < cut.u64End) {
                u64Offset = cut.u64End - 1;
                blInCut = true;
                break;
            }
        }
        if (!blInCut && a_elfimage.pu8Image[u64Offset] != 0) {
            return false;
        }
    }
    return true;
}

// The coarsest alignment among the sections that a cut moves, at least 16.
uint64_t ShiftUnit(const ElfImage &a_elfimage, const Layout &a_layout)
{
    // Drops are rounded down to this unit, so every section behind a cut moves by a multiple of
    // its alignment and stays aligned. Only power-of-two alignments up to kMaxShift count, taken
    // from sections at or after the first cut.
    uint64_t u64Unit = 16;
    for (uint32_t u32Index = 1; u32Index < a_elfimage.u32Shnum; ++u32Index) {
        ElfSection elfsection = SectionAt(a_elfimage, u32Index);
        bool blPowerOfTwo = elfsection.u64Align != 0 && (elfsection.u64Align & (elfsection.u64Align - 1)) == 0;
        if (blPowerOfTwo && elfsection.u64Align <= kMaxShift && elfsection.u64Offset >= a_layout.acut[0].u64Start) {
            u64Unit = std::max(u64Unit, elfsection.u64Align);
        }
    }
    return u64Unit;
}

// Loaded data never moves: every cut that stays in front of kept bytes must
// lie behind the headers and the segments.
bool SegmentsStay(const ElfImage &a_elfimage, const Layout &a_layout)
{
    // acut[0] is the earliest cut. The program header table and every segment with file bytes must
    // end at or before it.
    uint64_t u64First = a_layout.acut[0].u64Start;
    if (a_elfimage.u32Phnum != 0 && a_elfimage.u64Phoff + uint64_t{a_elfimage.u32Phnum} * kPhdrSize > u64First) {
        return false;
    }
    for (uint32_t u32Index = 0; u32Index < a_elfimage.u32Phnum; ++u32Index) {
        const uint8_t *pu8 = a_elfimage.pu8Image + a_elfimage.u64Phoff + uint64_t{u32Index} * kPhdrSize;
        uint64_t u64Size = GetU64(pu8 + offsetof(Elf64_Phdr, p_filesz));
        if (u64Size != 0 && GetU64(pu8 + offsetof(Elf64_Phdr, p_offset)) + u64Size > u64First) {
            return false;
        }
    }
    return true;
}

// Works out what of the old file stays and where it goes.
EOSSTS PlanLayout(const ElfImage &a_elfimage, bool a_blAddSection, Layout *a_playout, const char **a_ppszWhy)
{
    *a_playout = Layout{};
    // Cuts are the old resource section, the name table only when a section is added and the table
    // must grow, and always the section header table.
    if (a_elfimage.u32Resndx != 0) {
        ElfSection elfsection = SectionAt(a_elfimage, a_elfimage.u32Resndx);
        AddCut(a_playout, elfsection.u64Offset, elfsection.u64Size);
    }
    if (a_blAddSection) {
        ElfSection elfsection = SectionAt(a_elfimage, a_elfimage.u32Shstrndx);
        AddCut(a_playout, elfsection.u64Offset, elfsection.u64Size);
    }
    AddCut(a_playout, a_elfimage.u64Shoff, uint64_t{a_elfimage.u32Shnum} * kShdrSize);
    // acut[0] exists here, because the section header table always gives a non-empty cut once
    // CheckUpdate has demanded a table.
    if (a_playout->acut[0].u64Start < kEhdrSize) {
        return Refuse(OS_STS_FAIL, "sections overlap the ELF header", a_ppszWhy);
    }
    // Sorted cuts need only neighbours compared.
    for (size_t sizetIndex = 1; sizetIndex < a_playout->sizetCuts; ++sizetIndex) {
        if (a_playout->acut[sizetIndex].u64Start < a_playout->acut[sizetIndex - 1].u64End) {
            return Refuse(OS_STS_FAIL, "resource section, name table and section headers overlap", a_ppszWhy);
        }
    }
    uint64_t u64KeptEnd = 0;
    if (!KeptEnd(a_elfimage, *a_playout, &u64KeptEnd)) {
        return Refuse(OS_STS_FAIL, "sections overlap or lie outside the file", a_ppszWhy);
    }
    // When everything behind the kept end is cuts or zeros, the copy ends there; otherwise the
    // whole old file is kept, tail included.
    a_playout->u64KeepEnd = TailIsSpare(a_elfimage, *a_playout, u64KeptEnd) ? u64KeptEnd : a_elfimage.sizetImage;
    // Cuts wholly behind the kept bytes go with the tail.
    while (a_playout->sizetCuts > 0 && a_playout->acut[a_playout->sizetCuts - 1].u64Start >= a_playout->u64KeepEnd) {
        a_playout->sizetCuts -= 1;
    }
    // With no cuts left in front of kept bytes, nothing moves and the new parts follow the kept
    // bytes.
    if (a_playout->sizetCuts == 0) {
        return OS_STS_SUCCESS;
    }
    if (!SegmentsStay(a_elfimage, *a_playout)) {
        return Refuse(OS_STS_FAIL, "resource section lies in front of loaded data", a_ppszWhy);
    }
    uint64_t u64Unit = ShiftUnit(a_elfimage, *a_playout);
    for (size_t sizetIndex = 0; sizetIndex < a_playout->sizetCuts; ++sizetIndex) {
        Cut &cut = a_playout->acut[sizetIndex];
        // The drop is the length rounded down to the unit; e.g. a length of 0x1234 with unit 0x40
        // drops 0x1200 and leaves 0x34 zeros.
        cut.u64Drop = (cut.u64End - cut.u64Start) & ~(u64Unit - 1);
    }
    return OS_STS_SUCCESS;
}

// Copies the kept bytes, with the undropped rest of each cut zeroed.
void CopyKept(const ElfImage &a_elfimage, const Layout &a_layout, uint8_t *a_pu8Out)
{
    // Copies the bytes between cuts and writes each cut's undropped rest as zeros; this relies on
    // the cuts being sorted. The bytes written total NewOffset(u64KeepEnd), which is where
    // PlaceParts puts the new parts.
    uint64_t u64From = 0;
    for (size_t sizetIndex = 0; sizetIndex < a_layout.sizetCuts; ++sizetIndex) {
        const Cut &cut = a_layout.acut[sizetIndex];
        memcpy(a_pu8Out, a_elfimage.pu8Image + u64From, cut.u64Start - u64From);
        a_pu8Out += cut.u64Start - u64From;
        memset(a_pu8Out, 0, cut.u64End - cut.u64Start - cut.u64Drop);
        a_pu8Out += cut.u64End - cut.u64Start - cut.u64Drop;
        u64From = cut.u64End;
    }
    memcpy(a_pu8Out, a_elfimage.pu8Image + u64From, a_layout.u64KeepEnd - u64From);
}

struct Placement {
    uint64_t u64Names; // the grown name table, when a section is added
    uint64_t u64Resources;
    // Offsets in the output; the section header table comes last.
    uint64_t u64Headers;
    uint64_t u64Total;
    // The new section count, one more when a resource section is added.
    uint32_t u32Shnum;
};

// Copies every old section header into the new table with sh_offset moved by NewOffset, section
// 0's offset of 0 included. When a section was added, the name table header points at its grown
// copy. The new header, at index old u32Shnum, takes its name at the old table's size, where the
// name was appended. Then the resource header gets its place and size, and e_shoff the table. The
// count goes to e_shnum or, under extended numbering, to section 0's sh_size. No index moves, so
// e_shstrndx stays.
void WriteHeaders(const ElfImage &a_elfimage, const Layout &a_layout, const Placement &a_placement,
                  size_t a_sizetSection, uint8_t *a_pu8Out)
{
    uint8_t *pu8Headers = a_pu8Out + a_placement.u64Headers;
    bool blAdded = a_placement.u32Shnum != a_elfimage.u32Shnum;
    for (uint32_t u32Index = 0; u32Index < a_elfimage.u32Shnum; ++u32Index) {
        uint8_t *pu8 = pu8Headers + uint64_t{u32Index} * kShdrSize;
        memcpy(pu8, a_elfimage.pu8Image + a_elfimage.u64Shoff + uint64_t{u32Index} * kShdrSize, kShdrSize);
        uint64_t u64Offset = GetU64(pu8 + offsetof(Elf64_Shdr, sh_offset));
        PutU64(pu8 + offsetof(Elf64_Shdr, sh_offset), NewOffset(a_layout, u64Offset));
    }
    if (blAdded) {
        ElfSection elfsectionNames = SectionAt(a_elfimage, a_elfimage.u32Shstrndx);
        uint8_t *pu8Names = pu8Headers + uint64_t{a_elfimage.u32Shstrndx} * kShdrSize;
        PutU64(pu8Names + offsetof(Elf64_Shdr, sh_offset), a_placement.u64Names);
        PutU64(pu8Names + offsetof(Elf64_Shdr, sh_size), elfsectionNames.u64Size + sizeof(OS_PLATRES_SECTIONNAME));
        uint8_t *pu8New = pu8Headers + uint64_t{a_elfimage.u32Shnum} * kShdrSize;
        PutU32(pu8New + offsetof(Elf64_Shdr, sh_name), static_cast<uint32_t>(elfsectionNames.u64Size));
        PutU32(pu8New + offsetof(Elf64_Shdr, sh_type), SHT_PROGBITS);
        // The new header's other fields, flags included, stay zero from calloc, so the section is
        // not loaded.
        PutU64(pu8New + offsetof(Elf64_Shdr, sh_addralign), kRecordAlign);
    }
    uint32_t u32Resndx = blAdded ? a_elfimage.u32Shnum : a_elfimage.u32Resndx;
    uint8_t *pu8Res = pu8Headers + uint64_t{u32Resndx} * kShdrSize;
    PutU64(pu8Res + offsetof(Elf64_Shdr, sh_offset), a_placement.u64Resources);
    PutU64(pu8Res + offsetof(Elf64_Shdr, sh_size), a_sizetSection);
    PutU64(a_pu8Out + offsetof(Elf64_Ehdr, e_shoff), a_placement.u64Headers);
    // The output's e_shnum, copied from the old file, tells whether extended numbering is in use.
    if (GetU16(a_pu8Out + offsetof(Elf64_Ehdr, e_shnum)) == 0) {
        PutU64(pu8Headers + offsetof(Elf64_Shdr, sh_size), a_placement.u32Shnum);
    } else {
        PutU16(a_pu8Out + offsetof(Elf64_Ehdr, e_shnum), static_cast<uint16_t>(a_placement.u32Shnum));
    }
}

EOSSTS PlaceParts(const ElfImage &a_elfimage, const Layout &a_layout, size_t a_sizetSection, Placement *a_pplacement,
                  const char **a_ppszWhy)
{
    bool blAdd = a_elfimage.u32Resndx == 0;
    // The new parts start where the copied kept bytes end.
    uint64_t u64Kept = NewOffset(a_layout, a_layout.u64KeepEnd);
    a_pplacement->u32Shnum = a_elfimage.u32Shnum + (blAdd ? 1 : 0);
    bool blExtended = GetU16(a_elfimage.pu8Image + offsetof(Elf64_Ehdr, e_shnum)) == 0;
    // Without extended numbering the count must stay below SHN_LORESERVE, because e_shnum values
    // from there up have reserved meanings.
    if (!blExtended && a_pplacement->u32Shnum >= SHN_LORESERVE) {
        return Refuse(OS_STS_FAIL, "too many sections", a_ppszWhy);
    }
    uint64_t u64Next = u64Kept;
    if (blAdd) {
        a_pplacement->u64Names = u64Next;
        u64Next += SectionAt(a_elfimage, a_elfimage.u32Shstrndx).u64Size + sizeof(OS_PLATRES_SECTIONNAME);
    }
    // E.g. a kept end of 0x1003 with no added section puts the resources at 0x1008; a 0x51-byte
    // section then puts the headers at AlignUp(0x1059, 8) = 0x1060.
    a_pplacement->u64Resources = AlignUp(u64Next, kRecordAlign);
    a_pplacement->u64Headers = AlignUp(a_pplacement->u64Resources + a_sizetSection, kRecordAlign);
    a_pplacement->u64Total = a_pplacement->u64Headers + uint64_t{a_pplacement->u32Shnum} * kShdrSize;
    return OS_STS_SUCCESS;
}

EOSSTS CheckUpdate(const ElfImage &a_elfimage, const char *a_szName, const char **a_ppszWhy)
{
    // The name and its terminator must fit the record's name field.
    if (a_szName == nullptr || a_szName[0] == '\0' || strlen(a_szName) >= OS_PLATRES_NAMESIZE) {
        return Refuse(OS_STS_FAIL, "resource name empty or of 64 bytes or more", a_ppszWhy);
    }
    if (a_elfimage.u64Shoff == 0 || a_elfimage.u32Shstrndx == SHN_UNDEF) {
        return Refuse(OS_STS_FAIL, "no section header table", a_ppszWhy);
    }
    // A loaded resource section would be data in a segment, which the rewrite never moves, so it
    // is refused.
    if (a_elfimage.u32Resndx != 0 && (SectionAt(a_elfimage, a_elfimage.u32Resndx).u64Flags & SHF_ALLOC) != 0) {
        return Refuse(OS_STS_FAIL, "resource section is loaded", a_ppszWhy);
    }
    // A name past the table's end would point into the name a write appends.
    uint64_t u64Names = SectionAt(a_elfimage, a_elfimage.u32Shstrndx).u64Size;
    for (uint32_t u32Index = 1; u32Index < a_elfimage.u32Shnum; ++u32Index) {
        if (SectionAt(a_elfimage, u32Index).u32Name >= u64Names) {
            return Refuse(OS_STS_FAIL, "a section name lies outside the name table", a_ppszWhy);
        }
    }
    return OS_STS_SUCCESS;
}

} // namespace

// Clears the output first, so every failure leaves a zeroed section; OS_STS_NOTFOUND means a valid
// ELF file without a resource section.
EOSSTS OsPlatResParse(const uint8_t *a_pu8Image, size_t a_sizetImage, OsPlatResSection *a_posplatressection,
                      const char **a_ppszWhy)
{
    if (a_posplatressection == nullptr) {
        return Refuse(OS_STS_BADARG, "no section record", a_ppszWhy);
    }
    *a_posplatressection = OsPlatResSection{};
    ElfImage elfimage;
    EOSSTS eossts = ParseElf(a_pu8Image, a_sizetImage, &elfimage, a_ppszWhy);
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    return ParseResources(elfimage, a_posplatressection, a_ppszWhy);
}

// The cursor must be non-null. A zeroed cursor starts at the first record, and any offset below
// the header is moved up to it. Nothing is checked here: the section must come from
// OsPlatResParse, and a cursor advanced only by this function then stays inside it. The record's
// pointers point into the section's bytes.
bool OsPlatResNext(const OsPlatResSection *a_posplatressection, OsPlatResCursor *a_posplatrescursor,
                   OsPlatResRecord *a_posplatresrecord)
{
    if (a_posplatressection == nullptr || a_posplatrescursor->u32Index >= a_posplatressection->u32Count) {
        return false;
    }
    if (a_posplatrescursor->sizetOffset < OS_PLATRES_HEADERSIZE) {
        a_posplatrescursor->sizetOffset = OS_PLATRES_HEADERSIZE;
    }
    const uint8_t *pu8Record = a_posplatressection->pu8Data + a_posplatrescursor->sizetOffset;
    a_posplatresrecord->pszName = reinterpret_cast<const char *>(pu8Record);
    a_posplatresrecord->u32Kind = GetU32(pu8Record + 64);
    a_posplatresrecord->u64Size = GetU64(pu8Record + 72);
    a_posplatresrecord->pu8Data = pu8Record + OS_PLATRES_RECORDSIZE;
    a_posplatrescursor->sizetOffset += RecordBytes(a_posplatresrecord->u64Size);
    a_posplatrescursor->u32Index += 1;
    return true;
}

bool OsPlatResFind(const OsPlatResSection *a_posplatressection, const char *a_szName, uint32_t a_u32Kind,
                   OsPlatResRecord *a_posplatresrecord)
{
    // A null name matches nothing; otherwise the first record matching both name and kind is
    // returned.
    if (a_szName == nullptr) {
        return false;
    }
    OsPlatResCursor osplatrescursor{};
    OsPlatResRecord osplatresrecord;
    while (OsPlatResNext(a_posplatressection, &osplatrescursor, &osplatresrecord)) {
        if (Matches(osplatresrecord, a_szName, a_u32Kind)) {
            *a_posplatresrecord = osplatresrecord;
            return true;
        }
    }
    return false;
}

// Owns the read-only mapping; the section and any record taken from it point into pvMap and stay
// valid until OsPlatResModuleClose.
struct OsPlatResModule {
    void *pvMap;
    size_t sizetMap;
    OsPlatResSection osplatressection;
};

EOSSTS OsPlatResModuleOpen(const char *a_szPath, OsPlatResModule **a_ppmodule, const char **a_ppszWhy)
{
    if (a_ppmodule == nullptr) {
        return Refuse(OS_STS_BADARG, "no module pointer", a_ppszWhy);
    }
    *a_ppmodule = nullptr;
    // A null path opens the running program's own file.
    int hFile = open(a_szPath == nullptr ? "/proc/self/exe" : a_szPath, O_RDONLY | O_CLOEXEC);
    if (hFile < 0) {
        return Refuse(OsPlatStsFromErrno(errno), "cannot be opened", a_ppszWhy);
    }
    struct stat statFile;
    // A failed fstat, a file that is not regular, or an empty file all count as not an ELF file.
    if (fstat(hFile, &statFile) != 0 || !S_ISREG(statFile.st_mode) || statFile.st_size <= 0) {
        close(hFile);
        return Refuse(OS_STS_BADARG, "not an ELF file", a_ppszWhy);
    }
    size_t sizetMap = static_cast<size_t>(statFile.st_size);
    void *pvMap = mmap(nullptr, sizetMap, PROT_READ, MAP_PRIVATE, hFile, 0);
    // errno is saved before close can change it; the mapping outlives the closed descriptor.
    int lErrno = errno;
    close(hFile);
    if (pvMap == MAP_FAILED) {
        return Refuse(OsPlatStsFromErrno(lErrno), "cannot be mapped", a_ppszWhy);
    }
    OsPlatResSection osplatressection;
    EOSSTS eossts = OsPlatResParse(static_cast<const uint8_t *>(pvMap), sizetMap, &osplatressection, a_ppszWhy);
    // A file without a resource section still opens, with an empty section.
    if (eossts != OS_STS_SUCCESS && eossts != OS_STS_NOTFOUND) {
        munmap(pvMap, sizetMap);
        return eossts;
    }
    OsPlatResModule *pmodule = static_cast<OsPlatResModule *>(calloc(1, sizeof(OsPlatResModule)));
    if (pmodule == nullptr) {
        munmap(pvMap, sizetMap);
        return Refuse(OsPlatStsFromErrno(ENOMEM), "out of memory", a_ppszWhy);
    }
    pmodule->pvMap = pvMap;
    pmodule->sizetMap = sizetMap;
    pmodule->osplatressection = osplatressection;
    *a_ppmodule = pmodule;
    return OS_STS_SUCCESS;
}

void OsPlatResModuleClose(OsPlatResModule *a_pmodule)
{
    // Null is accepted. Closing unmaps the file, so records taken from it must not be used
    // afterwards.
    if (a_pmodule == nullptr) {
        return;
    }
    munmap(a_pmodule->pvMap, a_pmodule->sizetMap);
    free(a_pmodule);
}

const OsPlatResSection *OsPlatResModuleSection(const OsPlatResModule *a_pmodule)
{
    return a_pmodule == nullptr ? nullptr : &a_pmodule->osplatressection;
}

// Parses and checks the image, reads the old records and refuses to remove one that is missing. It
// then plans the cuts, builds the section, places the parts and assembles the output. On success
// the caller owns *a_ppu8Out, allocated with calloc; on failure neither output is written.
EOSSTS OsPlatResUpdate(const uint8_t *a_pu8Image, size_t a_sizetImage, const char *a_szName, uint32_t a_u32Kind,
                       const void *a_pvData, size_t a_sizetData, uint8_t **a_ppu8Out, size_t *a_psizetOut,
                       const char **a_ppszWhy)
{
    ElfImage elfimage;
    EOSSTS eossts = ParseElf(a_pu8Image, a_sizetImage, &elfimage, a_ppszWhy);
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    eossts = CheckUpdate(elfimage, a_szName, a_ppszWhy);
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    OsPlatResSection osplatressection;
    eossts = ParseResources(elfimage, &osplatressection, a_ppszWhy);
    if (eossts != OS_STS_SUCCESS && eossts != OS_STS_NOTFOUND) {
        return eossts;
    }
    OsPlatResRecord osplatresrecord;
    bool blRemove = a_pvData == nullptr || a_sizetData == 0;
    // Removal needs a match; adding or replacing does not.
    if (blRemove && !OsPlatResFind(&osplatressection, a_szName, a_u32Kind, &osplatresrecord)) {
        return Refuse(OS_STS_NOTFOUND, "no such resource", a_ppszWhy);
    }
    Layout layout;
    // A file without a resource section gets one added, which also grows the name table.
    eossts = PlanLayout(elfimage, elfimage.u32Resndx == 0, &layout, a_ppszWhy);
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    size_t sizetSection = 0;
    uint8_t *pu8Section = BuildSection(osplatressection, a_szName, a_u32Kind, a_pvData, a_sizetData, &sizetSection);
    Placement placement{};
    eossts = pu8Section == nullptr ? Refuse(OsPlatStsFromErrno(ENOMEM), "out of memory", a_ppszWhy)
                                   : PlaceParts(elfimage, layout, sizetSection, &placement, a_ppszWhy);
    // calloc zeroes the alignment gaps between the appended parts.
    uint8_t *pu8Out = eossts == OS_STS_SUCCESS ? static_cast<uint8_t *>(calloc(1, placement.u64Total)) : nullptr;
    if (pu8Out == nullptr) {
        free(pu8Section);
        return eossts != OS_STS_SUCCESS ? eossts : Refuse(OsPlatStsFromErrno(ENOMEM), "out of memory", a_ppszWhy);
    }
    CopyKept(elfimage, layout, pu8Out);
    if (elfimage.u32Resndx == 0) {
        ElfSection elfsectionNames = SectionAt(elfimage, elfimage.u32Shstrndx);
        // The copied name table gets the new name appended at its old size, which is the sh_name
        // WriteHeaders gives the new section.
        memcpy(pu8Out + placement.u64Names, a_pu8Image + elfsectionNames.u64Offset, elfsectionNames.u64Size);
        memcpy(pu8Out + placement.u64Names + elfsectionNames.u64Size, OS_PLATRES_SECTIONNAME,
               sizeof(OS_PLATRES_SECTIONNAME));
    }
    memcpy(pu8Out + placement.u64Resources, pu8Section, sizetSection);
    free(pu8Section);
    // The headers come last since they point at the parts placed above.
    WriteHeaders(elfimage, layout, placement, sizetSection, pu8Out);
    *a_ppu8Out = pu8Out;
    *a_psizetOut = placement.u64Total;
    return OS_STS_SUCCESS;
}

EOSSTS OsPlatResReplaceFile(const char *a_szPath, const OsPlatResPiece *a_aposplatrespiece, size_t a_sizetPieces)
{
    // A program is rewritten where it lies, so a link to it is followed on
    // purpose; a missing program is not made.
    char szTarget[PATH_MAX];
    // The path is resolved first so that the file it names is replaced, not the link; a null path
    // reports EINVAL.
    if (a_szPath == nullptr || realpath(a_szPath, szTarget) == nullptr) {
        return OsPlatStsFromErrno(a_szPath == nullptr ? EINVAL : errno);
    }
    OsPlatReplace osplatreplace;
    EOSSTS eossts = OsPlatReplaceBegin(szTarget, 0, 0, &osplatreplace);
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    // The pieces are written in order, and OsPlatReplaceCommit's status is the result.
    for (size_t sizetIndex = 0; sizetIndex < a_sizetPieces; ++sizetIndex) {
        OsPlatReplaceWrite(&osplatreplace, a_aposplatrespiece[sizetIndex].pvData,
                           a_aposplatrespiece[sizetIndex].sizetSize);
    }
    return OsPlatReplaceCommit(&osplatreplace);
}
