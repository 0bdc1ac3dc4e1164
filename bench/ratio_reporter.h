// ratio_reporter.h - a Google Benchmark reporter that prints each measured
// pair as a ratio once the benchmarks have run, so that a figure and the
// limit it is judged by come from one run.
#pragma once

#include <benchmark/benchmark.h>
#include <stdio.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

// Prints the console report as usual, keeps each benchmark's real time per
// iteration (the median over repetitions), and at the end prints the ratios
// asked for.  A benchmark is named as Google Benchmark names its runs, less
// any "/real_time", e.g. "BM_MutexRing/threads:4".
class RatioReporter : public benchmark::ConsoleReporter {
public:
    struct Ratio {
        std::string label;
        std::string numerator;
        std::string denominator;
        std::string target;  // e.g. "<= 3", or "" for information
        double limit;        // the ratio must not exceed it (0: information only)
        bool strict;         // the ratio must stay below the limit
    };

    explicit RatioReporter(std::vector<Ratio> ratios) : ratios_(std::move(ratios)) {}

    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.error_occurred) continue;
            bool median_of_repetitions = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type != Run::RT_Iteration && !median_of_repetitions) continue;
            std::string name = run.benchmark_name();
            const std::string tag = "/real_time";
            for (size_t at; (at = name.find(tag)) != std::string::npos;) name.erase(at, tag.size());
            for (size_t at; (at = name.find("_median")) != std::string::npos;) name.erase(at);
            double ns = run.GetAdjustedRealTime() * unit_ns(run.time_unit);
            if (median_of_repetitions)
                medians_[name] = ns;
            else
                times_[name].push_back(ns);
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        printf("\nratios (median real time per iteration)\n");
        for (const Ratio &r : ratios_) {
            double num = median(r.numerator), den = median(r.denominator);
            if (num <= 0 || den <= 0) {
                printf("  %-44s not measured (filtered out?)\n", r.label.c_str());
                continue;
            }
            double ratio = num / den;
            const char *verdict = "";
            if (r.limit > 0) verdict = (r.strict ? ratio < r.limit : ratio <= r.limit) ? "  met" : "  MISSED";
            printf("  %-44s %6.3f  (%.1f ns / %.1f ns)  target %s%s\n", r.label.c_str(), ratio, num, den,
                   r.target.empty() ? "none" : r.target.c_str(), verdict);
        }
        fflush(stdout);
    }

private:
    static double unit_ns(benchmark::TimeUnit unit) {
        switch (unit) {
        case benchmark::kNanosecond: return 1;
        case benchmark::kMicrosecond: return 1e3;
        case benchmark::kMillisecond: return 1e6;
        default: return 1e9;
        }
    }

    double median(const std::string &name) const {
        auto given = medians_.find(name);
        if (given != medians_.end()) return given->second;
        auto it = times_.find(name);
        if (it == times_.end() || it->second.empty()) return 0;
        std::vector<double> v = it->second;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }

    std::vector<Ratio> ratios_;
    std::map<std::string, std::vector<double>> times_;
    std::map<std::string, double> medians_;  // as Google Benchmark computed them
};

inline int run_benchmarks(int argc, char **argv, std::vector<RatioReporter::Ratio> ratios) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter(std::move(ratios));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
