// What a console request's settings snapshot costs: the view every request
// takes, beside the whole engine record (cloneSettings) that a request took
// before and a page save still takes; with no selections and with large ones.
#include <benchmark/benchmark.h>

#include "scheduler/service/settings_snapshot.h"

namespace {

void fillSelections(vorn::Settings& s, int perDay) {
  for (auto& list : s.config.selections)
    for (int i = 0; i < perDay; ++i) {
      vorn::Selection entry;
      entry.type = vorn::kSelInclude;
      entry.path = "/home/user/documents/projects/folder-" + std::to_string(i) + "/*";
      list.push_back(entry);
    }
}

void BM_CloneSettings(benchmark::State& state) {
  vorn::Settings live;
  fillSelections(live, static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(vorn::service::cloneSettings(live));
  state.counters["record_bytes"] = sizeof(vorn::Settings);
}
BENCHMARK(BM_CloneSettings)->Arg(0)->Arg(100)->Arg(1000);

void BM_SettingsView(benchmark::State& state) {
  vorn::Settings live;
  fillSelections(live, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    vorn::service::SettingsView view = vorn::service::settingsViewOf(live);
    benchmark::DoNotOptimize(view);
  }
  state.counters["record_bytes"] = sizeof(vorn::service::SettingsView);
}
BENCHMARK(BM_SettingsView)->Arg(0)->Arg(100)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
