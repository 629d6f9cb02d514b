// Path functions and the search's name matcher on outside text. The input is
// a size byte, then a path, a zero byte and a second text (the part to
// append, and the name for the matcher, whose pattern is the path). Every
// buffer has exactly its given size, so a write past it is caught.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "findfile.h"
#include "os_cosfile.h"

namespace {

void Check(bool a_blTrue)
{
    if (!a_blTrue) {
        abort();
    }
}

// OsFilePathNormalize works in place on a terminated char buffer, so the text is copied into a
// vector with a trailing zero, normalised with '/' as separator, and read back up to its first
// zero.
std::string Normalised(const std::string &a_szPath)
{
    std::vector<char> achPath(a_szPath.begin(), a_szPath.end());
    achPath.push_back('\0');
    OsFilePathNormalize(achPath.data(), '/');
    return achPath.data();
}

// After the two kept leading '\', a normalised path holds no '\' and no run of '/'.
void CheckNormalised(const std::string &a_szPath)
{
    // rfind with position 0 tests for a leading pair of backslashes. For "\\\\srv\\a" the check
    // starts at index 2, so only "srv\\a" must be free of '\\'.
    size_t sizetStart = a_szPath.rfind("\\\\", 0) == 0 ? 2 : 0;
    std::string szRest = a_szPath.substr(sizetStart);
    Check(szRest.find('\\') == std::string::npos);
    Check(szRest.find("//") == std::string::npos);
}

// Lead bytes with the right number of continuation bytes; nothing else.
std::vector<std::string> Characters(const std::string &a_szText, bool *a_pblValid)
{
    // Reading stops at the first bad sequence: it returns the characters before it and clears the
    // flag. In "a\xC3", 'a' has length 1, but 0xC3 needs 2 bytes and only 1 is left. A lead byte
    // from 0x80 to 0xBF gets length 0 and is rejected at once.
    std::vector<std::string> aszChars;
    *a_pblValid = true;
    for (size_t sizetAt = 0; sizetAt < a_szText.size();) {
        unsigned char u8Lead = static_cast<unsigned char>(a_szText[sizetAt]);
        size_t sizetLength = u8Lead < 0x80 ? 1 : u8Lead >= 0xF0 ? 4 : u8Lead >= 0xE0 ? 3 : u8Lead >= 0xC0 ? 2 : 0;
        if (sizetLength == 0 || sizetAt + sizetLength > a_szText.size()) {
            *a_pblValid = false;
            return aszChars;
        }
        for (size_t sizetNext = 1; sizetNext < sizetLength; ++sizetNext) {
            if ((static_cast<unsigned char>(a_szText[sizetAt + sizetNext]) & 0xC0) != 0x80) {
                *a_pblValid = false;
                return aszChars;
            }
        }
        aszChars.push_back(a_szText.substr(sizetAt, sizetLength));
        sizetAt += sizetLength;
    }
    return aszChars;
}

// Case folding here covers ASCII letters only. Any other byte, including each byte of a multi-byte
// character, must match exactly.
bool SameFolded(const std::string &a_sz1, const std::string &a_sz2)
{
    if (a_sz1.size() != a_sz2.size()) {
        return false;
    }
    for (size_t sizetAt = 0; sizetAt < a_sz1.size(); ++sizetAt) {
        char ch1 = a_sz1[sizetAt] >= 'A' && a_sz1[sizetAt] <= 'Z' ? a_sz1[sizetAt] - 'A' + 'a' : a_sz1[sizetAt];
        char ch2 = a_sz2[sizetAt] >= 'A' && a_sz2[sizetAt] <= 'Z' ? a_sz2[sizetAt] - 'A' + 'a' : a_sz2[sizetAt];
        if (ch1 != ch2) {
            return false;
        }
    }
    return true;
}

// A plain table over whole characters: '*' any run, '?' one character.
bool Matches(const std::vector<std::string> &a_aszPattern, const std::vector<std::string> &a_aszName)
{
    // abl[p][n] is true when the first p pattern characters match the first n name characters. A
    // '*' either matches nothing (the row above) or takes one more name character (the cell to the
    // left). For pattern "a*" and name "AB": abl[1][1] holds by folding, abl[2][1] comes from it,
    // and abl[2][2] from abl[2][1], so the match is true.
    size_t sizetP = a_aszPattern.size();
    size_t sizetN = a_aszName.size();
    std::vector<std::vector<bool>> abl(sizetP + 1, std::vector<bool>(sizetN + 1, false));
    abl[0][0] = true;
    for (size_t p = 1; p <= sizetP; ++p) {
        for (size_t n = 0; n <= sizetN; ++n) {
            if (a_aszPattern[p - 1] == "*") {
                abl[p][n] = abl[p - 1][n] || (n > 0 && abl[p][n - 1]);
            } else if (n > 0) {
                abl[p][n] = abl[p - 1][n - 1] &&
                            (a_aszPattern[p - 1] == "?" || SameFolded(a_aszPattern[p - 1], a_aszName[n - 1]));
            }
        }
    }
    return abl[sizetP][sizetN];
}

void FuzzMatcher(const std::string &a_szPattern, const std::string &a_szName)
{
    // The real matcher always runs. Its answer is compared with the table only when both texts
    // pass Characters.
    bool blMatch = OsPlatFindMatch(a_szPattern.c_str(), a_szName.c_str());
    bool blValidPattern = false;
    bool blValidName = false;
    std::vector<std::string> aszPattern = Characters(a_szPattern, &blValidPattern);
    std::vector<std::string> aszName = Characters(a_szName, &blValidName);
    if (blValidPattern && blValidName) {
        Check(blMatch == Matches(aszPattern, aszName));
    }
}

void FuzzBuffers(const std::string &a_szPath, const std::string &a_szPart, size_t a_sizetBuffer)
{
    std::string szNormalised = Normalised(a_szPath);
    CheckNormalised(szNormalised);

    // Each buffer is sized to exactly a_sizetBuffer bytes. The copy must give the normalised path
    // when the raw path is shorter than the buffer, and an empty string otherwise. With size byte
    // 0 the buffer is 1 byte, so any non-empty path gives "".
    std::vector<char> achDst(a_sizetBuffer);
    OsFilePathCopy(achDst.data(), achDst.size(), a_szPath.c_str());
    Check(std::string(achDst.data()) == (a_szPath.size() < a_sizetBuffer ? szNormalised : ""));

    std::vector<char> achAppend(a_sizetBuffer);
    OsFilePathCopy(achAppend.data(), achAppend.size(), a_szPath.c_str());
    std::string szBefore = achAppend.data();
    // An answer of 0 must leave the buffer empty. Otherwise the buffer must equal the normalised
    // join of its previous contents, '/' and the part.
    size_t sizetAnswer = PathAppend(achAppend.data(), achAppend.size(), a_szPart.c_str());
    std::string szJoined = Normalised(szBefore + "/" + a_szPart);
    Check(sizetAnswer == 0 ? achAppend[0] == '\0' : std::string(achAppend.data()) == szJoined);

    std::vector<char> achDll(a_sizetBuffer);
    OsFilePathCopy(achDll.data(), achDll.size(), a_szPath.c_str());
    // After adding the library suffix, the text is either empty or ends in ".so", compared without
    // regard to case.
    OsFilePathAddDll(achDll.data(), achDll.size());
    size_t sizetDll = strlen(achDll.data());
    Check(sizetDll == 0 || (sizetDll >= 3 && strncasecmp(achDll.data() + sizetDll - 3, ".so", 3) == 0));

    std::vector<char> achAbsolute(a_sizetBuffer);
    // The absolute path is checked only when the call succeeds. Adding a '/' lets a trailing "/."
    // or "/.." be found by the same search as one in the middle.
    if (OsFilePathAbsolute(achAbsolute.data(), achAbsolute.size(), a_szPath.c_str()) == OS_STS_SUCCESS) {
        std::string szAbsolute = achAbsolute.data();
        Check(szAbsolute[0] == '/');
        CheckNormalised(szAbsolute);
        Check((szAbsolute + "/").find("/./") == std::string::npos);
        Check((szAbsolute + "/").find("/../") == std::string::npos);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    if (a_sizetData < 1 || a_sizetData > 2048) {
        return 0;
    }
    // The size byte gives buffers from 1 to 766 bytes, in steps of 3.
    size_t sizetBuffer = 1 + a_pu8Data[0] * 3;
    std::string szInput(reinterpret_cast<const char *>(a_pu8Data + 1), a_sizetData - 1);
    // The input is split at the first zero byte, and without one the part is empty. Building the
    // part from c_str also stops it at the next zero byte.
    size_t sizetSplit = szInput.find('\0');
    std::string szPath = szInput.substr(0, sizetSplit);
    std::string szPart = sizetSplit == std::string::npos ? "" : std::string(szInput.c_str() + sizetSplit + 1);

    FuzzMatcher(szPath, szPart);
    FuzzBuffers(szPath, szPart, sizetBuffer);

    std::vector<char> achPath(szPath.begin(), szPath.end());
    achPath.push_back('\0');
    size_t sizetFolder = 0;
    char *pszName = nullptr;
    // The name pointer must fall inside the path or on its terminator, and the folder length must
    // not pass the path's length.
    OsFilePathSplit(achPath.data(), &sizetFolder, &pszName);
    Check(pszName >= achPath.data() && pszName <= achPath.data() + strlen(achPath.data()));
    Check(sizetFolder <= strlen(achPath.data()));
    // The trimmed length plus one must be at least the value OsFilePathTrimSlash returns.
    size_t sizetBefore = OsFilePathTrimSlash(achPath.data());
    Check(strlen(achPath.data()) + 1 >= sizetBefore);
    return 0;
}
