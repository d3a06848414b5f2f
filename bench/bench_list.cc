// SPDX-License-Identifier: BSD-2-Clause
// Google Benchmark: every variant of bench/variants.h (the outbound list,
// default and hardened, against the floor, BSD LIST_*, Boost.Intrusive and
// std::list) in one run, with a table of ratios to the floor printed at
// the end.
//
//   churn/<variant>/K   64 cycles of: withdraw one of K entries, link another
//   burst/<variant>/N   link N entries into an empty list, then clear;
//                       time and counters per entry
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "bench/variants.h"
#include "bench/workloads.h"

namespace {

constexpr int churn_batch = 64; // cycles per benchmark iteration

template <class V>
void bm_churn(benchmark::State& state)
{
    churn_state<V> s(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        phase_churn(s, churn_batch);
    state.SetItemsProcessed(state.iterations() * churn_batch);
}

template <class V>
void bm_burst(benchmark::State& state)
{
    const auto n = static_cast<std::size_t>(state.range(0));
    burst_state<V> s(n);
    for (auto _ : state) {
        phase_insert(s);
        phase_clear(s);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.counters["ns_per_entry"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(n),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

template <class V>
void register_variant()
{
    benchmark::RegisterBenchmark((std::string("churn/") + V::name).c_str(), bm_churn<V>)
        ->Arg(8)
        ->Arg(1024);
    benchmark::RegisterBenchmark((std::string("burst/") + V::name).c_str(), bm_burst<V>)
        ->Args({8})
        ->Args({32})
        ->Args({128})
        ->Args({512})
        ->Args({2048})
        ->Args({8192})
        ->Args({32768})
        ->Args({65536});
}

// A run that did not measure: skipped, by its state's SkipWithError or
// SkipWithMessage (Google Benchmark 1.8 on), or ended by an error (before).
bool run_failed(const benchmark::BenchmarkReporter::Run& r)
{
#if OUTBOUND_BENCH_RUN_SKIPPED
    return r.skipped != benchmark::internal::NotSkipped;
#else
    return r.error_occurred;
#endif
}

// Passes everything to the console and keeps, for each benchmark, the
// lowest CPU time per iteration seen over its repetitions (the least
// disturbed by other load); at the end prints each variant's time as a
// ratio to the floor's for the same workload and size.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal.
    ratio_reporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || run_failed(r))
                continue;
            // "churn/<variant>/K" -> workload, variant, size
            std::string name = r.benchmark_name();
            std::size_t a = name.find('/');
            std::size_t b = name.find('/', a + 1);
            if (a == std::string::npos || b == std::string::npos)
                continue;
            std::string key = name.substr(0, a) + "/" + name.substr(b + 1);
            std::string variant = name.substr(a + 1, b - a - 1);
            double t = r.GetAdjustedCPUTime();
            auto [it, fresh] = best_[key].emplace(variant, t);
            if (!fresh && t < it->second)
                it->second = t;
            if (std::find(order_.begin(), order_.end(), key) == order_.end())
                order_.push_back(key);
            if (std::find(variants_.begin(), variants_.end(), variant) == variants_.end())
                variants_.push_back(variant);
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::FILE* out = stdout;
        std::fprintf(out, "\nCPU time as a ratio to %s (lowest of the repetitions)\n", floor_);
        std::fprintf(out, "%-14s", "workload");
        for (const auto& v : variants_)
            std::fprintf(out, " %16s", v.c_str());
        std::fprintf(out, "\n");
        for (const auto& key : order_) {
            const auto& row = best_[key];
            auto base = row.find(floor_);
            std::fprintf(out, "%-14s", key.c_str());
            for (const auto& v : variants_) {
                auto it = row.find(v);
                if (it == row.end() || base == row.end() || base->second <= 0)
                    std::fprintf(out, " %16s", "-");
                else
                    std::fprintf(out, " %15.2fx", it->second / base->second);
            }
            std::fprintf(out, "\n");
        }
        std::fprintf(out, "\n%s as a ratio to %s\n", hardened_, default_);
        for (const auto& key : order_) {
            const auto& row = best_[key];
            auto h = row.find(hardened_);
            auto d = row.find(default_);
            if (h != row.end() && d != row.end() && d->second > 0)
                std::fprintf(out, "%-14s %15.2fx\n", key.c_str(), h->second / d->second);
        }
        std::fflush(out);
    }

private:
    const char* floor_ = floor_variant::name;
    const char* default_ = outbound_variant::name;
    const char* hardened_ = hardened_variant::name;
    std::map<std::string, std::map<std::string, double>> best_;
    std::vector<std::string> order_;
    std::vector<std::string> variants_;
};

} // namespace

int main(int argc, char** argv)
{
    all_variants::each([](auto v) { register_variant<decltype(v)>(); });
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
