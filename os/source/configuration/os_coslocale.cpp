/*
 * Maps between the program's language numbers (row indexes of a fixed table), lexicon names,
 * Windows-style LANGIDs, ISO tags and TWAIN codes, and converts text between the current
 * language's code page, UTF-8 and UTF-16. RegisterLanguage marks rows registered, included or
 * unsupported in the file-wide table; SetLanguage, GetLanguageLexicon and GetLanguageFallback then
 * resolve a wanted row through those states, falling back to its primary row and finally to
 * English. The row states are shared by every COsLocale, while the chosen language and the cached
 * user language belong to the object, whose constructor publishes it through g_poslocale. Until a
 * reset registration runs, every row is untouched and stands for itself. Each conversion takes its
 * code page from the currently set row at the moment of the call.
 */
#include "os_coslocale.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <strings.h>

#include "codepage.h"
#include "localeinfo.h"
#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosstring.h"

// Points at the most recently constructed COsLocale; a destructor clears it only while it still
// points at that same object.
COsLocale *g_poslocale = nullptr;

namespace {

// Registration states of a row.
constexpr int32_t OS_LANGSTATE_UNTOUCHED = 0;
// Set on sub-languages when their primary is registered with OS_LANGUAGE_SUBLANGUAGES, and on row
// 1 at every reset.
constexpr int32_t OS_LANGSTATE_INCLUDED = 1;
// Set on the row RegisterLanguage was given, once its code-page and documentation checks pass.
constexpr int32_t OS_LANGSTATE_REGISTERED = 2;
// Set on every row by a reset; rows left here are skipped by lookups or resolved through their
// primary.
constexpr int32_t OS_LANGSTATE_UNSUPPORTED = 3;

// Code page of rows that have none; with OS_LANGUAGE_NEEDCODEPAGE, RegisterLanguage leaves such
// rows unregistered.
constexpr uint32_t OS_CODEPAGE_NONE = 9999;
// Highest row the lookups walk; the table's final row, index OS_LANGUAGE_END, lies outside it.
constexpr int32_t OS_LANGUAGE_LAST = OS_LANGUAGE_END - 1;
// Bit 16 of u32Twain, tested by GetLanguageRtl and GetLanguageInfo and masked off by
// SetLanguageFromTwain.
constexpr uint32_t OS_TWAIN_RTL = 0x10000;
// Answer wherever a tag or the user's language yields no usable LANGID.
constexpr uint16_t OS_LANGID_ENGLISH_US = 0x0409;
// The low ten bits of a LANGID hold the primary language: 0x0C09 & 0x3FF gives 0x009, the same as
// 0x0409 & 0x3FF.
constexpr uint32_t OS_LANGID_PRIMARY_MASK = 0x3FF;

// One entry per language number, which is the entry's index in the table.
struct OsLanguageRow {
    // Index of the row's primary language; a primary row holds its own index, which is where
    // ResolveLanguage and GetLanguageLexicon stop climbing.
    int32_t lPrimary;
    int32_t lState; // changed by RegisterLanguage; kept across services restarts
    // Name matched case-insensitively by FindLexicon and returned by the lexicon getters.
    const char *szLexicon;
    // LANGID compared by GetCurrentLanguage; it is 0 in the twain_ rows and in rows 0 and 1.
    uint32_t u32LangId;
    // Code page the text conversions use while this row is the current language.
    uint32_t u32CodePage;
    // Also returned as the folder by GetLanguageFallbackFolder and placed in GetLanguageInfo;
    // empty in the twain_ rows.
    const char *szDocumentation;
    // Tag compared by LangIdFromTag; rows with an empty tag are skipped there.
    const char *szIso;
    uint32_t u32Twain; // low 16 bits TWAIN code, bit 16 right-to-left
};

// Copied as the system has it, quirks included ("fi-FL", "ru_RU",
// "sr-Latn-BA " with its blank, "Ukranian", "Spanish_Ecuadora"). Every
// sub-language follows its primary row directly: the walks rely on it.
OsLanguageRow s_oslanguagelookup[OS_LANGUAGE_END + 1] = {
    {0, 0, "", 0x0000, 9999, "", "", 0x4000}, // 0
    {1, 0, "auto", 0x0000, 9999, "", "", 0xFFFF}, // 1
    {2, 0, "af_zaf", 0x0036, 1252, "Afrikaans", "af-ZA", 0xE}, // 2
    {3, 0, "sq_alb", 0x001C, 1250, "Albanian", "sq-AL", 0xF}, // 3
    {4, 0, "ar_arb", 0x0001, 1256, "Arabic", "ar-SA", 0x10010}, // 4
    {4, 0, "ar_dza", 0x1401, 1256, "Arabic_Algeria", "ar-DZ", 0x10011}, // 5
    {4, 0, "ar_bhr", 0x3C01, 1256, "Arabic_Bahrain", "ar-BH", 0x10012}, // 6
    {4, 0, "ar_egy", 0x0C01, 1256, "Arabic_Egypt", "ar-EG", 0x10013}, // 7
    {4, 0, "ar_irq", 0x0801, 1256, "Arabic_Iraq", "ar-IQ", 0x10014}, // 8
    {4, 0, "ar_jor", 0x2C01, 1256, "Arabic_Jordan", "ar-JO", 0x10015}, // 9
    {4, 0, "ar_kwt", 0x3401, 1256, "Arabic_Kuwait", "ar-KW", 0x10016}, // 10
    {4, 0, "ar_lbn", 0x3001, 1256, "Arabic_Lebanon", "ar-LB", 0x10017}, // 11
    {4, 0, "ar_lby", 0x1001, 1256, "Arabic_Libya", "ar-LY", 0x10018}, // 12
    {4, 0, "ar_mar", 0x1801, 1256, "Arabic_Morocco", "ar-MA", 0x10019}, // 13
    {4, 0, "ar_omn", 0x2001, 1256, "Arabic_Oman", "ar-OM", 0x1001A}, // 14
    {4, 0, "ar_qat", 0x4001, 1256, "Arabic_Qatar", "ar-QA", 0x1001B}, // 15
    {4, 0, "twain_ar_arb", 0x0000, 1256, "", "", 0x1001C}, // 16
    {4, 0, "ar_syr", 0x2801, 1256, "Arabic_Syria", "ar-SY", 0x1001D}, // 17
    {4, 0, "ar_tun", 0x1C01, 1256, "Arabic_Tunisia", "ar-TN", 0x1001E}, // 18
    {4, 0, "ar_are", 0x3801, 1256, "Arabic_UAE", "ar-AE", 0x1001F}, // 19
    {4, 0, "ar_yem", 0x2401, 1256, "Arabic_Yemen", "ar-YE", 0x10020}, // 20
    {21, 0, "as_ind", 0x004D, 9999, "Assamese", "as-IN", 0x57}, // 21
    {22, 0, "eu_esp", 0x002D, 1252, "Basque", "eu-ES", 0x21}, // 22
    {23, 0, "be_blr", 0x0023, 1251, "Belorussian", "be-BY", 0x22}, // 23
    {24, 0, "bg_bgr", 0x0002, 1251, "Bulgarian", "bg-BG", 0x23}, // 24
    {25, 0, "ca_esp", 0x0003, 1252, "Catalan", "ca-ES", 0x24}, // 25
    {26, 0, "ch_chn", 0x0004, 936, "Chinese_Simplified", "zh-CN", 0x25}, // 26
    {26, 0, "twain_ch_prc", 0x0000, 936, "", "", 0x27}, // 27
    {26, 0, "twain_ch_chn", 0x0000, 936, "", "", 0x29}, // 28
    {26, 0, "ch_sgp", 0x1004, 936, "Chinese_Singapore", "zh-SG", 0x28}, // 29
    {30, 0, "ch_twn", 0x0404, 950, "Chinese_Traditional", "zh-TW", 0x2A}, // 30
    {30, 0, "ch_hkg", 0x0C04, 950, "Chinese_HongKong", "zh-HK", 0x26}, // 31
    {30, 0, "ch_mac", 0x1404, 950, "Chinese_Macau", "zh-MO", 0x402A}, // 32
    {30, 0, "twain_ch_twn", 0x0000, 950, "", "", 0x2B}, // 33
    {34, 0, "hr_hrv", 0x001A, 1250, "Croatian", "hr-HR", 0x2C}, // 34
    {35, 0, "cs_cze", 0x0005, 1250, "Czech", "cs-CZ", 0x2D}, // 35
    {36, 0, "da_dnk", 0x0006, 1252, "Danish", "da-DK", 0x0}, // 36
    {37, 0, "nl_nld", 0x0013, 1252, "Dutch", "nl-NL", 0x1}, // 37
    {37, 0, "nl_bel", 0x0813, 1252, "Dutch_Belgian", "nl-BE", 0x2E}, // 38
    {39, 0, "en_usa", 0x0009, 1252, "English", "en-US", 0x2}, // 39
    {39, 0, "en_aus", 0x0C09, 1252, "Australian", "en-AU", 0x2F}, // 40
    {39, 0, "en_blz", 0x2809, 1252, "English_Belize", "en-BZ", 0x4002}, // 41
    {39, 0, "en_can", 0x1009, 1252, "Canadian", "en-CA", 0x30}, // 42
    {39, 0, "en_029", 0x2409, 1252, "English_Caribbean", "en-029", 0x4002}, // 43
    {39, 0, "en_ind", 0x4009, 1252, "English_India", "en-IN", 0x4002}, // 44
    {39, 0, "en_irl", 0x1809, 1252, "Irish", "en-IE", 0x31}, // 45
    {39, 0, "en_jam", 0x2009, 1252, "English_Jamaica", "en-JM", 0x4002}, // 46
    {39, 0, "en_mys", 0x4409, 1252, "English_Malaysia", "en-MY", 0x4002}, // 47
    {39, 0, "en_nzl", 0x1409, 1252, "English_NewZealand", "en-NZ", 0x32}, // 48
    {39, 0, "en_phl", 0x3409, 1252, "English_Philippines", "en-PH", 0x4002}, // 49
    {39, 0, "en_sgp", 0x4809, 1252, "English_Singapore", "en-SG", 0x4002}, // 50
    {39, 0, "en_zaf", 0x1C09, 1252, "English_SouthAfrica", "en-ZA", 0x33}, // 51
    {39, 0, "en_tto", 0x2C09, 1252, "English_Trinidad", "en-TT", 0x4002}, // 52
    {39, 0, "en_gbr", 0x0809, 1252, "English_UK", "en-GB", 0x34}, // 53
    {39, 0, "twain_en_usa", 0x0000, 1252, "", "", 0xD}, // 54
    {39, 0, "en_zwe", 0x3009, 1252, "English_Zimbabwe", "en-ZW", 0x4002}, // 55
    {56, 0, "et_est", 0x0025, 1257, "Estonian", "et-EE", 0x35}, // 56
    {57, 0, "fo_fao", 0x0038, 1252, "Faroese", "fo-FO", 0x36}, // 57
    {58, 0, "fi_fin", 0x000B, 1252, "Finnish", "fi-FL", 0x4}, // 58
    {59, 0, "fr_fra", 0x000C, 1252, "French", "fr-FR", 0x5}, // 59
    {59, 0, "fr_bel", 0x080C, 1252, "French_Belgian", "fr-BE", 0x38}, // 60
    {59, 0, "fr_can", 0x0C0C, 1252, "French_Canadian", "fr-CA", 0x3}, // 61
    {59, 0, "fr_lux", 0x140C, 1252, "French_Luxembourg", "fr-LU", 0x39}, // 62
    {59, 0, "fr_mco", 0x180C, 1252, "French_Monaco", "fr-MC", 0x4005}, // 63
    {59, 0, "fr_che", 0x100C, 1252, "French_Switzerland", "fr-CH", 0x3A}, // 64
    {65, 0, "de_deu", 0x0007, 1252, "German", "de-DE", 0x6}, // 65
    {65, 0, "de_aut", 0x0C07, 1252, "German_Austria", "de-AT", 0x3B}, // 66
    {65, 0, "de_lie", 0x1407, 1252, "German_Liechtenstein", "de-LI", 0x3D}, // 67
    {65, 0, "de_lux", 0x1007, 1252, "German_Luxembourg", "de-LU", 0x3C}, // 68
    {65, 0, "de_che", 0x0807, 1252, "German_Switzerland", "de-CH", 0x3E}, // 69
    {70, 0, "el_grc", 0x0008, 1253, "Greek", "el-GR", 0x3F}, // 70
    {71, 0, "he_isr", 0x000D, 1255, "Hebrew", "he-IL", 0x10040}, // 71
    {72, 0, "hi_ind", 0x0039, 9999, "Hindi", "hi-IN", 0x5E}, // 72
    {73, 0, "hu_hun", 0x000E, 1250, "Hungarian", "hu-HU", 0x41}, // 73
    {74, 0, "is_isl", 0x000F, 1252, "Icelandic", "is-IS", 0x7}, // 74
    {75, 0, "id_idn", 0x0021, 1252, "Indonesian", "id-ID", 0x42}, // 75
    {76, 0, "it_ita", 0x0010, 1252, "Italian", "it-IT", 0x8}, // 76
    {76, 0, "it_che", 0x0810, 1252, "Italian_Switzerland", "it-CH", 0x43}, // 77
    {78, 0, "jp_jpn", 0x0011, 932, "Japanese", "ja-JP", 0x44}, // 78
    {79, 0, "ko_kor", 0x0412, 949, "Korean", "ko-KR", 0x45}, // 79
    {79, 0, "twain_ko_kor", 0x0000, 949, "", "", 0x46}, // 80
    {81, 0, "lv_lav", 0x0026, 1257, "Latvian", "lv-LV", 0x47}, // 81
    {82, 0, "lt_lit", 0x0027, 1257, "Lithuanian", "lt-LT", 0x48}, // 82
    {83, 0, "no_nor", 0x0014, 1252, "Norwegian", "no-NO", 0x9}, // 83
    {83, 0, "nb_nor", 0x0414, 1252, "Norwegian_Bokmal", "nb-NO", 0x49}, // 84
    {83, 0, "nn_nor", 0x0814, 1252, "Norwegian_Nynorsk", "nn-NO", 0x4A}, // 85
    {86, 0, "fa_irn", 0x0029, 1256, "Persian", "fa-IR", 0x10037}, // 86
    {87, 0, "pl_pol", 0x0015, 1250, "Polish", "pl-PL", 0x4B}, // 87
    {88, 0, "pt_bra", 0x0016, 1252, "Portuguese_Brazilian", "pt-BR", 0x4C}, // 88
    {88, 0, "pt_prt", 0x0816, 1252, "Portuguese_Portugal", "pt-PT", 0xA}, // 89
    {90, 0, "ro_rom", 0x0018, 1250, "Romanian", "ro-RO", 0x4D}, // 90
    {91, 0, "ru_rus", 0x0019, 1251, "Russian", "ru_RU", 0x4E}, // 91
    {92, 0, "sr_cyrl", 0x0C1A, 1251, "Serbian_Cyrillic", "sr-Cyrl", 0x6A}, // 92
    {92, 0, "sr_cyrl_bih", 0x1C1A, 1251, "Serbian_CyrillicBosnia", "sr-Cyrl-BA", 0x406A}, // 93
    {92, 0, "sr_cyrl_mne", 0x301A, 1251, "Serbian_CyrillicMontenegro", "sr-Cyrl-ME", 0x406A}, // 94
    {92, 0, "sr_cyrl_srb", 0x281A, 1251, "Serbian_CyrillicSerbia", "sr-Cyrl-RS", 0x406A}, // 95
    {96, 0, "sr_latn", 0x081A, 1250, "Serbian_Latin", "sr-Latn", 0x4F}, // 96
    {96, 0, "sr_latn_bih", 0x181A, 1250, "Serbian_LatinBosnia", "sr-Latn-BA ", 0x404F}, // 97
    {96, 0, "sr_latn_mne", 0x2C1A, 1250, "Serbian_LatinMontenegro", "sr-Latn-ME", 0x404F}, // 98
    {96, 0, "sr_latn_srb", 0x241A, 1250, "Serbian_LatinSerbia", "sr-Latn-RS", 0x404F}, // 99
    {100, 0, "sk_svk", 0x001B, 1250, "Slovak", "sk-SK", 0x50}, // 100
    {101, 0, "sl_svn", 0x0024, 1250, "Slovenian", "sl-SI", 0x51}, // 101
    {102, 0, "es_esp", 0x000A, 1252, "Spanish", "es-ES", 0xB}, // 102
    {102, 0, "es_arg", 0x2C0A, 1252, "Spanish_Argentina", "es-AR", 0x400B}, // 103
    {102, 0, "es_bol", 0x400A, 1252, "Spanish_Bolivia", "es-BO", 0x400B}, // 104
    {102, 0, "es_chl", 0x340A, 1252, "Spanish_Chile", "es-CL", 0x400B}, // 105
    {102, 0, "es_col", 0x240A, 1252, "Spanish_Colombia", "es-CO", 0x400B}, // 106
    {102, 0, "es_cri", 0x140A, 1252, "Spanish_CostaRica", "es-CR", 0x400B}, // 107
    {102, 0, "es_dom", 0x1C0A, 1252, "Spanish_DominicanRepublic", "es-DO", 0x400B}, // 108
    {102, 0, "es_ecu", 0x300A, 1252, "Spanish_Ecuadora", "es-EC", 0x400B}, // 109
    {102, 0, "es_slv", 0x440A, 1252, "Spanish_ElSalvador", "es-SV", 0x400B}, // 110
    {102, 0, "es_gtm", 0x100A, 1252, "Spanish_Guatemala", "es-GT", 0x400B}, // 111
    {102, 0, "es_hnd", 0x480A, 1252, "Spanish_Honduras", "es-HN", 0x400B}, // 112
    {102, 0, "es_mex", 0x080A, 1252, "Spanish_Mexican", "es-MX", 0x52}, // 113
    {102, 0, "twain_es_esp", 0x0000, 1252, "", "", 0x53}, // 114
    {102, 0, "es_nic", 0x4C0A, 1252, "Spanish_Nicaragua", "es-NI", 0x400B}, // 115
    {102, 0, "es_pan", 0x180A, 1252, "Spanish_Panama", "es-PA", 0x400B}, // 116
    {102, 0, "es_pry", 0x3C0A, 1252, "Spanish_Paraguay", "es-PY", 0x400B}, // 117
    {102, 0, "es_per", 0x280A, 1252, "Spanish_Peru", "es-PE", 0x400B}, // 118
    {102, 0, "es_pri", 0x500A, 1252, "Spanish_PuertoRico", "es-PR", 0x400B}, // 119
    {102, 0, "es_ury", 0x380A, 1252, "Spanish_Uruguay", "es-UY", 0x400B}, // 120
    {102, 0, "es_usa", 0x540A, 1252, "Spanish_USA", "es-US", 0x400B}, // 121
    {102, 0, "es_ven", 0x200A, 1252, "Spanish_Venezuela", "es-VE", 0x400B}, // 122
    {123, 0, "sv_swe", 0x001D, 1252, "Swedish", "sv-SE", 0xC}, // 123
    {123, 0, "sv_fin", 0x081D, 1252, "Swedish_Finland", "sv-FI", 0x6C}, // 124
    {125, 0, "th_tha", 0x001E, 874, "Thai", "th-TH", 0x54}, // 125
    {126, 0, "tr_tur", 0x001F, 1254, "Turkish", "tr-TR", 0x55}, // 126
    {127, 0, "uk_ukr", 0x0022, 1251, "Ukranian", "uk-UA", 0x56}, // 127
    {128, 0, "ur_pak", 0x0020, 1256, "Urdu", "ur-PK", 0x10070}, // 128
    {128, 0, "ur_ind", 0x0820, 1256, "Urdu_India", "ur-IN", 0x14070}, // 129
    {130, 0, "vi_vnm", 0x002A, 1258, "Vietnamese", "vi-VN", 0x71}, // 130
    {131, 0, "", 0x0000, 9999, "", "", 0x4000}, // 131
};

// Handed to OsCfgLong by OsLocaleCfgForceMeasurement; set by OsLocaleCfgSetForceMeasurement.
int32_t s_lForceMeasurement = 0;

// The fragment of GetLanguageInfo and the language it was built for, which
// starts at a value no row has.
char s_szlanguageinfo[512];
// Compared with m_lLanguage so the fragment is rebuilt only when the language changes; shared by
// every COsLocale.
int32_t s_lLanguageInfoFor = -1;

// Does no bounds checking; each caller validates the index before using it.
OsLanguageRow &Row(int32_t a_lLanguage)
{
    return s_oslanguagelookup[a_lLanguage];
}

// The first row of [a_lFirst, a_lLast] whose lexicon matches, without regard
// to case; -1 when none does.
int32_t FindLexicon(const char *a_szLexicon, int32_t a_lFirst, int32_t a_lLast)
{
    if (a_szLexicon == nullptr) {
        return -1;
    }
    // Linear walk, so the earliest row in table order wins when two lexicons match.
    for (int32_t lRow = a_lFirst; lRow <= a_lLast; ++lRow) {
        if (strcasecmp(Row(lRow).szLexicon, a_szLexicon) == 0) {
            return lRow;
        }
    }
    return -1;
}

// Keeps a null out of the log's %s arguments.
const char *TextOf(const char *a_sz)
{
    return a_sz != nullptr ? a_sz : "";
}

// A row that may stand for itself: registered, included or never touched.
bool IsUsable(int32_t a_lState)
{
    return a_lState == OS_LANGSTATE_UNTOUCHED || a_lState == OS_LANGSTATE_INCLUDED ||
           a_lState == OS_LANGSTATE_REGISTERED;
}

// The row a language resolves to: itself when usable, else (following) its
// primary's resolution; 0 when there is none.
int32_t ResolveLanguage(int32_t a_lLanguage, bool a_blFollow)
{
    int32_t lRow = a_lLanguage;
    // The bounds check also covers the primary index taken from a row on each pass of the loop.
    while (lRow >= 0 && lRow <= OS_LANGUAGE_END) {
        int32_t lState = Row(lRow).lState;
        if (IsUsable(lState)) {
            return lRow;
        }
        // A state outside the four known ones is logged and treated as unresolvable.
        if (lState != OS_LANGSTATE_UNSUPPORTED) {
            OS_LOG(OS_LOGLEVEL_ASSERT, "SetLanguage invalid language state...");
            return 0;
        }
        // Without following, or at a primary that is itself unsupported, nothing is left to try.
        // E.g. row 60 unsupported under registered row 59: following gives 59, not following gives
        // 0.
        if (!a_blFollow || Row(lRow).lPrimary == lRow) {
            return 0;
        }
        lRow = Row(lRow).lPrimary;
    }
    // Reached only when a primary index leaves the table.
    OS_LOG(OS_LOGLEVEL_ASSERT, "SetLanguage overflow...");
    return 0;
}

// ISO tags compare without case, with '_' as '-' and without trailing
// blanks (the table holds "ru_RU" and "sr-Latn-BA "). a_chStop, when not
// 0, ends both texts there as well (and '_' with it).
bool IsoEqual(const char *a_szIso, const char *a_szTag, char a_chStop)
{
    // '_' becomes '-' before case folding, so "ru_RU" compares equal to "ru-RU".
    auto norm = [](char a_ch) { return a_ch == '_' ? '-' : static_cast<char>(tolower(static_cast<unsigned char>(a_ch))); };
    // Blanks count as the end only when nothing but blanks follows, so the trailing blank of
    // "sr-Latn-BA " is ignored while an inner blank is compared.
    auto ends = [a_chStop](const char *a_psz) {
        while (*a_psz == ' ') {
            ++a_psz;
        }
        return *a_psz == '\0' || (a_chStop != '\0' && (*a_psz == a_chStop || *a_psz == '_'));
    };
    const char *pszIso = a_szIso;
    const char *pszTag = a_szTag;
    while (!ends(pszIso) && !ends(pszTag)) {
        if (norm(*pszIso) != norm(*pszTag)) {
            return false;
        }
        ++pszIso;
        ++pszTag;
    }
    // Both texts must end together: "en-US" against "en" fails with no stop, but matches when '-'
    // is the stop.
    return ends(pszIso) && ends(pszTag);
}

// The LANGID of a language tag: the row with that tag, else the primary row
// of its language, else English (United States).
uint16_t LangIdFromTag(const char *a_szTag)
{
    // Rows 0 and 1 are skipped; this first pass needs the whole tag to match.
    for (int32_t lRow = 2; lRow <= OS_LANGUAGE_LAST; ++lRow) {
        if (Row(lRow).szIso[0] != '\0' && IsoEqual(Row(lRow).szIso, a_szTag, '\0')) {
            return static_cast<uint16_t>(Row(lRow).u32LangId);
        }
    }
    // The second pass compares only up to the first '-' or '_', and only on primary rows, so
    // "de-BE" finds de_deu and returns 0x0007.
    for (int32_t lRow = 2; lRow <= OS_LANGUAGE_LAST; ++lRow) {
        if (Row(lRow).lPrimary == lRow && Row(lRow).szIso[0] != '\0' && IsoEqual(Row(lRow).szIso, a_szTag, '-')) {
            return static_cast<uint16_t>(Row(lRow).u32LangId);
        }
    }
    return OS_LANGID_ENGLISH_US;
}

// Stand-in for GetUserDefaultUILanguage: Linux names the user's language in
// the locale variables, which are mapped through the table's ISO tags.
uint16_t GetUserDefaultUILanguage()
{
    char szTag[64];
    uint16_t u16LangId = OS_LANGID_ENGLISH_US;
    // On failure the tag is emptied only so the log line below prints a defined text.
    if (OsPlatGetUserLanguageTag(szTag, sizeof(szTag)) == OS_STS_SUCCESS) {
        u16LangId = LangIdFromTag(szTag);
    } else {
        szTag[0] = '\0';
    }
    // A value without a primary language would find row 1 ("auto"), whose
    // code page is none.
    if ((u16LangId & OS_LANGID_PRIMARY_MASK) == 0) {
        u16LangId = OS_LANGID_ENGLISH_US;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "GetUserDefaultUILanguage: taken from the locale variables <%s>", szTag);
    return u16LangId;
}

// Zero-fills the target; false when there is none to fill.
template <typename T> bool ZeroTarget(T *a_pDst, size_t a_sizetDst)
{
    // A null target or zero size writes nothing and tells the caller to give up.
    if (a_pDst == nullptr || a_sizetDst == 0) {
        return false;
    }
    memset(a_pDst, 0, a_sizetDst * sizeof(T));
    return true;
}

// Converts into at most a_sizetDst - 1 units of the zero-filled target, so
// the result stays terminated; 0 with an empty target on failure.
int32_t ToWide(uint32_t a_u32CodePage, char16_t *a_wszDst, size_t a_sizetDst, const char *a_szSrc)
{
    // A one-unit target is zeroed but refused, since nothing could fit beside the terminator.
    if (!ZeroTarget(a_wszDst, a_sizetDst) || a_sizetDst < 2 || a_szSrc == nullptr) {
        return 0;
    }
    // -1 converts the source up to its terminator; the limit a_sizetDst - 1 keeps the last unit of
    // the zero-filled target as the terminator.
    size_t sizetDone = OsPlatMultiByteToWideChar(a_u32CodePage, a_szSrc, -1, a_wszDst, a_sizetDst - 1);
    if (sizetDone == 0) {
        // Clears whatever the failed call may have written, so the target reads as empty.
        ZeroTarget(a_wszDst, a_sizetDst);
    }
    return static_cast<int32_t>(sizetDone);
}

// Same rules as ToWide, converting a_lCount units of source, -1 meaning up to its terminator.
int32_t ToNarrow(uint32_t a_u32CodePage, char *a_szDst, size_t a_sizetDst, const char16_t *a_wszSrc, int32_t a_lCount)
{
    if (!ZeroTarget(a_szDst, a_sizetDst) || a_sizetDst < 2 || a_wszSrc == nullptr) {
        return 0;
    }
    size_t sizetDone = OsPlatWideCharToMultiByte(a_u32CodePage, a_wszSrc, a_lCount, a_szDst, a_sizetDst - 1);
    if (sizetDone == 0) {
        ZeroTarget(a_szDst, a_sizetDst);
    }
    return static_cast<int32_t>(sizetDone);
}

// A wide text for a "%S" of the log.
struct Utf8ForLog {
    // A null text is logged as empty; the UTF-8 copy is bounded by the size of m_sz.
    explicit Utf8ForLog(const char16_t *a_wsz) { SWcsToUtf8(m_sz, sizeof(m_sz), a_wsz != nullptr ? a_wsz : u""); }
    char m_sz[512];
};

// Only a non-null empty text counts; a null is passed on to the conversion, which then returns 0
// and the caller logs it.
bool IsEmpty(const char *a_sz)
{
    return a_sz != nullptr && a_sz[0] == '\0';
}

bool IsEmpty(const char16_t *a_wsz)
{
    return a_wsz != nullptr && a_wsz[0] == u'\0';
}

// Lets unique_ptr release the calloc buffer with free.
struct FreeDeleter {
    void operator()(void *a_pv) const { free(a_pv); }
};

// From one code page to another through a UTF-16 buffer as long as the
// target: the target's length, 0 when a step fails, -1 (logged) without
// the buffer.
int32_t Recode(uint32_t a_u32From, uint32_t a_u32To, char *a_szDst, size_t a_sizetDst, const char *a_szSrc)
{
    // The wide buffer holds a_sizetDst + 1 zeroed units, but ToWide fills at most a_sizetDst - 1,
    // so it stays terminated. E.g. a 16-byte target allows 15 UTF-16 units in the middle and at
    // most 15 bytes out.
    std::unique_ptr<char16_t, FreeDeleter> pwszWide(static_cast<char16_t *>(calloc(a_sizetDst + 1, sizeof(char16_t))));
    if (pwszWide == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "calloc failed...");
        return -1;
    }
    if (ToWide(a_u32From, pwszWide.get(), a_sizetDst, a_szSrc) == 0) {
        return 0;
    }
    // -1 is enough because the wide buffer is terminated by ToWide's limit.
    return ToNarrow(a_u32To, a_szDst, a_sizetDst, pwszWide.get(), -1);
}

} // namespace

uint16_t OsLocaleLangIdFromTag(const char *a_szTag)
{
    // A null tag gives English (United States) without scanning the table.
    return a_szTag != nullptr ? LangIdFromTag(a_szTag) : OS_LANGID_ENGLISH_US;
}

// Starts at English but marked not set, so even a first SetLanguage of English resolves; a user
// language of 0 means GetCurrentLanguage has not looked it up yet.
COsLocale::COsLocale() : m_lLanguage(OS_LANGUAGE_ENGLISH), m_blLanguageSet(false), m_lUserLanguage(0)
{
    g_poslocale = this;
}

COsLocale::~COsLocale()
{
    if (g_poslocale == this) {
        g_poslocale = nullptr;
    }
}

EOSSTS COsLocale::RegisterLanguage(const char *a_szLexicon, uint32_t a_u32Flags, bool a_blReset)
{
    // Row 0 is part of the search here, unlike in SetLanguage.
    int32_t lLanguage = FindLexicon(a_szLexicon, 0, OS_LANGUAGE_LAST);
    if (lLanguage < 0) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "RegisterLanguage not found (%s)...", TextOf(a_szLexicon));
        return OS_STS_BADARG;
    }
    return RegisterLanguage(lLanguage, a_u32Flags, a_blReset);
}

EOSSTS COsLocale::RegisterLanguage(int32_t a_lLanguage, uint32_t a_u32Flags, bool a_blReset)
{
    // Unlike most lookups, the table's final row is accepted here.
    if (a_lLanguage < 0 || a_lLanguage > OS_LANGUAGE_END) {
        OS_LOG(OS_LOGLEVEL_ERROR, "RegisterLanguage bad arg (%d)...", a_lLanguage);
        return OS_STS_BADARG;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "RegisterLanguage: %d %d", a_lLanguage, a_blReset ? 1 : 0);
    // The reset marks every row below OS_LANGUAGE_END unsupported and then row 1 included, so only
    // rows registered from now on, with their included sub-languages, stay usable.
    if (a_blReset) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "RegisterLanguage: initialize all languages to not supported");
        for (int32_t lRow = 0; lRow < OS_LANGUAGE_END; ++lRow) {
            Row(lRow).lState = OS_LANGSTATE_UNSUPPORTED;
        }
        Row(1).lState = OS_LANGSTATE_INCLUDED;
    }
    OsLanguageRow &row = Row(a_lLanguage);
    // A row failing a required check keeps its current state, and the call still reports success.
    if ((a_u32Flags & OS_LANGUAGE_NEEDCODEPAGE) != 0 && row.u32CodePage == OS_CODEPAGE_NONE) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "RegisterLanguage: not a valid code page");
        return OS_STS_SUCCESS;
    }
    if ((a_u32Flags & OS_LANGUAGE_NEEDDOCUMENTATION) != 0 && row.szDocumentation[0] == '\0') {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "RegisterLanguage: documentation name is blank");
        return OS_STS_SUCCESS;
    }
    row.lState = OS_LANGSTATE_REGISTERED;
    if ((a_u32Flags & OS_LANGUAGE_SUBLANGUAGES) == 0) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "RegisterLanguage: caller doesn't want sublangs");
        return OS_STS_SUCCESS;
    }
    // Only a primary row spreads to its sub-languages; a sub-language registers just itself.
    if (row.lPrimary != a_lLanguage) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "RegisterLanguage: at sublangs, so we are done");
        return OS_STS_SUCCESS;
    }
    // Relies on sub-languages directly following their primary: the walk stops at the first row
    // with another primary.
    for (int32_t lRow = a_lLanguage + 1; lRow < OS_LANGUAGE_END && Row(lRow).lPrimary == a_lLanguage; ++lRow) {
        OsLanguageRow &sub = Row(lRow);
        // A sub-language already registered keeps that state instead of being lowered to included.
        if (sub.lState == OS_LANGSTATE_REGISTERED) {
            continue;
        }
        if ((a_u32Flags & OS_LANGUAGE_NEEDCODEPAGE) != 0 && sub.u32CodePage == OS_CODEPAGE_NONE) {
            OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "RegisterLanguage: sublang %d's code page is not valid", lRow);
            continue;
        }
        if ((a_u32Flags & OS_LANGUAGE_NEEDDOCUMENTATION) != 0 && sub.szDocumentation[0] == '\0') {
            OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "RegisterLanguage: sublang %d's documentation name is blank", lRow);
            continue;
        }
        sub.lState = OS_LANGSTATE_INCLUDED;
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "RegisterLanguage: include sublang at %d (%s)", lRow, sub.szLexicon);
    }
    return OS_STS_SUCCESS;
}

int32_t COsLocale::GetRegisteredLanguage(int32_t a_lLanguage)
{
    if (a_lLanguage < 0 || a_lLanguage > OS_LANGUAGE_LAST) {
        OS_LOG(OS_LOGLEVEL_ERROR, "GetRegisteredLanguage bad arg (%d)...", a_lLanguage);
        return 0;
    }
    // Looks only at rows after a_lLanguage: start from 0 and pass each answer back to visit every
    // included or registered row, with 0 ending the walk. Untouched rows are never reported.
    for (int32_t lRow = a_lLanguage + 1; lRow <= OS_LANGUAGE_LAST; ++lRow) {
        if (Row(lRow).lState == OS_LANGSTATE_INCLUDED || Row(lRow).lState == OS_LANGSTATE_REGISTERED) {
            OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "GetRegisteredLanguage supported language %d", lRow);
            return lRow;
        }
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "GetRegisteredLanguage no more supported languages (%d)...", a_lLanguage);
    return 0;
}

int32_t COsLocale::CheckLanguageAndNeutral(const char *a_szLexicon, bool a_blAllowNeutral, const char **a_ppszLexicon)
{
    int32_t lLanguage = FindLexicon(a_szLexicon, 0, OS_LANGUAGE_LAST);
    if (lLanguage < 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "CheckLanguageAndNeutral not found (%s)...", TextOf(a_szLexicon));
        return 0;
    }
    return CheckLanguageAndNeutral(lLanguage, a_blAllowNeutral, a_ppszLexicon);
}

int32_t COsLocale::CheckLanguageAndNeutral(int32_t a_lLanguage, bool a_blAllowNeutral, const char **a_ppszLexicon)
{
    // When a_ppszLexicon is given, it must hold a non-null pointer on entry; that pointer is then
    // overwritten with the answer's lexicon.
    if (a_lLanguage < 0 || a_lLanguage > OS_LANGUAGE_LAST || (a_ppszLexicon != nullptr && *a_ppszLexicon == nullptr)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "CheckLanguageAndNeutral bad arg (%d)...", a_lLanguage);
        return 0;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "CheckLanguageAndNeutral: %d %d", a_lLanguage, a_blAllowNeutral ? 1 : 0);
    int32_t lAnswer = 0;
    // Only registered counts here; an included sub-language is answered by its primary when
    // neutral is allowed. E.g. row 60 included under registered row 59 gives 59 with
    // a_blAllowNeutral, else 0.
    if (Row(a_lLanguage).lState == OS_LANGSTATE_REGISTERED) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "CheckLanguageAndNeutral: given language is supported");
        lAnswer = a_lLanguage;
    } else if (a_blAllowNeutral) {
        int32_t lPrimary = Row(a_lLanguage).lPrimary;
        if (lPrimary < 0 || lPrimary > OS_LANGUAGE_LAST) {
            OS_LOG(OS_LOGLEVEL_ERROR, "CheckLanguageAndNeutral bad arg (%d)...", lPrimary);
            return 0;
        }
        if (Row(lPrimary).lState == OS_LANGSTATE_REGISTERED) {
            OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "CheckLanguageAndNeutral: neutral is supported (%d)", lPrimary);
            lAnswer = lPrimary;
        }
    }
    if (lAnswer == 0) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "CheckLanguageAndNeutral: at neutral and it is not supported");
    }
    // With no answer, the lexicon of row 0 is stored.
    if (a_ppszLexicon != nullptr) {
        *a_ppszLexicon = Row(lAnswer).szLexicon;
    }
    return lAnswer;
}

EOSSTS COsLocale::SetLanguage(const char *a_szLexicon)
{
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "SetLanguage(%s)", TextOf(a_szLexicon));
    // Row 0 is left out of the search; "auto" in row 1 is found and later replaced by the user's
    // language.
    int32_t lLanguage = FindLexicon(a_szLexicon, 1, OS_LANGUAGE_LAST);
    if (lLanguage < 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "SetLanguage could not find language %s", TextOf(a_szLexicon));
        return OS_STS_FAIL;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "eoslanguage = %d", lLanguage);
    return SetLanguage(lLanguage);
}

EOSSTS COsLocale::SetLanguage(int32_t a_lLanguage)
{
    // Repeating the current language does nothing; m_blLanguageSet starts false, so the first call
    // always resolves.
    if (m_blLanguageSet && a_lLanguage == m_lLanguage) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "SetLanguage already %d", a_lLanguage);
        return OS_STS_SUCCESS;
    }
    // 0 and 1 both stand for the user's interface language, as found by GetCurrentLanguage.
    int32_t lLanguage = a_lLanguage == 0 || a_lLanguage == 1 ? GetCurrentLanguage() : a_lLanguage;
    if (lLanguage < 2 || lLanguage > OS_LANGUAGE_LAST) {
        OS_LOG(OS_LOGLEVEL_ERROR, "SetLanguage bad arg...");
        return OS_STS_BADARG;
    }
    // An unsupported row falls back to its primary; if that fails too, English is taken without
    // checking its own state.
    int32_t lResolved = ResolveLanguage(lLanguage, true);
    if (lResolved == 0) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "SetLanguage: not supported, so use English");
        lResolved = OS_LANGUAGE_ENGLISH;
    }
    m_lLanguage = lResolved;
    m_blLanguageSet = true;
    return OS_STS_SUCCESS;
}

EOSSTS COsLocale::SetLanguageFromTwain(uint16_t a_u16Twain)
{
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "SetLanguageFromTwain(%d)", a_u16Twain);
    // The first row whose low 16 bits match wins: the shared code 0x4002 picks row 41 (en_blz),
    // and 0x0010 finds row 4 despite its right-to-left bit.
    for (int32_t lRow = 1; lRow <= OS_LANGUAGE_LAST; ++lRow) {
        if ((Row(lRow).u32Twain & 0xFFFF) == a_u16Twain) {
            return SetLanguage(lRow);
        }
    }
    OS_LOG(OS_LOGLEVEL_ERROR, "SetLanguageFromTwain could not find TWAIN language %d", a_u16Twain);
    return OS_STS_FAIL;
}

int32_t COsLocale::GetCurrentLanguage()
{
    // The user's language is looked up once per object; later calls return the cached row.
    if (m_lUserLanguage != 0) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "GetCurrentLanguage: already set to %d", m_lUserLanguage);
        return m_lUserLanguage;
    }
    // The OS id is always Windows 10 here, so the interface language decides.
    uint32_t u32LangId = GetUserDefaultUILanguage();
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "GetUserDefaultUILanguage=0x%x", u32LangId);
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "Pass #1...primary and sublanguage, look for 0x%x", u32LangId);
    int32_t lFound = 0;
    // The first pass wants the exact LANGID; GetUserDefaultUILanguage never returns one without
    // primary bits, so rows with LANGID 0 cannot match.
    for (int32_t lRow = 1; lRow <= OS_LANGUAGE_LAST && lFound == 0; ++lRow) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "s_oslanguagelookup[%d]: lLanguageId=0x%x uiCodePage=%d", lRow,
                     Row(lRow).u32LangId, static_cast<int>(Row(lRow).u32CodePage));
        lFound = Row(lRow).u32LangId == u32LangId ? lRow : 0;
    }
    if (lFound == 0) {
        // The second pass matches primary bits alone and takes the first row in table order:
        // 0x3C09 misses the first pass and then finds row 39 (en_usa, 0x0009).
        uint32_t u32Primary = u32LangId & OS_LANGID_PRIMARY_MASK;
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "Pass #2...primary only, look for: 0x%x", u32Primary);
        for (int32_t lRow = 1; lRow <= OS_LANGUAGE_LAST && lFound == 0; ++lRow) {
            lFound = (Row(lRow).u32LangId & OS_LANGID_PRIMARY_MASK) == u32Primary ? lRow : 0;
        }
    }
    m_lUserLanguage = lFound != 0 ? lFound : OS_LANGUAGE_ENGLISH;
    return m_lUserLanguage;
}

int32_t COsLocale::GetLanguageId(const char *a_szLexicon)
{
    // A null lexicon asks for the current language.
    if (a_szLexicon == nullptr) {
        return m_lLanguage;
    }
    int32_t lLanguage = FindLexicon(a_szLexicon, 0, OS_LANGUAGE_LAST);
    if (lLanguage < 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "GetLanguageId: not found (%s)...", a_szLexicon);
        return 0;
    }
    return lLanguage;
}

const char *COsLocale::GetLanguageLexicon(int32_t a_lLanguage)
{
    // 0 means the current language.
    int32_t lRow = a_lLanguage == 0 ? m_lLanguage : a_lLanguage;
    if (lRow < 0 || lRow > OS_LANGUAGE_LAST) {
        OS_LOG(OS_LOGLEVEL_ERROR, "SetLanguage out of range...");
        return Row(OS_LANGUAGE_ENGLISH).szLexicon;
    }
    for (;;) {
        int32_t lState = Row(lRow).lState;
        // Included is not enough here: an included sub-language yields its primary's lexicon.
        if (lState == OS_LANGSTATE_REGISTERED || lState == OS_LANGSTATE_UNTOUCHED) {
            return Row(lRow).szLexicon;
        }
        int32_t lPrimary = Row(lRow).lPrimary;
        // A primary that is neither registered nor untouched has nothing above it, so English is
        // returned.
        if (lPrimary == lRow) {
            OS_LOG(OS_LOGLEVEL_ASSERT, "GetLanguageLexicon: language not supported %d", a_lLanguage);
            return Row(OS_LANGUAGE_ENGLISH).szLexicon;
        }
        if (lPrimary < 0 || lPrimary > OS_LANGUAGE_LAST) {
            OS_LOG(OS_LOGLEVEL_ERROR, "SetLanguage out of range...");
            return Row(OS_LANGUAGE_ENGLISH).szLexicon;
        }
        lRow = lPrimary;
    }
}

const char *COsLocale::GetLanguage()
{
    return Row(m_lLanguage).szLexicon;
}

int32_t COsLocale::GetLanguageRtl(const char *a_szLexicon)
{
    // The row found is tested as it stands, without resolving its registration state.
    int32_t lLanguage = m_lLanguage;
    if (a_szLexicon != nullptr) {
        lLanguage = FindLexicon(a_szLexicon, 0, OS_LANGUAGE_LAST);
        if (lLanguage < 0) {
            OS_LOG(OS_LOGLEVEL_ASSERT, "GetLanguageRtl: language not found %s", a_szLexicon);
            return 0;
        }
    }
    int32_t lRtl = (Row(lLanguage).u32Twain & OS_TWAIN_RTL) != 0 ? 1 : 0;
    if (a_szLexicon == nullptr) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "rtl = %d", lRtl);
    }
    return lRtl;
}

EOSSTS COsLocale::GetLanguageLangId(const char *a_szLexicon, uint32_t *a_pu32LangId)
{
    if (a_pu32LangId == nullptr) {
        return OS_STS_BADARG;
    }
    if (a_szLexicon == nullptr) {
        // Rows with LANGID 0, such as the twain_ rows, fail for the current language, while a
        // lexicon lookup below returns their 0 as success.
        if (Row(m_lLanguage).u32LangId == 0) {
            return OS_STS_FAIL;
        }
        *a_pu32LangId = Row(m_lLanguage).u32LangId;
        return OS_STS_SUCCESS;
    }
    int32_t lLanguage = FindLexicon(a_szLexicon, 0, OS_LANGUAGE_LAST);
    if (lLanguage < 0) {
        return OS_STS_FAIL;
    }
    *a_pu32LangId = Row(lLanguage).u32LangId;
    return OS_STS_SUCCESS;
}

int32_t COsLocale::GetLanguageFallback(int32_t a_lN, int32_t a_lMode)
{
    // a_lN counts fall-backs: 0 is the current language, and a sub-language's primary is 1. With
    // mode 0, a primary has no further fall-backs and a sub-language has only its primary.
    if (a_lN == 0) {
        return m_lLanguage;
    }
    int32_t lBase = m_lLanguage;
    int32_t lCount = 0;
    // A sub-language's first fall-back is its primary, whatever the mode.
    if (Row(m_lLanguage).lPrimary != m_lLanguage) {
        // ResolveLanguage on a primary row returns that row or 0, so lBase stays the primary when
        // it is usable.
        lBase = ResolveLanguage(Row(m_lLanguage).lPrimary, true);
        if (lBase == 0 || a_lN == 1) {
            return lBase;
        }
        lCount = 1;
    }
    if (a_lMode == 0) {
        return 0;
    }
    // The candidates are the rows right after the base that share it as primary; the current row
    // and unsupported rows are skipped without counting. E.g. current 60 (fr_bel), all untouched,
    // mode 2: 1 gives 59, 2 to 5 give rows 61 to 64, 6 gives English, 7 gives 0.
    for (int32_t lRow = lBase + 1; lRow <= OS_LANGUAGE_LAST && Row(lRow).lPrimary == lBase; ++lRow) {
        if (lRow == m_lLanguage || ResolveLanguage(lRow, false) == 0) {
            continue;
        }
        if (++lCount == a_lN) {
            return lRow;
        }
    }
    return a_lMode == 2 && lBase != OS_LANGUAGE_ENGLISH && a_lN == lCount + 1 ? OS_LANGUAGE_ENGLISH : 0;
}

const char *COsLocale::GetLanguageFallbackLexicon(int32_t a_lN, int32_t a_lMode)
{
    int32_t lLanguage = GetLanguageFallback(a_lN, a_lMode);
    // nullptr when there is no a_lN-th fall-back.
    return lLanguage != 0 ? Row(lLanguage).szLexicon : nullptr;
}

const char *COsLocale::GetLanguageFallbackFolder(int32_t a_lN, int32_t a_lMode)
{
    int32_t lLanguage = GetLanguageFallback(a_lN, a_lMode);
    // Returns the documentation name as the folder; nullptr when there is no such fall-back.
    return lLanguage != 0 ? Row(lLanguage).szDocumentation : nullptr;
}

const char *COsLocale::GetLanguageInfo()
{
    // The buffer is shared by every COsLocale, so the text behind an earlier pointer changes once
    // any object asks for another language.
    if (s_lLanguageInfoFor != m_lLanguage) {
        const OsLanguageRow &row = Row(m_lLanguage);
        // The folder goes inside CDATA; the lexicon and ISO tag are inserted as they are.
        SStrPrintf(s_szlanguageinfo, sizeof(s_szlanguageinfo),
                   "\t\t<languageinfo>\n\t\t\t<language>%s</language>\n\t\t\t<languagefolder><![CDATA[%s]]>"
                   "</languagefolder>\n\t\t\t<languageiso>%s</languageiso>\n\t\t\t<languagertl>%s</languagertl>\n"
                   "\t\t</languageinfo>\n",
                   row.szLexicon, row.szDocumentation, row.szIso, (row.u32Twain & OS_TWAIN_RTL) != 0 ? "true" : "false");
        s_lLanguageInfoFor = m_lLanguage;
    }
    return s_szlanguageinfo;
}

int32_t COsLocale::CopyStringFromUtf8(char16_t *a_wszDst, size_t a_sizetDst, const char *a_szSrc)
{
    // Returns ToWide's unit count, or 0 after logging when the conversion fails or the target is
    // unusable.
    int32_t lDone = ToWide(OS_PLAT_CP_UTF8, a_wszDst, a_sizetDst, a_szSrc);
    if (lDone == 0) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "CopyStringFromUtf8 failed <%s>", TextOf(a_szSrc));
    }
    return lDone;
}

int32_t COsLocale::CopyUtf8FromUnicode(char *a_szDst, size_t a_sizetDst, const char16_t *a_wszSrc, int32_t a_lCount)
{
    // A zero count clears the target and returns 0 before any conversion or log.
    if (a_lCount == 0) {
        ZeroTarget(a_szDst, a_sizetDst);
        return 0;
    }
    return CopyUtf8FromWchar(a_szDst, a_sizetDst, a_wszSrc, a_lCount);
}

int32_t COsLocale::CopyUtf8FromWchar(char *a_szDst, size_t a_sizetDst, const char16_t *a_wszSrc, int32_t a_lCount)
{
    // The count is passed through, so -1 converts up to the terminator.
    int32_t lDone = ToNarrow(OS_PLAT_CP_UTF8, a_szDst, a_sizetDst, a_wszSrc, a_lCount);
    if (lDone == 0) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "WideCharToMultiByte failed...");
    }
    return lDone;
}

int32_t COsLocale::GetUtf8LengthFromUnicode(const char16_t *a_wszSrc, int32_t a_lCount)
{
    // Returns bytes without the terminator; 0 for null, empty or zero-count input.
    if (a_wszSrc == nullptr || a_wszSrc[0] == u'\0' || a_lCount == 0) {
        return 0;
    }
    // A null target with size 0 asks only for the needed size.
    size_t sizetBytes = OsPlatWideCharToMultiByte(OS_PLAT_CP_UTF8, a_wszSrc, a_lCount, nullptr, 0);
    if (sizetBytes == 0) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "WideCharToMultiByte failed...");
        return 0;
    }
    // With -1, or a count whose last unit is the terminator, that size includes it: u"ab" with -1
    // gives 3 bytes, returned as 2.
    bool blTerminated = a_lCount == -1 || a_wszSrc[a_lCount - 1] == u'\0';
    return static_cast<int32_t>(blTerminated ? sizetBytes - 1 : sizetBytes);
}

int32_t COsLocale::CopyStringFromString(char *a_szDst, size_t a_sizetDst, const char *a_szSrc)
{
    ZeroTarget(a_szDst, a_sizetDst);
    // Returns the length plus terminator, or 0 when SStrCpy returns nonzero.
    if (SStrCpy(a_szDst, a_sizetDst, a_szSrc) != 0) {
        return 0;
    }
    return static_cast<int32_t>(strlen(a_szDst) + 1);
}

int32_t COsLocale::CopyUnicodeFromString(char16_t *a_wszDst, size_t a_sizetDst, const char *a_szSrc)
{
    // An empty source returns 0 like a failure, but without logging.
    if (IsEmpty(a_szSrc)) {
        ZeroTarget(a_wszDst, a_sizetDst);
        return 0;
    }
    // Uses the code page of the current language's row.
    int32_t lDone = ToWide(Row(m_lLanguage).u32CodePage, a_wszDst, a_sizetDst, a_szSrc);
    if (lDone == 0) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "CopyUnicodeFromString failed <%s>", TextOf(a_szSrc));
    }
    return lDone;
}

int32_t COsLocale::CopyStringFromUnicode(char *a_szDst, size_t a_sizetDst, const char16_t *a_wszSrc)
{
    if (IsEmpty(a_wszSrc)) {
        ZeroTarget(a_szDst, a_sizetDst);
        return 0;
    }
    int32_t lDone = ToNarrow(Row(m_lLanguage).u32CodePage, a_szDst, a_sizetDst, a_wszSrc, -1);
    if (lDone == 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "CopyStringFromUnicode failed <%s>", Utf8ForLog(a_wszSrc).m_sz);
    }
    return lDone;
}

int32_t COsLocale::CopyUnicodeFromMultibyte(char16_t *a_wszDst, size_t a_sizetDst, const char *a_szSrc)
{
    // Unlike CopyUnicodeFromString, an empty source goes through the conversion, whose result
    // decides whether a failure is logged.
    int32_t lDone = ToWide(Row(m_lLanguage).u32CodePage, a_wszDst, a_sizetDst, a_szSrc);
    if (lDone == 0) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "CopyUnicodeFromMultibyte failed <%s>", TextOf(a_szSrc));
    }
    return lDone;
}

int32_t COsLocale::CopyMultibyteFromUnicode(char *a_szDst, size_t a_sizetDst, const char16_t *a_wszSrc)
{
    // Unlike CopyStringFromUnicode, an empty source goes through the conversion and is logged if
    // it yields 0.
    int32_t lDone = ToNarrow(Row(m_lLanguage).u32CodePage, a_szDst, a_sizetDst, a_wszSrc, -1);
    if (lDone == 0) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "CopyMultibyteFromUnicode failed <%s>", Utf8ForLog(a_wszSrc).m_sz);
    }
    return lDone;
}

int32_t COsLocale::CopyUtf8FromMultibyte(char *a_szDst, size_t a_sizetDst, const char *a_szSrc)
{
    // The target is cleared before the empty test, so an empty source leaves it empty.
    ZeroTarget(a_szDst, a_sizetDst);
    if (IsEmpty(a_szSrc)) {
        return 0;
    }
    int32_t lDone = Recode(Row(m_lLanguage).u32CodePage, OS_PLAT_CP_UTF8, a_szDst, a_sizetDst, a_szSrc);
    if (lDone == 0) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "WideCharToMultiByte overflow...<%s>", TextOf(a_szSrc));
    }
    // Recode's -1 for a failed allocation reaches callers as 0.
    return lDone > 0 ? lDone : 0;
}

int32_t COsLocale::CopyMultibyteFromUtf8(char *a_szDst, size_t a_sizetDst, const char *a_szSrc)
{
    ZeroTarget(a_szDst, a_sizetDst);
    if (IsEmpty(a_szSrc)) {
        return 0;
    }
    // The reverse of CopyUtf8FromMultibyte, under the same size limits from Recode.
    int32_t lDone = Recode(OS_PLAT_CP_UTF8, Row(m_lLanguage).u32CodePage, a_szDst, a_sizetDst, a_szSrc);
    if (lDone == 0) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "MultiByteToWideChar overflow...<%s>", TextOf(a_szSrc));
    }
    return lDone > 0 ? lDone : 0;
}

bool COsLocale::StrListMatchPrefix(const char *a_szList, const char *a_szText)
{
    if (a_szList == nullptr || a_szText == nullptr) {
        return false;
    }
    const char *pszElement = a_szList;
    while (*pszElement != '\0') {
        // a_szList is split at ';'; empty elements are skipped. Each element is compared
        // case-insensitively with the start of a_szText: "en;fr" matches "FRench" but not "f".
        size_t sizetElement = strcspn(pszElement, ";");
        if (sizetElement != 0 && strncasecmp(pszElement, a_szText, sizetElement) == 0) {
            return true;
        }
        pszElement += sizetElement;
        if (*pszElement == ';') {
            ++pszElement;
        }
    }
    return false;
}

int32_t OsLocaleGetMeasurement()
{
    int32_t lForce = OsLocaleCfgForceMeasurement();
    // A forced 1 or 2 overrides the locale; any other value reads it.
    if (lForce == 1 || lForce == 2) {
        return lForce;
    }
    // Four zeroed bytes, so a short or failed read still compares as a terminated string.
    char szMeasure[4] = {0};
    OsPlatGetLocaleMeasure(szMeasure, sizeof(szMeasure));
    // The locale's "0" maps to 1 and "1" to 2; anything else is logged by its first byte and
    // treated as 2.
    if (strcmp(szMeasure, "0") == 0) {
        return 1;
    }
    if (strcmp(szMeasure, "1") == 0) {
        return 2;
    }
    OS_LOG(OS_LOGLEVEL_ERROR, "GetLocaleInfo failed...%d", szMeasure[0]);
    return 2;
}

int32_t OsLocaleCfgForceMeasurement()
{
    // s_lForceMeasurement is handed to OsCfgLong together with the configuration tag.
    return OsCfgLong(OS_CFGTAG_FORCEMEASUREMENT, s_lForceMeasurement, 0);
}

void OsLocaleCfgSetForceMeasurement(int32_t a_lValue)
{
    // Read back only through OsLocaleCfgForceMeasurement, which passes it to OsCfgLong.
    s_lForceMeasurement = a_lValue;
}
