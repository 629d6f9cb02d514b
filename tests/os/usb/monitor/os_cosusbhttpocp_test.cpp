// The panel-button document dispatched through the channel's template, the
// SetOcpButtons body made from it, and the display picture it carries.
#include "usb/monitor/os_cosusbhttp.h"

#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <jpeglib.h>
#include <png.h>

#include "os_coscfg.h"
#include "os_coscfginfo.h"
#include "os_cosmem.h"
#include "os_cosmemutil.h"
#include "os_cosxml.h"
#include "os_testenv.h"

namespace {

// Bytes whose standard Base64 holds '+' and '/' and needs padding, so the
// URL-safe alphabet and a buffer sized for a short last group both show.
constexpr char kPictureBytes[] = "\xFB\xFF\xBF\xFB";
constexpr char kPictureBase64[] = "-_-_-w==";

// Replaces every occurrence of a_szFrom, resuming the search just past the inserted text so a
// replacement that itself holds the pattern is not scanned again; for example "@DIR@/scan.sh" with
// a directory "/t" becomes "/t/scan.sh".
std::string OcpReplaceAll(std::string a_sz, const std::string &a_szFrom, const std::string &a_szTo)
{
    for (size_t sizetAt = a_sz.find(a_szFrom); sizetAt != std::string::npos;
         sizetAt = a_sz.find(a_szFrom, sizetAt + a_szTo.size())) {
        a_sz.replace(sizetAt, a_szFrom.size(), a_szTo);
    }
    return a_sz;
}

// Builds one button element for a buttons document; the default program is the scan.sh that SetUp
// creates, and an empty filename means the button names no picture.
std::string OcpButtonXml(int a_lNumber, const std::string &a_szText, const std::string &a_szPaper,
                         const std::string &a_szLocation, const std::string &a_szProgram = "@DIR@/scan.sh",
                         const std::string &a_szFilename = "")
{
    return "<button><buttonnumber>" + std::to_string(a_lNumber) + "</buttonnumber><text>" + a_szText +
           "</text><papersource>" + a_szPaper + "</papersource><filename>" + a_szFilename +
           "</filename><ocpgraphiclocation>" + a_szLocation + "</ocpgraphiclocation><program>" + a_szProgram +
           "</program></button>";
}

// Gives the JSON object the body must hold for one button, with its keys in a fixed order, because
// the test compares the body byte for byte.
std::string OcpButtonJson(int a_lNumber, const std::string &a_szText, const std::string &a_szPaper,
                          const std::string &a_szLocation, const std::string &a_szImage = "")
{
    return "{\"ButtonNumber\":\"" + std::to_string(a_lNumber) + "\",\"Text\":\"" + a_szText + "\",\"PaperSource\":\"" +
           a_szPaper + "\",\"OcpGraphicLocation\":\"" + a_szLocation + "\",\"Image\":\"" + a_szImage + "\"}";
}

// Keeps ASCII letters and digits and turns every other byte into an uppercase %XX, so a space
// becomes %20 and a two-byte UTF-8 character becomes two escapes. szHex holds the percent sign,
// two digits and the terminating NUL.
std::string OcpPercent(const std::string &a_sz)
{
    std::string szOut;
    char szHex[4];
    for (unsigned char uch : a_sz) {
        if (isalnum(uch) != 0 && uch < 0x80) {
            szOut += static_cast<char>(uch);
            continue;
        }
        snprintf(szHex, sizeof(szHex), "%%%02X", uch);
        szOut += szHex;
    }
    return szOut;
}

std::string OcpBase64Decode(const std::string &a_szText)
{
    // Decoding turns four characters into at most three bytes, so the input length plus four
    // always leaves room; the real length comes back through sizetLength.
    std::vector<uint8_t> au8(a_szText.size() + 4);
    size_t sizetLength = 0;
    EXPECT_EQ(OsMemBase64Decode(au8.data(), au8.size(), &sizetLength, a_szText.c_str(), a_szText.size()),
              OS_STS_SUCCESS);
    return std::string(reinterpret_cast<char *>(au8.data()), sizetLength);
}

// A JPEG whose left half is red and right half blue.
void OcpWriteJpeg(const std::string &a_szPath, int a_lWidth, int a_lHeight)
{
    FILE *pfile = fopen(a_szPath.c_str(), "wb");
    // A fatal assertion here returns only from this helper, not from the calling test.
    ASSERT_NE(pfile, nullptr);
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, pfile);
    cinfo.image_width = static_cast<JDIMENSION>(a_lWidth);
    cinfo.image_height = static_cast<JDIMENSION>(a_lHeight);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    // High quality keeps the colours close to pure, so the probes of the scaled picture can demand
    // within 25 of 0 or 255.
    jpeg_set_quality(&cinfo, 95, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    // Every row is the same, so one zero-filled row is built once and written for each scanline;
    // its green bytes stay 0.
    std::vector<uint8_t> au8Row(static_cast<size_t>(a_lWidth) * 3);
    for (int lX = 0; lX < a_lWidth; ++lX) {
        // Columns below half the width are red: at 640 wide, columns 0 to 319 are red and 320 to
        // 639 are blue.
        au8Row[lX * 3] = lX < a_lWidth / 2 ? 255 : 0;
        au8Row[lX * 3 + 2] = lX < a_lWidth / 2 ? 0 : 255;
    }
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW psamprow = au8Row.data();
        jpeg_write_scanlines(&cinfo, &psamprow, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    fclose(pfile);
}

// Holds the size and pixel format the PNG file declares, plus its pixels converted to three bytes
// each.
struct OcpPng {
    png_uint_32 u32Width = 0;
    png_uint_32 u32Height = 0;
    png_uint_32 u32Format = 0;
    std::vector<uint8_t> au8Pixels;
};

bool OcpReadPng(const std::string &a_szPath, OcpPng *a_pocppng)
{
    png_image pngimage;
    // The libpng simplified API needs a zeroed png_image with only its version set before reading
    // begins.
    memset(&pngimage, 0, sizeof(pngimage));
    pngimage.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&pngimage, a_szPath.c_str()) == 0) {
        return false;
    }
    a_pocppng->u32Width = pngimage.width;
    a_pocppng->u32Height = pngimage.height;
    // The file's own format is kept before it is overwritten, so a test can check how the picture
    // was stored while still reading it as RGB.
    a_pocppng->u32Format = pngimage.format;
    pngimage.format = PNG_FORMAT_RGB;
    a_pocppng->au8Pixels.resize(PNG_IMAGE_SIZE(pngimage));
    // A row stride of 0 means tightly packed rows, so pixel (x, y) begins at (y * width + x) * 3.
    return png_image_finish_read(&pngimage, nullptr, a_pocppng->au8Pixels.data(), 0, nullptr) != 0;
}

class OcpTest : public OsTestStartedEnv {
protected:
    void SetUp() override
    {
        OsTestStartedEnv::SetUp();
        ASSERT_EQ(mkdir(PathOf("channel").c_str(), 0700), 0);
        // The program must exist, or every button that names it would be skipped as missing.
        OsTestWriteFile(PathOf("scan.sh"), "#!/bin/sh\n");
        OsTestWriteFile(PathOf("face.png"), kPictureBytes);
        m_posusbhttp =
            std::make_unique<COsUsbHttp>(-1, PathOf("channel").c_str(), nullptr, true, m_szPcid, sizeof(m_szPcid));
        m_posxml = std::make_unique<COsXml>();
        // The channel is added under the name "this" before the OCP template loads, and the
        // dispatcher gets only a raw pointer to it.
        ASSERT_EQ(m_posxml->DispatchAddObject("this", "COsUsbHttp", m_posusbhttp.get()), OS_STS_SUCCESS);
        ASSERT_EQ(m_posxml->DispatchLoad(OsUsbHttpOcpTemplate()), OS_STS_SUCCESS);
    }

    void TearDown() override
    {
        // The dispatcher goes first, so it never outlives the channel whose raw pointer it holds.
        m_posxml.reset();
        m_posusbhttp.reset();
        OsTestStartedEnv::TearDown();
    }

    std::string ButtonsPath() const { return PathOf("channel/test.buttons"); }

    // Written as the channel's buttons file, then dispatched as the
    // registration dispatches it.
    void Dispatch(const std::string &a_szDocument, mode_t a_modet = 0644)
    {
        // Every @DIR@ becomes the test directory, so the paths in the document are absolute.
        std::string szText = OcpReplaceAll(a_szDocument, "@DIR@", Dir());
        // An existing file, such as a link a test has planted, is left as it is; only its mode and
        // kind matter, because the document dispatched is szText and not the file's contents.
        if (!OsTestExists(ButtonsPath())) {
            OsTestWriteFile(ButtonsPath(), szText);
        }
        // chmod follows a symbolic link, so in the link case the target gets the mode and the link
        // stays a link.
        ASSERT_EQ(chmod(ButtonsPath().c_str(), a_modet), 0);
        ASSERT_EQ(m_posxml->DocumentLoadAndDispatch(szText.c_str(), nullptr), OS_STS_SUCCESS);
    }

    std::string Body(bool a_blFull, const char *a_szPairingId = nullptr)
    {
        uint32_t u32Length = 0;
        char *pszBody = m_posusbhttp->OcpButtonsBody(a_blFull, a_szPairingId, &u32Length);
        if (pszBody == nullptr) {
            return "<none>";
        }
        std::string szBody(pszBody);
        EXPECT_EQ(szBody.size(), u32Length);
        OsMemFree(pszBody, __FILE__, __LINE__, 0);
        return szBody;
    }

    // The body as the scanner must get it; an empty fragment is the short form.
    std::string Expected(const std::string &a_szObjects, const std::string &a_szDisplay = "",
                         const std::string &a_szPin = "", const std::string &a_szImage = "",
                         const std::string &a_szPairing = "", bool a_blFull = true) const
    {
        // With no buttons the fragment is empty, and an empty fragment forces the short form even
        // when a full body was asked for.
        std::string szFragment = a_szObjects.empty() ? "" : "\"EventButtons\":[" + a_szObjects + "]";
        // JobInfoId is the checksum of the fragment text, so it changes whenever any button
        // changes, and it is sent in the short form too.
        uint16_t u16Sum = OsMemChecksum(szFragment.data(), static_cast<int64_t>(szFragment.size()));
        bool blFull = a_blFull && !szFragment.empty();
        // The pairing part is inserted verbatim after EventType and must carry its own trailing
        // comma; in the short form the display string, PIN and picture are all empty.
        std::string szBody = "{\"EventType\":\"SetOcpButtons\"," + a_szPairing + "\"PCID\":\"" + m_szPcid +
                             "\",\"EventSeqNum\":\"0\",\"DisplayString\":\"" + (blFull ? a_szDisplay : "") +
                             "\",\"SecurityPin\":\"" + (blFull ? a_szPin : "") + "\",\"JobInfoId\":\"" +
                             std::to_string(u16Sum) + "\",\"DisplayImage\":\"" + (blFull ? a_szImage : "") + "\"";
        return szBody + (blFull ? "," + szFragment : "") + "}";
    }

    // A display picture that had to be converted is written as user.png in the log directory.
    std::string UserPng() const { return std::string(OsCfgText(OS_CFGTAG_LOGDIRECTORY)) + "/user.png"; }

    // The channel's constructor receives this buffer and its size, and Expected copies whatever it
    // holds into PCID.
    char m_szPcid[64] = {};
    std::unique_ptr<COsUsbHttp> m_posusbhttp;
    std::unique_ptr<COsXml> m_posxml;
};

// One table row: a trace name, the buttons XML, the comma-joined JSON objects expected, and log
// lines that must appear after @DIR@ is replaced.
struct OcpCase {
    const char *pszName;
    std::string szButtons;
    std::string szObjects;
    std::vector<std::string> vszLog;
};

TEST_F(OcpTest, ButtonsBecomeTheFragment)
{
    // 254 bytes, which percent-encoding makes three times as long.
    std::string szLong;
    // 127 two-byte characters give 762 encoded characters, which shows the text is not cut at some
    // shorter limit.
    for (int l = 0; l < 127; ++l) {
        szLong += "\xC3\xA9";
    }
    // The mappings show that case is not simply ignored: "ADF", "adf" and "LEFTOFTEXT" are
    // accepted, yet "Flatbed" falls back to Either and "TopOfText" to Left. Numbers 0, -1 and 10
    // are dropped while 9 is kept, and a repeated number takes the later button whole, including
    // the absence of its picture.
    const OcpCase aocpcase[] = {
        {"maps",
         OcpButtonXml(1, "a", "ADF", "topoftext") + OcpButtonXml(2, "b", "adf", "LEFTOFTEXT") +
             OcpButtonXml(3, "c", "flatbed", "bottomoftext") + OcpButtonXml(4, "d", "either", "rightoftext"),
         OcpButtonJson(1, "a", "ADF", "Top") + "," + OcpButtonJson(2, "b", "ADF", "Left") + "," +
             OcpButtonJson(3, "c", "Flatbed", "Bottom") + "," + OcpButtonJson(4, "d", "Either", "Right"),
         {}},
        {"unknown values fall back",
         OcpButtonXml(1, "a", "Flatbed", "TopOfText"),
         OcpButtonJson(1, "a", "Either", "Left"),
         {"unrecognized papersource...<Flatbed>..using either",
          "unrecognized ocpgraphiclocation...<TopOfText>..using leftoftext"}},
        {"a later button of the same number wins",
         OcpButtonXml(2, "first", "adf", "topoftext", "@DIR@/scan.sh", "@DIR@/face.png") +
             OcpButtonXml(2, "second", "adf", "topoftext"),
         OcpButtonJson(2, "second", "ADF", "Top"),
         {}},
        {"numbers outside 1 to the maximum are dropped",
         OcpButtonXml(10, "ten", "adf", "topoftext", "@DIR@/scan.sh", "@DIR@/face.png") +
             OcpButtonXml(0, "zero", "adf", "topoftext") + OcpButtonXml(-1, "minus", "adf", "topoftext") +
             OcpButtonXml(9, "nine", "adf", "topoftext"),
         OcpButtonJson(9, "nine", "ADF", "Top"),
         {}},
        {"a missing program is skipped",
         OcpButtonXml(1, "gone", "adf", "topoftext", "@DIR@/nothing") + OcpButtonXml(2, "here", "adf", "topoftext"),
         OcpButtonJson(2, "here", "ADF", "Top"),
         {"Skipping #1: missing program...1 <@DIR@/nothing>"}},
        {"texts are percent-encoded whole",
         OcpButtonXml(1, "Scan to PDF", "adf", "topoftext") +
             OcpButtonXml(2,
                          "Gr\xC3\xBC\xC3\x9F"
                          "e!",
                          "adf", "topoftext") +
             OcpButtonXml(3, szLong, "adf", "topoftext"),
         OcpButtonJson(1, "Scan%20to%20PDF", "ADF", "Top") + "," +
             OcpButtonJson(2, "Gr%C3%BC%C3%9Fe%21", "ADF", "Top") + "," +
             OcpButtonJson(3, OcpPercent(szLong), "ADF", "Top"),
         {}},
        {"pictures and Windows paths",
         OcpButtonXml(1, "pic", "adf", "topoftext", "@DIR@\\scan.sh", "@DIR@\\face.png") +
             OcpButtonXml(2, "none", "adf", "topoftext"),
         OcpButtonJson(1, "pic", "ADF", "Top", kPictureBase64) + "," + OcpButtonJson(2, "none", "ADF", "Top"),
         {}},
    };
    // All cases share one channel, so each dispatch must replace the previous buttons entirely, or
    // an earlier case's buttons would appear in a later body.
    for (const OcpCase &ocpcase : aocpcase) {
        SCOPED_TRACE(ocpcase.pszName);
        Dispatch("<ocpbuttons>" + ocpcase.szButtons + "</ocpbuttons>");
        EXPECT_EQ(Body(true), Expected(ocpcase.szObjects));
        for (const std::string &szLine : ocpcase.vszLog) {
            EXPECT_TRUE(OsTestLogContains(OcpReplaceAll(szLine, "@DIR@", Dir()))) << szLine;
        }
    }
    // None of these documents names a display picture, so the lookup is logged with an empty path.
    EXPECT_TRUE(OsTestLogContains("user image not found...<>"));
}

// The tracker's records alive now: the lines of its latest dump.
size_t OcpTrackedBlocks()
{
    // The dump reads the records unlocked: no service thread may free beside it.
    g_poscfg->StopManageLogDirectories();
    // A null argument sends the dump to the log, where the walk below counts it.
    g_posmem->OsMemDump(nullptr);
    std::vector<std::string> vszLines = OsTestLogLines(0, true);
    size_t sizetBlocks = 0;
    // The walk goes backwards to the latest begin marker and counts the lines in between, except
    // the end marker; begin, two records and end give 2.
    for (auto it = vszLines.rbegin(); it != vszLines.rend(); ++it) {
        if (it->find("mem>>> OsMemDump begin...") != std::string::npos) {
            break;
        }
        sizetBlocks += it->find("mem>>> OsMemDump end...") == std::string::npos ? 1 : 0;
    }
    return sizetBlocks;
}

// Each dispatch starts afresh, so the second holds no more than the first.
TEST_F(OcpTest, PicturesOfDroppedButtonsAreFreed)
{
    // Button 10 and the first button 2 are dropped, but each still names a picture that may have
    // been loaded before being discarded.
    const std::string szDocument =
        "<ocpbuttons>" + OcpButtonXml(2, "first", "adf", "topoftext", "@DIR@/scan.sh", "@DIR@/face.png") +
        OcpButtonXml(2, "second", "adf", "topoftext", "@DIR@/scan.sh", "@DIR@/face.png") +
        OcpButtonXml(10, "ten", "adf", "topoftext", "@DIR@/scan.sh", "@DIR@/face.png") + "</ocpbuttons>";
    // Blocks of other threads may go between the counts, never come.
    Dispatch(szDocument);
    // The count starts only after a second dispatch, so one-time allocations made by the first are
    // already included.
    Dispatch(szDocument);
    size_t sizetFirst = OcpTrackedBlocks();
    Dispatch(szDocument);
    EXPECT_LE(OcpTrackedBlocks(), sizetFirst);
    // The surviving button 2 carries the picture named by the second element.
    EXPECT_EQ(Body(true), Expected(OcpButtonJson(2, "second", "ADF", "Top", kPictureBase64)));
}

TEST_F(OcpTest, BodyCarriesDisplayStringPinAndPairing)
{
    // With this setting, the host name is appended to the display string as "text - host".
    SetCfg(OS_CFGTAG_FORCEHTTPEVENTADDHOSTNAME, "1");
    const char *pszHost = COsCfg::InfoGetString(OS_CFGINFO_NETWORK_HOSTNAME, 0, false);
    ASSERT_NE(pszHost, nullptr);
    // The quotation mark in the PIN checks JSON escaping; it must reach the body as \".
    Dispatch("<ocpbuttons><displaystring>Front desk</displaystring><securitypin>12\"4</securitypin>" +
             OcpButtonXml(1, "a", "adf", "topoftext") + "</ocpbuttons>");
    std::string szObjects = OcpButtonJson(1, "a", "ADF", "Top");
    std::string szDisplay = OcpPercent(std::string("Front desk - ") + pszHost);
    // A null pairing id leaves the PairingId key out, while an empty one sends the key with an
    // empty value.
    EXPECT_EQ(Body(true, "p\"1"), Expected(szObjects, szDisplay, "12\\\"4", "", "\"PairingId\":\"p\\\"1\","));
    EXPECT_EQ(Body(true), Expected(szObjects, szDisplay, "12\\\"4"));
    EXPECT_EQ(Body(true, ""), Expected(szObjects, szDisplay, "12\\\"4", "", "\"PairingId\":\"\","));
    // Asked for less, the body leaves out the fragment and the texts.
    EXPECT_EQ(Body(false, "p1"), Expected(szObjects, szDisplay, "12\\\"4", "", "\"PairingId\":\"p1\",", false));

    // An empty document clears the display string and PIN as well, since the expected body is the
    // bare short form.
    Dispatch("<ocpbuttons></ocpbuttons>");
    EXPECT_EQ(Body(true), Expected(""));
}

TEST_F(OcpTest, DisplayPictureIsScaledToPng)
{
    // A 2:1 picture is used, so the square result shows whether it was stretched or cropped.
    OcpWriteJpeg(PathOf("photo.jpg"), 640, 320);
    Dispatch("<ocpbuttons><displayimage>@DIR@/photo.jpg</displayimage>" + OcpButtonXml(1, "a", "adf", "topoftext") +
             "</ocpbuttons>");
    OcpPng ocppng;
    ASSERT_TRUE(OcpReadPng(UserPng(), &ocppng));
    // 640 by 320 becomes 64 by 64. The colour change at column 320 maps to column 32, so probes at
    // x 30 and x 33 straddle it, and red at (0,0) and blue at (63,63) show that the whole square
    // is filled.
    EXPECT_EQ(ocppng.u32Width, 64u);
    EXPECT_EQ(ocppng.u32Height, 64u);
    EXPECT_EQ(ocppng.u32Format, static_cast<png_uint_32>(PNG_FORMAT_RGB));
    struct {
        int lX;
        int lY;
        bool blRed;
    } const aprobe[] = {{0, 0, true}, {30, 40, true}, {33, 10, false}, {63, 63, false}};
    for (const auto &probe : aprobe) {
        // For the pixel (30, 40), the index is (40 * 64 + 30) * 3 = 7770.
        const uint8_t *pu8 = &ocppng.au8Pixels[(static_cast<size_t>(probe.lY) * 64 + probe.lX) * 3];
        EXPECT_GT(probe.blRed ? pu8[0] : pu8[2], 230) << probe.lX << "," << probe.lY;
        EXPECT_LT(probe.blRed ? pu8[2] : pu8[0], 25) << probe.lX << "," << probe.lY;
    }
    std::string szBody = Body(true);
    size_t sizetAt = szBody.find("\"DisplayImage\":\"");
    ASSERT_NE(sizetAt, std::string::npos);
    sizetAt += strlen("\"DisplayImage\":\"");
    // The picture's Base64 runs to the next quotation mark, since the URL-safe alphabet contains
    // none.
    std::string szImage = szBody.substr(sizetAt, szBody.find('"', sizetAt) - sizetAt);
    // The body carries exactly the bytes of the PNG that was written.
    EXPECT_EQ(OcpBase64Decode(szImage), OsTestReadFile(UserPng()));
    EXPECT_TRUE(OsTestLogContains("user image from registercallback caller..."));
}

TEST_F(OcpTest, PngPictureIsSentAsItIs)
{
    Dispatch("<ocpbuttons><displayimage>@DIR@/face.png</displayimage>" + OcpButtonXml(1, "a", "adf", "topoftext") +
             "</ocpbuttons>");
    EXPECT_EQ(Body(true), Expected(OcpButtonJson(1, "a", "ADF", "Top"), "", "", kPictureBase64));
    // A PNG is sent unchanged, so no converted copy is written.
    EXPECT_FALSE(OsTestExists(UserPng()));
}

TEST_F(OcpTest, AvatarStandsInForTheDisplayPicture)
{
    // The avatar is looked up as <user>.png in this directory, which is used once the display
    // picture cannot be decoded.
    std::string szAvatars = std::string(OsCfgText(OS_CFGTAG_ROOTCOMMONDIRECTORY)) + "/zqscannerservice/avatars";
    std::filesystem::create_directories(szAvatars);
    OsTestWriteFile(szAvatars + "/alice.png", kPictureBytes);
    // The BMP cannot be decoded, so every case reaches the avatar step; names with "..", a slash
    // or a leading dot are refused, and an empty name ends with the picture not found.
    OsTestWriteFile(PathOf("photo.bmp"), "BM not a jpeg");
    const struct {
        const char *pszUser;
        const char *pszImage;
        const char *pszLog;
    } acase[] = {
        {"alice", kPictureBase64, "user image from username.png file..."},
        {"../alice", "", "avatar refused for the user name...<../alice>"},
        {"avatars/alice", "", "avatar refused for the user name...<avatars/alice>"},
        {".alice", "", "avatar refused for the user name...<.alice>"},
        {"", "", "user image not found...<@DIR@/photo.bmp>"},
    };
    for (const auto &ocpcase : acase) {
        SCOPED_TRACE(ocpcase.pszUser);
        // The third argument is the user name, which the body then shows, percent-encoded, as its
        // display string.
        m_posusbhttp->MonitorUserChanged("true", "", ocpcase.pszUser);
        Dispatch("<ocpbuttons><displayimage>@DIR@/photo.bmp</displayimage>" + OcpButtonXml(1, "a", "adf", "topoftext") +
                 "</ocpbuttons>");
        EXPECT_TRUE(OsTestLogContains("CreateDecoderFromFilename failed...0 <" + PathOf("photo.bmp") + ">"));
        EXPECT_TRUE(OsTestLogContains(OcpReplaceAll(ocpcase.pszLog, "@DIR@", Dir()))) << ocpcase.pszLog;
        EXPECT_EQ(Body(true),
                  Expected(OcpButtonJson(1, "a", "ADF", "Top"), OcpPercent(ocpcase.pszUser), "", ocpcase.pszImage));
    }
}

TEST_F(OcpTest, ButtonsFileOthersCouldWriteIsNotUsed)
{
    const std::string szDocument = "<ocpbuttons><displayimage>@DIR@/face.png</displayimage>" +
                                   OcpButtonXml(1, "a", "adf", "topoftext", "@DIR@/scan.sh", "@DIR@/face.png") +
                                   "</ocpbuttons>";
    // A readable regular file serves as the target of the link case.
    OsTestWriteFile(PathOf("real.buttons"), OcpReplaceAll(szDocument, "@DIR@", Dir()));
    ASSERT_EQ(chmod(PathOf("real.buttons").c_str(), 0644), 0);
    const struct {
        const char *pszName;
        bool blLink;
        mode_t modet;
    } acase[] = {
        {"writable by others", false, 0666},
        {"writable by its group", false, 0664},
        {"a link", true, 0644},
    };
    for (const auto &ocpcase : acase) {
        SCOPED_TRACE(ocpcase.pszName);
        // The old file is removed, so Dispatch writes a new one with the mode of the case; in the
        // link case it finds the link and leaves it alone.
        unlink(ButtonsPath().c_str());
        if (ocpcase.blLink) {
            ASSERT_EQ(symlink(PathOf("real.buttons").c_str(), ButtonsPath().c_str()), 0);
        }
        size_t sizetBefore = OsTestLogCount("event>>> buttons file refused");
        Dispatch(szDocument, ocpcase.modet);
        EXPECT_EQ(OsTestLogCount("event>>> buttons file refused"), sizetBefore + 1);
        // A refused file yields no buttons, so the body is the bare short form.
        EXPECT_EQ(Body(true), Expected(""));
    }
    unlink(ButtonsPath().c_str());
    // A fresh regular 0644 file is accepted, and both the display picture and the button picture
    // are sent.
    Dispatch(szDocument);
    EXPECT_EQ(Body(true), Expected(OcpButtonJson(1, "a", "ADF", "Top", kPictureBase64), "", "", kPictureBase64));
}

TEST_F(OcpTest, PicturesAreRegularFilesOfBoundedSize)
{
    // Pipes are not regular files, so they are refused without ever being opened.
    ASSERT_EQ(mkfifo(PathOf("pipe.png").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(PathOf("pipe.jpg").c_str(), 0600), 0);
    OsTestWriteFile(PathOf("huge.png"), "");
    // A sparse 5 MiB file exceeds the 4194304-byte limit that the log line states.
    ASSERT_EQ(truncate(PathOf("huge.png").c_str(), 5 * 1024 * 1024), 0);
    Dispatch("<ocpbuttons><displayimage>@DIR@/pipe.jpg</displayimage>" +
             OcpButtonXml(1, "fifo", "adf", "topoftext", "@DIR@/scan.sh", "@DIR@/pipe.png") +
             OcpButtonXml(2, "huge", "adf", "topoftext", "@DIR@/scan.sh", "@DIR@/huge.png") + "</ocpbuttons>");
    // The buttons themselves survive; only their pictures are refused.
    EXPECT_EQ(Body(true),
              Expected(OcpButtonJson(1, "fifo", "ADF", "Top") + "," + OcpButtonJson(2, "huge", "ADF", "Top")));
    for (const char *pszName : {"pipe.png", "pipe.jpg", "huge.png"}) {
        EXPECT_TRUE(OsTestLogContains(std::string("picture refused (not a regular file of at most 4194304 bytes)...<") +
                                      PathOf(pszName) + ">"))
            << pszName;
    }
    // A display picture that was refused ends in the same not-found step that a missing one does.
    EXPECT_TRUE(OsTestLogContains("user image not found...<" + PathOf("pipe.jpg") + ">"));
}

} // namespace
