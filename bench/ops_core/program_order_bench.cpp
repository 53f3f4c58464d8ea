// Program order at compile scale: number 100,000 ops, splice 10,000 more into
// the middle (each right after or before an op there, as expansion does),
// then read every op's program-order id. The ops themselves are made before
// the clock starts.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "quarlix/ops/core/ops_base.h"

namespace {

constexpr int kOps = 100000;
constexpr int kInserted = 10000;

void BM_NumberInsertLookup(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    quarlix::OpList ops;
    ops.reserve(kOps + kInserted);
    for (int i = 0; i < kOps + kInserted; ++i)
      ops.push_back(quarlix::make_op<quarlix::OpsBase>("op" + std::to_string(i), nullptr));
    state.ResumeTiming();

    for (int i = 0; i < kOps; ++i) ops[static_cast<std::size_t>(i)]->gen_op_id();
    for (int i = 0; i < kInserted; ++i) {
      const auto& relative = ops[static_cast<std::size_t>(kOps / 2 + i)];
      ops[static_cast<std::size_t>(kOps + i)]->gen_op_id(relative, i % 2 ? "BEFORE" : "AFTER");
    }
    int64_t sum = 0;
    for (const auto& op : ops) sum += op->op_id();
    benchmark::DoNotOptimize(sum);
  }
  state.counters["ops"] = kOps + kInserted;
}

// The program order is process-wide and only grows, so one pass measures it.
BENCHMARK(BM_NumberInsertLookup)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
