// The JSON reader on scanner replies and event files. Whatever loads must
// come back whole through the empty key and load again the same; dump and
// export must finish. Strict JSON that a reference parser accepts, with an
// object or array at the root and nesting within the limit, must load, and
// its string values without escapes must come back unchanged by their path.
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <set>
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

std::string Whole(COsJson &a_osjson)
{
    uint32_t u32Length = 0;
    Check(a_osjson.Get("", nullptr, 0, nullptr, 0, &u32Length));
    std::vector<char> achText(u32Length + 1);
    Check(a_osjson.Get("", achText.data(), static_cast<uint32_t>(achText.size()), nullptr, 0, &u32Length));
    return std::string(achText.data(), u32Length);
}

size_t Depth(const nlohmann::json &a_json)
{
    size_t sizetDeepest = 0;
    if (a_json.is_structured()) {
        for (const auto &json : a_json) {
            size_t sizetDepth = Depth(json);
            sizetDeepest = sizetDepth > sizetDeepest ? sizetDepth : sizetDeepest;
        }
        return sizetDeepest + 1;
    }
    return 0;
}

bool PathSafe(const std::string &a_szName)
{
    return !a_szName.empty() && a_szName.find_first_of(".[]") == std::string::npos;
}

// Each unescaped string reachable by a key of plain names comes back as is.
void CompareStrings(COsJson &a_osjson, const nlohmann::json &a_json, const std::string &a_szPath, bool a_blRaw)
{
    if (a_szPath.size() > 255) {
        return;
    }
    if (a_json.is_object()) {
        for (auto it = a_json.begin(); it != a_json.end(); ++it) {
            if (PathSafe(it.key())) {
                CompareStrings(a_osjson, it.value(), a_szPath.empty() ? it.key() : a_szPath + "." + it.key(), a_blRaw);
            }
        }
        return;
    }
    if (!a_json.is_string() || a_szPath.empty()) {
        return;
    }
    const std::string &szValue = a_json.get_ref<const std::string &>();
    if (!a_blRaw || szValue.find('\\') != std::string::npos) {
        return;
    }
    std::vector<char> achValue(szValue.size() + 1);
    uint32_t u32Type = 0;
    uint32_t u32Length = 0;
    if (a_osjson.Get(a_szPath.c_str(), achValue.data(), static_cast<uint32_t>(achValue.size()), &u32Type, 0,
                     &u32Length) &&
        u32Type == OS_JSON_STRING) {
        Check(std::string(achValue.data(), u32Length) == szValue);
    }
}

uint32_t TypeOf(const nlohmann::json &a_json)
{
    if (a_json.is_array()) {
        return OS_JSON_ARRAY;
    }
    if (a_json.is_object()) {
        return OS_JSON_OBJECT;
    }
    if (a_json.is_string()) {
        return OS_JSON_STRING;
    }
    if (a_json.is_boolean()) {
        return OS_JSON_BOOLEAN;
    }
    return a_json.is_null() ? OS_JSON_NULL : OS_JSON_NUMBER;
}

// Every array reached by plain names: each element by its index, one past
// the end, and the search for each member name its objects hold, as the
// reference sees them (the first object holding it, before any element
// that is no object).
void CompareArrays(COsJson &a_osjson, const nlohmann::json &a_json, const std::string &a_szPath, uint32_t a_u32Parts)
{
    if (a_szPath.size() > 200 || a_u32Parts > 29) {
        return;
    }
    if (a_json.is_object()) {
        for (auto it = a_json.begin(); it != a_json.end(); ++it) {
            if (PathSafe(it.key())) {
                CompareArrays(a_osjson, it.value(), a_szPath.empty() ? it.key() : a_szPath + "." + it.key(),
                              a_u32Parts + 1);
            }
        }
        return;
    }
    if (!a_json.is_array() || a_szPath.empty()) {
        return;
    }
    std::set<std::string> aszNames;
    for (size_t sizet = 0; sizet <= a_json.size() && sizet < 64; ++sizet) {
        uint32_t u32Type = 0;
        bool blFound = a_osjson.Get((a_szPath + "[" + std::to_string(sizet) + "]").c_str(), nullptr, 0, &u32Type);
        Check(blFound == (sizet < a_json.size()));
        if (!blFound) {
            continue;
        }
        Check(u32Type == TypeOf(a_json[sizet]));
        for (auto it = a_json[sizet].begin(); a_json[sizet].is_object() && it != a_json[sizet].end(); ++it) {
            if (PathSafe(it.key()) && a_szPath.size() + it.key().size() < 240) {
                aszNames.insert(it.key());
            }
        }
    }
    for (const std::string &szName : aszNames) {
        int32_t lExpected = -1;
        for (size_t sizet = 0; sizet < a_json.size() && a_json[sizet].is_object(); ++sizet) {
            if (a_json[sizet].contains(szName)) {
                lExpected = static_cast<int32_t>(sizet);
                break;
            }
        }
        Check(a_osjson.FindKey((a_szPath + "[]." + szName).c_str(), 0, 0) == lExpected);
    }
}

void Oracle(COsJson &a_osjson, const std::string &a_szText, bool a_blLoaded)
{
    if (a_szText.rfind("\xEF\xBB\xBF", 0) == 0 || !nlohmann::json::accept(a_szText)) {
        return;
    }
    // The reference keeps the last of duplicate names, the reader the first.
    std::vector<std::vector<std::string>> vvszNames;
    bool blDuplicates = false;
    nlohmann::json json = nlohmann::json::parse(
        a_szText, [&](int, nlohmann::json::parse_event_t a_event, nlohmann::json &a_json) {
            if (a_event == nlohmann::json::parse_event_t::object_start) {
                vvszNames.emplace_back();
            } else if (a_event == nlohmann::json::parse_event_t::object_end) {
                vvszNames.pop_back();
            } else if (a_event == nlohmann::json::parse_event_t::key) {
                std::vector<std::string> &vszNames = vvszNames.back();
                const std::string &szName = a_json.get_ref<const std::string &>();
                for (const std::string &sz : vszNames) {
                    blDuplicates = blDuplicates || sz == szName;
                }
                vszNames.push_back(szName);
            }
            return true;
        });
    if (!json.is_structured() || Depth(json) > OS_JSON_DEPTHMAX) {
        return;
    }
    Check(a_blLoaded);
    if (blDuplicates) {
        return;
    }
    // Only when no escape appears anywhere do decoded and raw values agree.
    bool blRaw = a_szText.find('\\') == std::string::npos;
    CompareStrings(a_osjson, json, "", blRaw);
    if (blRaw) {
        CompareArrays(a_osjson, json, "", 0);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    static bool s_blStarted = false;
    if (!s_blStarted) {
        FuzzServicesStart();
        s_blStarted = true;
    }
    if (a_sizetData > 65536) {
        return 0;
    }
    std::string szText(reinterpret_cast<const char *>(a_pu8Data), a_sizetData);
    szText = szText.substr(0, strlen(szText.c_str()));
    COsJson osjson;
    uint32_t u32Error = 0;
    bool blLoaded = osjson.Load(szText.c_str(), &u32Error, 1);
    Check(blLoaded ? u32Error == 0 : u32Error <= szText.size());
    Oracle(osjson, szText, blLoaded);
    if (!blLoaded) {
        return 0;
    }
    std::string szWhole = Whole(osjson);
    COsJson osjsonAgain;
    Check(osjsonAgain.Load(szWhole.c_str()));
    Check(Whole(osjsonAgain) == szWhole);
    char *pszXml = nullptr;
    if (osjson.ToXml(&pszXml)) {
        OsMemFree(pszXml, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    }
    char16_t *pwszEdit = nullptr;
    if (osjson.EditMakeString(&pwszEdit)) {
        OsMemFree(pwszEdit, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    }
    osjson.Dump(0);
    return 0;
}
