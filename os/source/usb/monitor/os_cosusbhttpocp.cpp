// The panel-button document: its dispatch collects the buttons, the display
// string, the PIN and the display picture; the SetOcpButtons body carries
// them to the scanner.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>

#include "fileops.h"
#include "os_coscfg.h"
#include "os_coscfginfo.h"
#include "os_cosjson.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosmemutil.h"
#include "os_cosstring.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/monitor/os_cosusbhttp.h"
#include "usb/monitor/os_cosusbhttpimage.h"
#include "usb/monitor/os_cosusbhttpimpl.h"

namespace {

// The document's shape for the XML reader: each element's enter and exit attributes name the
// handlers below.
constexpr char kTemplate[] =
    "<ocpbuttons enter='this.EnterOcpbuttons' exit='this.ExitOcpbuttons'>\n"
    "\t<displayimage exit='this.ExitOcpbuttonsDisplayimage'></displayimage>\n"
    "\t<displaystring exit='this.ExitOcpbuttonsDisplaystring'></displaystring>\n"
    "\t<securitypin exit='this.ExitOcpbuttonsSecuritypin'></securitypin>\n"
    "\t<button enter='this.EnterOcpbuttonsButton' exit='this.ExitOcpbuttonsButton'>\n"
    "\t\t<buttonnumber exit='this.ExitOcpbuttonsButtonButtonnumber'></buttonnumber>\n"
    "\t\t<text exit='this.ExitOcpbuttonsButtonText'></text>\n"
    "\t\t<papersource exit='this.ExitOcpbuttonsButtonPapersource'></papersource>\n"
    "\t\t<filename exit='this.ExitOcpbuttonsButtonFilename'></filename>\n"
    "\t\t<ocpgraphiclocation exit='this.ExitOcpbuttonsButtonOcpgraphiclocation'></ocpgraphiclocation>\n"
    "\t\t<program exit='this.ExitOcpbuttonsButtonProgram'></program>\n"
    "\t</button>\n"
    "</ocpbuttons>\n";

// Stored as the display picture when no picture was found; OcpButtonsBody sends an empty
// DisplayImage instead of it.
constexpr char kDisplayImageMarker[] = "@@@DISPLAYIMAGE@@@";
// The panel picture is 64 by 64 pixels.
constexpr int32_t kUserImageSide = 64;

// Every byte may become "%XX".
constexpr size_t kEncodedText = 3 * sizeof(OsUsbHttpButton::szText);
constexpr size_t kEscapedPin = 6 * sizeof(COsUsbHttpImpl::m_szSecurityPin);

// One button's JSON object; the text is percent-encoded and the image is Base64.
constexpr char kButtonObject[] =
    "{\"ButtonNumber\":\"%d\",\"Text\":\"%s\",\"PaperSource\":\"%s\",\"OcpGraphicLocation\":\"%s\",\"Image\":\"%s\"}";
constexpr char kFragmentOpen[] = "\"EventButtons\":[";
// The first %s is the pairing member, which brings its own trailing comma or is empty.
constexpr char kBodyHead[] = "{\"EventType\":\"SetOcpButtons\",%s\"PCID\":\"%s\",\"EventSeqNum\":\"%u\","
                             "\"DisplayString\":\"%s\",\"SecurityPin\":\"%s\",\"JobInfoId\":\"%u\",";
// Full adds the buttons fragment after the picture; short ends the body after the picture.
constexpr char kBodyFull[] = "\"DisplayImage\":\"%s\",%s}";
constexpr char kBodyShort[] = "\"DisplayImage\":\"%s\"}";

// blAnyCase makes the comparison ignore case; otherwise it must match exactly.
struct OcpMapEntry {
    const char *pszFrom;
    bool blAnyCase;
    const char *pszTo;
};

// A value map of one element: anything else falls back, logged.
struct OcpMap {
    const char *pszElement;
    const char *pszFallbackName;
    const char *pszFallback;
    OcpMapEntry aosentry[4];
};

// Only "adf" is matched in any case: "ADF" maps to "ADF", but "Flatbed" falls back to "Either".
constexpr OcpMap kPaperSources = {"papersource",
                                  "either",
                                  "Either",
                                  {{"adf", true, "ADF"}, {"flatbed", false, "Flatbed"}, {"either", false, "Either"}}};

// Only "leftoftext" ignores case; "TopOfText" falls back to "Left".
constexpr OcpMap kGraphicLocations = {"ocpgraphiclocation",
                                      "leftoftext",
                                      "Left",
                                      {{"leftoftext", true, "Left"},
                                       {"topoftext", false, "Top"},
                                       {"bottomoftext", false, "Bottom"},
                                       {"rightoftext", false, "Right"}}};

// An element with no text reads as "", so handlers never get null.
const char *DataOf(const OsXmlCallback *a_posxmlcallback)
{
    return a_posxmlcallback->szData == nullptr ? "" : a_posxmlcallback->szData;
}

// The document may come from Windows: its paths use either separator.
void CopyPath(char *a_szPath, size_t a_sizetPath, const char *a_szText)
{
    SStrCpy(a_szPath, a_sizetPath, a_szText);
    for (char *pch = a_szPath; *pch != '\0'; ++pch) {
        if (*pch == '\\') {
            *pch = '/';
        }
    }
}

// Stops at the first entry with no pszFrom: the paper map's fourth entry is zero-initialised.
void MapValue(const OcpMap &a_osmap, const char *a_szText, char *a_szValue, size_t a_sizetValue)
{
    for (const OcpMapEntry &osentry : a_osmap.aosentry) {
        if (osentry.pszFrom == nullptr) {
            break;
        }
        bool blSame =
            osentry.blAnyCase ? strcasecmp(a_szText, osentry.pszFrom) == 0 : strcmp(a_szText, osentry.pszFrom) == 0;
        if (blSame) {
            SStrCpy(a_szValue, a_sizetValue, osentry.pszTo);
            return;
        }
    }
    OS_LOG(OS_LOGLEVEL_ERROR, "unrecognized %s...<%s>..using %s", a_osmap.pszElement, a_szText,
           a_osmap.pszFallbackName);
    SStrCpy(a_szValue, a_sizetValue, a_osmap.pszFallback);
}

// The picture file as URL-safe Base64 in tracked memory; null when it cannot
// be read or is empty.
char *PictureBase64(const char *a_szPath)
{
    uint8_t *pu8Data = nullptr;
    size_t sizetData = 0;
    if (!OsUsbHttpReadPicture(a_szPath, &pu8Data, &sizetData)) {
        return nullptr;
    }
    size_t sizetText = 4 * ((sizetData + 2) / 3) + 1;
    auto *pszText = sizetData == 0 ? nullptr : static_cast<char *>(OsMemAlloc(sizetText, __FILE__, __LINE__, 0));
    size_t sizetLength = 0;
    if (pszText != nullptr &&
        OsMemBase64Encode(pszText, sizetText, &sizetLength, pu8Data, sizetData, 1) != OS_STS_SUCCESS) {
        OsUsbHttpFreeTracked(pszText);
        pszText = nullptr;
    }
    OsUsbHttpFreeTracked(pu8Data);
    return pszText;
}

// A one-byte allocation, put into a button slot whose filename gave no picture.
char *EmptyText()
{
    return static_cast<char *>(OsMemAlloc(1, __FILE__, __LINE__, 0));
}

void FreeImage(char **a_ppszImage)
{
    OsUsbHttpFreeTracked(*a_ppszImage);
    *a_ppszImage = nullptr;
}

// The picture is freed first, because the memset would lose its pointer.
void ClearButton(OsUsbHttpButton *a_posusbhttpbutton)
{
    FreeImage(&a_posusbhttpbutton->pszImage);
    memset(a_posusbhttpbutton, 0, sizeof(*a_posusbhttpbutton));
}

// Only a buttons file only its owner (root or this user) could have
// written may name pictures to upload and programs to start.
bool ButtonsTrusted(const char *a_szPath)
{
    if (!OsPlatPathExists(a_szPath)) {
        return false;
    }
    if (!OsPlatFileIsOwnersOnly(a_szPath)) {
        OS_LOG(OS_LOGLEVEL_ERROR,
               "event>>> buttons file refused (a link, not a regular file, another user's or writable by "
               "others)...<%s>",
               a_szPath);
        return false;
    }
    return true;
}

// The display picture the document names, made panel-sized.
char *DocumentImage(const char *a_szSource)
{
    char szPath[OS_USBHTTP_PATHSIZE];
    if (a_szSource[0] == '\0' ||
        !OsUsbHttpUserImage(szPath, sizeof(szPath), kUserImageSide, kUserImageSide, a_szSource)) {
        return nullptr;
    }
    char *pszImage = PictureBase64(szPath);
    if (pszImage != nullptr) {
        OS_LOG(OS_LOGLEVEL_INFO, "user image from registercallback caller...");
    }
    return pszImage;
}

// The user's avatar in the service's folder. The name becomes a file name,
// so it must be one plain name.
char *AvatarImage(COsUsbHttpImpl *a_posusbhttpimpl)
{
    char szUser[sizeof(a_posusbhttpimpl->m_szUserName)];
    {
        std::lock_guard<std::mutex> lock(a_posusbhttpimpl->m_mutexUser);
        SStrCpy(szUser, sizeof(szUser), a_posusbhttpimpl->m_szUserName);
    }
    if (szUser[0] == '\0') {
        return nullptr;
    }
    if (!OsUsbIsPlainName(szUser) || szUser[0] == '.') {
        OS_LOG(OS_LOGLEVEL_ERROR, "event>>> avatar refused for the user name...<%s>", szUser);
        return nullptr;
    }
    char szName[sizeof(szUser) + 4];
    char szPath[OS_USBHTTP_PATHSIZE];
    SStrPrintf(szName, sizeof(szName), "%s.png", szUser);
    if (!OsUsbServicePath(szPath, sizeof(szPath), "avatars", szName)) {
        return nullptr;
    }
    char *pszImage = PictureBase64(szPath);
    if (pszImage != nullptr) {
        OS_LOG(OS_LOGLEVEL_INFO, "user image from username.png file...");
    }
    return pszImage;
}

// Tries, in order, the document's picture, the user's avatar, then the marker. The marker is kept
// so OcpButtonsBody can tell "none found" apart from a picture.
void SetDisplayImage(COsUsbHttpImpl *a_posusbhttpimpl)
{
    FreeImage(&a_posusbhttpimpl->m_pszDisplayImage);
    a_posusbhttpimpl->m_pszDisplayImage = DocumentImage(a_posusbhttpimpl->m_szDisplayImageSource);
    if (a_posusbhttpimpl->m_pszDisplayImage == nullptr) {
        a_posusbhttpimpl->m_pszDisplayImage = AvatarImage(a_posusbhttpimpl);
    }
    if (a_posusbhttpimpl->m_pszDisplayImage != nullptr) {
        return;
    }
    OS_LOG(OS_LOGLEVEL_INFO, "user image not found...<%s>", a_posusbhttpimpl->m_szDisplayImageSource);
    size_t sizetMarker = sizeof(kDisplayImageMarker);
    a_posusbhttpimpl->m_pszDisplayImage = static_cast<char *>(OsMemAlloc(sizetMarker, __FILE__, __LINE__, 0));
    if (a_posusbhttpimpl->m_pszDisplayImage != nullptr) {
        memcpy(a_posusbhttpimpl->m_pszDisplayImage, kDisplayImageMarker, sizetMarker);
    }
}

// Whether slot a_lSlot goes to the scanner; the skipped ones are logged.
bool ButtonSent(const COsUsbHttpImpl *a_posusbhttpimpl, int32_t a_lSlot)
{
    const OsUsbHttpButton &osusbhttpbutton = a_posusbhttpimpl->m_aosusbhttpbutton[a_lSlot];
    if (osusbhttpbutton.lNumber == 0 ||
        static_cast<uint32_t>(osusbhttpbutton.lNumber) > a_posusbhttpimpl->m_u32MaxButtons) {
        OS_LOG(OS_LOGLEVEL_INFO, "Skipping #%d: no data...%d", a_lSlot, osusbhttpbutton.lNumber);
        return false;
    }
    if (osusbhttpbutton.szProgram[0] == '\0' || !OsPlatPathExists(osusbhttpbutton.szProgram)) {
        OS_LOG(OS_LOGLEVEL_INFO, "Skipping #%d: missing program...%d <%s>", a_lSlot, osusbhttpbutton.lNumber,
               osusbhttpbutton.szProgram);
        return false;
    }
    return true;
}

// The button's object; with a null destination only its length.
size_t ButtonObject(char *a_szDst, size_t a_sizetDst, const OsUsbHttpButton *a_posusbhttpbutton)
{
    char szText[kEncodedText];
    if (OsMemUrlEncode(szText, sizeof(szText), nullptr, a_posusbhttpbutton->szText,
                       strlen(a_posusbhttpbutton->szText)) != OS_STS_SUCCESS) {
        szText[0] = '\0';
    }
    int lLength = snprintf(a_szDst, a_sizetDst, kButtonObject, a_posusbhttpbutton->lNumber, szText,
                           a_posusbhttpbutton->szPaperSource, a_posusbhttpbutton->szGraphicLocation,
                           a_posusbhttpbutton->pszImage == nullptr ? "" : a_posusbhttpbutton->pszImage);
    return lLength < 0 ? 0 : static_cast<size_t>(lLength);
}

// The "EventButtons" fragment of the sent slots, sized from them; empty
// when none is sent, null when it cannot be had.
char *ButtonFragment(COsUsbHttpImpl *a_posusbhttpimpl)
{
    bool ablSent[OS_USBHTTP_BUTTONS] = {};
    size_t sizetLength = strlen(kFragmentOpen) + 1;
    int32_t lSent = 0;
    for (int32_t lSlot = 1; lSlot < OS_USBHTTP_BUTTONS; ++lSlot) {
        ablSent[lSlot] = ButtonSent(a_posusbhttpimpl, lSlot);
        if (ablSent[lSlot]) {
            sizetLength += ButtonObject(nullptr, 0, &a_posusbhttpimpl->m_aosusbhttpbutton[lSlot]) + 1;
            ++lSent;
        }
    }
    // With nothing sent, a one-byte allocation is returned as the fragment, so OcpButtonsBody can
    // tell an empty fragment from a failure (null).
    auto *pszFragment = static_cast<char *>(OsMemAlloc(lSent == 0 ? 1 : sizetLength + 1, __FILE__, __LINE__, 0));
    if (pszFragment == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OsMemAlloc failed...");
        return nullptr;
    }
    if (lSent == 0) {
        return pszFragment;
    }
    size_t sizetUsed = strlen(kFragmentOpen);
    memcpy(pszFragment, kFragmentOpen, sizetUsed);
    for (int32_t lSlot = 1; lSlot < OS_USBHTTP_BUTTONS; ++lSlot) {
        if (!ablSent[lSlot]) {
            continue;
        }
        // A comma goes before every object but the first.
        if (sizetUsed > strlen(kFragmentOpen)) {
            pszFragment[sizetUsed++] = ',';
        }
        sizetUsed += ButtonObject(pszFragment + sizetUsed, sizetLength + 1 - sizetUsed,
                                  &a_posusbhttpimpl->m_aosusbhttpbutton[lSlot]);
    }
    pszFragment[sizetUsed++] = ']';
    pszFragment[sizetUsed] = '\0';
    return pszFragment;
}

// The text of the display string, percent-encoded.
void EncodedDisplayString(COsUsbHttpImpl *a_posusbhttpimpl, char *a_szDst, size_t a_sizetDst)
{
    // The lock keeps a user change from rewriting the string while it is encoded.
    std::lock_guard<std::mutex> lock(a_posusbhttpimpl->m_mutexUser);
    const char *pszText = a_posusbhttpimpl->m_szDisplayString;
    if (OsMemUrlEncode(a_szDst, a_sizetDst, nullptr, pszText, strlen(pszText)) != OS_STS_SUCCESS) {
        a_szDst[0] = '\0';
    }
}

// The pairing member, its value escaped, in tracked memory; empty for an
// unpaired PC (null). A USB pairing has an empty id, sent as it is.
char *PairingMember(const char *a_szPairingId)
{
    // The escaped buffer allows six characters per byte. The member buffer adds the size of the
    // literal around it, whose sizeof already counts a terminator.
    const char *pszId = a_szPairingId == nullptr ? "" : a_szPairingId;
    size_t sizetEscaped = 6 * strlen(pszId) + 1;
    auto *pszEscaped = static_cast<char *>(OsMemAlloc(sizetEscaped, __FILE__, __LINE__, 0));
    size_t sizetMember = sizetEscaped + sizeof("\"PairingId\":\"\",");
    auto *pszMember = static_cast<char *>(OsMemAlloc(sizetMember, __FILE__, __LINE__, 0));
    bool blMade = pszEscaped != nullptr && pszMember != nullptr;
    if (blMade && a_szPairingId != nullptr) {
        blMade = OsJsonValueEscape(pszEscaped, sizetEscaped, pszId) &&
                 SStrPrintf(pszMember, sizetMember, "\"PairingId\":\"%s\",", pszEscaped) >= 0;
    }
    // The escaped copy is only scratch and is freed on every path.
    OsUsbHttpFreeTracked(pszEscaped);
    if (!blMade) {
        OsUsbHttpFreeTracked(pszMember);
        return nullptr;
    }
    return pszMember;
}

} // namespace

const char *OsUsbHttpOcpTemplate()
{
    return kTemplate;
}

// Runs as the document begins. It clears the previous document's fragment, picture, PIN and every
// slot, and decides once from the buttons file's ownership whether its pictures and programs may
// be used.
EOSSTS COsUsbHttp::EnterOcpbuttons(OsXmlCallback *a_posxmlcallback)
{
    COsUsbHttpImpl *p = static_cast<COsUsbHttp *>(a_posxmlcallback->pvObject)->m_posusbhttpimpl;
    OsUsbHttpFreeTracked(p->m_pszButtonText);
    p->m_pszButtonText = nullptr;
    FreeImage(&p->m_pszDisplayImage);
    p->m_szDisplayImageSource[0] = '\0';
    p->m_szSecurityPin[0] = '\0';
    ClearButton(&p->m_osusbhttpbutton);
    for (OsUsbHttpButton &osusbhttpbutton : p->m_aosusbhttpbutton) {
        ClearButton(&osusbhttpbutton);
    }
    // m_blOcpRefused holds for the whole document and gates the picture, display string, PIN,
    // filename and button handlers.
    p->m_blOcpRefused = !ButtonsTrusted(p->m_szButtonsPath);
    return OS_STS_SUCCESS;
}

// Runs as the document ends. The button pictures are freed once ButtonFragment has copied them
// into m_pszButtonText, so only the fragment carries them from here on.
EOSSTS COsUsbHttp::ExitOcpbuttons(OsXmlCallback *a_posxmlcallback)
{
    COsUsbHttpImpl *p = static_cast<COsUsbHttp *>(a_posxmlcallback->pvObject)->m_posusbhttpimpl;
    SetDisplayImage(p);
    OsUsbHttpFreeTracked(p->m_pszButtonText);
    p->m_pszButtonText = ButtonFragment(p);
    for (OsUsbHttpButton &osusbhttpbutton : p->m_aosusbhttpbutton) {
        FreeImage(&osusbhttpbutton.pszImage);
    }
    // Cleared, so a later caller is not refused by this document's state.
    p->m_blOcpRefused = false;
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbHttp::ExitOcpbuttonsDisplayimage(OsXmlCallback *a_posxmlcallback)
{
    COsUsbHttpImpl *p = static_cast<COsUsbHttp *>(a_posxmlcallback->pvObject)->m_posusbhttpimpl;
    if (!p->m_blOcpRefused) {
        CopyPath(p->m_szDisplayImageSource, sizeof(p->m_szDisplayImageSource), DataOf(a_posxmlcallback));
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbHttp::ExitOcpbuttonsDisplaystring(OsXmlCallback *a_posxmlcallback)
{
    COsUsbHttpImpl *p = static_cast<COsUsbHttp *>(a_posxmlcallback->pvObject)->m_posusbhttpimpl;
    if (p->m_blOcpRefused) {
        return OS_STS_SUCCESS;
    }
    // Held for the copy and the hostname append, so readers never see the string half-built.
    std::lock_guard<std::mutex> lock(p->m_mutexUser);
    SStrCpy(p->m_szDisplayString, sizeof(p->m_szDisplayString), DataOf(a_posxmlcallback));
    // When the FORCEHTTPEVENTADDHOSTNAME setting is non-zero, " - " and the host name are
    // appended, within the buffer's size.
    if (OsCfgLong(OS_CFGTAG_FORCEHTTPEVENTADDHOSTNAME, 0, 10) != 0) {
        const char *pszHost = COsCfg::InfoGetString(OS_CFGINFO_NETWORK_HOSTNAME, 0, false);
        SStrCatf(p->m_szDisplayString, sizeof(p->m_szDisplayString), " - %s", pszHost == nullptr ? "" : pszHost);
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbHttp::ExitOcpbuttonsSecuritypin(OsXmlCallback *a_posxmlcallback)
{
    COsUsbHttpImpl *p = static_cast<COsUsbHttp *>(a_posxmlcallback->pvObject)->m_posusbhttpimpl;
    if (!p->m_blOcpRefused) {
        SStrCpy(p->m_szSecurityPin, sizeof(p->m_szSecurityPin), DataOf(a_posxmlcallback));
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbHttp::EnterOcpbuttonsButton(OsXmlCallback *a_posxmlcallback)
{
    COsUsbHttpImpl *p = static_cast<COsUsbHttp *>(a_posxmlcallback->pvObject)->m_posusbhttpimpl;
    // The work button is reset for each button element; its picture pointer, if any, is freed by
    // ClearButton.
    ClearButton(&p->m_osusbhttpbutton);
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbHttp::ExitOcpbuttonsButton(OsXmlCallback *a_posxmlcallback)
{
    COsUsbHttpImpl *p = static_cast<COsUsbHttp *>(a_posxmlcallback->pvObject)->m_posusbhttpimpl;
    OsUsbHttpButton &osusbhttpbutton = p->m_osusbhttpbutton;
    int32_t lNumber = osusbhttpbutton.lNumber;
    // A refused document, or a number outside 1 to m_u32MaxButtons or past the slots, drops the
    // whole button, program included.
    if (p->m_blOcpRefused || lNumber < 1 || static_cast<uint32_t>(lNumber) > p->m_u32MaxButtons ||
        lNumber >= OS_USBHTTP_BUTTONS) {
        ClearButton(&osusbhttpbutton);
        return OS_STS_SUCCESS;
    }
    // A later button of the same number wins; the earlier one's picture goes.
    ClearButton(&p->m_aosusbhttpbutton[lNumber]);
    p->m_aosusbhttpbutton[lNumber] = osusbhttpbutton;
    // The slot now owns the picture: nulling it here keeps the next ClearButton of the work button
    // from freeing it.
    osusbhttpbutton.pszImage = nullptr;
    // A button without a picture gets its one-byte allocation.
    if (p->m_aosusbhttpbutton[lNumber].pszImage == nullptr) {
        p->m_aosusbhttpbutton[lNumber].pszImage = EmptyText();
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbHttp::ExitOcpbuttonsButtonButtonnumber(OsXmlCallback *a_posxmlcallback)
{
    COsUsbHttpImpl *p = static_cast<COsUsbHttp *>(a_posxmlcallback->pvObject)->m_posusbhttpimpl;
    // Non-numeric text parses as 0, which ExitOcpbuttonsButton drops.
    long lValue = strtol(DataOf(a_posxmlcallback), nullptr, 10);
    // Out of the slots' range is as good as no number.
    p->m_osusbhttpbutton.lNumber = lValue < 0 || lValue >= OS_USBHTTP_BUTTONS ? 0 : static_cast<int32_t>(lValue);
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbHttp::ExitOcpbuttonsButtonText(OsXmlCallback *a_posxmlcallback)
{
    COsUsbHttpImpl *p = static_cast<COsUsbHttp *>(a_posxmlcallback->pvObject)->m_posusbhttpimpl;
    // Text is not gated by m_blOcpRefused; a refused button is dropped as a whole at its exit.
    SStrCpy(p->m_osusbhttpbutton.szText, sizeof(p->m_osusbhttpbutton.szText), DataOf(a_posxmlcallback));
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbHttp::ExitOcpbuttonsButtonPapersource(OsXmlCallback *a_posxmlcallback)
{
    COsUsbHttpImpl *p = static_cast<COsUsbHttp *>(a_posxmlcallback->pvObject)->m_posusbhttpimpl;
    MapValue(kPaperSources, DataOf(a_posxmlcallback), p->m_osusbhttpbutton.szPaperSource,
             sizeof(p->m_osusbhttpbutton.szPaperSource));
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbHttp::ExitOcpbuttonsButtonFilename(OsXmlCallback *a_posxmlcallback)
{
    COsUsbHttpImpl *p = static_cast<COsUsbHttp *>(a_posxmlcallback->pvObject)->m_posusbhttpimpl;
    char szPath[OS_USBHTTP_PATHSIZE];
    CopyPath(szPath, sizeof(szPath), DataOf(a_posxmlcallback));
    // The path is copied before the refusal check, but nothing is read for a refused document or
    // an empty path.
    if (p->m_blOcpRefused || szPath[0] == '\0') {
        return OS_STS_SUCCESS;
    }
    // A repeated filename element replaces the earlier picture rather than leaking it.
    FreeImage(&p->m_osusbhttpbutton.pszImage);
    p->m_osusbhttpbutton.pszImage = PictureBase64(szPath);
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbHttp::ExitOcpbuttonsButtonOcpgraphiclocation(OsXmlCallback *a_posxmlcallback)
{
    COsUsbHttpImpl *p = static_cast<COsUsbHttp *>(a_posxmlcallback->pvObject)->m_posusbhttpimpl;
    MapValue(kGraphicLocations, DataOf(a_posxmlcallback), p->m_osusbhttpbutton.szGraphicLocation,
             sizeof(p->m_osusbhttpbutton.szGraphicLocation));
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbHttp::ExitOcpbuttonsButtonProgram(OsXmlCallback *a_posxmlcallback)
{
    COsUsbHttpImpl *p = static_cast<COsUsbHttp *>(a_posxmlcallback->pvObject)->m_posusbhttpimpl;
    // Separators are made '/' here. Whether the program exists is checked only when the fragment
    // is built.
    CopyPath(p->m_osusbhttpbutton.szProgram, sizeof(p->m_osusbhttpbutton.szProgram), DataOf(a_posxmlcallback));
    return OS_STS_SUCCESS;
}

OS_XML_CALLBACK_EXPORT(COsUsbHttp, EnterOcpbuttons)
OS_XML_CALLBACK_EXPORT(COsUsbHttp, ExitOcpbuttons)
OS_XML_CALLBACK_EXPORT(COsUsbHttp, ExitOcpbuttonsDisplayimage)
OS_XML_CALLBACK_EXPORT(COsUsbHttp, ExitOcpbuttonsDisplaystring)
OS_XML_CALLBACK_EXPORT(COsUsbHttp, ExitOcpbuttonsSecuritypin)
OS_XML_CALLBACK_EXPORT(COsUsbHttp, EnterOcpbuttonsButton)
OS_XML_CALLBACK_EXPORT(COsUsbHttp, ExitOcpbuttonsButton)
OS_XML_CALLBACK_EXPORT(COsUsbHttp, ExitOcpbuttonsButtonButtonnumber)
OS_XML_CALLBACK_EXPORT(COsUsbHttp, ExitOcpbuttonsButtonText)
OS_XML_CALLBACK_EXPORT(COsUsbHttp, ExitOcpbuttonsButtonPapersource)
OS_XML_CALLBACK_EXPORT(COsUsbHttp, ExitOcpbuttonsButtonFilename)
OS_XML_CALLBACK_EXPORT(COsUsbHttp, ExitOcpbuttonsButtonOcpgraphiclocation)
OS_XML_CALLBACK_EXPORT(COsUsbHttp, ExitOcpbuttonsButtonProgram)

char *COsUsbHttp::OcpButtonsBody(bool a_blFull, const char *a_szPairingId, uint32_t *a_pu32Length)
{
    *a_pu32Length = 0;
    // Builds the SetOcpButtons JSON body in tracked memory for the caller to free, and its length
    // without the terminator. It is full only when asked and some button is sent; otherwise the
    // display string, PIN and picture go out empty and the body ends after DisplayImage.
    COsUsbHttpImpl *p = m_posusbhttpimpl;
    if (p == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "m_posusbhttpimpl is null...");
        return nullptr;
    }
    const char *pszFragment = p->m_pszButtonText == nullptr ? "" : p->m_pszButtonText;
    bool blFull = a_blFull && pszFragment[0] != '\0';
    const char *pszImage = p->m_pszDisplayImage == nullptr ? "" : p->m_pszDisplayImage;
    // The marker means no picture was found, so it is never sent as image data.
    if (!blFull || strcmp(pszImage, kDisplayImageMarker) == 0) {
        pszImage = "";
    }
    char szDisplay[sizeof(p->m_szDisplayString) * 3];
    char szPin[kEscapedPin];
    szDisplay[0] = '\0';
    szPin[0] = '\0';
    if (blFull) {
        EncodedDisplayString(p, szDisplay, sizeof(szDisplay));
        OsJsonValueEscape(szPin, sizeof(szPin), p->m_szSecurityPin);
    }
    char *pszPairing = PairingMember(a_szPairingId);
    if (pszPairing == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "event>>> OcpButtonsBody: OsMemAlloc failed...");
        return nullptr;
    }
    // The id is a checksum of the fragment, so the same buttons give the same JobInfoId.
    auto u32JobInfoId = static_cast<uint32_t>(OsMemChecksum(pszFragment, static_cast<int64_t>(strlen(pszFragment))));
    // Loaded once, so the measuring and writing passes format the same number.
    uint32_t u32EventSeqNum = p->m_u32EventSeqNum.load();
    // Sized from its parts: the pairing id, the picture and the fragment
    // have no bound of their own.
    int lHead =
        snprintf(nullptr, 0, kBodyHead, pszPairing, p->m_szPcid, u32EventSeqNum, szDisplay, szPin, u32JobInfoId);
    int lTail =
        blFull ? snprintf(nullptr, 0, kBodyFull, pszImage, pszFragment) : snprintf(nullptr, 0, kBodyShort, pszImage);
    size_t sizetBody = static_cast<size_t>(lHead) + static_cast<size_t>(lTail) + 1;
    auto *pszBody =
        lHead < 0 || lTail < 0 ? nullptr : static_cast<char *>(OsMemAlloc(sizetBody, __FILE__, __LINE__, 0));
    if (pszBody == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "event>>> OcpButtonsBody: OsMemAlloc failed...");
        OsUsbHttpFreeTracked(pszPairing);
        return nullptr;
    }
    snprintf(pszBody, sizetBody, kBodyHead, pszPairing, p->m_szPcid, u32EventSeqNum, szDisplay, szPin, u32JobInfoId);
    if (blFull) {
        snprintf(pszBody + lHead, sizetBody - lHead, kBodyFull, pszImage, pszFragment);
    } else {
        snprintf(pszBody + lHead, sizetBody - lHead, kBodyShort, pszImage);
    }
    OsUsbHttpFreeTracked(pszPairing);
    *a_pu32Length = static_cast<uint32_t>(sizetBody - 1);
    return pszBody;
}
