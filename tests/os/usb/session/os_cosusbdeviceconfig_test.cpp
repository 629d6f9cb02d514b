// A device library's configuration read as data: the simulated scanner's
// DEVICECONFIG, its WIA twin extended by the driver's INF from a redirected
// Windows folder, the INF reader, and the open check of a device's entry.
#include "usb/session/os_cosusbdeviceconfig.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "module.h"
#include "os_coscfg.h"
#include "os_coscfgswitch.h"
#include "os_cosfiletrust.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_testenv.h"
#include "os_testtrust.h"
#include "trust.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/discovery/os_cosdnsresolver.h"
#include "usb/session/os_cosusb.h"
#include "usb/session/os_cosusbimpl.h"
#include "usb/session/os_cosusbimplpod.h"

namespace {

// A tracked text as a string; "(null)" for none.
std::string Take(char *a_psz)
{
    // Take owns the pointer it is handed, so a null result maps to "(null)" and an expectation of
    // "" can tell an empty text from no text at all.
    if (a_psz == nullptr) {
        return "(null)";
    }
    std::string sz = a_psz;
    // The text is released through the tracked allocator once copied, so every result checked with
    // EXPECT_EQ is freed even when the expectation fails.
    OsMemFree(a_psz, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    return sz;
}

// Reads a named file from the fixtures folder as text. It serves both as an expected value and, in
// SetUp, as the source of the INFs.
std::string Fixture(const std::string &a_szName)
{
    return OsTestReadFile(std::string(ZVS_DEVCFGFIXTURES "/") + a_szName);
}

// The document with a_szAdded put before its first "</devicelist>".
std::string WithAdded(const std::string &a_szDocument, const std::string &a_szAdded)
{
    std::string sz = a_szDocument;
    // The text is inserted at the first "</devicelist>". A document without one makes find return
    // npos, and std::string::insert then throws std::out_of_range, so callers pass only documents
    // that hold the tag.
    return sz.insert(sz.find("</devicelist>"), a_szAdded);
}

// The simulated model's "<device>" content with its name and product id
// set, as the INF's entries are made from it.
std::string SimEntry(const std::string &a_szDocument, const std::string &a_szName, const std::string &a_szPid)
{
    // Only the first <device> element is used. Its inner text starts just past the 8 characters of
    // "<device>" and ends at the first "</device>".
    size_t sizetBegin = a_szDocument.find("<device>") + strlen("<device>");
    std::string sz = a_szDocument.substr(sizetBegin, a_szDocument.find("</device>") - sizetBegin);
    // The template must contain the simulated name and "<pid>0x60a1</pid>" exactly, or replace is
    // given npos and throws. For example, SimEntry(doc, "Zorva T7301", "60a2") gives the simulated
    // device renamed, with pid 0x60a2.
    sz.replace(sz.find("Zorva T7300 (simulated)"), strlen("Zorva T7300 (simulated)"), a_szName);
    sz.replace(sz.find("<pid>0x60a1</pid>"), strlen("<pid>0x60a1</pid>"), "<pid>0x" + a_szPid + "</pid>");
    return "<device>" + sz + "</device>";
}

// Each test starts from a started environment holding a copy of the simulated library under
// sys/zvs_t7300/lib and three OEM INFs under sysroot/usr/share/inf.
class DeviceConfigTest : public OsTestStartedEnv {
protected:
    void SetUp() override
    {
        // If the base environment failed, SetUp stops here and no files are copied into an
        // unprepared tree.
        ASSERT_NO_FATAL_FAILURE(OsTestStartedEnv::SetUp());
        m_szDocument = OsTestReadFile(ZVS_SIMDEVICECONFIG);
        // The "lib" level matters: the driver folder that INFs are searched for is the one above
        // it, here zvs_t7300.
        m_szLib = PathOf("sys/zvs_t7300/lib");
        std::filesystem::create_directories(m_szLib);
        // The library is a copy, so a test may rename or delete it without touching the build's
        // file.
        std::filesystem::copy_file(ZVS_SIMSCANNER_DIR "/device.so", m_szLib + "/device.so");
        m_szInfDir = PathOf("sysroot/usr/share/inf");
        std::filesystem::create_directories(m_szInfDir);
        for (const char *pszInf : {"oem1.inf", "oem2.inf", "oem3.inf"}) {
            std::filesystem::copy_file(std::string(ZVS_DEVCFGFIXTURES "/") + pszInf, m_szInfDir + "/" + pszInf);
        }
    }

    std::string Library() const { return m_szLib + "/device.so"; }

    // This is the simulated scanner's DEVICECONFIG, the text that the library's resource must
    // reproduce byte for byte.
    std::string m_szDocument;
    std::string m_szLib;
    // Paths reported by OsUsbFindDriverInf are checked against this folder.
    std::string m_szInfDir;
};

} // namespace

// The resource is read from the file: the library is never loaded, and a
// file without one, or none at all, gives an empty document.
TEST_F(DeviceConfigTest, ReadsTheWholeDocumentOfALibraryAsData)
{
    // This is the program's own configuration, which is expected whenever no library name is
    // given.
    const std::string szOwn = Fixture("local.xml");
    // blNull separates passing nullptr from passing an empty string. Both must give the program's
    // own document.
    struct {
        const char *szWhat;
        std::string szLibrary;
        bool blNull;
        std::string szText;
    } acase[] = {
        {"simulated scanner", Library(), false, m_szDocument},
        {"no resource", ZVS_SIMSCANNER_DIR "/driver.so", false, ""},
        {"no file", PathOf("missing/device.so"), false, ""},
        {"null is the program's own", "", true, szOwn},
        {"empty is the program's own", "", false, szOwn},
    };
    for (const auto &c : acase) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(Take(OsUsbDeviceConfig(c.blNull ? nullptr : c.szLibrary.c_str(), false)), c.szText);
    }
    // Once every case has been read, the library is still not loaded.
    EXPECT_FALSE(OsPlatModuleLoaded(Library().c_str()));
    EXPECT_FALSE(OsUsbDeviceDllUsesService(Library().c_str(), nullptr, nullptr, nullptr))
        << "the simulated model is probed, not reached through the service";
}

// The WIA twin "devicewia.so" is read, and the INF's models that its list
// lacks are added from its simulated model: T7300 is known, T7302 is no
// 64-bit line, T7303 has no hex id; T7301 takes its template by the
// strings' name, T7304 by the document's first name, escaped.
TEST_F(DeviceConfigTest, WiaFormAddsTheDriverInfsModelsTheListLacks)
{
    // The WIA twin is made beside the library and the original removed. The WIA read can then
    // succeed only from devicewia.so, while the plain read of the missing device.so gives "".
    std::filesystem::copy_file(Library(), m_szLib + "/devicewia.so");
    // The folder name contains '.' and the file has no extension. No INF names zvs.t7300, so
    // nothing is added.
    std::filesystem::create_directories(PathOf("sys/zvs.t7300"));
    std::filesystem::copy_file(Library(), PathOf("sys/zvs.t7300/devicenodot"));
    std::filesystem::remove(Library());
    // Two entries are expected before "</devicelist>", in INF order: T7301 with pid 60a2, then
    // T7304 with pid 60a4, its '&' written as "&amp;".
    const std::string szAdded = WithAdded(m_szDocument, SimEntry(m_szDocument, "Zorva T7301", "60a2") +
                                                            SimEntry(m_szDocument, "Zorva T7304 R&amp;D", "60a4"));
    EXPECT_EQ(Take(OsUsbDeviceConfig(Library().c_str(), true)), szAdded);
    EXPECT_EQ(Take(OsUsbDeviceConfig(Library().c_str(), false)), "") << "outside the WIA host the name stands";
    EXPECT_EQ(Take(OsUsbDeviceConfig(PathOf("sys/zvs.t7300/devicenodot").c_str(), true)), m_szDocument)
        << "a file name without '.' stays, and no INF names its folder";

    // Two copies of a test dependency, loaded under these names, make the process count as the WIA
    // host.
    std::filesystem::copy_file(ZVS_TESTDEP, PathOf("wiaentry.so"));
    std::filesystem::copy_file(ZVS_TESTDEP, PathOf("wiawia.so"));
    void *pvEntry = dlopen(PathOf("wiaentry.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    void *pvWia = dlopen(PathOf("wiawia.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(pvEntry, nullptr);
    ASSERT_NE(pvWia, nullptr);
    // Switches are reset here so the host check is made again with both modules loaded, and reset
    // again after dlclose so that later tests do not see a WIA host.
    OsCfgSwitchesReset();
    EXPECT_EQ(Take(OsUsbDeviceConfig(Library().c_str(), false)), szAdded) << "the WIA host takes the WIA form";
    dlclose(pvWia);
    dlclose(pvEntry);
    OsCfgSwitchesReset();
}

// Only CRLF lines count; the models section ends at the next '[' line,
// which may itself begin the strings; ids are compared without leading
// zeros; INF text is escaped for the document.
TEST_F(DeviceConfigTest, InfModelsAreAddedAsTheirLinesSay)
{
    // Model A has pid 0x0142; model B has pid 0x0150 and a group. The devdevicelist entry 0x0160
    // lies outside devicelist, so it is not a model.
    const std::string szDocument = "<x><devicelist><device><devicefriendlyname>A</devicefriendlyname><usb>"
                                   "<pid>0x0142</pid></usb></device><device><devicefriendlyname>B</devicefriendlyname>"
                                   "<group>b</group><usb><pid>0x0150</pid></usb></device></devicelist>"
                                   "<devdevicelist><device><vid>0x1</vid><pid>0x0160</pid></device></devdevicelist></x>";
    // fnA builds an entry shaped like model A, with no group; this is the template used unless the
    // strings map the name to "B".
    auto fnA = [](const std::string &a_szName, const char *a_szPid) {
        return "<device><devicefriendlyname>" + a_szName + "</devicefriendlyname><usb><pid>0x" + a_szPid +
               "</pid></usb></device>";
    };
    // fnB builds an entry shaped like model B, keeping <group>b</group>; it is chosen when the
    // strings give the model's name the value "B".
    auto fnB = [](const std::string &a_szName, const char *a_szPid) {
        return "<device><devicefriendlyname>" + a_szName + "</devicefriendlyname><group>b</group><usb><pid>0x" +
               a_szPid + "</pid></usb></device>";
    };
    const std::string szHead = "; x\r\n[Models.ntamd64]\r\n";
    // Trace of the first case: PID_0142 and PID_150 match 0x0142 and 0x0150 once leading zeros are
    // dropped, so nothing is added and the call returns false. In the second case, PID_00A2 is new
    // and is written in lower case as "0xa2".
    struct {
        const char *szWhat;
        std::string szInf;
        std::string szAdded; // "-" leaves the document as it was
    } acase[] = {
        {"known without leading zeros", szHead + "Old=ZVS_X64,PID_0142\r\nOld=ZVS_X64,PID_150\r\n", "-"},
        {"upper-case hex", szHead + "Old=ZVS_X64,PID_0150\r\nOld=ZVS_X64,PID_00A2\r\n", fnA("Old", "a2")},
        {"not 64-bit, zero, not hex",
         szHead + "N=ZVS_X86,PID_0170\r\nN=ZVS_X64,PID_0000\r\nN=ZVS_X64,PID_01x0\r\n", "-"},
        {"a devdevicelist id is no model", szHead + "New=ZVS_X64,PID_0160\r\n", fnA("New", "160")},
        {"two models, one list end", szHead + "N1 = ZVS_X64,PID_0171\r\nN2=ZVS_X64,PID_0172\r\n",
         fnA("N1", "171") + fnA("N2", "172")},
        {"strings right after the models", szHead + "N=ZVS_X64,PID_0173\r\n[Strings]\r\nN=\"B\"\r\n",
         fnB("N", "173")},
        {"strings after another section, last line wins",
         szHead + "N 1=ZVS_X64,PID_0174\r\n[Other]\r\nN1=\"B\"\r\n[strings]\r\nN1=\"A\"\r\nn1=\"B\"\r\n",
         fnB("N 1", "174")},
        {"escaped", szHead + "R&D <1>=ZVS_X64,PID_0175\r\n", fnA("R&amp;D &lt;1&gt;", "175")},
        {"bare line feeds", "; x\n[Models.ntamd64]\nN=ZVS_X64,PID_0176\n", "-"},
        {"no models section", "[Models.ntx86]\r\nN=ZVS_X64,PID_0177\r\n", "-"},
    };
    for (const auto &c : acase) {
        SCOPED_TRACE(c.szWhat);
        // Each case starts from a fresh copy. Resizing fills the spare room with zero bytes, which
        // also end the text that data() reads back.
        std::vector<char> achDocument(szDocument.begin(), szDocument.end());
        achDocument.resize(szDocument.size() + OS_USBDEVICECONFIG_INFROOM);
        // The return value says whether anything was added; it must be true exactly when the
        // expected addition is not "-".
        bool blAdded = OsUsbDeviceConfigAddInf(achDocument.data(), achDocument.size(), c.szInf.c_str());
        EXPECT_EQ(blAdded, c.szAdded != "-");
        // When nothing is added, the buffer must stay unchanged byte for byte.
        EXPECT_EQ(std::string(achDocument.data()), c.szAdded == "-" ? szDocument : WithAdded(szDocument, c.szAdded));
    }
}

// At every limit adding stops and the document stays whole: 32 entries,
// 8,192 lines, 2,048-byte templates, the buffer's room.
TEST_F(DeviceConfigTest, InfLimitsKeepTheDocumentWhole)
{
    // The document has one model with pid 0x1, so none of the generated pids 0x100 to 0x127 is
    // known.
    const std::string szDocument =
        "<devicelist><device><devicefriendlyname>A</devicefriendlyname><usb><pid>0x1</pid></usb></device></devicelist>";
    // fnAdd works on a copy with a_sizetRoom spare bytes and returns the text up to the first zero
    // byte. Its boolean result is ignored because only the text is checked.
    auto fnAdd = [&szDocument](const std::string &a_szInf, size_t a_sizetRoom) {
        std::vector<char> achDocument(szDocument.begin(), szDocument.end());
        achDocument.resize(szDocument.size() + a_sizetRoom);
        OsUsbDeviceConfigAddInf(achDocument.data(), achDocument.size(), a_szInf.c_str());
        return std::string(achDocument.data());
    };
    // fnCount counts "<device>" openings, restarting each search one character past the previous
    // match.
    auto fnCount = [](const std::string &a_szText) {
        size_t sizetCount = 0;
        for (size_t sizetAt = a_szText.find("<device>"); sizetAt != std::string::npos;
             sizetAt = a_szText.find("<device>", sizetAt + 1)) {
            ++sizetCount;
        }
        return sizetCount;
    };
    std::string szModels = "[Models.ntamd64]\r\n";
    // This builds 40 lines, M0 to M39, with pids 0x100 to 0x127 in four-digit lower-case hex. For
    // example, M31 gets PID_011f.
    for (int l = 0; l < 40; ++l) {
        char szLine[64];
        SStrPrintf(szLine, sizeof(szLine), "M%d=ZVS_X64,PID_%04x\r\n", l, 0x100 + l);
        szModels += szLine;
    }
    std::string szAdded = fnAdd(szModels, OS_USBDEVICECONFIG_INFROOM);
    // At most 32 entries are added: 1 original plus 32 gives 33. The last one is M31's pid 0x11f,
    // just before "</devicelist>".
    EXPECT_EQ(fnCount(szAdded), 33u);
    EXPECT_NE(szAdded.find("<pid>0x11f</pid></usb></device></devicelist>"), std::string::npos);

    // With only 200 spare bytes not all 32 entries fit, and none is added at all rather than some.
    EXPECT_EQ(fnAdd(szModels, 200), szDocument) << "no room for them all: none";
    std::string szLate;
    for (int l = 0; l < 8190; ++l) {
        szLate += "\r\n";
    }
    EXPECT_EQ(fnCount(fnAdd(szLate + szModels, OS_USBDEVICECONFIG_INFROOM)), 2u) << "one model on line 8,192";
    EXPECT_EQ(fnCount(fnAdd(szLate + "\r\n\r\n" + szModels, OS_USBDEVICECONFIG_INFROOM)), 1u)
        << "models past line 8,192";

    // The 2,048 'x' characters make the only model's template longer than 2,048 bytes, so it
    // cannot serve as a template.
    const std::string szBig = "<devicelist><device><devicefriendlyname>A</devicefriendlyname><usb><pid>0x1</pid>" +
                              std::string(2048, 'x') + "</usb></device></devicelist>";
    std::vector<char> achBig(szBig.begin(), szBig.end());
    achBig.resize(szBig.size() + OS_USBDEVICECONFIG_INFROOM);
    EXPECT_FALSE(OsUsbDeviceConfigAddInf(achBig.data(), achBig.size(), szModels.c_str()));
    EXPECT_EQ(std::string(achBig.data()), szBig) << "a template of 2,048 bytes is none";
}

// The INF names the library's driver folder, the one above "lib" or the
// library's own, within its first 128 bytes; what a named call finds is
// remembered for calls without a name until the stack's statics go.
TEST_F(DeviceConfigTest, DriverInfIsFoundByTheDriverFolderAndRemembered)
{
    // oem2.inf names zvs_t7300. It is expected for the named library and for the nameless calls
    // that follow it.
    const std::string szOem2 = Fixture("oem2.inf");
    // A library placed directly in this folder is matched by its own folder rather than by one
    // above "lib".
    std::filesystem::create_directories(PathOf("usr/lib/zvs_t7300"));
    struct {
        const char *szWhat;
        std::string szLibrary;
        std::string szInf; // the INF's name, "" for none
    } acase[] = {
        {"folder above lib", Library(), "oem2.inf"},
        {"a folder below /usr/lib", PathOf("usr/lib/zvs_t7300/device.so"), "oem2.inf"},
        {"named past the first 128 bytes", PathOf("sys/zvs_t7400/lib/device.so"), ""},
        {"not named", PathOf("sys/zvs_t7500/lib/device.so"), ""},
        {"no folder", "device.so", ""},
    };
    for (const auto &c : acase) {
        SCOPED_TRACE(c.szWhat);
        // szPath is filled with "untouched" beforehand. A failed search must leave it alone, while
        // a found INF writes its full path under m_szInfDir.
        char szPath[512] = "untouched";
        std::string szText = Take(OsUsbFindDriverInf(c.szLibrary.c_str(), szPath, sizeof(szPath)));
        EXPECT_EQ(szText, c.szInf.empty() ? "" : Fixture(c.szInf));
        EXPECT_STREQ(szPath, c.szInf.empty() ? "untouched" : (m_szInfDir + "/" + c.szInf).c_str());
        // A nameless call returns what the previous named call found, including nothing, so after
        // the "no folder" case it gives "".
        EXPECT_EQ(Take(OsUsbFindDriverInf(nullptr, nullptr, 0)), szText) << "remembered";
    }
    // A named call without a path buffer still searches and remembers oem2.inf again.
    EXPECT_EQ(Take(OsUsbFindDriverInf(Library().c_str(), nullptr, 0)), szOem2);
    char szPath[512] = {};
    // An empty name returns the remembered oem2.inf and also fills the path buffer.
    EXPECT_EQ(Take(OsUsbFindDriverInf("", szPath, sizeof(szPath))), szOem2);
    EXPECT_EQ(std::string(szPath), m_szInfDir + "/oem2.inf");
    // Once the statics are terminated, the remembered result is gone and the next nameless call
    // searches afresh.
    OsUsbTerminateStatic();
    EXPECT_EQ(Take(OsUsbFindDriverInf(nullptr, nullptr, 0)), "") << "then the program's own folder, named by none";
}

// Callers on several threads each get a copy of their own while others
// search again and replace what is remembered.
TEST_F(DeviceConfigTest, DriverInfCallersEachHoldTheirOwnCopy)
{
    // The library's calls give oem2.inf and szOther's calls give "". Nameless calls give whichever
    // result was remembered last, so only these two texts are valid.
    const std::string szOem2 = Fixture("oem2.inf");
    const std::string szLibrary = Library();
    const std::string szOther = PathOf("sys/zvs_t7500/lib/device.so");
    std::vector<std::thread> vthread;
    std::atomic<int> lWrong{0};
    for (int lThread = 0; lThread < 6; ++lThread) {
        vthread.emplace_back([&, lThread] {
            for (int l = 0; l < 40; ++l) {
                // (l + lThread) % 3 rotates each thread through nameless, library and other calls.
                // With the six threads offset by one, all three kinds run at once.
                const char *pszName = (l + lThread) % 3 == 0 ? nullptr
                                      : (l + lThread) % 3 == 1 ? szLibrary.c_str()
                                                               : szOther.c_str();
                char szPath[512] = {};
                char *psz = OsUsbFindDriverInf(pszName, szPath, sizeof(szPath));
                // Take frees each copy. lWrong counts any text that is neither valid result.
                std::string szText = Take(psz);
                if (szText != "" && szText != szOem2) {
                    ++lWrong;
                }
            }
        });
    }
    for (std::thread &thread : vthread) {
        thread.join();
    }
    EXPECT_EQ(lWrong.load(), 0);
}

namespace {

// A provider that answers every library with one outcome for one signer.
uint32_t s_u32DevCfgOutcome = OS_PLATTRUST_OK;
// This counter is reset for each case, and its address also serves as the file handle that the
// provider hands out.
int s_lDevCfgVerifies = 0;

// The first callback accepts any path; the second and fourth do nothing. The third gives every
// file the identity {1,2,3,4,5} and the counter's address as handle. The fifth counts a
// verification and reports a signer with organisation "Zorva", issuer "/O=Test Root", valid now,
// together with the case's outcome.
const OsPlatTrustProvider kDevCfgProvider = {
    [](const char *) { return OS_STS_SUCCESS; },
    [] {},
    [](const char *, OsPlatTrustFile **a_ppfile, OsPlatTrustIdentity *a_pidentity) {
        *a_pidentity = {1, 2, 3, 4, 5};
        *a_ppfile = reinterpret_cast<OsPlatTrustFile *>(&s_lDevCfgVerifies);
        return OS_STS_SUCCESS;
    },
    [](OsPlatTrustFile *) {},
    [](OsPlatTrustFile *, uint8_t, uint8_t, OsPlatTrustSigner *a_psigner) {
        // Cases expect a count of 1 only where the entry has a <signature> item, and 0 for
        // program-only or empty validation.
        ++s_lDevCfgVerifies;
        *a_psigner = {};
        SStrCpy(a_psigner->szOrganisation, sizeof(a_psigner->szOrganisation), "Zorva");
        SStrCpy(a_psigner->szIssuer, sizeof(a_psigner->szIssuer), "/O=Test Root");
        a_psigner->blValidNow = 1;
        return s_u32DevCfgOutcome;
    },
};

} // namespace

// The open check finds the device's entry by its ids and lets the entry's
// policy decide; under a test application the session's own list is the
// configuration, else the program's own DEVICECONFIG.
TEST_F(DeviceConfigTest, OpenCheckFollowsTheDevicesEntry)
{
    // The loop installs this provider again after each OsFileTrustUnload.
    OsPlatTrustSetProvider(&kDevCfgProvider);
    const std::string szApp = PathOf("bin/usbtst-client");
    std::filesystem::create_directories(PathOf("bin"));
    OsTestWriteFile(szApp, "x");
    SetCfg(OS_CFGTAG_APPLICATION, szApp);
    // fnEntry builds one <device> from its ids plus an optional <validate>. An empty item string
    // leaves validate out, and such an entry passes.
    auto fnEntry = [](const char *a_szIds, const std::string &a_szItems) {
        return std::string("<device>") + a_szIds +
               (a_szItems.empty() ? "" : "<validate>" + a_szItems + "</validate>") + "</device>";
    };
    const char *pszIds = "<vid>0x04f9</vid><pid>0x60a1</pid>";
    const std::string szOwn = "<item><program>" + szApp + "</program></item>";
    const std::string szSigned = "<item><signature>Zorva</signature></item>";
    // Traces: "0X04F9"/"0x60A1" still match the device, and the empty <item/> then refuses it. An
    // id longer than 15 characters does not match, so the device passes as if it had no entry. In
    // the second-entry case, the first entry differs in vid, so the second entry decides.
    // disablescanning sets flag 1.
    struct {
        const char *szWhat;
        std::string szList;
        uint32_t u32Outcome;
        bool blPass;
        uint32_t u32Flags;
        int lVerifies;
    } acase[] = {
        {"no entry", fnEntry("<vid>0x04f9</vid><pid>0x60a2</pid>", "<item/>"), OS_PLATTRUST_OK, true, 0, 0},
        {"entry without validate", fnEntry(pszIds, ""), OS_PLATTRUST_OK, true, 0, 0},
        {"ids in upper case", fnEntry("<vid>0X04F9</vid><pid>0x60A1</pid>", "<item/>"), OS_PLATTRUST_OK, false, 0, 0},
        {"id longer than 15", fnEntry("<vid>0x00000000000004f9</vid><pid>0x60a1</pid>", "<item/>"), OS_PLATTRUST_OK,
         true, 0, 0},
        {"second entry is the device", fnEntry("<vid>0x04f8</vid><pid>0x60a1</pid>", "<item/>") + fnEntry(pszIds, szOwn),
         OS_PLATTRUST_OK, true, 0, 0},
        {"program differs", fnEntry(pszIds, "<item><program>other</program></item>"), OS_PLATTRUST_OK, false, 0, 0},
        {"disables scanning",
         fnEntry(pszIds, "<item><program>" + szApp + "</program><disablescanning>true</disablescanning></item>"),
         OS_PLATTRUST_OK, true, 1, 0},
        {"signature refused", fnEntry(pszIds, szSigned), OS_PLATTRUST_BADDIGEST, false, 0, 1},
        {"signed", fnEntry(pszIds, szSigned), OS_PLATTRUST_OK, true, 0, 1},
    };
    // One session serves all cases; only its pod's m_pszDeviceList changes, duplicated before each
    // case and freed and cleared after it.
    COsUsb osusb;
    OsUsbImplPod *pod = osusb.GetImpl()->GetPod();
    for (const auto &c : acase) {
        SCOPED_TRACE(c.szWhat);
        pod->m_pszDeviceList = OsStrDup(("<devdevicelist>" + c.szList + "</devdevicelist>").c_str(), 0, __FILE__,
                                        __LINE__);
        OsFileTrustUnload();
        OsPlatTrustSetProvider(&kDevCfgProvider);
        s_u32DevCfgOutcome = c.u32Outcome;
        s_lDevCfgVerifies = 0;
        // Each refusal must add exactly one "corrupted binary..." line and a pass none, which is
        // checked by counting before and after.
        size_t sizetCorrupted = OsTestLogCount("corrupted binary...");
        OsUsbFind osusbfind{};
        osusbfind.lVid = 0x04f9;
        osusbfind.lPid = 0x60a1;
        EXPECT_EQ(osusb.GetImpl()->CheckDeviceConfig(&osusbfind), c.blPass);
        EXPECT_EQ(osusbfind.u32Flags, c.u32Flags);
        EXPECT_EQ(s_lDevCfgVerifies, c.lVerifies);
        EXPECT_EQ(OsTestLogCount("corrupted binary..."), sizetCorrupted + (c.blPass ? 0 : 1));
        OsMemFree(pod->m_pszDeviceList, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
        pod->m_pszDeviceList = nullptr;
    }
    // With an application other than usbtst-client, the program's own DEVICECONFIG decides. Pid
    // 0x60a1 is refused, while 0x60a2 passes.
    SetCfg(OS_CFGTAG_APPLICATION, PathOf("bin/client"));
    OsUsbFind osusbfind{};
    osusbfind.lVid = 0x04f9;
    osusbfind.lPid = 0x60a1;
    EXPECT_FALSE(osusb.GetImpl()->CheckDeviceConfig(&osusbfind)) << "the program's own entry names another program";
    osusbfind.lPid = 0x60a2;
    EXPECT_TRUE(osusb.GetImpl()->CheckDeviceConfig(&osusbfind));
}

// The simulated scanner's entry carries no validation; given one, it opens
// only once a trust store holds the root that signed the application.
TEST_F(DeviceConfigTest, SimulatedEntryWithValidationNeedsASignedApplication)
{
    const std::string szApp = PathOf("bin/usbtst-client");
    std::filesystem::create_directories(PathOf("bin"));
    // The application is a real binary copy, so it can carry a signature made by the test CA.
    std::filesystem::copy_file(ZVS_TESTDEP, szApp);
    SetCfg(OS_CFGTAG_APPLICATION, szApp);
    // The session's list stands for the configuration's open entries.
    std::string szList = m_szDocument.substr(m_szDocument.find("<devdevicelist>"));
    szList.insert(szList.rfind("</device>"), "<validate><item><signature>Zorva Test</signature><checkrevocation>false</checkrevocation></item></validate>");
    COsUsb osusb;
    OsUsbImplPod *pod = osusb.GetImpl()->GetPod();
    pod->m_pszDeviceList = OsStrDup(szList.c_str(), 0, __FILE__, __LINE__);
    OsUsbFind osusbfind{};
    osusbfind.lVid = 0x04f9;
    osusbfind.lPid = 0x60a1;
    // The self-signed root issues the "Zorva Test" certificate that signs the application.
    const OsTestTrustCert ca = OsTestTrustCert::SelfSigned("Device Config Test Root", true);
    ASSERT_TRUE(ca.Issue("Zorva Test", -1, 365, true, 2).Sign(szApp));
    EXPECT_FALSE(osusb.GetImpl()->CheckDeviceConfig(&osusbfind)) << "no trust store";
    EXPECT_TRUE(OsTestLogContains("corrupted binary..."));

    // The root is written into the system directory's "trust" folder. OsFileTrustUnload makes the
    // next check read that folder again.
    const std::string szStore = std::string(OsCfgText(OS_CFGTAG_SYSTEMDIRECTORY)) + "/trust";
    std::filesystem::create_directories(szStore);
    ca.WritePem(szStore + "/root.pem");
    OsFileTrustUnload();
    EXPECT_TRUE(osusb.GetImpl()->CheckDeviceConfig(&osusbfind));
    // No flags are set, because the item has no disablescanning.
    EXPECT_EQ(osusbfind.u32Flags, 0u);
}
