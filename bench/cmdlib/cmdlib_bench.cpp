// One library session through cmdlink: N (100,000) small commands chained one
// after the other and N op records, each read back with its vacancy
// info, then the flush that writes the three files.
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "quarlix/cmdlink/cmdlink.h"

namespace {

using namespace quarlix::cmdlink;

void BM_SessionOf100kCommandsAnd100kRecords(benchmark::State& state) {
  const int kCount = static_cast<int>(state.range(0));
  load();
  char tmpl[] = "/tmp/quarlix-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string dir = tmpl;
  const std::string npu = dir + "/npu.bin", cpu = dir + "/cpu.bin", op = dir + "/op.bin";
  for (auto _ : state) {
    CmdConfig cfg{{16, 16, 16, 0}, 0, 0, 0, -1, 0, 1};
    zvnet_cmd_init(npu.c_str(), cpu.c_str(), op.c_str(), &cfg);
    int32_t offset = 0;
    std::vector<int32_t> tails(kCount, -1);
    for (int i = 0; i < kCount; ++i) {
      CmdContent content{offset, i == 0 ? 0 : 1, &tails[i]};
      if (i % 2) {
        CmdVector a{CPU_COMMON_ADDR, 4 * i, 16}, out{CPU_COMMON_ADDR, 4 * i + 64, 16};
        offset += zvnet_add(&a, &a, &out, &content);
      } else {
        offset += zvnet_mcu(53, &content, 0);
      }
    }
    VacancyInfo info{};
    for (int i = 0; i < kCount; ++i) {
      int32_t inputs[2] = {i - 1, i + 1};  // one earlier op, one later op
      int32_t shape[2] = {1, 16};
      CmdCommonOp rec{i, 17, 2, inputs, static_cast<uint32_t>(64 * i), 2, shape, 0, nullptr,
                      static_cast<uint32_t>(tails[i]), CPU_COMMON_ADDR};
      zvnet_writeop(&rec);
      zvnet_cmd_get_vacancy_info(&info);
    }
    CmdFlushInfo flush{};
    if (zvnet_cmd_flush(&flush) != 0) state.SkipWithError("flush failed");
    zvnet_cmd_exit();
    benchmark::DoNotOptimize(offset);
  }
  state.SetItemsProcessed(state.iterations() * 2 * kCount);
  unlink(npu.c_str());
  unlink(cpu.c_str());
  unlink(op.c_str());
  rmdir(dir.c_str());
}
// 100,000 of each; the other sizes show that the cost grows linearly.
BENCHMARK(BM_SessionOf100kCommandsAnd100kRecords)
    ->Arg(100000)
    ->Arg(25000)
    ->Arg(400000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
