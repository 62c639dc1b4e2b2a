// Enumerating every subkey of a key by index (RegEnumKeyExW with index 0, 1,
// 2, ...) for 1,000 to 200,000 subkeys, next to the natural comparison: one
// SQLite query that reads the same names in the same order from the same
// store file. Time per subkey should stay flat as the count grows.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "platform/registry/registry_api.h"
#include "platform/registry/registry_batch.h"
#include "tests/support/instance_fixture.h"

namespace {

// One instance per subkey count, filled once and kept for the whole run.
struct Filled {
  std::unique_ptr<zyl::test::TempInstance> instance;
  HKEY key = nullptr;
};

std::u16string Name(int64_t i) {
  std::string digits = std::to_string(i);
  return u"Sub" + std::u16string(digits.begin(), digits.end());
}

Filled& FilledKey(int64_t count) {
  static std::map<int64_t, Filled> filled;
  Filled& f = filled[count];
  if (f.key != nullptr) return f;
  f.instance = std::make_unique<zyl::test::TempInstance>();
  RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Wide", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &f.key, nullptr);
  zyl::platform::RegistryBatch batch;
  for (int64_t i = 0; i < count; ++i) {
    HKEY sub = nullptr;
    RegCreateKeyExW(f.key, Name(i).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr);
    RegCloseKey(sub);
  }
  batch.Commit();
  return f;
}

void BM_RegEnumKeyEx(benchmark::State& state) {
  const int64_t count = state.range(0);
  Filled& f = FilledKey(count);
  setenv("ZYL_ROOT", f.instance->root().c_str(), 1);
  for (auto _ : state) {
    int64_t seen = 0;
    for (DWORD i = 0;; ++i) {
      WCHAR name[256];
      DWORD chars = 256;
      if (RegEnumKeyExW(f.key, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      benchmark::DoNotOptimize(name);
      ++seen;
    }
    if (seen != count) state.SkipWithError("wrong number of subkeys");
  }
  state.SetItemsProcessed(state.iterations() * count);
}

void BM_SqliteQuery(benchmark::State& state) {
  const int64_t count = state.range(0);
  Filled& f = FilledKey(count);
  sqlite3* db = nullptr;
  sqlite3_open_v2((f.instance->root() + "/registry.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT name FROM keys WHERE parent = (SELECT id FROM keys WHERE lname = "
                     "X'0057004900440045') ORDER BY lname",
                     -1, &q, nullptr);
  for (auto _ : state) {
    int64_t seen = 0;
    while (sqlite3_step(q) == SQLITE_ROW) {
      WCHAR name[256];
      const int bytes = sqlite3_column_bytes(q, 0);
      std::memcpy(name, sqlite3_column_blob(q, 0), static_cast<size_t>(bytes < 510 ? bytes : 510));
      benchmark::DoNotOptimize(name);
      ++seen;
    }
    sqlite3_reset(q);
    if (seen != count) state.SkipWithError("wrong number of subkeys");
  }
  sqlite3_finalize(q);
  sqlite3_close_v2(db);
  state.SetItemsProcessed(state.iterations() * count);
}

BENCHMARK(BM_RegEnumKeyEx)->Arg(1000)->Arg(10000)->Arg(50000)->Arg(200000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SqliteQuery)->Arg(1000)->Arg(10000)->Arg(50000)->Arg(200000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
