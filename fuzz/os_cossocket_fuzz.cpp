// What a socket reads from a peer: a byte stream through ReadString into
// buffers of every size, the hex dump of received bytes, and a local
// socket's port text that picks the socket type.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_services.h"
#include "os_cossocket.h"
#include "os_cossocketimpl.h"

namespace {

// One loopback connection for the whole run: the server end writes what
// the client end reads.
struct FuzzSocketPair {
    COsSocket ossocketClient;
    COsSocket ossocketServer;
    bool blReady = false;
};

// A server object holds only its accepted connection once it accepted.
FuzzSocketPair &Pair()
{
    static FuzzSocketPair *s_ppair = [] {
        FuzzServicesStart();
        g_poslog->SetDebug(1);
        auto *ppair = new FuzzSocketPair();
        char szPort[16] = {};
        ppair->blReady =
            ppair->ossocketServer.SocketCreate("127.0.0.1", "0", OS_SOCKETTYPE_TCP, nullptr) == OS_STS_SUCCESS &&
            ppair->ossocketServer.Listen(1) == OS_STS_SUCCESS &&
            ppair->ossocketServer.GetName(nullptr, 0, szPort, sizeof(szPort)) == OS_STS_SUCCESS &&
            ppair->ossocketClient.Connect("127.0.0.1", szPort, nullptr, 0, 0, 2000, true, false, OS_SOCKETTLS_NONE) ==
                OS_STS_SUCCESS &&
            ppair->ossocketServer.Accept(2000, nullptr, nullptr) == OS_STS_SUCCESS;
        return ppair;
    }();
    return *s_ppair;
}

// Every piece stays terminated within its buffer, and together they are the stream.
void ReadStream(const std::string &a_szText)
{
    FuzzSocketPair &pair = Pair();
    if (!pair.blReady) {
        abort();
    }
    std::string szSent = a_szText.substr(0, 4096);
    uint32_t u32Written = 0;
    if (pair.ossocketServer.Write(szSent.data(), static_cast<uint32_t>(szSent.size()), &u32Written, 1000, 0, true) !=
            OS_STS_SUCCESS ||
        u32Written != szSent.size()) {
        abort();
    }
    uint32_t u32Size = 2 + static_cast<uint32_t>(szSent.size() % 61);
    std::vector<char> achBuffer(u32Size);
    std::string szReceived;
    while (szReceived.size() < szSent.size()) {
        uint32_t u32Read = 0;
        EOSSTS eossts = pair.ossocketClient.ReadString(achBuffer.data(), u32Size, &u32Read, 1000, 0);
        if (eossts != OS_STS_SUCCESS || u32Read == 0 || u32Read >= u32Size || achBuffer[u32Read] != '\0') {
            abort();
        }
        szReceived.append(achBuffer.data(), u32Read);
    }
    if (szReceived != szSent) {
        abort();
    }
}

void DumpBytes(const std::string &a_szText)
{
    OsSocketHexDump(static_cast<uint32_t>(a_szText.size()), a_szText.data(), a_szText.size() % 2 == 0);
}

void PickType(const std::string &a_szText)
{
    int32_t lShared = OsSocketLocalType("@SHAREDMEMORY", a_szText.c_str());
    int32_t lQueue = OsSocketLocalType("@MESSAGEQUEUE", a_szText.c_str());
    if ((lShared != 0 && (lShared < 3 || lShared > 5)) || (lQueue != 0 && lQueue != lShared + 3) ||
        (lShared == 0) != (lQueue == 0) || OsSocketLocalType("host", a_szText.c_str()) != OS_SOCKETTYPE_TCP) {
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    return FuzzDispatch(a_pu8Data, a_sizetData, {ReadStream, DumpBytes, PickType});
}
