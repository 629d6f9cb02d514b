/*
 * Checks the reading and rewriting of a resource section held in an ELF file. MakeElf builds small
 * 64-bit little-endian images in memory and SectionBytes lays out the section's records, so a test
 * can damage or inspect single fields with PutLe and GetLe. OsPlatResParse turns an image into an
 * OsPlatResSection, whose records are walked with OsPlatResNext or looked up with OsPlatResFind.
 * OsPlatResUpdate writes a new image into a buffer the caller frees. The last tests use a program
 * built with resources, opened through OsPlatResModuleOpen, and OsPlatResReplaceFile writing a
 * file from pieces.
 */
#include "moduleres.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "os_testenv.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Writes the low a_sizetWidth bytes of the value, least significant first: 0x0102 with width 2
// becomes the bytes 02 01. The vector must already reach offset plus width.
void PutLe(Bytes &a_au8, size_t a_sizetOffset, uint64_t a_u64Value, size_t a_sizetWidth)
{
    for (size_t sizetIndex = 0; sizetIndex < a_sizetWidth; ++sizetIndex) {
        a_au8[a_sizetOffset + sizetIndex] = static_cast<uint8_t>(a_u64Value >> (8 * sizetIndex));
    }
}

// Reads from the highest byte down, so each shift moves the bytes already read upward: the bytes
// 02 01 give back 0x0102.
uint64_t GetLe(const Bytes &a_au8, size_t a_sizetOffset, size_t a_sizetWidth)
{
    uint64_t u64Value = 0;
    for (size_t sizetIndex = a_sizetWidth; sizetIndex > 0; --sizetIndex) {
        u64Value = (u64Value << 8) | a_au8[a_sizetOffset + sizetIndex - 1];
    }
    return u64Value;
}

// Grows the vector by the width and writes the value into the new tail.
void AppendLe(Bytes &a_au8, uint64_t a_u64Value, size_t a_sizetWidth)
{
    a_au8.resize(a_au8.size() + a_sizetWidth);
    PutLe(a_au8, a_au8.size() - a_sizetWidth, a_u64Value, a_sizetWidth);
}

// Rounds the size up to a multiple of a_sizetAlign with zero bytes, for example 101 to 104 with 8.
// The alignment must not be zero.
void PadTo(Bytes &a_au8, size_t a_sizetAlign)
{
    a_au8.resize((a_au8.size() + a_sizetAlign - 1) / a_sizetAlign * a_sizetAlign, 0);
}

// One resource as the tests write and compare it: name, kind and data bytes.
struct TestRecord {
    std::string szName;
    uint32_t u32Kind;
    std::string szData;
};

// The section's bytes as its layout states them.
Bytes SectionBytes(const std::vector<TestRecord> &a_atestrecord)
{
    // The section opens with 8 magic bytes, a 4-byte record count and 4 zero bytes, 16 bytes in
    // all.
    Bytes au8{'Z', 'V', 'S', 'R', 'E', 'S', '0', '1'};
    AppendLe(au8, a_atestrecord.size(), 4);
    AppendLe(au8, 0, 4);
    for (const TestRecord &testrecord : a_atestrecord) {
        size_t sizetName = au8.size();
        // Each record is a 64-byte zero-filled name field, a 4-byte kind, 4 zero bytes and an
        // 8-byte data size. That makes an 80-byte header, followed by the data padded to 8.
        au8.resize(sizetName + 64, 0);
        memcpy(au8.data() + sizetName, testrecord.szName.data(), testrecord.szName.size());
        AppendLe(au8, testrecord.u32Kind, 4);
        AppendLe(au8, 0, 4);
        AppendLe(au8, testrecord.szData.size(), 8);
        au8.insert(au8.end(), testrecord.szData.begin(), testrecord.szData.end());
        PadTo(au8, 8);
    }
    return au8;
}

// One section for MakeElf: name, sh_type, sh_flags, alignment and content. An alignment of 0
// places the bytes as if it were 1.
struct TestSection {
    std::string szName;
    uint32_t u32Type;
    uint64_t u64Flags;
    uint64_t u64Align;
    Bytes au8Data;
};

// Offsets of e_shoff, e_shnum and e_shstrndx in the 64-bit ELF header, then the sh_type values for
// program data, a string table and a section without file bytes.
constexpr size_t kShoff = 40;
constexpr size_t kShnum = 60;
constexpr size_t kShstrndx = 62;
constexpr uint32_t kProgbits = 1;
constexpr uint32_t kStrtab = 3;
constexpr uint32_t kNobits = 8;

// A small 64-bit ELF image: the header, one loaded segment over the header
// and program header, the sections in the order given, the name table, and
// the section headers (null, the given ones, the name table).
Bytes MakeElf(const std::vector<TestSection> &a_atestsection)
{
    // 120 bytes hold the 64-byte ELF header followed by one 56-byte program header.
    Bytes au8(120, 0);
    // The magic, then class 2 for 64-bit, data 1 for little-endian and version 1.
    const uint8_t au8Ident[] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
    memcpy(au8.data(), au8Ident, sizeof(au8Ident));
    PutLe(au8, 16, 2, 2);  // ET_EXEC
    PutLe(au8, 18, 62, 2); // x86-64
    PutLe(au8, 20, 1, 4);
    PutLe(au8, 32, 64, 8); // e_phoff
    // e_ehsize 64, e_phentsize 56, e_phnum 1 and e_shentsize 64.
    PutLe(au8, 52, 64, 2);
    PutLe(au8, 54, 56, 2);
    PutLe(au8, 56, 1, 2);
    PutLe(au8, 58, 64, 2);
    PutLe(au8, 64, 1, 4);   // PT_LOAD
    // p_filesz and p_memsz of 120 load only the two headers, so every section lies behind the
    // loaded data; au8Covered below widens the segment to show the difference.
    PutLe(au8, 64 + 32, 120, 8);
    PutLe(au8, 64 + 40, 120, 8);
    // A leading zero byte makes name offset 0, used by the null header, read as an empty name.
    std::string szNames(1, '\0');
    std::vector<uint64_t> au64Offset;
    std::vector<uint32_t> au32Name;
    for (const TestSection &testsection : a_atestsection) {
        au32Name.push_back(static_cast<uint32_t>(szNames.size()));
        szNames += testsection.szName + '\0';
        // Each section's bytes start at the next multiple of its alignment; au64Offset keeps that
        // offset for its header.
        PadTo(au8, testsection.u64Align == 0 ? 1 : testsection.u64Align);
        au64Offset.push_back(au8.size());
        au8.insert(au8.end(), testsection.au8Data.begin(), testsection.au8Data.end());
    }
    uint32_t u32NamesName = static_cast<uint32_t>(szNames.size());
    szNames += std::string(".shstrtab") + '\0';
    uint64_t u64Names = au8.size();
    au8.insert(au8.end(), szNames.begin(), szNames.end());
    PadTo(au8, 8);
    uint64_t u64Shoff = au8.size();
    // The header list is the zeroed null header at index 0, the given sections at 1..n, and the
    // name table last. With one given section that gives 3 headers and e_shstrndx 2.
    size_t sizetShnum = a_atestsection.size() + 2;
    au8.resize(au8.size() + sizetShnum * 64, 0);
    for (size_t sizetIndex = 0; sizetIndex < a_atestsection.size(); ++sizetIndex) {
        size_t sizetHeader = u64Shoff + (sizetIndex + 1) * 64;
        const TestSection &testsection = a_atestsection[sizetIndex];
        PutLe(au8, sizetHeader, au32Name[sizetIndex], 4);
        PutLe(au8, sizetHeader + 4, testsection.u32Type, 4);
        PutLe(au8, sizetHeader + 8, testsection.u64Flags, 8);
        PutLe(au8, sizetHeader + 24, au64Offset[sizetIndex], 8);
        PutLe(au8, sizetHeader + 32, testsection.au8Data.size(), 8);
        PutLe(au8, sizetHeader + 48, testsection.u64Align, 8);
    }
    size_t sizetNamesHeader = u64Shoff + (sizetShnum - 1) * 64;
    PutLe(au8, sizetNamesHeader, u32NamesName, 4);
    PutLe(au8, sizetNamesHeader + 4, kStrtab, 4);
    PutLe(au8, sizetNamesHeader + 24, u64Names, 8);
    PutLe(au8, sizetNamesHeader + 32, szNames.size(), 8);
    // The name table's header gets sh_offset, sh_size and an alignment of 1, with the string-table
    // type set above.
    PutLe(au8, sizetNamesHeader + 48, 1, 8);
    PutLe(au8, kShoff, u64Shoff, 8);
    PutLe(au8, kShnum, sizetShnum, 2);
    PutLe(au8, kShstrndx, sizetShnum - 1, 2);
    return au8;
}

// A .zvsres section of program-data type, with no flags and aligned to 8, holding the given
// records.
TestSection ResourceSection(const std::vector<TestRecord> &a_atestrecord)
{
    return {".zvsres", kProgbits, 0, 8, SectionBytes(a_atestrecord)};
}

// The data strings are built with explicit lengths, so zero bytes inside them are kept. These
// three records make a 280-byte section: 16 + (80 + 5 → 88) + (80 + 8) + (80 + 8).
const std::vector<TestRecord> kRecords = {
    {"GREETING", OS_PLATRES_RAWDATA, "hello"},
    {"Payload", OS_PLATRES_RAWDATA, std::string("\0\1\2\3\4\5\6\7", 8)},
    {OS_PLATRES_VERSIONNAME, OS_PLATRES_VERSION, std::string("\1\0\2\0\3\0\4\0", 8)},
};

// Index 1 is the first given section, since 0 is the null header.
size_t SectionHeader(const Bytes &a_au8, size_t a_sizetIndex)
{
    return GetLe(a_au8, kShoff, 8) + a_sizetIndex * 64;
}

// The section's content offset, read from its header.
size_t SectionOffset(const Bytes &a_au8, size_t a_sizetIndex)
{
    return GetLe(a_au8, SectionHeader(a_au8, a_sizetIndex) + 24, 8);
}

// Walks with OsPlatResNext from a zeroed cursor until it answers false. Each record's data is
// copied by u64Size, so embedded zero bytes survive.
std::vector<TestRecord> RecordsOf(const OsPlatResSection &a_osplatressection)
{
    std::vector<TestRecord> atestrecord;
    OsPlatResCursor osplatrescursor{};
    OsPlatResRecord osplatresrecord;
    while (OsPlatResNext(&a_osplatressection, &osplatrescursor, &osplatresrecord)) {
        atestrecord.push_back({osplatresrecord.pszName, osplatresrecord.u32Kind,
                               std::string(reinterpret_cast<const char *>(osplatresrecord.pu8Data),
                                           osplatresrecord.u64Size)});
    }
    return atestrecord;
}

// A failed parse is reported as a non-fatal failure, and the walk still runs on the section the
// parse left behind.
std::vector<TestRecord> ParseRecords(const Bytes &a_au8)
{
    OsPlatResSection osplatressection;
    const char *pszWhy = "";
    EXPECT_EQ(OsPlatResParse(a_au8.data(), a_au8.size(), &osplatressection, &pszWhy), OS_STS_SUCCESS) << pszWhy;
    return RecordsOf(osplatressection);
}

// Field-by-field equality, so EXPECT_EQ can compare whole record vectors.
bool operator==(const TestRecord &a_testrecord1, const TestRecord &a_testrecord2)
{
    return a_testrecord1.szName == a_testrecord2.szName && a_testrecord1.u32Kind == a_testrecord2.u32Kind &&
           a_testrecord1.szData == a_testrecord2.szData;
}

// Writes a raw-data record through OsPlatResUpdate and checks its status and, when given, its
// reason text. Empty data goes in as a null pointer; the tests use that to remove a record. The
// output buffer is copied into the returned vector and released with free.
Bytes Update(const Bytes &a_au8, const char *a_szName, const std::string &a_szData, EOSSTS a_eosstsExpected,
             const char *a_szWhyExpected = nullptr)
{
    uint8_t *pu8Out = nullptr;
    size_t sizetOut = 0;
    const char *pszWhy = "";
    EOSSTS eossts = OsPlatResUpdate(a_au8.data(), a_au8.size(), a_szName, OS_PLATRES_RAWDATA,
                                    a_szData.empty() ? nullptr : a_szData.data(), a_szData.size(), &pu8Out,
                                    &sizetOut, &pszWhy);
    EXPECT_EQ(eossts, a_eosstsExpected) << pszWhy;
    if (a_szWhyExpected != nullptr) {
        EXPECT_STREQ(pszWhy, a_szWhyExpected);
    }
    Bytes au8Out(pu8Out, pu8Out + sizetOut);
    free(pu8Out);
    return au8Out;
}

} // namespace

TEST(ModuleRes, RecordsComeInOrderAndMatchWithoutCase)
{
    Bytes au8 = MakeElf({ResourceSection(kRecords)});
    EXPECT_EQ(ParseRecords(au8), kRecords);
    OsPlatResSection osplatressection;
    ASSERT_EQ(OsPlatResParse(au8.data(), au8.size(), &osplatressection, nullptr), OS_STS_SUCCESS);
    OsPlatResRecord osplatresrecord;
    // Names are compared without case: "payLOAD" finds "Payload".
    ASSERT_TRUE(OsPlatResFind(&osplatressection, "payLOAD", OS_PLATRES_RAWDATA, &osplatresrecord));
    EXPECT_EQ(osplatresrecord.u64Size, 8u);
    // The kind must match too, so the version name looked up as raw data is not found.
    EXPECT_FALSE(OsPlatResFind(&osplatressection, OS_PLATRES_VERSIONNAME, OS_PLATRES_RAWDATA, &osplatresrecord));
    // A prefix of a stored name does not match.
    EXPECT_FALSE(OsPlatResFind(&osplatressection, "PAYLOA", OS_PLATRES_RAWDATA, &osplatresrecord));
}

TEST(ModuleRes, ImageWithoutSectionHasNone)
{
    Bytes au8 = MakeElf({{".comment", kProgbits, 0, 1, Bytes{'x', 0}}});
    OsPlatResSection osplatressection;
    EXPECT_EQ(OsPlatResParse(au8.data(), au8.size(), &osplatressection, nullptr), OS_STS_NOTFOUND);
    // Even on NOTFOUND the section is filled in, with no records.
    EXPECT_EQ(osplatressection.u32Count, 0u);
    // A resource section with no records parses successfully, unlike an image without the section.
    Bytes au8Empty = MakeElf({ResourceSection({})});
    EXPECT_TRUE(ParseRecords(au8Empty).empty());
}

TEST(ModuleRes, DamagedImagesAreRefused)
{
    struct Case {
        const char *szWhat;
        std::function<void(Bytes &)> pfnDamage;
        EOSSTS eossts;
        const char *szWhy;
    };
    // Offsets within the resource section (header 1 holds it).
    auto atSection = [](Bytes &a_au8, size_t a_sizetField, uint64_t a_u64Value, size_t a_sizetWidth) {
        PutLe(a_au8, SectionOffset(a_au8, 1) + a_sizetField, a_u64Value, a_sizetWidth);
    };
    // The section-size case uses a size that overflows when added to the offset, so a range check
    // that wraps would let it through.
    auto atHeader = [](Bytes &a_au8, size_t a_sizetField, uint64_t a_u64Value, size_t a_sizetWidth) {
        PutLe(a_au8, SectionHeader(a_au8, 1) + a_sizetField, a_u64Value, a_sizetWidth);
    };
    // Each case damages one field. Inside the section, the record count is at 8 (3 records, raised
    // to 4), the first name at 16 and its data size at 16 + 72. A name-table index of 9 exceeds
    // the image's 3 headers. Header 2 is the name table, whose type is changed.
    const Case acase[] = {
        {"magic", [](Bytes &a_au8) { a_au8[1] = 'e'; }, OS_STS_BADARG, "not an ELF file"},
        {"32-bit", [](Bytes &a_au8) { a_au8[4] = 1; }, OS_STS_BADARG, "not a 64-bit little-endian ELF file"},
        {"big-endian", [](Bytes &a_au8) { a_au8[5] = 2; }, OS_STS_BADARG, "not a 64-bit little-endian ELF file"},
        {"header cut", [](Bytes &a_au8) { a_au8.resize(63); }, OS_STS_BADARG, "not an ELF file"},
        {"headers beyond", [](Bytes &a_au8) { PutLe(a_au8, kShoff, a_au8.size() - 10, 8); }, OS_STS_FAIL,
         "section headers lie outside the file"},
        {"header count", [](Bytes &a_au8) { PutLe(a_au8, kShnum, 0xfeff, 2); }, OS_STS_FAIL,
         "section headers lie outside the file"},
        {"header size", [](Bytes &a_au8) { PutLe(a_au8, 58, 40, 2); }, OS_STS_FAIL, "section header size is not 64"},
        {"name table index", [](Bytes &a_au8) { PutLe(a_au8, kShstrndx, 9, 2); }, OS_STS_FAIL,
         "section name table index out of range"},
        {"name table type", [](Bytes &a_au8) { PutLe(a_au8, SectionHeader(a_au8, 2) + 4, kProgbits, 4); },
         OS_STS_FAIL, "section name table is damaged"},
        {"program headers", [](Bytes &a_au8) { PutLe(a_au8, 56, 0xffff, 2); }, OS_STS_FAIL,
         "program headers lie outside the file"},
        {"section offset", [&](Bytes &a_au8) { atHeader(a_au8, 24, a_au8.size(), 8); }, OS_STS_FAIL,
         "resource section lies outside the file"},
        {"section size", [&](Bytes &a_au8) { atHeader(a_au8, 32, UINT64_MAX - 8, 8); }, OS_STS_FAIL,
         "resource section lies outside the file"},
        {"no bytes", [&](Bytes &a_au8) { atHeader(a_au8, 4, kNobits, 4); }, OS_STS_FAIL,
         "resource section holds no file bytes"},
        {"section magic", [&](Bytes &a_au8) { atSection(a_au8, 7, '2', 1); }, OS_STS_FAIL,
         "resource section has no header"},
        {"record count", [&](Bytes &a_au8) { atSection(a_au8, 8, 4, 4); }, OS_STS_FAIL,
         "resource count exceeds the section"},
        {"data size", [&](Bytes &a_au8) { atSection(a_au8, 16 + 72, UINT64_MAX - 3, 8); }, OS_STS_FAIL,
         "resource data exceeds the section"},
        // The section holds 280 bytes, 184 of them behind the first record header.
        {"data past end", [&](Bytes &a_au8) { atSection(a_au8, 16 + 72, 185, 8); }, OS_STS_FAIL,
         "resource data exceeds the section"},
        {"name unterminated", [&](Bytes &a_au8) { memset(&a_au8[SectionOffset(a_au8, 1) + 16], 'N', 64); },
         OS_STS_FAIL, "resource name empty or not terminated"},
        {"name empty", [&](Bytes &a_au8) { atSection(a_au8, 16, 0, 1); }, OS_STS_FAIL,
         "resource name empty or not terminated"},
    };
    // Every case starts from a fresh image, so no damage carries over to the next case.
    for (const Case &testcase : acase) {
        Bytes au8 = MakeElf({ResourceSection(kRecords)});
        testcase.pfnDamage(au8);
        OsPlatResSection osplatressection;
        const char *pszWhy = "";
        EXPECT_EQ(OsPlatResParse(au8.data(), au8.size(), &osplatressection, &pszWhy), testcase.eossts)
            << testcase.szWhat;
        EXPECT_STREQ(pszWhy, testcase.szWhy) << testcase.szWhat;
        // A refused image leaves the section with no records, whichever check failed.
        EXPECT_EQ(osplatressection.u32Count, 0u) << testcase.szWhat;
    }
}

TEST(ModuleRes, EveryCutOfAnImageIsReadWithinItsBytes)
{
    Bytes au8Whole = MakeElf({ResourceSection(kRecords)});
    // Every prefix shorter than the whole image, down to 0 bytes, must be refused; the section
    // headers sit at the end, so any cut removes part of them.
    for (size_t sizetCut = 0; sizetCut < au8Whole.size(); ++sizetCut) {
        // A copy of exactly that length, so that a read past it is caught.
        Bytes au8(au8Whole.begin(), au8Whole.begin() + static_cast<std::ptrdiff_t>(sizetCut));
        OsPlatResSection osplatressection;
        EOSSTS eossts = OsPlatResParse(au8.data(), au8.size(), &osplatressection, nullptr);
        // Only a failing status is required, since the reason varies with where the cut falls.
        EXPECT_NE(eossts, OS_STS_SUCCESS) << sizetCut;
    }
}

TEST(ModuleRes, UpdateAddsReplacesAndRemoves)
{
    // The image has no resource section, so the first update must add one.
    Bytes au8 = MakeElf({{".comment", kProgbits, 0, 1, Bytes{'c', 0}}});
    // The ELF header and program header, kept to compare after the updates.
    Bytes au8Loaded(au8.begin(), au8.begin() + 120);

    au8 = Update(au8, "FIRST", "one", OS_STS_SUCCESS);
    EXPECT_EQ(ParseRecords(au8), (std::vector<TestRecord>{{"FIRST", OS_PLATRES_RAWDATA, "one"}}));
    au8 = Update(au8, "Second", "two", OS_STS_SUCCESS);
    // Updating by "first" keeps the stored spelling "FIRST" and its place in front of "Second".
    au8 = Update(au8, "first", "a longer first block", OS_STS_SUCCESS);
    EXPECT_EQ(ParseRecords(au8), (std::vector<TestRecord>{{"FIRST", OS_PLATRES_RAWDATA, "a longer first block"},
                                                          {"Second", OS_PLATRES_RAWDATA, "two"}}));
    au8 = Update(au8, "FIRST", "1", OS_STS_SUCCESS);
    // Empty data removes the record, and removing it a second time fails.
    au8 = Update(au8, "SECOND", "", OS_STS_SUCCESS);
    EXPECT_EQ(ParseRecords(au8), (std::vector<TestRecord>{{"FIRST", OS_PLATRES_RAWDATA, "1"}}));
    Update(au8, "SECOND", "", OS_STS_NOTFOUND, "no such resource");

    // The loaded bytes stay where they were; only the header's section
    // table fields change.
    for (size_t sizetIndex = 0; sizetIndex < au8Loaded.size(); ++sizetIndex) {
        // Only e_shoff and the low byte of e_shnum may change. e_shstrndx at 62 is compared too,
        // so the name table keeps header index 2, and the added section's header must come after
        // it.
        bool blSectionField = (sizetIndex >= kShoff && sizetIndex < kShoff + 8) || sizetIndex == kShnum;
        if (!blSectionField) {
            EXPECT_EQ(au8[sizetIndex], au8Loaded[sizetIndex]) << sizetIndex;
        }
    }
    // The other section keeps its bytes.
    EXPECT_EQ(au8[SectionOffset(au8, 1)], 'c');
}

TEST(ModuleRes, RepeatedUpdatesDoNotGrowTheFile)
{
    // A .symtab section sits behind the resource section, so the resource section cannot grow
    // where it is.
    Bytes au8 = MakeElf({ResourceSection(kRecords), {".symtab", kProgbits, 0, 8, Bytes(24, 's')}});
    au8 = Update(au8, "GREETING", "hello again", OS_STS_SUCCESS);
    Bytes au8Second = Update(au8, "GREETING", "hello again", OS_STS_SUCCESS);
    Bytes au8Third = Update(au8Second, "GREETING", "hello again", OS_STS_SUCCESS);
    // An equal size after the second update shows that writing the same data again reuses the
    // space instead of adding a copy. The third output also matches byte for byte.
    EXPECT_EQ(au8Second.size(), au8.size());
    EXPECT_EQ(au8Third, au8Second);
}

TEST(ModuleRes, SectionsBehindKeepBytesAndAlignment)
{
    // Bytes 1..40 make any shift or cut of the section visible.
    Bytes au8Symbols(40);
    for (size_t sizetIndex = 0; sizetIndex < au8Symbols.size(); ++sizetIndex) {
        au8Symbols[sizetIndex] = static_cast<uint8_t>(sizetIndex + 1);
    }
    Bytes au8 = MakeElf({ResourceSection(kRecords), {".symtab", kProgbits, 0, 32, au8Symbols}});
    Bytes au8Out = Update(au8, "payload", std::string(300, 'p'), OS_STS_SUCCESS);
    size_t sizetSymbols = SectionOffset(au8Out, 2);
    EXPECT_EQ(sizetSymbols % 32, 0u);
    // The section behind moves to a lower offset than before, yet stays on a multiple of 32 and
    // keeps its bytes.
    EXPECT_LT(sizetSymbols, SectionOffset(au8, 2));
    EXPECT_EQ(Bytes(au8Out.begin() + static_cast<std::ptrdiff_t>(sizetSymbols),
                    au8Out.begin() + static_cast<std::ptrdiff_t>(sizetSymbols + au8Symbols.size())),
              au8Symbols);
    std::vector<TestRecord> atestrecord = kRecords;
    // Only the payload's data changes; its stored name and the record order stay.
    atestrecord[1].szData = std::string(300, 'p');
    EXPECT_EQ(ParseRecords(au8Out), atestrecord);
}

TEST(ModuleRes, UpdatesThatWouldBreakTheFileAreRefused)
{
    Bytes au8 = MakeElf({ResourceSection(kRecords)});
    // The name field is 64 bytes and needs a terminator, so names of 64 bytes and empty names are
    // refused.
    Update(au8, std::string(64, 'N').c_str(), "x", OS_STS_FAIL, "resource name empty or of 64 bytes or more");
    Update(au8, "", "x", OS_STS_FAIL, "resource name empty or of 64 bytes or more");

    Bytes au8Loaded = au8;
    // SHF_ALLOC (2) in sh_flags marks the section as loaded.
    PutLe(au8Loaded, SectionHeader(au8Loaded, 1) + 8, 2, 8); // SHF_ALLOC
    Update(au8Loaded, "NEW", "x", OS_STS_FAIL, "resource section is loaded");

    Bytes au8Covered = au8;
    // p_filesz now reaches up to the three 64-byte section headers at the end, so the resource
    // section lies inside the loaded range.
    PutLe(au8Covered, 64 + 32, au8Covered.size() - 64 * 3, 8); // the segment reaches over the section
    Update(au8Covered, "NEW", "x", OS_STS_FAIL, "resource section lies in front of loaded data");

    Bytes au8NoHeaders = au8;
    // An e_shoff of 0 means the image has no section header table.
    PutLe(au8NoHeaders, kShoff, 0, 8);
    Update(au8NoHeaders, "NEW", "x", OS_STS_FAIL, "no section header table");

    // Once the name table grows, a name that pointed past its end would
    // name the added section.
    Bytes au8WildName = MakeElf({{".comment", kProgbits, 0, 1, Bytes{'c', 0}}});
    // .comment's sh_name becomes 64, past the end of the 20-byte name table.
    PutLe(au8WildName, SectionHeader(au8WildName, 1), 64, 4);
    Update(au8WildName, "NEW", "x", OS_STS_FAIL, "a section name lies outside the name table");

    Bytes au8Text(200, 'x');
    Update(au8Text, "NEW", "x", OS_STS_BADARG, "not an ELF file");
}

TEST(ModuleRes, ProgramHeaderOffsetCountsOnlyWithProgramHeaders)
{
    Bytes au8 = MakeElf({ResourceSection(kRecords)});
    // With e_phnum at 0, e_phoff must be ignored; an output under twice the input shows the wild
    // offset placed and sized nothing.
    PutLe(au8, 56, 0, 2);                      // no program headers
    PutLe(au8, 32, 0x600000000000ull, 8);      // and a wild offset for them
    Bytes au8Out = Update(au8, "NEW", "x", OS_STS_SUCCESS);
    EXPECT_LT(au8Out.size(), 2 * au8.size());
    EXPECT_EQ(ParseRecords(au8Out).size(), kRecords.size() + 1);
}

TEST(ModuleRes, ProgramBuiltWithResourcesHoldsTheFilesBytes)
{
    Bytes au8 = [] {
        // ZVS_RESPROG is a program built with resources, supplied by the build.
        std::string sz = OsTestReadFile(ZVS_RESPROG);
        return Bytes(sz.begin(), sz.end());
    }();
    std::string szFixtures = ZVS_RESFIXTURES;
    // The program is expected to carry the fixture files' contents under these exact names, plus a
    // version record.
    std::vector<TestRecord> atestrecordExpected = {
        {"GREETING", OS_PLATRES_RAWDATA, OsTestReadFile(szFixtures + "/greeting.txt")},
        {"PAYLOAD", OS_PLATRES_RAWDATA, OsTestReadFile(szFixtures + "/payload.bin")},
        {OS_PLATRES_VERSIONNAME, OS_PLATRES_VERSION, std::string("\5\0\6\0\7\0\10\0", 8)},
    };
    EXPECT_EQ(ParseRecords(au8), atestrecordExpected);
}

TEST(ModuleRes, ModuleOpenMapsTheFile)
{
    OsPlatResModule *pmodule = nullptr;
    ASSERT_EQ(OsPlatResModuleOpen(ZVS_RESPROG, &pmodule, nullptr), OS_STS_SUCCESS);
    EXPECT_EQ(RecordsOf(*OsPlatResModuleSection(pmodule)).size(), 3u);
    OsPlatResModuleClose(pmodule);

    // This test program has no section: it opens with none.
    ASSERT_EQ(OsPlatResModuleOpen(nullptr, &pmodule, nullptr), OS_STS_SUCCESS);
    // Unlike OsPlatResParse, which answers NOTFOUND, opening a module without the section succeeds
    // with an empty section.
    EXPECT_EQ(OsPlatResModuleSection(pmodule)->u32Count, 0u);
    OsPlatResModuleClose(pmodule);

    const char *pszWhy = "";
    EXPECT_EQ(OsPlatResModuleOpen("/nonexistent/zvs", &pmodule, &pszWhy), OS_STS_FILENOTFOUND);
    // A failed open also sets the output pointer to null.
    EXPECT_EQ(pmodule, nullptr);
    // A directory is refused as not an ELF file.
    EXPECT_EQ(OsPlatResModuleOpen("/", &pmodule, &pszWhy), OS_STS_BADARG);
    EXPECT_STREQ(pszWhy, "not an ELF file");
}

class ModuleResFileTest : public OsTestEnv {};

TEST_F(ModuleResFileTest, ReplaceWritesPiecesKeepsModeAndFollowsLinks)
{
    // The target gets mode 0751 and is reached through a relative symlink named link.
    OsTestWriteFile(PathOf("target"), "old content");
    ASSERT_EQ(chmod(PathOf("target").c_str(), 0751), 0);
    ASSERT_EQ(symlink("target", PathOf("link").c_str()), 0);
    // The pieces are written in order; the empty piece adds nothing.
    const OsPlatResPiece aosplatrespiece[] = {{"new ", 4}, {"", 0}, {"content", 7}};
    ASSERT_EQ(OsPlatResReplaceFile(PathOf("link").c_str(), aosplatrespiece, 3), OS_STS_SUCCESS);
    EXPECT_EQ(OsTestReadFile(PathOf("target")), "new content");
    struct stat statTarget = {};
    ASSERT_EQ(lstat(PathOf("target").c_str(), &statTarget), 0);
    EXPECT_EQ(statTarget.st_mode & 07777, 0751u);
    ASSERT_EQ(lstat(PathOf("link").c_str(), &statTarget), 0);
    // The link stays a link while the target gets the new content, so the write follows the link
    // instead of replacing it.
    EXPECT_TRUE(S_ISLNK(statTarget.st_mode));

    // A path under a missing directory fails, and no directory is made for it.
    EXPECT_EQ(OsPlatResReplaceFile(PathOf("missing/file").c_str(), aosplatrespiece, 3), OS_STS_FILENOTFOUND);
    EXPECT_FALSE(OsTestExists(PathOf("missing")));
}
