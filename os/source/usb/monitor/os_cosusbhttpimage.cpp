/*
 * Turns a user's picture into a small PNG for a scanner panel, and reads picture files whole into
 * tracked memory. OsUsbHttpUserImage checks the size, builds the user.png path, reads the source
 * with OsUsbHttpReadPicture and hands it to ImageConvert. ImageConvert runs three steps in order.
 * JpegDecode lets libjpeg shrink by a power of two and feeds each RGB row to ScaleRow, which adds
 * it into one sum per target pixel. ScaleAverage then turns the sums into 8-bit pixels, and
 * PngEncode writes them through PngWrite into one memory buffer that is put in place whole. The
 * failing step's name and code go to the log through LogStep.
 */
#include "usb/monitor/os_cosusbhttpimage.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>
#include <png.h>

#include "fileio.h"
#include "filereplace.h"
#include "os_coscfg.h"
#include "os_cosfilepath.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "usb/devicelist/os_cosdevicelist.h"

namespace {

// A panel picture is small; a larger request is a mistake, not a picture.
constexpr int32_t kSideMax = 256;
// The first bytes a file must start with before it is handed to libjpeg; anything else is refused
// as undecodable.
constexpr uint8_t kJpegMagic[] = {0xFF, 0xD8, 0xFF};

// Running sums of the source pixels that fall in each target pixel.
struct ImageScale {
    // The target size, set by the caller before ScaleAlloc sizes both arrays from it.
    int32_t lWidth;
    int32_t lHeight;
    // The decoded size, already shrunk by libjpeg's denominator, which ScaleRange maps onto the
    // target.
    uint32_t u32SourceWidth;
    uint32_t u32SourceHeight;
    uint64_t *pu64Sums; // lWidth x lHeight x 3
    uint32_t *pu32Counts;
};

// libjpeg reports errors by calling out; the call jumps back here.
struct JpegError {
    // jerr must stay the first member: JpegErrorExit casts the err pointer libjpeg hands back to
    // the whole JpegError.
    jpeg_error_mgr jerr;
    jmp_buf jmpbuf;
};

// Replaces libjpeg's default exit, so a corrupt picture unwinds to JpegDecode's setjmp and the
// process keeps running.
void JpegErrorExit(j_common_ptr a_pcinfo)
{
    longjmp(reinterpret_cast<JpegError *>(a_pcinfo->err)->jmpbuf, 1);
}

// Drops libjpeg's warnings and trace lines.
void JpegQuiet(j_common_ptr, int) {}

// The PNG is made in memory and put in place whole.
struct PngOut {
    // Capacity, set by ImageConvert from the raw pixel size, and the bytes written so far.
    uint8_t *pu8Data;
    size_t sizetData;
    size_t sizetUsed;
};

// libpng's write callback: appends to the buffer, and on overflow calls png_error, which does not
// return but jumps to PngEncode's setjmp, so the encode fails as "WriteSource".
void PngWrite(png_structp a_ppng, png_bytep a_pu8Data, png_size_t a_sizetData)
{
    auto *ppngout = static_cast<PngOut *>(png_get_io_ptr(a_ppng));
    if (a_sizetData > ppngout->sizetData - ppngout->sizetUsed) {
        png_error(a_ppng, "output full");
    }
    memcpy(ppngout->pu8Data + ppngout->sizetUsed, a_pu8Data, a_sizetData);
    ppngout->sizetUsed += a_sizetData;
}

// Nothing to flush: the bytes stay in memory until OsPlatReplaceFile.
void PngFlush(png_structp) {}

// Used for both errors and warnings: it prints nothing, and for errors libpng then jumps to the
// setjmp itself.
void PngQuiet(png_structp, png_const_charp) {}

// The source columns [first, end) that make target column or row a_lIndex:
// a box of the source, at least one pixel wide when enlarging.
void ScaleRange(int32_t a_lIndex, int32_t a_lTarget, uint32_t a_u32Source, uint32_t *a_pu32First, uint32_t *a_pu32End)
{
    // Integer box bounds. With a source of 1000 and a target of 64, index 0 gives [0,15) and index
    // 1 gives [15,31). With a source of 32 and a target of 64, index 0 gives first 0 and end 0,
    // raised to [0,1).
    uint64_t u64First = static_cast<uint64_t>(a_lIndex) * a_u32Source / static_cast<uint64_t>(a_lTarget);
    uint64_t u64End = static_cast<uint64_t>(a_lIndex + 1) * a_u32Source / static_cast<uint64_t>(a_lTarget);
    *a_pu32First = static_cast<uint32_t>(u64First);
    *a_pu32End = static_cast<uint32_t>(u64End > u64First ? u64End : u64First + 1);
}

// Adds one source row to every target pixel whose box covers it. When enlarging, a row can feed
// several target rows, so every target row is tested rather than just one.
void ScaleRow(ImageScale *a_pimagescale, uint32_t a_u32Row, const uint8_t *a_pu8Row)
{
    for (int32_t lY = 0; lY < a_pimagescale->lHeight; ++lY) {
        uint32_t u32First = 0;
        uint32_t u32End = 0;
        ScaleRange(lY, a_pimagescale->lHeight, a_pimagescale->u32SourceHeight, &u32First, &u32End);
        if (a_u32Row < u32First || a_u32Row >= u32End) {
            continue;
        }
        for (int32_t lX = 0; lX < a_pimagescale->lWidth; ++lX) {
            uint32_t u32Left = 0;
            uint32_t u32Right = 0;
            ScaleRange(lX, a_pimagescale->lWidth, a_pimagescale->u32SourceWidth, &u32Left, &u32Right);
            size_t sizetAt = static_cast<size_t>(lY) * a_pimagescale->lWidth + lX;
            uint64_t *pu64Sum = a_pimagescale->pu64Sums + sizetAt * 3;
            for (uint32_t u32X = u32Left; u32X < u32Right; ++u32X) {
                pu64Sum[0] += a_pu8Row[u32X * 3];
                pu64Sum[1] += a_pu8Row[u32X * 3 + 1];
                pu64Sum[2] += a_pu8Row[u32X * 3 + 2];
            }
            // The count of source pixels summed here, which ScaleAverage divides by.
            a_pimagescale->pu32Counts[sizetAt] += u32Right - u32Left;
        }
    }
}

// libjpeg shrinks by 1/2, 1/4 or 1/8 while it decodes; take the most that
// still leaves the target's size, so large pictures cost little.
unsigned int JpegDenominator(uint32_t a_u32Width, uint32_t a_u32Height, int32_t a_lWidth, int32_t a_lHeight)
{
    // Starts at the largest shrink and halves it until both rounded-up sides reach the target. For
    // 1000x800 to 64x64, 8 gives 125x100, so 8 is kept. For 300x200, 8 gives 38 wide and 4 gives
    // 50 high, both too small, so 2 is used, giving 150x100.
    unsigned int uDenom = 8;
    while (uDenom > 1 && ((a_u32Width + uDenom - 1) / uDenom < static_cast<uint32_t>(a_lWidth) ||
                          (a_u32Height + uDenom - 1) / uDenom < static_cast<uint32_t>(a_lHeight))) {
        uDenom /= 2;
    }
    return uDenom;
}

// Nulls the pointers after freeing, so a second call frees nothing twice.
void ScaleFree(ImageScale *a_pimagescale)
{
    OsUsbHttpFreeTracked(a_pimagescale->pu64Sums);
    OsUsbHttpFreeTracked(a_pimagescale->pu32Counts);
    a_pimagescale->pu64Sums = nullptr;
    a_pimagescale->pu32Counts = nullptr;
}

// Records the decoded size and allocates both arrays. False if either allocation failed; the
// caller's ScaleFree releases whichever one succeeded.
bool ScaleAlloc(ImageScale *a_pimagescale, uint32_t a_u32Width, uint32_t a_u32Height)
{
    size_t sizetPixels = static_cast<size_t>(a_pimagescale->lWidth) * a_pimagescale->lHeight;
    a_pimagescale->u32SourceWidth = a_u32Width;
    a_pimagescale->u32SourceHeight = a_u32Height;
    a_pimagescale->pu64Sums =
        static_cast<uint64_t *>(OsMemAlloc(sizetPixels * 3 * sizeof(uint64_t), __FILE__, __LINE__, 0));
    a_pimagescale->pu32Counts =
        static_cast<uint32_t *>(OsMemAlloc(sizetPixels * sizeof(uint32_t), __FILE__, __LINE__, 0));
    return a_pimagescale->pu64Sums != nullptr && a_pimagescale->pu32Counts != nullptr;
}

// Decodes the JPEG in memory into the scale's sums. The step that failed
// goes to a_pszStep; the code is libjpeg's message number.
bool JpegDecode(const uint8_t *a_pu8Data, size_t a_sizetData, ImageScale *a_pimagescale, const char **a_ppszStep,
                uint32_t *a_pu32Code)
{
    jpeg_decompress_struct cinfo;
    JpegError jpegerror;
    // volatile because these are changed after setjmp and read after longjmp; otherwise their
    // values there would be indeterminate.
    uint8_t *volatile pu8Row = nullptr;
    const char *volatile pszStep = "CreateDecoderFromFilename";
    cinfo.err = jpeg_std_error(&jpegerror.jerr);
    jpegerror.jerr.error_exit = JpegErrorExit;
    jpegerror.jerr.emit_message = JpegQuiet;
    // Every later libjpeg error lands here with the step reached so far, and the row buffer is
    // freed if it was allocated.
    if (setjmp(jpegerror.jmpbuf) != 0) {
        *a_ppszStep = pszStep;
        *a_pu32Code = static_cast<uint32_t>(jpegerror.jerr.msg_code);
        OsUsbHttpFreeTracked(pu8Row);
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, a_pu8Data, static_cast<unsigned long>(a_sizetData));
    jpeg_read_header(&cinfo, TRUE);
    pszStep = "GetFrame";
    // RGB output makes each row 3 bytes per pixel, the layout ScaleRow reads.
    cinfo.out_color_space = JCS_RGB;
    cinfo.scale_num = 1;
    cinfo.scale_denom =
        JpegDenominator(cinfo.image_width, cinfo.image_height, a_pimagescale->lWidth, a_pimagescale->lHeight);
    // Only after this call are output_width and output_height the shrunk size that the arrays are
    // sized to.
    jpeg_start_decompress(&cinfo);
    if (!ScaleAlloc(a_pimagescale, cinfo.output_width, cinfo.output_height)) {
        *a_ppszStep = "CreateBitmapScaler";
        *a_pu32Code = 0;
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    pu8Row = static_cast<uint8_t *>(OsMemAlloc(static_cast<size_t>(cinfo.output_width) * 3, __FILE__, __LINE__, 0));
    if (pu8Row == nullptr) {
        *a_ppszStep = "CreateBitmapScaler";
        *a_pu32Code = 0;
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW psamprow = pu8Row;
        // Taken before the read, which advances output_scanline.
        uint32_t u32Row = cinfo.output_scanline;
        // A short read ends the loop; rows not read add nothing, and any target pixels left with a
        // count of 0 are handled by ScaleAverage.
        if (jpeg_read_scanlines(&cinfo, &psamprow, 1) != 1) {
            break;
        }
        ScaleRow(a_pimagescale, u32Row, pu8Row);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    OsMemFree(pu8Row, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    return true;
}

// The averaged pixels as 8-bit RGB rows.
void ScaleAverage(const ImageScale *a_pimagescale, uint8_t *a_pu8Pixels)
{
    size_t sizetPixels = static_cast<size_t>(a_pimagescale->lWidth) * a_pimagescale->lHeight;
    for (size_t sizetAt = 0; sizetAt < sizetPixels; ++sizetAt) {
        // A count of 0 is treated as 1, so such a pixel comes out as its sums divided by 1 instead
        // of dividing by zero.
        uint32_t u32Count = a_pimagescale->pu32Counts[sizetAt] == 0 ? 1 : a_pimagescale->pu32Counts[sizetAt];
        for (size_t sizetChannel = 0; sizetChannel < 3; ++sizetChannel) {
            uint64_t u64Sum = a_pimagescale->pu64Sums[sizetAt * 3 + sizetChannel];
            // Rounds to nearest: a sum of 1000 over 3 pixels gives (1000 + 1) / 3 = 333.
            a_pu8Pixels[sizetAt * 3 + sizetChannel] = static_cast<uint8_t>((u64Sum + u32Count / 2) / u32Count);
        }
    }
}

// Encodes the pixels as an 8-bit RGB PNG with every row filter on offer.
bool PngEncode(const uint8_t *a_pu8Pixels, int32_t a_lWidth, int32_t a_lHeight, PngOut *a_ppngout,
               const char **a_ppszStep)
{
    // If the write struct cannot be made, pinfo stays null and both are given up as
    // "CreateEncoder".
    png_structp ppng = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, PngQuiet, PngQuiet);
    png_infop pinfo = ppng == nullptr ? nullptr : png_create_info_struct(ppng);
    if (pinfo == nullptr) {
        *a_ppszStep = "CreateEncoder";
        png_destroy_write_struct(&ppng, nullptr);
        return false;
    }
    // Armed before the first call that can fail; a libpng error, including PngWrite's overflow,
    // returns here.
    if (setjmp(png_jmpbuf(ppng)) != 0) {
        *a_ppszStep = "WriteSource";
        png_destroy_write_struct(&ppng, &pinfo);
        return false;
    }
    png_set_write_fn(ppng, a_ppngout, PngWrite, PngFlush);
    png_set_IHDR(ppng, pinfo, static_cast<png_uint_32>(a_lWidth), static_cast<png_uint_32>(a_lHeight), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Lets libpng pick a row filter for each row.
    png_set_filter(ppng, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
    png_write_info(ppng, pinfo);
    for (int32_t lY = 0; lY < a_lHeight; ++lY) {
        // Rows are packed with no padding: width * 3 bytes apart.
        png_write_row(ppng, a_pu8Pixels + static_cast<size_t>(lY) * a_lWidth * 3);
    }
    png_write_end(ppng, pinfo);
    png_destroy_write_struct(&ppng, &pinfo);
    return true;
}

void LogStep(const char *a_szStep, uint32_t a_u32Code, const char *a_szPicture)
{
    // The code is logged in hex.
    OS_LOG(OS_LOGLEVEL_ERROR, "%s failed...%x <%s>", a_szStep, a_u32Code, a_szPicture);
}

// Decodes, scales and encodes; the PNG's bytes go to a_ppngout.
bool ImageConvert(const uint8_t *a_pu8Data, size_t a_sizetData, int32_t a_lWidth, int32_t a_lHeight,
                  const char *a_szPicture, PngOut *a_ppngout)
{
    // PNG sources never get here, since OsUsbHttpUserImage hands them back unconverted; any other
    // non-JPEG file fails here.
    if (a_sizetData < sizeof(kJpegMagic) || memcmp(a_pu8Data, kJpegMagic, sizeof(kJpegMagic)) != 0) {
        LogStep("CreateDecoderFromFilename", 0, a_szPicture);
        return false;
    }
    ImageScale imagescale{a_lWidth, a_lHeight, 0, 0, nullptr, nullptr};
    const char *pszStep = nullptr;
    uint32_t u32Code = 0;
    if (!JpegDecode(a_pu8Data, a_sizetData, &imagescale, &pszStep, &u32Code)) {
        LogStep(pszStep, u32Code, a_szPicture);
        ScaleFree(&imagescale);
        return false;
    }
    // For 64x64 this is 12288 bytes, and the PNG buffer is 12288 + 64 + 6144 + 4096 = 22592.
    size_t sizetRaw = static_cast<size_t>(a_lWidth) * a_lHeight * 3;
    auto *pu8Pixels = static_cast<uint8_t *>(OsMemAlloc(sizetRaw, __FILE__, __LINE__, 0));
    // Deflate never grows rows by more than a few bytes a block; headers
    // and chunks fit in the rest.
    a_ppngout->sizetData = sizetRaw + a_lHeight + sizetRaw / 2 + 4096;
    a_ppngout->pu8Data = static_cast<uint8_t *>(OsMemAlloc(a_ppngout->sizetData, __FILE__, __LINE__, 0));
    // On this failure the PNG buffer, if it was allocated, stays in a_ppngout for the caller to
    // free.
    if (pu8Pixels == nullptr || a_ppngout->pu8Data == nullptr) {
        LogStep("CreateBitmapScaler", 0, a_szPicture);
        ScaleFree(&imagescale);
        OsUsbHttpFreeTracked(pu8Pixels);
        return false;
    }
    // Averaging must come before ScaleFree, which releases the sums it reads.
    ScaleAverage(&imagescale, pu8Pixels);
    ScaleFree(&imagescale);
    bool blEncoded = PngEncode(pu8Pixels, a_lWidth, a_lHeight, a_ppngout, &pszStep);
    OsMemFree(pu8Pixels, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    if (!blEncoded) {
        LogStep(pszStep, 0, a_szPicture);
    }
    return blEncoded;
}

} // namespace

// Ignores null, so callers can free on every path without checking.
void OsUsbHttpFreeTracked(void *a_pvMem)
{
    if (a_pvMem != nullptr) {
        OsMemFree(a_pvMem, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    }
}

// The outputs are cleared first, so every failure leaves a null pointer and a zero size.
bool OsUsbHttpReadPicture(const char *a_szPath, uint8_t **a_ppu8Data, size_t *a_psizetData)
{
    *a_ppu8Data = nullptr;
    *a_psizetData = 0;
    OsPlatFile osplatfile;
    OsPlatFileInit(&osplatfile);
    EOSSTS eossts = OsPlatFileCreate(a_szPath, OS_PLATCREATE_EXISTING, OS_PLATFILE_READ, OS_PLATFILE_READ, &osplatfile);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_INFO, "event>>> picture not readable...%d <%s>", eossts, a_szPath);
        return false;
    }
    uint64_t u64Size = 0;
    // Directories, devices and files over the limit are refused before any memory is allocated.
    if (!OsPlatFileIsRegular(&osplatfile) || OsPlatFileSize(&osplatfile, &u64Size) != OS_STS_SUCCESS ||
        u64Size > OS_USBHTTP_PICTUREMAX) {
        OS_LOG(OS_LOGLEVEL_ERROR, "event>>> picture refused (not a regular file of at most %zu bytes)...<%s>",
               OS_USBHTTP_PICTUREMAX, a_szPath);
        OsPlatFileClose(&osplatfile, nullptr);
        return false;
    }
    // Cannot truncate: the size was checked against OS_USBHTTP_PICTUREMAX.
    auto sizetSize = static_cast<size_t>(u64Size);
    // One byte more than the file size.
    auto *pu8Data = static_cast<uint8_t *>(OsMemAlloc(sizetSize + 1, __FILE__, __LINE__, 0));
    size_t sizetDone = 0;
    eossts = pu8Data == nullptr ? OS_STS_NOMEMORY : OsPlatFileRead(&osplatfile, pu8Data, sizetSize, &sizetDone);
    // The file is closed before the outcome is checked, so every path closes it.
    OsPlatFileClose(&osplatfile, nullptr);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "event>>> picture read failed...%d <%s>", eossts, a_szPath);
        OsUsbHttpFreeTracked(pu8Data);
        return false;
    }
    *a_ppu8Data = pu8Data;
    *a_psizetData = sizetDone;
    return true;
}

bool OsUsbHttpUserImage(char *a_szPath, size_t a_sizetPath, int32_t a_lWidth, int32_t a_lHeight,
                        const char *a_szPicture)
{
    // ".png" anywhere in the path, not only at its end, makes it pass through as it is. True only
    // when SStrCpy reports that the whole path fit.
    if (strstr(a_szPicture, ".png") != nullptr) {
        return SStrCpy(a_szPath, a_sizetPath, a_szPicture) == 0;
    }
    // Both sides must be 1 to kSideMax, which also bounds ImageConvert's buffer sizes.
    if (a_lWidth < 1 || a_lWidth > kSideMax || a_lHeight < 1 || a_lHeight > kSideMax) {
        LogStep("CreateBitmapScaler", 0, a_szPicture);
        return false;
    }
    // The target path is fixed before the source is read, so a folder problem costs no decoding.
    if (!OsUsbRootFolder(a_szPath, a_sizetPath, OS_CFGTAG_LOGDIRECTORY, "user.png") ||
        PathAppend(a_szPath, a_sizetPath, "user.png") == 0) {
        LogStep("CreateStream", 0, a_szPicture);
        return false;
    }
    uint8_t *pu8Data = nullptr;
    size_t sizetData = 0;
    if (!OsUsbHttpReadPicture(a_szPicture, &pu8Data, &sizetData)) {
        LogStep("CreateDecoderFromFilename", 0, a_szPicture);
        return false;
    }
    PngOut pngout{nullptr, 0, 0};
    bool blConverted = ImageConvert(pu8Data, sizetData, a_lWidth, a_lHeight, a_szPicture, &pngout);
    OsMemFree(pu8Data, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    // Two channels may write it at once: each replaces it whole.
    EOSSTS eossts = blConverted ? OsPlatReplaceFile(a_szPath, pngout.pu8Data, pngout.sizetUsed, 0644) : OS_STS_FAIL;
    // Freed on every path: it may be allocated even when conversion failed.
    OsUsbHttpFreeTracked(pngout.pu8Data);
    if (blConverted && eossts != OS_STS_SUCCESS) {
        LogStep("Commit", static_cast<uint32_t>(eossts), a_szPicture);
    }
    // Failed conversions were already logged by ImageConvert; only a failed replace is logged
    // here.
    return eossts == OS_STS_SUCCESS;
}
