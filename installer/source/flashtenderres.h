// The installer's compiled resources: the message strings 133 to 140 in the
// fourteen languages of the program, laid out as string-table blocks of 16
// entries, and the values of the wait dialog's template.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t IDS_FLASHTENDER_TITLE = 133;
constexpr uint32_t IDS_FLASHTENDER_CONNECTING = 134;
constexpr uint32_t IDS_FLASHTENDER_OPENFAILED = 135;
constexpr uint32_t IDS_FLASHTENDER_DOWNLOADING = 136;
constexpr uint32_t IDS_FLASHTENDER_SUCCESS = 137;
constexpr uint32_t IDS_FLASHTENDER_FAILED = 138;
constexpr uint32_t IDS_FLASHTENDER_CONFIRM = 139;
constexpr uint32_t IDS_FLASHTENDER_TITLEOEM = 140;

constexpr uint32_t IDD_FLASHTENDER_PLEASEWAIT = 142;
constexpr uint32_t IDC_FLASHTENDER_WAITTEXT = 219;
constexpr char FLASHTENDER_DIALOG_CAPTION[] = "flashtender";
constexpr char FLASHTENDER_DIALOG_TEXT[] = "Please Wait....";

constexpr size_t FLASHTENDER_BLOCKENTRIES = 16;
constexpr size_t FLASHTENDER_LANGUAGES = 14;

// The block (id / 16 + 1) of a language (a LANGID): its 16 entries, an
// empty entry being u"". Null when the table has no such block.
const char16_t *const *FlashTenderStringBlock(uint32_t a_u32Block, uint16_t a_u16LangId);

// The LANGIDs of the table, in table order.
const uint16_t *FlashTenderStringLanguages();
