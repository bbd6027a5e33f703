// The Internet checksum: ours (64-bit words, four accumulators) against a plain byte-pair
// reference, over the sizes the stack meets (a header, a small segment, the ICMP error limit, a
// full-sized packet, a large buffer). After the usual table, prints ours / reference per size.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "netstack/checksum.hpp"

namespace {

using tarnel::netstack::internet_checksum;

std::uint16_t reference_checksum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2)
    sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
  if (n % 2 != 0) sum += static_cast<std::uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

std::vector<std::uint8_t> buffer(std::size_t n) {
  std::vector<std::uint8_t> bytes(n + 1);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return bytes;
}

// Offset 1: received payloads rarely start on an 8-byte boundary.
void BM_Ours(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto bytes = buffer(n);
  for (auto _ : state) {
    benchmark::DoNotOptimize(internet_checksum(std::span(bytes).subspan(1, n)));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void BM_Reference(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto bytes = buffer(n);
  for (auto _ : state) {
    benchmark::DoNotOptimize(reference_checksum(bytes.data() + 1, n));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

BENCHMARK(BM_Ours)->Arg(20)->Arg(64)->Arg(576)->Arg(1500)->Arg(65536);
BENCHMARK(BM_Reference)->Arg(20)->Arg(64)->Arg(576)->Arg(1500)->Arg(65536);

// Keeps each run's rate so the ratio can be printed once both have run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || !run.aggregate_name.empty()) continue;
      const auto it = run.counters.find("bytes_per_second");
      if (it == run.counters.end()) continue;
      const std::string name = run.benchmark_name();
      const auto slash = name.find('/');
      rates_[std::stol(name.substr(slash + 1))][name.substr(0, slash)] = it->second.value;
    }
  }

  void print_ratios() const {
    std::printf("\nchecksum bytes/s, ours / byte-wise reference:\n");
    for (const auto& [size, by_name] : rates_) {
      const auto ours = by_name.find("BM_Ours");
      const auto ref = by_name.find("BM_Reference");
      if (ours == by_name.end() || ref == by_name.end() || ref->second <= 0) continue;
      std::printf("  %6ld bytes: %6.2fx  (%.2f GB/s vs %.2f GB/s)\n", size,
                  ours->second / ref->second, ours->second / 1e9, ref->second / 1e9);
    }
  }

 private:
  std::map<long, std::map<std::string, double>> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
