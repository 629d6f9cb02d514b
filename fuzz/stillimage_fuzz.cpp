// The still-image store built from a sysfs tree whose attribute texts come
// from the input, separated by NULs: two devices of one model (so that
// their serials may collide), each read as the kernel would show it. The
// store must hold only texts its readers take whole, without control
// characters, and key names without '\'.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "fuzz_services.h"
#include "stillimage.h"

namespace {

void Check(bool a_bl)
{
    if (!a_bl) {
        abort();
    }
}

// The first eight input fields go to these files in this order; field 8 is the interface class and
// field 9 is both endpoints' type.
const char *const kAttributes[] = {"idVendor", "idProduct", "bDeviceClass", "busnum", "devnum",
                                   "serial",   "manufacturer", "product"};

// Lays out a device directory, its interface directory "<name>:1.0" and two endpoint directories
// under it, with each attribute text taken as given.
void WriteDevice(const std::string &a_szDir, const std::string &a_szName, const std::vector<std::string> &a_vszText)
{
    std::string szDevice = a_szDir + "/" + a_szName;
    std::string szInterface = szDevice + "/" + a_szName + ":1.0";
    // The results of mkdir are ignored because each run starts from an emptied tree.
    mkdir(szDevice.c_str(), 0700);
    mkdir(szInterface.c_str(), 0700);
    for (size_t sizetIndex = 0; sizetIndex < 8; ++sizetIndex) {
        FuzzWriteFile((szDevice + "/" + kAttributes[sizetIndex]).c_str(), a_vszText[sizetIndex]);
    }
    FuzzWriteFile((szInterface + "/bInterfaceClass").c_str(), a_vszText[8]);
    for (const char *pszEndpoint : {"ep_81", "ep_02"}) {
        std::string szEndpoint = szInterface + "/" + pszEndpoint;
        mkdir(szEndpoint.c_str(), 0700);
        FuzzWriteFile((szEndpoint + "/type").c_str(), a_vszText[9]);
        // pszEndpoint[3] is '8' only for "ep_81", which gets "in"; the other endpoint gets "out".
        FuzzWriteFile((szEndpoint + "/direction").c_str(), pszEndpoint[3] == '8' ? "in\n" : "out\n");
    }
}

// Every enumeration must succeed. String values must be terminated at exactly their reported
// length, fit their field's size and hold no control characters, and subkey names must have none
// and no backslash. Recursion stops past depth 8.
void CheckKey(OsPlatRegStore *a_posplatregstore, const std::string &a_szKey, int a_lDepth)
{
    OsPlatRegKey *posplatregkey = nullptr;
    if (a_lDepth > 8 || OsPlatRegOpenKey(a_posplatregstore, a_szKey.c_str(), &posplatregkey) != OS_STS_SUCCESS) {
        return;
    }
    char szName[OS_PLATREG_NAMESIZE];
    uint8_t au8Data[OS_PLATREG_DATASIZE];
    for (uint32_t u32Index = 0; u32Index < OsPlatRegValueCount(posplatregkey); ++u32Index) {
        uint32_t u32Type = 0;
        uint32_t u32Data = sizeof(au8Data);
        Check(OsPlatRegEnumValue(posplatregkey, u32Index, szName, sizeof(szName), &u32Type, au8Data, &u32Data) ==
              OS_STS_SUCCESS);
        if (u32Type != OS_PLATREG_SZ) {
            continue;
        }
        // u32Data counts the terminator: "ab" must come as 3 bytes, with au8Data[2] zero and no
        // zero before it.
        Check(u32Data > 0 && au8Data[u32Data - 1] == 0 && strlen(reinterpret_cast<char *>(au8Data)) + 1 == u32Data);
        // Only "DriverDesc" is held to the description size; every other string value is held to
        // the provider size.
        Check(u32Data <= (strcmp(szName, "DriverDesc") == 0 ? OS_PLATSTILLIMAGE_DESCSIZE
                                                             : OS_PLATSTILLIMAGE_PROVIDERSIZE));
        // Stops before the terminator, which is checked separately.
        for (uint32_t u32At = 0; u32At + 1 < u32Data; ++u32At) {
            Check(au8Data[u32At] >= 0x20 && au8Data[u32At] != 0x7f);
        }
    }
    for (uint32_t u32Index = 0; u32Index < OsPlatRegSubkeyCount(posplatregkey); ++u32Index) {
        Check(OsPlatRegEnumKey(posplatregkey, u32Index, szName, sizeof(szName)) == OS_STS_SUCCESS);
        for (const char *psz = szName; *psz != '\0'; ++psz) {
            // The unsigned cast lets bytes from 0x80 upward pass, while control characters fail.
            Check(static_cast<unsigned char>(*psz) >= 0x20 && *psz != '\\' && *psz != 0x7f);
        }
        CheckKey(a_posplatregstore, a_szKey + "\\" + szName, a_lDepth + 1);
    }
    OsPlatRegCloseKey(posplatregkey);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    // Static, so the sandbox is started once per process.
    static const std::string s_szRoot = FuzzSandboxStart() + "/sys";
    if (a_sizetData > 8192) {
        return 0;
    }
    std::vector<std::string> vszText(10);
    size_t sizetField = 0;
    // Each zero byte ends a field, and input past the tenth field is dropped; "a\0\0b" gives "a",
    // "" and "b", with the other fields empty.
    for (size_t sizetAt = 0; sizetAt < a_sizetData && sizetField < vszText.size(); ++sizetAt) {
        if (a_pu8Data[sizetAt] == 0) {
            ++sizetField;
        } else {
            vszText[sizetField].push_back(static_cast<char>(a_pu8Data[sizetAt]));
        }
    }
    // Removes the previous run's tree with children before parents and without following links.
    nftw(s_szRoot.c_str(), FuzzRemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    for (const char *pszPart : {"", "/bus", "/bus/usb", "/bus/usb/devices"}) {
        mkdir((s_szRoot + pszPart).c_str(), 0700);
    }
    OsPlatStillImageSetRoot(s_szRoot.c_str());
    WriteDevice(s_szRoot + "/bus/usb/devices", "1-1", vszText);
    // Only the devnum field differs between the two devices, so every other field, the serial
    // included, can still collide.
    vszText[4] += "1";
    WriteDevice(s_szRoot + "/bus/usb/devices", "1-2", vszText);
    OsPlatRegStore *posplatregstore = nullptr;
    // A snapshot must succeed whatever the attribute texts are.
    Check(OsPlatStillImageSnapshot(&posplatregstore) == OS_STS_SUCCESS);
    CheckKey(posplatregstore, "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet", 0);
    OsPlatRegistryFree(posplatregstore);
    return 0;
}
