/*
 * Tests the registry store through its C calls: export-style text is parsed into a store, keys are
 * opened by path, values are queried, subkeys are enumerated, stores are built call by call, and
 * the process store is loaded from the file that ZVS_REGISTRYFILE names. Parse wraps the parse
 * call, and Value wraps the open, query and close sequence. StoreHolder frees each store when its
 * test ends, also when an ASSERT leaves early. Lookups ignore case, and a failed parse leaves the
 * store pointer at nullptr.
 */
#include "registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct StoreHolder {
    OsPlatRegStore *posplatregstore = nullptr;
    ~StoreHolder() { OsPlatRegistryFree(posplatregstore); }
};

EOSSTS Parse(const std::string &a_szText, StoreHolder *a_pholder, std::string *a_pszError = nullptr)
{
    // Starts empty, so the caller sees an empty message when the parser writes none.
    char szError[128] = "";
    EOSSTS eossts =
        OsPlatRegistryParse(a_szText.data(), a_szText.size(), &a_pholder->posplatregstore, szError, sizeof(szError));
    if (a_pszError != nullptr) {
        *a_pszError = szError;
    }
    return eossts;
}

// Returns the value's bytes, including any trailing NUL, as a string of exactly the length the
// query reported. It returns "<no key>" or "<no value>" instead, so one comparison tells the two
// failures apart. An opened key is closed before the result is built.
std::string Value(OsPlatRegStore *a_posplatregstore, const char *a_szKey, const char *a_szName, uint32_t *a_pu32Type)
{
    OsPlatRegKey *posplatregkey = nullptr;
    if (OsPlatRegOpenKey(a_posplatregstore, a_szKey, &posplatregkey) != OS_STS_SUCCESS) {
        return "<no key>";
    }
    uint8_t au8Data[OS_PLATREG_DATASIZE];
    // Going in, this holds the buffer's capacity; coming out, it holds the number of bytes the
    // query wrote.
    uint32_t u32Data = sizeof(au8Data);
    EOSSTS eossts = OsPlatRegQueryValue(posplatregkey, a_szName, a_pu32Type, au8Data, &u32Data);
    OsPlatRegCloseKey(posplatregkey);
    return eossts == OS_STS_SUCCESS ? std::string(reinterpret_cast<char *>(au8Data), u32Data) : "<no value>";
}

} // namespace

TEST(Registry, ValuesComeBackWithTheirTypeAndBytes)
{
    StoreHolder holder;
    // The text starts with a blank line and uses CRLF endings. "default" names the key's unnamed
    // value, List and Bytes each continue onto a second line, and the DWORD carries its decimal
    // form in parentheses.
    ASSERT_EQ(Parse("\r\n[HKEY_LOCAL_MACHINE\\A\\B]\r\n"
                    "default=\"root text\"\r\n"
                    "Text=\"x=y\"\r\n"
                    "Number=0xfffffffe (-2)\r\n"
                    "List=\"one\"\r\n,\"two\"\r\n"
                    "Bytes=hex:01,02\\\r\n03\r\n"
                    "Odd=type:11 (0x0000000b)\r\n",
                    &holder),
              OS_STS_SUCCESS);
    // Expected bytes as stored. Texts keep a NUL, so "root text" is 9 + 1 = 10 bytes. The DWORD
    // 0xfffffffe is little-endian fe ff ff ff. The list ends each string with a NUL plus one final
    // NUL, 3 + 1 + 3 + 1 + 1 = 9 bytes. type:11 stores no data.
    struct Case {
        const char *szName;
        uint32_t u32Type;
        std::string szData;
    } acase[] = {
        {"", OS_PLATREG_SZ, std::string("root text\0", 10)},
        {"TEXT", OS_PLATREG_SZ, std::string("x=y\0", 4)},
        {"Number", OS_PLATREG_DWORD, std::string("\xfe\xff\xff\xff", 4)},
        {"List", OS_PLATREG_MULTI_SZ, std::string("one\0two\0\0", 9)},
        {"Bytes", OS_PLATREG_BINARY, std::string("\x01\x02\x03", 3)},
        {"Odd", 11, ""},
    };
    for (const Case &c : acase) {
        uint32_t u32Type = 0;
        // The key and names are given in a different case from the text ("TEXT" for "Text"), so
        // this checks that lookups ignore case.
        EXPECT_EQ(Value(holder.posplatregstore, "hkey_local_machine\\a\\b", c.szName, &u32Type), c.szData) << c.szName;
        EXPECT_EQ(u32Type, c.u32Type) << c.szName;
    }
    uint32_t u32Type = 0;
    EXPECT_EQ(Value(holder.posplatregstore, "HKEY_LOCAL_MACHINE\\A\\B", "Missing", &u32Type), "<no value>");
    EXPECT_EQ(Value(holder.posplatregstore, "HKEY_LOCAL_MACHINE\\A\\C", "", &u32Type), "<no key>");
}

// Only deeper keys have headers, yet A opens with no values and two subkeys. A\b\E falls under the
// same B as A\B\C, and Ab is a sibling of A, not a child.
TEST(Registry, KeyWithoutHeaderExistsThroughItsSubkeys)
{
    StoreHolder holder;
    ASSERT_EQ(Parse("[HKEY_USERS\\A\\B\\C]\n[HKEY_USERS\\A\\D]\n[HKEY_USERS\\A\\b\\E]\n[HKEY_USERS\\Ab]\n", &holder),
              OS_STS_SUCCESS);
    OsPlatRegKey *posplatregkey = nullptr;
    ASSERT_EQ(OsPlatRegOpenKey(holder.posplatregstore, "HKEY_USERS\\A", &posplatregkey), OS_STS_SUCCESS);
    EXPECT_EQ(OsPlatRegValueCount(posplatregkey), 0u);
    ASSERT_EQ(OsPlatRegSubkeyCount(posplatregkey), 2u);
    char szName[8];
    ASSERT_EQ(OsPlatRegEnumKey(posplatregkey, 0, szName, sizeof(szName)), OS_STS_SUCCESS);
    EXPECT_STREQ(szName, "B");
    ASSERT_EQ(OsPlatRegEnumKey(posplatregkey, 1, szName, sizeof(szName)), OS_STS_SUCCESS);
    EXPECT_STREQ(szName, "D");
    EXPECT_EQ(OsPlatRegEnumKey(posplatregkey, 2, szName, sizeof(szName)), OS_STS_NOMORE);
    OsPlatRegCloseKey(posplatregkey);
}

TEST(Registry, TooSmallBufferTellsTheSizeNeeded)
{
    StoreHolder holder;
    ASSERT_EQ(Parse("[HKEY_USERS\\K]\nV=\"abcdef\"\n", &holder), OS_STS_SUCCESS);
    OsPlatRegKey *posplatregkey = nullptr;
    ASSERT_EQ(OsPlatRegOpenKey(holder.posplatregstore, "HKEY_USERS\\K", &posplatregkey), OS_STS_SUCCESS);
    uint8_t au8Data[4];
    uint32_t u32Data = sizeof(au8Data);
    // "abcdef" needs 6 + 1 = 7 bytes with its NUL. The 4-byte buffer gets OS_STS_NOMEMORY, u32Data
    // is set to the 7 bytes needed, and a null type pointer is accepted.
    EXPECT_EQ(OsPlatRegQueryValue(posplatregkey, "V", nullptr, au8Data, &u32Data), OS_STS_NOMEMORY);
    EXPECT_EQ(u32Data, 7u);
    OsPlatRegCloseKey(posplatregkey);
}

TEST(Registry, MalformedTextIsRefusedWithItsLine)
{
    const std::string szLongName(OS_PLATREG_NAMESIZE, 'n');
    const std::string szLongPath(OS_PLATREG_PATHSIZE, 'p');
    // Builds "B=hex:00,00,..." with OS_PLATREG_DATASIZE + 1 bytes, because the loop runs for every
    // index from 0 through OS_PLATREG_DATASIZE. That is one byte more than a value holds.
    const std::string szLongHex = [] {
        std::string sz = "B=hex:";
        for (size_t sizetAt = 0; sizetAt <= OS_PLATREG_DATASIZE; ++sizetAt) {
            sz += sizetAt == 0 ? "00" : ",00";
        }
        return sz;
    }();
    // Errors name lines counted from 1. A name or path of exactly the size limit is refused. A
    // DWORD is refused in short form even when its decimal agrees, and also when the decimal
    // disagrees (0x2a is 42, not 41). A hex list may not end on a comma. A cut-off hex
    // continuation is reported at the line where the value began.
    struct Case {
        std::string szText;
        const char *szError;
    } acase[] = {
        {"V=\"value before any key\"\n", "line 1: value line without a key or a name"},
        {"[K]\nno equal sign\n", "line 2: value line without a key or a name"},
        {"[K]\n" + szLongName + "=\"x\"\n", "line 2: value line without a key or a name"},
        {"[" + szLongPath + "]\n", "line 1: bad key header"},
        {"[]\n", "line 1: bad key header"},
        {"[K\\\\L]\n", "line 1: bad key header"},
        {"[\\K]\n", "line 1: bad key header"},
        {"[K]\nV=\"unterminated\n", "line 2: bad value"},
        {"[K]\nV=0x2a (42)\n", "line 2: bad value"},
        {"[K]\nV=0x0000002a (41)\n", "line 2: bad value"},
        {"[K]\nV=hex:0g\n", "line 2: bad value"},
        {"[K]\nV=hex:00,\n", "line 2: bad value"},
        {"[K]\nV=type:x\n", "line 2: bad value"},
        {"[K]\nV=\"a\"\n,\"b\n", "line 3: bad text continuation"},
        {"[K]\nV=hex:00\\\nzz\n", "line 3: bad hex continuation"},
        {"[K]\nV=hex:00\\\n", "line 2: hex bytes cut off at the end"},
        {"[K]\n" + szLongHex + "\n", "line 2: bad value"},
        {"[K]\nV=\"" + std::string(OS_PLATREG_DATASIZE, 'x') + "\"\n", "line 2: bad value"},
        {"[K]\n" + std::string(4096, 'x') + "\n", "line 2: line too long"},
    };
    for (const Case &c : acase) {
        StoreHolder holder;
        std::string szError;
        EXPECT_EQ(Parse(c.szText, &holder, &szError), OS_STS_FAIL) << c.szText.substr(0, 40);
        EXPECT_EQ(szError, c.szError) << c.szText.substr(0, 40);
        EXPECT_EQ(holder.posplatregstore, nullptr);
    }
}

// Each OsPlatRegistryReset lets the next OsPlatRegistryLoad read the file again, and a nullptr
// store passed to OsPlatRegOpenKey means the loaded process store.
TEST(Registry, ProcessStoreIsEmptyWithoutItsFileAndReadsItOtherwise)
{
    char szDir[] = "/tmp/zvsregXXXXXX";
    ASSERT_NE(mkdtemp(szDir), nullptr);
    std::string szFile = std::string(szDir) + "/registry.txt";
    setenv("ZVS_REGISTRYFILE", szFile.c_str(), 1);
    char szBuffer[OS_PLATREG_PATHSIZE];
    EXPECT_EQ(std::string(OsPlatRegistryFile(szBuffer, sizeof(szBuffer))), szFile);

    OsPlatRegistryReset();
    // With no file at the path, loading succeeds and the store stays empty; a nullptr error buffer
    // with size 0 is accepted.
    ASSERT_EQ(OsPlatRegistryLoad(nullptr, 0), OS_STS_SUCCESS);
    OsPlatRegKey *posplatregkey = nullptr;
    EXPECT_EQ(OsPlatRegOpenKey(nullptr, "HKEY_USERS\\K", &posplatregkey), OS_STS_NOTFOUND);

    FILE *pfile = fopen(szFile.c_str(), "w");
    ASSERT_NE(pfile, nullptr);
    fputs("[HKEY_USERS\\K]\nV=\"x\"\n", pfile);
    fclose(pfile);
    OsPlatRegistryReset();
    ASSERT_EQ(OsPlatRegistryLoad(nullptr, 0), OS_STS_SUCCESS);
    ASSERT_EQ(OsPlatRegOpenKey(nullptr, "HKEY_USERS\\K", &posplatregkey), OS_STS_SUCCESS);
    OsPlatRegCloseKey(posplatregkey);

    pfile = fopen(szFile.c_str(), "w");
    ASSERT_NE(pfile, nullptr);
    fputs("[HKEY_USERS\\K]\nbroken\n", pfile);
    fclose(pfile);
    OsPlatRegistryReset();
    char szError[128];
    // A broken file fails the load with the parse message and leaves no key loaded, not even the
    // header that came before the bad line.
    EXPECT_EQ(OsPlatRegistryLoad(szError, sizeof(szError)), OS_STS_FAIL);
    EXPECT_STREQ(szError, "line 2: value line without a key or a name");
    EXPECT_EQ(OsPlatRegOpenKey(nullptr, "HKEY_USERS\\K", &posplatregkey), OS_STS_NOTFOUND);

    OsPlatRegistryReset();
    unsetenv("ZVS_REGISTRYFILE");
    unlink(szFile.c_str());
    rmdir(szDir);
}

// A FIFO stands where the file should be. Opening one for reading blocks until a writer appears,
// so this test only returns if the loader refuses it as not a regular file without blocking.
TEST(Registry, PipeInTheFilesPlaceIsRefusedWithoutWaitingForAWriter)
{
    char szDir[] = "/tmp/zvsregXXXXXX";
    ASSERT_NE(mkdtemp(szDir), nullptr);
    std::string szFile = std::string(szDir) + "/registry.txt";
    ASSERT_EQ(mkfifo(szFile.c_str(), 0600), 0);
    setenv("ZVS_REGISTRYFILE", szFile.c_str(), 1);
    OsPlatRegistryReset();
    char szError[128] = "";
    EXPECT_EQ(OsPlatRegistryLoad(szError, sizeof(szError)), OS_STS_FAIL);
    EXPECT_STREQ(szError, "not a regular file of at most 16777216 bytes");

    OsPlatRegistryReset();
    unsetenv("ZVS_REGISTRYFILE");
    unlink(szFile.c_str());
    rmdir(szDir);
}

TEST(Registry, BuiltStoreKeepsTextsTheExportFormCannotCarry)
{
    StoreHolder holder;
    holder.posplatregstore = OsPlatRegistryCreate();
    OsPlatRegStore *posplatregstore = holder.posplatregstore;
    // Values go to a key added before them, so with no key added yet the text is refused.
    EXPECT_EQ(OsPlatRegistryAddText(posplatregstore, "Early", "x"), OS_STS_BADARG);
    ASSERT_EQ(OsPlatRegistryAddKey(posplatregstore, "HKEY_LOCAL_MACHINE\\A\\B"), OS_STS_SUCCESS);
    // Quotes and CR LF are kept exactly as given.
    ASSERT_EQ(OsPlatRegistryAddText(posplatregstore, "Quoted", "say \"hi\"\r\nbye"), OS_STS_SUCCESS);
    ASSERT_EQ(OsPlatRegistryAddDword(posplatregstore, "Count", 7), OS_STS_SUCCESS);
    // OS_PLATREG_DATASIZE - 1 characters plus the NUL fill a value exactly, as the size check
    // below shows; one character more is refused.
    std::string szLongest(OS_PLATREG_DATASIZE - 1, 'd');
    ASSERT_EQ(OsPlatRegistryAddText(posplatregstore, "Longest", szLongest.c_str()), OS_STS_SUCCESS);
    std::string szLonger(OS_PLATREG_DATASIZE, 'd');
    std::string szLongName(OS_PLATREG_NAMESIZE, 'n');
    std::string szLongPath = "HKEY_LOCAL_MACHINE\\" + std::string(OS_PLATREG_PATHSIZE, 'k');
    EXPECT_EQ(OsPlatRegistryAddText(posplatregstore, "Longer", szLonger.c_str()), OS_STS_BADARG);
    EXPECT_EQ(OsPlatRegistryAddText(posplatregstore, szLongName.c_str(), "x"), OS_STS_BADARG);
    // The refused paths are empty, one with a leading backslash, one with a trailing backslash,
    // one with an empty segment, and one longer than OS_PLATREG_PATHSIZE.
    for (const char *szPath : {"", "\\A", "A\\", "A\\\\B", szLongPath.c_str()}) {
        EXPECT_EQ(OsPlatRegistryAddKey(posplatregstore, szPath), OS_STS_BADARG) << szPath;
    }

    uint32_t u32Type = 0;
    EXPECT_EQ(Value(posplatregstore, "HKEY_LOCAL_MACHINE\\A\\B", "Quoted", &u32Type),
              std::string("say \"hi\"\r\nbye\0", 14));
    EXPECT_EQ(u32Type, OS_PLATREG_SZ);
    EXPECT_EQ(Value(posplatregstore, "HKEY_LOCAL_MACHINE\\A\\B", "Count", &u32Type), std::string("\x07\0\0\0", 4));
    EXPECT_EQ(u32Type, OS_PLATREG_DWORD);
    EXPECT_EQ(Value(posplatregstore, "HKEY_LOCAL_MACHINE\\A\\B", "Longest", &u32Type).size(), OS_PLATREG_DATASIZE);
    EXPECT_EQ(Value(posplatregstore, "HKEY_LOCAL_MACHINE\\A\\B", "Longer", &u32Type), "<no value>");
    // A, made only as B's parent, opens but has no unnamed value, so the result is "<no value>"
    // rather than "<no key>".
    EXPECT_EQ(Value(posplatregstore, "HKEY_LOCAL_MACHINE\\A", "", &u32Type), "<no value>");
}
