// Cost per query of the DNS reader and of answer_query, each beside a plain copy of the same
// datagram, printed at the end as a ratio to that copy.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "dns/reader.hpp"
#include "engine/dns_responder.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Query {
  std::string name;
  Bytes bytes;
};

void put_u16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

void put_name(Bytes& b, std::initializer_list<const char*> labels) {
  for (const char* l : labels) {
    b.push_back(static_cast<std::uint8_t>(std::strlen(l)));
    b.insert(b.end(), l, l + std::strlen(l));
  }
  b.push_back(0);
}

Bytes header(std::uint16_t qd, std::uint16_t ar) {
  Bytes b;
  for (std::uint16_t v :
       {std::uint16_t{0x1234}, std::uint16_t{0x0100}, qd, std::uint16_t{0}, std::uint16_t{0}, ar}) {
    put_u16(b, v);
  }
  return b;
}

std::vector<Query> queries() {
  std::vector<Query> out;
  Bytes simple = header(1, 0);
  put_name(simple, {"Alpha", "BETA"});
  put_u16(simple, 1);
  put_u16(simple, 1);
  out.push_back({"simple", simple});

  // What a stub resolver sends today: one A question and an OPT record with a cookie.
  Bytes edns = header(1, 1);
  put_name(edns, {"www", "example", "org"});
  put_u16(edns, 1);
  put_u16(edns, 1);
  edns.push_back(0);
  for (std::uint16_t v : std::initializer_list<std::uint16_t>{41, 1232, 0, 0, 12, 10, 8}) {
    put_u16(edns, v);
  }
  for (std::uint8_t i = 0; i < 8; ++i) edns.push_back(i);
  out.push_back({"edns", edns});

  // Eight questions, the later ones compressed against the first.
  Bytes many = header(8, 0);
  put_name(many, {"service", "cluster", "internal"});
  put_u16(many, 1);
  put_u16(many, 1);
  for (int i = 1; i < 8; ++i) {
    many.push_back(5);
    const char label[] = {'h', 'o', 's', 't', static_cast<char>('0' + i)};
    many.insert(many.end(), label, label + 5);
    put_u16(many, 0xC00C);
    put_u16(many, i % 2 == 0 ? 28 : 1);
    put_u16(many, 1);
  }
  out.push_back({"eight_questions", many});
  return out;
}

void copy_reference(benchmark::State& state, const Query& q) {
  Bytes buffer(q.bytes.size());
  for (auto _ : state) {
    std::memcpy(buffer.data(), q.bytes.data(), q.bytes.size());
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
}

void read_message(benchmark::State& state, const Query& q) {
  for (auto _ : state) {
    const auto out = tarnel::dns::read_message(q.bytes);
    std::uint32_t sum = 0;
    for (const auto& question : out.message->questions()) sum += question.qtype;
    benchmark::DoNotOptimize(sum);
  }
}

// The names are known after the first iteration: the steady state of a resolver asking again.
void answer_known(benchmark::State& state, const Query& q) {
  tarnel::engine::FakeDns fake({10, 212, 0, 0});
  for (auto _ : state) {
    auto reply = tarnel::engine::answer_query(fake, q.bytes);
    benchmark::DoNotOptimize(reply);
  }
}

// Every name is new: keys are copied into both maps, and past 65,534 names each displaces one.
void answer_new(benchmark::State& state) {
  std::vector<Bytes> distinct;
  for (int i = 0; i < 100000; ++i) {
    Bytes b = header(1, 0);
    const std::string label = "name" + std::to_string(i);
    put_name(b, {label.c_str(), "example"});
    put_u16(b, 1);
    put_u16(b, 1);
    distinct.push_back(std::move(b));
  }
  tarnel::engine::FakeDns fake({10, 212, 0, 0});
  std::size_t i = 0;
  for (auto _ : state) {
    auto reply = tarnel::engine::answer_query(fake, distinct[i]);
    benchmark::DoNotOptimize(reply);
    i = (i + 1) % distinct.size();
  }
}

// Prints as usual, and keeps each run's time for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratios(const std::vector<Query>& qs) const {
    std::printf("\nper query, as a multiple of copying the datagram:\n");
    for (const Query& q : qs) {
      const auto ref = times_.find("copy/" + q.name);
      if (ref == times_.end() || ref->second <= 0) continue;
      for (const char* kind : {"read_message", "answer_query_known"}) {
        const auto t = times_.find(std::string(kind) + "/" + q.name);
        if (t == times_.end()) continue;
        std::printf("  %-20s %-16s %8.1fx\n", kind, q.name.c_str(), t->second / ref->second);
      }
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::vector<Query> qs = queries();
  for (const Query& q : qs) {
    benchmark::RegisterBenchmark(("copy/" + q.name).c_str(), copy_reference, q);
    benchmark::RegisterBenchmark(("read_message/" + q.name).c_str(), read_message, q);
    benchmark::RegisterBenchmark(("answer_query_known/" + q.name).c_str(), answer_known, q);
  }
  benchmark::RegisterBenchmark("answer_query_new", answer_new);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios(qs);
  benchmark::Shutdown();
  return 0;
}
