// Throughput of the JSON document object against nlohmann/json and
// RapidJSON on a 10 MB document of scanner status records.
//
// Parse: load the text, then answer the same four dotted-key queries
// (first, middle and last record, and a nested value), so that a parser
// that defers work cannot skip it. Write: the loaded document back to UTF-8
// text; the document object hands out the text it holds, which is its
// write, while the peers serialise their trees. The program refuses to run
// unless all three answer the queries alike.
//
// Array access: the serial number of every record by its index, and a
// search of every record for a member none has (FindKey against RapidJSON's
// loop over the array). The ratios of the medians against RapidJSON are
// printed at the end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <string>
#include <vector>

#include "os_cosjson.h"
#include "os_cosmem.h"

namespace {

constexpr size_t OS_JSONBENCH_BYTES = 10 * 1000 * 1000;

constexpr int OS_JSONBENCH_ARRAYRECORDS = 10000;

std::string *s_pszDocument = nullptr;
int s_lRecords = 0;
// The document of the array access benchmarks, of OS_JSONBENCH_ARRAYRECORDS.
std::string *s_pszArrayDocument = nullptr;

// Records until the text reaches a_sizetBytes or a_lRecords records.
std::string MakeDocument(size_t a_sizetBytes, int a_lRecords, int *a_plRecords)
{
    std::string sz = "{\"Scanners\":[";
    char szRecord[512];
    for (int l = 0; sz.size() < a_sizetBytes && l < a_lRecords; ++l) {
        snprintf(szRecord, sizeof(szRecord),
                 "%s{\"SerialNum\":\"SN%08d\",\"Model\":\"Sheetfed %d\",\"Pages\":%d,\"Duplex\":%s,"
                 "\"Ratio\":%d.25e-3,\"SystemStatus\":{\"USB_HOST_CONNECTED\":true,"
                 "\"WIFI_IP_ADDRESS\":\"10.0.%d.%d\",\"Trays\":[1,2,3],\"Note\":null}}",
                 l == 0 ? "" : ",", l, l % 97, l * 13, l % 2 == 0 ? "true" : "false", l, l / 256 % 256, l % 256);
        sz += szRecord;
        *a_plRecords = l + 1;
    }
    return sz + "]}";
}

struct Queries {
    std::string aszKey[4];
};

Queries KeysOf()
{
    int lMiddle = s_lRecords / 2;
    int lLast = s_lRecords - 1;
    return {{"Scanners[0].SerialNum", "Scanners[" + std::to_string(lMiddle) + "].SystemStatus.WIFI_IP_ADDRESS",
             "Scanners[" + std::to_string(lLast) + "].SerialNum", "Scanners[" + std::to_string(lLast) + "].Pages"}};
}

// Each parser's answers, concatenated; the runs must agree.
std::string AnswerCosJson(COsJson &a_osjson, const Queries &a_queries)
{
    std::string szAnswers;
    char szValue[64];
    for (const std::string &szKey : a_queries.aszKey) {
        a_osjson.Get(szKey.c_str(), szValue, sizeof(szValue));
        szAnswers += szValue;
        szAnswers += ';';
    }
    return szAnswers;
}

// The dotted keys as each peer spells them.
const nlohmann::json &NlohmannAt(const nlohmann::json &a_json, int a_lRecord)
{
    return a_json["Scanners"][static_cast<size_t>(a_lRecord)];
}

std::string AnswerNlohmann(const nlohmann::json &a_json)
{
    int lLast = s_lRecords - 1;
    return NlohmannAt(a_json, 0)["SerialNum"].get<std::string>() + ";" +
           NlohmannAt(a_json, s_lRecords / 2)["SystemStatus"]["WIFI_IP_ADDRESS"].get<std::string>() + ";" +
           NlohmannAt(a_json, lLast)["SerialNum"].get<std::string>() + ";" +
           std::to_string(NlohmannAt(a_json, lLast)["Pages"].get<int>()) + ";";
}

std::string AnswerRapidJson(const rapidjson::Document &a_document)
{
    const rapidjson::Value &value = a_document["Scanners"];
    int lLast = s_lRecords - 1;
    return std::string(value[0]["SerialNum"].GetString()) + ";" +
           value[static_cast<rapidjson::SizeType>(s_lRecords / 2)]["SystemStatus"]["WIFI_IP_ADDRESS"].GetString() +
           ";" + value[static_cast<rapidjson::SizeType>(lLast)]["SerialNum"].GetString() + ";" +
           std::to_string(value[static_cast<rapidjson::SizeType>(lLast)]["Pages"].GetInt()) + ";";
}

// Each benchmark's iteration times, for the ratios of their medians.
std::map<std::string, std::vector<double>> *s_pmapSeconds = nullptr;

// Runs a_fn once per iteration and records its wall time.
template <typename Fn>
void Timed(benchmark::State &a_state, const char *a_szName, Fn a_fn)
{
    for (auto _ : a_state) {
        auto timeStart = std::chrono::steady_clock::now();
        a_fn();
        (*s_pmapSeconds)[a_szName].push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - timeStart).count());
    }
}

void SetBytes(benchmark::State &a_state)
{
    a_state.SetBytesProcessed(static_cast<int64_t>(a_state.iterations()) *
                              static_cast<int64_t>(s_pszDocument->size()));
}

void BM_CosJsonParse(benchmark::State &a_state)
{
    Queries queries = KeysOf();
    Timed(a_state, "CosJsonParse", [&] {
        COsJson osjson;
        osjson.Load(s_pszDocument->c_str());
        benchmark::DoNotOptimize(AnswerCosJson(osjson, queries));
    });
    SetBytes(a_state);
}

void BM_NlohmannParse(benchmark::State &a_state)
{
    for (auto _ : a_state) {
        nlohmann::json json = nlohmann::json::parse(*s_pszDocument);
        benchmark::DoNotOptimize(AnswerNlohmann(json));
    }
    SetBytes(a_state);
}

void BM_RapidJsonParse(benchmark::State &a_state)
{
    Timed(a_state, "RapidJsonParse", [&] {
        rapidjson::Document document;
        document.Parse(s_pszDocument->c_str());
        benchmark::DoNotOptimize(AnswerRapidJson(document));
    });
    SetBytes(a_state);
}

// The keys are made before the clock runs, as the peer's loop needs none.
void BM_CosJsonGetEach(benchmark::State &a_state)
{
    COsJson osjson;
    osjson.Load(s_pszArrayDocument->c_str());
    std::vector<std::string> aszKeys;
    for (int l = 0; l < OS_JSONBENCH_ARRAYRECORDS; ++l) {
        aszKeys.push_back("Scanners[" + std::to_string(l) + "].SerialNum");
    }
    char szValue[64];
    Timed(a_state, "CosJsonGetEach", [&] {
        for (const std::string &szKey : aszKeys) {
            osjson.Get(szKey.c_str(), szValue, sizeof(szValue));
            benchmark::DoNotOptimize(szValue);
        }
    });
}

void BM_RapidJsonGetEach(benchmark::State &a_state)
{
    rapidjson::Document document;
    document.Parse(s_pszArrayDocument->c_str());
    char szValue[64];
    // Each lookup from the root, as each Get resolves its whole key.
    Timed(a_state, "RapidJsonGetEach", [&] {
        for (rapidjson::SizeType u = 0; u < document["Scanners"].Size(); ++u) {
            const rapidjson::Value &valueSerial = document["Scanners"][u]["SerialNum"];
            size_t sizetLength = std::min<size_t>(valueSerial.GetStringLength(), sizeof(szValue) - 1);
            memcpy(szValue, valueSerial.GetString(), sizetLength);
            szValue[sizetLength] = '\0';
            benchmark::DoNotOptimize(szValue);
        }
    });
}

void BM_CosJsonFindKeyMissing(benchmark::State &a_state)
{
    COsJson osjson;
    osjson.Load(s_pszArrayDocument->c_str());
    Timed(a_state, "CosJsonFindKeyMissing",
          [&] { benchmark::DoNotOptimize(osjson.FindKey("Scanners[].NoSuchKey", 0, 0)); });
}

void BM_RapidJsonFindKeyMissing(benchmark::State &a_state)
{
    rapidjson::Document document;
    document.Parse(s_pszArrayDocument->c_str());
    Timed(a_state, "RapidJsonFindKeyMissing", [&] {
        const rapidjson::Value &value = document["Scanners"];
        int lFound = -1;
        for (rapidjson::SizeType u = 0; u < value.Size() && lFound < 0; ++u) {
            if (!value[u].IsObject()) {
                break;
            }
            if (value[u].HasMember("NoSuchKey")) {
                lFound = static_cast<int>(u);
            }
        }
        benchmark::DoNotOptimize(lFound);
    });
}

void BM_CosJsonWrite(benchmark::State &a_state)
{
    COsJson osjson;
    osjson.Load(s_pszDocument->c_str());
    std::vector<char> achText(s_pszDocument->size() + 1);
    for (auto _ : a_state) {
        osjson.Get("", achText.data(), static_cast<uint32_t>(achText.size()));
        benchmark::DoNotOptimize(achText.data());
    }
    SetBytes(a_state);
}

void BM_NlohmannWrite(benchmark::State &a_state)
{
    nlohmann::json json = nlohmann::json::parse(*s_pszDocument);
    for (auto _ : a_state) {
        benchmark::DoNotOptimize(json.dump());
    }
    SetBytes(a_state);
}

void BM_RapidJsonWrite(benchmark::State &a_state)
{
    rapidjson::Document document;
    document.Parse(s_pszDocument->c_str());
    for (auto _ : a_state) {
        rapidjson::StringBuffer stringbuffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(stringbuffer);
        document.Accept(writer);
        benchmark::DoNotOptimize(stringbuffer.GetString());
    }
    SetBytes(a_state);
}

double MedianMs(const char *a_szName)
{
    std::vector<double> adSeconds = (*s_pmapSeconds)[a_szName];
    if (adSeconds.empty()) {
        return 0.0;
    }
    std::sort(adSeconds.begin(), adSeconds.end());
    return 1000.0 * adSeconds[adSeconds.size() / 2];
}

// Medians, so that one run disturbed by the machine does not move a ratio.
void PrintRatios()
{
    const char *const aszPairs[][3] = {
        {"parse and four queries", "CosJsonParse", "RapidJsonParse"},
        {"Get of every record's serial number", "CosJsonGetEach", "RapidJsonGetEach"},
        {"FindKey of a member no record has", "CosJsonFindKeyMissing", "RapidJsonFindKeyMissing"},
    };
    printf("\nmedians against RapidJSON (parse: %d records, array access: %d):\n", s_lRecords,
           OS_JSONBENCH_ARRAYRECORDS);
    for (const auto &aszPair : aszPairs) {
        double dOurs = MedianMs(aszPair[1]);
        double dPeer = MedianMs(aszPair[2]);
        if (dOurs > 0.0 && dPeer > 0.0) {
            printf("  %-38s %9.3f ms / %9.3f ms = %6.2f\n", aszPair[0], dOurs, dPeer, dOurs / dPeer);
        }
    }
}

bool AnswersAgree()
{
    COsJson osjson;
    if (!osjson.Load(s_pszDocument->c_str())) {
        fprintf(stderr, "the document does not load\n");
        return false;
    }
    std::string szCosJson = AnswerCosJson(osjson, KeysOf());
    rapidjson::Document document;
    document.Parse(s_pszDocument->c_str());
    std::string szNlohmann = AnswerNlohmann(nlohmann::json::parse(*s_pszDocument));
    std::string szRapidJson = AnswerRapidJson(document);
    if (szCosJson != szNlohmann || szCosJson != szRapidJson) {
        fprintf(stderr, "answers differ:\n%s\n%s\n%s\n", szCosJson.c_str(), szNlohmann.c_str(), szRapidJson.c_str());
        return false;
    }
    return true;
}

} // namespace

BENCHMARK(BM_CosJsonParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidJsonParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CosJsonWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidJsonWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CosJsonGetEach)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidJsonGetEach)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CosJsonFindKeyMissing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidJsonFindKeyMissing)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    new COsMem(OS_MEM_METHOD_MALLOC, 1);
    s_pszDocument = new std::string(MakeDocument(OS_JSONBENCH_BYTES, INT32_MAX, &s_lRecords));
    int lArrayRecords = 0;
    s_pszArrayDocument =
        new std::string(MakeDocument(OS_JSONBENCH_BYTES, OS_JSONBENCH_ARRAYRECORDS, &lArrayRecords));
    s_pmapSeconds = new std::map<std::string, std::vector<double>>();
    if (!AnswersAgree()) {
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintRatios();
    return 0;
}
