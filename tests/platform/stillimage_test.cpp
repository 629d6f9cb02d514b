/*
 * Tests the snapshot that reads USB device folders from a fake sysfs tree and builds a registry
 * store from them. SetUp points OsPlatStillImageSetRoot at a fresh temp folder. AddDevice writes
 * device and interface files there as the kernel lays them out, Snapshot builds the store, and
 * HasKey, Subkeys and Text read it back. Each scanner found gets a subkey of the class key, an
 * instance under Enum\USB, and an entry in the usbscan Enum list with its Count.
 */
#include "stillimage.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

const std::string kStillImageTestClass =
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}";
const std::string kStillImageTestEnum = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\USB";
const std::string kStillImageTestUsbscan = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\usbscan\\Enum";

// Holds an endpoint folder's name and the kernel's text for its transfer type and its direction.
struct StillImageTestEndpoint {
    const char *szName;
    const char *szType;
    const char *szDirection;
};

// Bulk in, bulk out and interrupt in: the pipes that every scanner in these tests has.
const std::vector<StillImageTestEndpoint> kStillImageTestScannerPipes = {
    {"ep_81", "Bulk", "in"}, {"ep_02", "Bulk", "out"}, {"ep_83", "Interrupt", "in"}};

// A device folder as the kernel lays it out under bus/usb/devices.
struct StillImageTestDevice {
    std::string szName;
    std::string szVid;
    std::string szPid;
    std::string szClass;
    std::string szBus;
    std::string szAddress;
    // A nullptr here means the attribute file is not written at all.
    const char *pszSerial;
    const char *pszManufacturer;
    const char *pszProduct;
    std::string szInterfaceClass;
    std::vector<StillImageTestEndpoint> vendpoint;
};

class StillImageTest : public testing::Test {
protected:
    void SetUp() override
    {
        char szTemplate[] = "/tmp/stillimagetest.XXXXXX";
        ASSERT_NE(mkdtemp(szTemplate), nullptr);
        m_szRoot = szTemplate;
        OsPlatStillImageSetRoot(m_szRoot.c_str());
    }

    void TearDown() override
    {
        // The root is reset and the store freed before the tree is removed, even when no snapshot
        // was taken and the store is still nullptr.
        OsPlatStillImageSetRoot(nullptr);
        OsPlatRegistryFree(m_posplatregstore);
        std::filesystem::remove_all(m_szRoot);
    }

    static void Write(const std::filesystem::path &a_path, const std::string &a_szText)
    {
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the snapshot reads it.
        std::ofstream(a_path) << a_szText;
    }

    // Each attribute is written with a trailing newline, as the kernel writes it. The device gets
    // one interface folder named after it plus ":1.0", holding its class and its endpoints.
    void AddDevice(const StillImageTestDevice &a_device)
    {
        std::filesystem::path pathDevice = std::filesystem::path(m_szRoot) / "bus/usb/devices" / a_device.szName;
        std::filesystem::create_directories(pathDevice);
        Write(pathDevice / "idVendor", a_device.szVid + "\n");
        Write(pathDevice / "idProduct", a_device.szPid + "\n");
        Write(pathDevice / "bDeviceClass", a_device.szClass + "\n");
        Write(pathDevice / "busnum", a_device.szBus + "\n");
        Write(pathDevice / "devnum", a_device.szAddress + "\n");
        const char *apszName[] = {"serial", "manufacturer", "product"};
        const char *apszText[] = {a_device.pszSerial, a_device.pszManufacturer, a_device.pszProduct};
        for (int lIndex = 0; lIndex < 3; ++lIndex) {
            if (apszText[lIndex] != nullptr) {
                Write(pathDevice / apszName[lIndex], std::string(apszText[lIndex]) + "\n");
            }
        }
        std::filesystem::path pathInterface = pathDevice / (a_device.szName + ":1.0");
        std::filesystem::create_directories(pathInterface);
        Write(pathInterface / "bInterfaceClass", a_device.szInterfaceClass + "\n");
        for (const StillImageTestEndpoint &endpoint : a_device.vendpoint) {
            std::filesystem::create_directories(pathInterface / endpoint.szName);
            Write(pathInterface / endpoint.szName / "type", std::string(endpoint.szType) + "\n");
            Write(pathInterface / endpoint.szName / "direction", std::string(endpoint.szDirection) + "\n");
            Write(pathInterface / endpoint.szName / "wMaxPacketSize", "0200\n");
        }
    }

    // Frees the previous store so a test may take a second snapshot. The ASSERT inside this void
    // helper ends only the helper, not the test.
    void Snapshot()
    {
        OsPlatRegistryFree(m_posplatregstore);
        m_posplatregstore = nullptr;
        ASSERT_EQ(OsPlatStillImageSnapshot(&m_posplatregstore), OS_STS_SUCCESS);
    }

    bool HasKey(const std::string &a_szKey)
    {
        OsPlatRegKey *posplatregkey = nullptr;
        bool blFound = OsPlatRegOpenKey(m_posplatregstore, a_szKey.c_str(), &posplatregkey) == OS_STS_SUCCESS;
        // The key is closed even when opening failed and the pointer is still nullptr.
        OsPlatRegCloseKey(posplatregkey);
        return blFound;
    }

    std::vector<std::string> Subkeys(const std::string &a_szKey)
    {
        std::vector<std::string> vszName;
        OsPlatRegKey *posplatregkey = nullptr;
        if (OsPlatRegOpenKey(m_posplatregstore, a_szKey.c_str(), &posplatregkey) != OS_STS_SUCCESS) {
            return vszName;
        }
        char szName[OS_PLATREG_NAMESIZE];
        // Enumeration stops at the first index that does not return OS_STS_SUCCESS.
        for (uint32_t u32Index = 0;
             OsPlatRegEnumKey(posplatregkey, u32Index, szName, sizeof(szName)) == OS_STS_SUCCESS; ++u32Index) {
            vszName.push_back(szName);
        }
        OsPlatRegCloseKey(posplatregkey);
        return vszName;
    }

    std::string Text(const std::string &a_szKey, const char *a_szName)
    {
        OsPlatRegKey *posplatregkey = nullptr;
        if (OsPlatRegOpenKey(m_posplatregstore, a_szKey.c_str(), &posplatregkey) != OS_STS_SUCCESS) {
            return "<no key>";
        }
        char achData[OS_PLATREG_DATASIZE] = {};
        uint32_t u32Data = sizeof(achData);
        uint32_t u32Type = 0;
        EOSSTS eossts =
            OsPlatRegQueryValue(posplatregkey, a_szName, &u32Type, reinterpret_cast<uint8_t *>(achData), &u32Data);
        OsPlatRegCloseKey(posplatregkey);
        if (eossts != OS_STS_SUCCESS) {
            return "<no value>";
        }
        // DWORDs come back as decimal text; other types are read as a C string from the
        // zero-filled buffer.
        return u32Type == OS_PLATREG_DWORD ? std::to_string(*reinterpret_cast<uint32_t *>(achData)) : achData;
    }

    std::string m_szRoot;
    OsPlatRegStore *m_posplatregstore = nullptr;
};

} // namespace

TEST_F(StillImageTest, ScannersGetTheThreeKeysAndOtherDevicesNone)
{
    std::string szLongProduct(100, 'p');
    // The scanners here are 1-1, 1-3, 1-4, 2-1 and 2-2. The hub usb1 and the mouse 1-2 are not.
    // 1-6 has device class 09 despite its pipes and interface, and 1-7 has only a bulk in pipe.
    StillImageTestDevice adevice[] = {
        {"1-1", "04b8", "0142", "00", "1", "5", "SN123", "Maker \"One\"", "Scan\r\nner", "ff", kStillImageTestScannerPipes},
        {"usb1", "1d6b", "0002", "09", "1", "1", nullptr, "Linux", "hub", "09", {{"ep_81", "Interrupt", "in"}}},
        {"1-2", "046d", "c077", "00", "1", "2", nullptr, "Mouse", "Mouse", "03", {{"ep_81", "Interrupt", "in"}}},
        {"1-6", "0bda", "0411", "09", "1", "9", nullptr, "Hub", "Hub", "ff", kStillImageTestScannerPipes},
        {"1-7", "04b8", "0143", "00", "1", "10", nullptr, "In only", "In only", "06", {{"ep_81", "Bulk", "in"}}},
        {"1-3", "04a9", "1909", "00", "1", "3", "AB\\CD", "M", szLongProduct.c_str(), "06", kStillImageTestScannerPipes},
        {"1-4", "04b8", "0142", "00", "1", "4", "SAME", "M", "P", "ff", kStillImageTestScannerPipes},
        {"2-1", "04b8", "0142", "00", "2", "7", "SAME", "M", "P", "ff", kStillImageTestScannerPipes},
        {"2-2", "04b8", "0150", "00", "2", "8", "\x01x", "M", "P", "ff", kStillImageTestScannerPipes},
    };
    for (const StillImageTestDevice &device : adevice) {
        AddDevice(device);
    }
    Snapshot();

    // Each subkey is the bus times 1000 plus the address: 1-1 on bus 1 at address 5 is 1005, and
    // 2-1 on bus 2 at address 7 is 2007.
    EXPECT_EQ(Subkeys(kStillImageTestClass), (std::vector<std::string>{"1005", "1003", "1004", "2007", "2008"}));
    std::string szScanner = kStillImageTestClass + "\\1005";
    // CreateFileName comes from the subkey number and MatchingDeviceId from the lower-case ids.
    // The quotes stay in ProviderName, while CR and LF each become a space in DriverDesc, hence
    // two spaces. The 100-character product of 1-3 is cut to OS_PLATSTILLIMAGE_DESCSIZE - 1.
    EXPECT_EQ(Text(szScanner, "CreateFileName"), "\\\\.\\Usbscan1005");
    EXPECT_EQ(Text(szScanner, "MatchingDeviceId"), "usb\\vid_04b8&pid_0142");
    EXPECT_EQ(Text(szScanner, "ProviderName"), "Maker \"One\"");
    EXPECT_EQ(Text(szScanner, "DriverDesc"), "Scan  ner");
    EXPECT_EQ(Text(kStillImageTestClass + "\\1003", "DriverDesc"), std::string(OS_PLATSTILLIMAGE_DESCSIZE - 1, 'p'));

    // There is one Enum key per vendor and product pair, in upper case.
    EXPECT_EQ(Subkeys(kStillImageTestEnum), (std::vector<std::string>{"VID_04B8&PID_0142", "VID_04A9&PID_1909",
                                                                      "VID_04B8&PID_0150"}));
    // An instance is named by its serial when that is usable, otherwise by "&" and the device
    // folder. Both devices with the serial SAME fall back, as does 1-3, whose serial holds a
    // backslash, and 2-2, whose serial holds a control byte.
    EXPECT_EQ(Subkeys(kStillImageTestEnum + "\\VID_04B8&PID_0142"),
              (std::vector<std::string>{"SN123", "&1-4", "&2-1"}));
    EXPECT_EQ(Subkeys(kStillImageTestEnum + "\\VID_04A9&PID_1909"), (std::vector<std::string>{"&1-3"}));
    EXPECT_EQ(Subkeys(kStillImageTestEnum + "\\VID_04B8&PID_0150"), (std::vector<std::string>{"&2-2"}));
    // Driver points back at the class subkey, with the class identifier in lower case.
    EXPECT_EQ(Text(kStillImageTestEnum + "\\VID_04B8&PID_0142\\&2-1", "Driver"),
              "{6bdd1fc6-810f-11d0-bec7-08002be2092f}\\2007");

    // Count is 5, and the entries are named 0 to 4, so there is no entry 5.
    EXPECT_EQ(Text(kStillImageTestUsbscan, "Count"), "5");
    EXPECT_EQ(Text(kStillImageTestUsbscan, "0"), "USB\\VID_04B8&PID_0142\\SN123");
    EXPECT_EQ(Text(kStillImageTestUsbscan, "1"), "USB\\VID_04A9&PID_1909\\&1-3");
    EXPECT_EQ(Text(kStillImageTestUsbscan, "5"), "<no value>");
}

TEST_F(StillImageTest, AttributesTheKernelWouldNotWriteRefuseTheDevice)
{
    std::string szHugeSerial(2000, 's');
    // The first four devices are dropped: a three-digit vendor id, a product id that is not hex,
    // bus 0, and address 1000. The 2000-character serial still leaves 1-5 a scanner; only its
    // instance falls back to "&1-5".
    StillImageTestDevice adevice[] = {
        {"1-1", "4b8", "0142", "00", "1", "5", nullptr, "M", "P", "ff", kStillImageTestScannerPipes},
        {"1-2", "04b8", "01x2", "00", "1", "6", nullptr, "M", "P", "ff", kStillImageTestScannerPipes},
        {"1-3", "04b8", "0142", "00", "0", "7", nullptr, "M", "P", "ff", kStillImageTestScannerPipes},
        {"1-4", "04b8", "0142", "00", "1", "1000", nullptr, "M", "P", "ff", kStillImageTestScannerPipes},
        {"1-5", "04b8", "0142", "00", "1", "8", szHugeSerial.c_str(), "M", "P", "ff", kStillImageTestScannerPipes},
    };
    for (const StillImageTestDevice &device : adevice) {
        AddDevice(device);
    }
    Snapshot();

    EXPECT_EQ(Subkeys(kStillImageTestClass), (std::vector<std::string>{"1008"}));
    EXPECT_EQ(Subkeys(kStillImageTestEnum + "\\VID_04B8&PID_0142"), (std::vector<std::string>{"&1-5"}));
}

TEST_F(StillImageTest, WithoutTheBusOnlyTheClassKeyExists)
{
    Snapshot();
    EXPECT_TRUE(HasKey(kStillImageTestClass));
    EXPECT_FALSE(HasKey(kStillImageTestUsbscan));
    EXPECT_FALSE(HasKey(kStillImageTestEnum));

    // Once the device folder exists, even empty, the usbscan list appears with Count 0, while the
    // class key stays without subkeys.
    std::filesystem::create_directories(std::filesystem::path(m_szRoot) / "bus/usb/devices");
    Snapshot();
    EXPECT_EQ(Text(kStillImageTestUsbscan, "Count"), "0");
    EXPECT_TRUE(Subkeys(kStillImageTestClass).empty());
}

TEST_F(StillImageTest, TestsCanReplaceTheSource)
{
    // The callback replaces the sysfs reading. Passing nullptr later brings the sysfs reading
    // back, as the return of the class key shows.
    OsPlatStillImageSetSnapshot([](OsPlatRegStore **a_pposplatregstore) {
        *a_pposplatregstore = OsPlatRegistryCreate();
        return OsPlatRegistryAddKey(*a_pposplatregstore, "HKEY_LOCAL_MACHINE\\Fake");
    });
    Snapshot();
    EXPECT_TRUE(HasKey("HKEY_LOCAL_MACHINE\\Fake"));
    EXPECT_FALSE(HasKey(kStillImageTestClass));
    OsPlatStillImageSetSnapshot(nullptr);
    Snapshot();
    EXPECT_TRUE(HasKey(kStillImageTestClass));
}
