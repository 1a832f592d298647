// What a console request's settings snapshot costs: the view every request
// takes, beside the whole engine record (cloneSettings) that a request took
// before and a page save still takes; with no selections and with large ones.
// The view leaves the selection lists behind; BM_ViewWithSelections is what it
// cost while it copied them with the rest of the configuration.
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

// The configuration, secrets and catalogue places copied whole, lists and all.
void BM_ViewWithSelections(benchmark::State& state) {
  vorn::Settings live;
  fillSelections(live, static_cast<int>(state.range(0)));
  struct WholeView {
    vorn::SettingsConfig config;
    vorn::SettingsSecrets secrets;
    vorn::service::CataloguePlaces catalogues;
  };
  for (auto _ : state) {
    WholeView view{live.config, live.secrets, {}};
    view.catalogues.fsDB = {live.catalogues.fsDB.path, live.catalogues.fsDB.mode};
    view.catalogues.statusDB = {live.catalogues.statusDB.path, live.catalogues.statusDB.mode};
    for (size_t i = 0; i < view.catalogues.vaultDB.size(); ++i)
      view.catalogues.vaultDB[i] = {live.catalogues.vaultDB[i].path, live.catalogues.vaultDB[i].mode};
    benchmark::DoNotOptimize(view);
  }
}
BENCHMARK(BM_ViewWithSelections)->Arg(0)->Arg(100)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
