#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "os_testenv.h"
#include "usb/monitor/os_cosusbhttpurl.h"

namespace {

// The simulator listens on one loopback address only.
uint16_t HttpUrlPort(const char *a_szHost)
{
    // Port 0 means no port, as the case "hook for another address" shows.
    return strcmp(a_szHost, "127.0.0.2") == 0 ? 8081 : 0;
}

class HttpUrlTest : public OsTestServicesEnv {
protected:
    void TearDown() override
    {
        // The hook is global, so it is cleared after each test and cannot reach the next one.
        g_pfnOsUsbHttpPort = nullptr;
        OsTestServicesEnv::TearDown();
    }
};

TEST_F(HttpUrlTest, SchemeFollowsTheTlsLevelAndTheHookAddsThePort)
{
    struct Case {
        const char *pszName;
        int32_t lTls;
        const char *pszHost;
        bool blHook;
        size_t sizetUrl;
        bool blOk;
        const char *pszUrl;
    };
    const Case acase[] = {
        {"plain", 0, "127.0.0.1", false, 256, true, "http://127.0.0.1"},
        {"tls", 1, "scanner-7.local", false, 256, true, "https://scanner-7.local"},
        {"tls checked", 2, "scanner-7.local", false, 256, true, "https://scanner-7.local"},
        {"simulator", 0, "127.0.0.2", true, 256, true, "http://127.0.0.2:8081"},
        {"simulator over tls", 1, "127.0.0.2", true, 256, true, "https://127.0.0.2:8081"},
        {"hook for another address", 0, "127.0.0.1", true, 256, true, "http://127.0.0.1"},
        {"exact fit", 0, "127.0.0.1", false, sizeof("http://127.0.0.1"), true, "http://127.0.0.1"},
        {"one short", 0, "127.0.0.1", false, sizeof("http://127.0.0.1") - 1, false, ""},
        {"port one short", 0, "127.0.0.2", true, sizeof("http://127.0.0.2:8081") - 1, false, ""},
        {"empty host", 1, "", false, 256, false, ""},
        {"no host", 1, nullptr, false, 256, false, ""},
    };
    for (const Case &c : acase) {
        SCOPED_TRACE(c.pszName);
        g_pfnOsUsbHttpPort = c.blHook ? &HttpUrlPort : nullptr;
        char szUrl[256];
        // Filling the buffer with 'x' first shows that a failing call still writes an empty
        // string.
        memset(szUrl, 'x', sizeof(szUrl));
        EXPECT_EQ(OsUsbHttpBaseUrl(szUrl, c.sizetUrl, c.lTls, c.pszHost), c.blOk);
        EXPECT_STREQ(szUrl, c.pszUrl);
    }
    // The port case that is one byte short logs this line, with its host.
    EXPECT_NE(LogLine("event>>> scanner URL too long...<127.0.0.2>"), "");
}

} // namespace
