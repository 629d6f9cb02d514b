// The compressed stream readers on outside bytes, chosen by the first byte:
// a "ZVSCMP01" stream decoded into a buffer of fixed room, a "ZVSSPL01"
// stream read from a file into a destination that must exist exactly when
// the read succeeded, and a round trip of both methods over the rest of the
// input, which must give it back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fuzz_services.h"
#include "os_cosfilecompress.h"

namespace {

void Check(bool a_bl)
{
    if (!a_bl) {
        abort();
    }
}

constexpr uint32_t kOutputRoom = 4 * OS_FILECOMPRESS_BLOCKSIZE;

void RunStream(const std::string &a_szText)
{
    std::vector<uint8_t> au8Output(kOutputRoom);
    std::vector<uint8_t> au8Scratch(OS_FILECOMPRESS_BLOCKSIZE);
    uint32_t u32Output = 0;
    EOSSTS eossts = Decompress(au8Output.data(), kOutputRoom, &u32Output, reinterpret_cast<const uint8_t *>(a_szText.data()),
                               static_cast<uint32_t>(a_szText.size()), au8Scratch.data());
    Check(eossts == OS_STS_SUCCESS || eossts == OS_STS_FAIL);
    Check(u32Output <= kOutputRoom);
}

void RunSplit(const std::string &a_szText)
{
    Check(FuzzWriteFile("in.bin", a_szText));
    unlink("out.bin");
    COsFile osfile;
    Check(osfile.Open("in.bin", OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READ) == OS_STS_SUCCESS);
    uint64_t u64Written = 0;
    EOSSTS eossts = DecompressFile("out.bin", &u64Written, &osfile, nullptr, nullptr, a_szText.size());
    struct stat statOut = {};
    bool blExists = stat("out.bin", &statOut) == 0;
    if (eossts == OS_STS_SUCCESS) {
        Check(blExists && static_cast<uint64_t>(statOut.st_size) == u64Written);
    } else {
        Check(eossts == OS_STS_FAIL && !blExists && u64Written == 0);
    }
}

void RunRoundTrip(const std::string &a_szText)
{
    if (a_szText.empty()) {
        return;
    }
    auto u32Input = static_cast<uint32_t>(a_szText.size());
    const auto *pu8Input = reinterpret_cast<const uint8_t *>(a_szText.data());
    std::vector<uint8_t> au8Stream(OsFileCompressBound(u32Input));
    std::vector<uint8_t> au8Output(u32Input);
    std::vector<uint8_t> au8Scratch(OS_FILECOMPRESS_BLOCKSIZE);
    for (EOSFILECOMPRESS eosfilecompress : {OS_FILECOMPRESS_BWT, OS_FILECOMPRESS_PACKBITS}) {
        uint32_t u32Stream = 0;
        Check(Compress(au8Stream.data(), static_cast<uint32_t>(au8Stream.size()), &u32Stream, pu8Input, u32Input,
                       eosfilecompress, au8Scratch.data(), nullptr, nullptr, nullptr, nullptr) == OS_STS_SUCCESS);
        uint32_t u32Output = 0;
        Check(Decompress(au8Output.data(), u32Input, &u32Output, au8Stream.data(), u32Stream, au8Scratch.data()) ==
              OS_STS_SUCCESS);
        Check(u32Output == u32Input && memcmp(au8Output.data(), pu8Input, u32Input) == 0);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzServicesStart();
    FuzzSandboxStart();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    return FuzzDispatch(a_pu8Data, a_sizetData, {RunStream, RunSplit, RunRoundTrip});
}
