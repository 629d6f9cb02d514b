// A console reporter that also keeps each benchmark's time per iteration
// (the median where there are repetitions), so that a program can print
// its pairs' ratios after the run.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

class BenchRatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &a_aruns) override
    {
        ConsoleReporter::ReportRuns(a_aruns);
        for (const Run &run : a_aruns) {
            if (run.run_type != Run::RT_Aggregate || run.aggregate_name == "median") {
                m_mapTime[run.run_name.function_name] = run.GetAdjustedRealTime();
            }
        }
    }

    // 0 for a benchmark that did not run.
    double Time(const std::string &a_szName) const
    {
        auto it = m_mapTime.find(a_szName);
        return it != m_mapTime.end() ? it->second : 0;
    }

private:
    std::map<std::string, double> m_mapTime;
};
