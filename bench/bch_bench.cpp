// Throughput of the BCH encoder paths (t = 16) and their ratio to the literal
// bit-serial shift register, all measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/bch.h"
#include "tests/common/bch_reference.h"

namespace {

// A run_path iteration encodes this many units, laid out 1056 bytes apart, so one pass walks
// through 64 * 1056 = 67584 bytes.
constexpr int kUnits = 64;

std::vector<uint8_t> make_units()
{
    std::vector<uint8_t> buf(size_t(kUnits) * 1056);
    // The seed is fixed, so each call returns the same bytes and the benchmarks all start from
    // equal data.
    std::mt19937 rng(42);
    for (auto& b : buf)
        b = uint8_t(rng());
    return buf;
}

void run_path(benchmark::State& state, void (*encode)(const uint8_t*, uint8_t*))
{
    bch_init(16);
    std::vector<uint8_t> buf = make_units();
    for (auto _ : state) {
        // Input and output are the same address, so a path is measured encoding in place, and the
        // next iteration works on what this one left in the buffer. ClobberMemory then makes the
        // compiler treat those writes as observed, so that it cannot drop them.
        for (int u = 0; u < kUnits; ++u)
            encode(buf.data() + size_t(u) * 1056, buf.data() + size_t(u) * 1056);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kUnits * 1024);
}

void BM_BitSerial(benchmark::State& state)
{
    const bchref::CBitSerialBch ref(16);
    std::vector<uint8_t> buf = make_units();
    for (auto _ : state) {
        // Four units instead of kUnits. The byte count below uses the same 4, and 1024 bytes a
        // unit as in run_path, so the rates stay comparable.
        for (int u = 0; u < 4; ++u) {
            auto p = ref.parity(buf.data() + size_t(u) * 1056);
            benchmark::DoNotOptimize(p.data());
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 4 * 1024);
}
void BM_Tables(benchmark::State& state) { run_path(state, &bch_detail::encode_tables); }
void run_if(benchmark::State& state, bool (*available)(), void (*encode)(const uint8_t*, uint8_t*))
{
    bch_init(16);
    // Has to come before the first encode call, because executing an instruction the CPU lacks
    // ends the process. A skipped run is marked as an error, and ReportRuns records no rate for
    // it.
    if (!available()) {
        state.SkipWithError("this CPU lacks the instructions of this path");
        return;
    }
    run_path(state, encode);
}
void BM_Clmul(benchmark::State& state) { run_if(state, &bch_detail::clmul_available, &bch_detail::encode_clmul); }
void BM_Vpclmul(benchmark::State& state) { run_if(state, &bch_detail::vpclmul_available, &bch_detail::encode_vpclmul); }
void BM_BchEncode(benchmark::State& state) { run_path(state, &bch_encode); }

BENCHMARK(BM_BitSerial);
BENCHMARK(BM_Tables);
BENCHMARK(BM_Clmul);
BENCHMARK(BM_Vpclmul);
BENCHMARK(BM_BchEncode);

// Keeps the bytes-per-second figure of every run for the ratios at the end.
class CRatioReporter : public benchmark::ConsoleReporter {
public:
    CRatioReporter() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            auto it = r.counters.find("bytes_per_second");
            if (it != r.counters.end() && !r.error_occurred)
                m_rates[r.benchmark_name()] = it->second;
        }
    }
    double rate(const std::string& name) const
    {
        auto it = m_rates.find(name);
        // 0.0 stands for a benchmark without a recorded rate, for example one left out by a
        // filter; main tests for that before it divides or prints.
        return it == m_rates.end() ? 0.0 : double(it->second);
    }

private:
    std::map<std::string, double> m_rates;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double base = reporter.rate("BM_BitSerial");
    if (base > 0) {
        for (const char* name : {"BM_Tables", "BM_Clmul", "BM_Vpclmul", "BM_BchEncode"}) {
            const double r = reporter.rate(name);
            // Rates are in bytes per second: 2e9 over a base of 1e7 prints as 2000.0 MB/s and
            // 200.0x.
            if (r > 0)
                std::printf("%-14s %8.1f MB/s  %7.1fx the bit-serial form (%.1f MB/s)\n", name, r / 1e6, r / base,
                            base / 1e6);
        }
    }
    benchmark::Shutdown();
    return 0;
}
