// The pictures a scanner's panel shows for the PC: the user's picture made
// small enough for the panel, and picture files read for the upload.
#pragma once

#include <cstddef>
#include <cstdint>

// Pictures are uploaded whole; anything larger is not one.
constexpr size_t OS_USBHTTP_PICTUREMAX = 4 * 1024 * 1024;

// A path holding ".png" is handed back as it is. Any other picture is
// decoded, scaled to a_lWidth x a_lHeight and written as PNG to user.png in
// the log folder, whose path is handed back. False, logged, when it cannot.
bool OsUsbHttpUserImage(char *a_szPath, size_t a_sizetPath, int32_t a_lWidth, int32_t a_lHeight,
                        const char *a_szPicture);

// Reads a picture file whole into tracked memory (OsMemFree) with a zero
// behind it. Only a regular file of at most OS_USBHTTP_PICTUREMAX bytes is
// read, and opening it never waits, so a FIFO or device cannot stall the
// caller. False, logged, otherwise.
bool OsUsbHttpReadPicture(const char *a_szPath, uint8_t **a_ppu8Data, size_t *a_psizetData);

// Frees a picture's or a text's tracked memory; null has none.
void OsUsbHttpFreeTracked(void *a_pvMem);
