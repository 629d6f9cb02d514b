// The JSON escape pair on any text: the escape, unescaped, gives the text
// back; what the escape writes holds no bare quote, backslash or control;
// a text that is valid UTF-8 makes string content a reference parser takes
// and decodes to the same text; a buffer one byte short fails empty.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_services.h"
#include "os_cosjson.h"

namespace {

void Check(bool a_bl)
{
    if (!a_bl) {
        abort();
    }
}

// Every backslash opens an escape of the forms the unescape decodes.
bool Content(const std::string &a_szEscaped)
{
    for (size_t sizet = 0; sizet < a_szEscaped.size(); ++sizet) {
        unsigned char uch = static_cast<unsigned char>(a_szEscaped[sizet]);
        if (uch < 0x20 || uch == '"') {
            return false;
        }
        if (uch != '\\') {
            continue;
        }
        if (sizet + 1 >= a_szEscaped.size() || strchr("\"\\bfnrtu", a_szEscaped[sizet + 1]) == nullptr) {
            return false;
        }
        sizet += a_szEscaped[sizet + 1] == 'u' ? 5 : 1;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    static bool s_blStarted = false;
    if (!s_blStarted) {
        FuzzServicesStart();
        s_blStarted = true;
    }
    if (a_sizetData > 16384) {
        return 0;
    }
    std::string szValue(reinterpret_cast<const char *>(a_pu8Data), a_sizetData);
    szValue = szValue.substr(0, szValue.find('\0'));
    std::vector<char> achEscaped(6 * szValue.size() + 1);
    Check(OsJsonValueEscape(achEscaped.data(), achEscaped.size(), szValue.c_str()));
    std::string szEscaped(achEscaped.data());
    Check(Content(szEscaped));
    std::vector<char> achShort(szEscaped.size() + 1, 'z');
    Check(szEscaped.empty() ||
          (!OsJsonValueEscape(achShort.data(), szEscaped.size(), szValue.c_str()) && achShort[0] == '\0'));
    std::vector<char> achBack(szValue.size() + 1);
    Check(OsJsonValueUnescape(achBack.data(), achBack.size(), szEscaped.c_str()));
    Check(szValue == achBack.data());
    // Only invalid UTF-8, which the escape passes on as it stands, may make
    // the reference refuse the string.
    nlohmann::json json = nlohmann::json::parse("\"" + szEscaped + "\"", nullptr, false);
    nlohmann::json jsonValue(szValue);
    bool blUtf8 = jsonValue.dump(-1, ' ', false, nlohmann::json::error_handler_t::ignore) ==
                  jsonValue.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    Check(json.is_discarded() ? !blUtf8 : json.get<std::string>() == szValue);
    return 0;
}
