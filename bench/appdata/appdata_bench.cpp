// Database paths of the application: renumbering links, restoring old data and recording icons,
// beside a plain batched insert through the same connection layer as the reference.
#include <stdlib.h>

#include <filesystem>

#include <benchmark/benchmark.h>

#include "app/database/database.h"

namespace {

namespace fs = std::filesystem;
using namespace velora;

struct TempDb {
  TempDb() {
    std::string t = (fs::temp_directory_path() / "velora-bench-XXXXXX").string();
    dir = mkdtemp(t.data());
    db = std::make_unique<database::Database>(dir + "/database.sqlite");
  }
  ~TempDb() {
    db.reset();
    fs::remove_all(dir);
  }
  std::string dir;
  std::unique_ptr<database::Database> db;
};

constexpr int kRows = 10000;

std::vector<models::Rule> makeRules(int n) {
  std::vector<models::Rule> rules;
  for (int i = 0; i < n; ++i) {
    rules.push_back(*models::Rule::parse("DOMAIN-SUFFIX,host" + std::to_string(i) + ".example,PROXY",
                                         i + 1));
  }
  return rules;
}

std::vector<models::ProfileRuleLink> makeLinks(int n) {
  std::vector<models::ProfileRuleLink> links;
  for (int i = 0; i < n; ++i) {
    links.push_back({int64_t(1 + i % 4), i + 1,
                     static_cast<models::RuleScene>(i % 3), std::nullopt});
  }
  return links;
}

void BM_ResetOrders(benchmark::State& state) {
  TempDb t;
  if (!t.db->restore({}, {}, makeRules(kRows), makeLinks(kRows), {})) {
    state.SkipWithError("restore failed");
    return;
  }
  for (auto _ : state) {
    if (!t.db->rulesDao().resetOrders()) state.SkipWithError("resetOrders failed");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_ResetOrders)->Unit(benchmark::kMillisecond);

void BM_Restore(benchmark::State& state) {
  auto rules = makeRules(kRows / 2);
  auto links = makeLinks(kRows / 2);
  std::vector<std::unique_ptr<TempDb>> used;
  for (auto _ : state) {
    state.PauseTiming();
    auto t = std::make_unique<TempDb>();
    (void)t->db->count(database::profilesTable());  // open and create the schema untimed
    state.ResumeTiming();
    if (!t->db->restore({}, {}, rules, links, {})) state.SkipWithError("restore failed");
    state.PauseTiming();
    used.push_back(std::move(t));
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_Restore)->Unit(benchmark::kMillisecond);

void BM_IconPutAt1000(benchmark::State& state) {
  TempDb t;
  for (int i = 0; i < 1000; ++i) {
    if (!t.db->iconRecordsDao().put("https://icons.example/" + std::to_string(i))) {
      state.SkipWithError("fill failed");
      return;
    }
  }
  int n = 1000;
  for (auto _ : state) {
    if (!t.db->iconRecordsDao().put("https://icons.example/" + std::to_string(n++))) {
      state.SkipWithError("put failed");
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IconPutAt1000)->Unit(benchmark::kMicrosecond);

// Reference: 10,000 plain INSERTs of (id, text) in one transaction through the same layer.
void BM_ReferenceInsert10k(benchmark::State& state) {
  std::vector<std::unique_ptr<TempDb>> used;
  for (auto _ : state) {
    state.PauseTiming();
    auto t = std::make_unique<TempDb>();
    (void)t->db->withConnection([](database::Connection& c) {
      return c.run("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
    });
    state.ResumeTiming();
    auto st = t->db->withConnection([](database::Connection& c) -> orvane::Status {
      if (auto s = c.run("BEGIN"); !s) return s;
      for (int i = 0; i < kRows; ++i) {
        if (auto s = c.run("INSERT INTO t VALUES (?, ?)", {int64_t(i), std::string("value")}); !s) {
          return s;
        }
      }
      return c.run("COMMIT");
    });
    if (!st) state.SkipWithError("insert failed");
    state.PauseTiming();
    used.push_back(std::move(t));
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_ReferenceInsert10k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
