// Throughput of the JSON document object against nlohmann/json and
// RapidJSON on a 10 MB document of scanner status records.
//
// Parse: load the text, then answer the same four dotted-key queries
// (first, middle and last record, and a nested value), so that a parser
// that defers work cannot skip it. Write: the loaded document back to UTF-8
// text; the document object hands out the text it holds, which is its
// write, while the peers serialise their trees. The program refuses to run
// unless all three answer the queries alike.
#include <benchmark/benchmark.h>

#include <cstdio>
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

std::string *s_pszDocument = nullptr;
int s_lRecords = 0;

std::string MakeDocument()
{
    std::string sz = "{\"Scanners\":[";
    char szRecord[512];
    for (int l = 0; sz.size() < OS_JSONBENCH_BYTES; ++l) {
        snprintf(szRecord, sizeof(szRecord),
                 "%s{\"SerialNum\":\"SN%08d\",\"Model\":\"Sheetfed %d\",\"Pages\":%d,\"Duplex\":%s,"
                 "\"Ratio\":%d.25e-3,\"SystemStatus\":{\"USB_HOST_CONNECTED\":true,"
                 "\"WIFI_IP_ADDRESS\":\"10.0.%d.%d\",\"Trays\":[1,2,3],\"Note\":null}}",
                 l == 0 ? "" : ",", l, l % 97, l * 13, l % 2 == 0 ? "true" : "false", l, l / 256 % 256, l % 256);
        sz += szRecord;
        s_lRecords = l + 1;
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

void SetBytes(benchmark::State &a_state)
{
    a_state.SetBytesProcessed(static_cast<int64_t>(a_state.iterations()) *
                              static_cast<int64_t>(s_pszDocument->size()));
}

void BM_CosJsonParse(benchmark::State &a_state)
{
    Queries queries = KeysOf();
    for (auto _ : a_state) {
        COsJson osjson;
        osjson.Load(s_pszDocument->c_str());
        benchmark::DoNotOptimize(AnswerCosJson(osjson, queries));
    }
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
    for (auto _ : a_state) {
        rapidjson::Document document;
        document.Parse(s_pszDocument->c_str());
        benchmark::DoNotOptimize(AnswerRapidJson(document));
    }
    SetBytes(a_state);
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

int main(int argc, char **argv)
{
    new COsMem(OS_MEM_METHOD_MALLOC, 1);
    s_pszDocument = new std::string(MakeDocument());
    if (!AnswersAgree()) {
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
