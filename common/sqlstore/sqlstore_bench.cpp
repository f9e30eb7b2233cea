// Cost of a lookup and of a full-table read through the store as the tables
// grow. The database is built from the delivered schema in a temporary dir.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include "common/log/log.h"
#include "common/sqlstore/sqlstore.h"

namespace orveld::sqlstore {
namespace {

namespace fs = std::filesystem;

// A database with `rows` rows in tuned_item and profile_log, opened as the
// store's engine. Removed when the benchmark ends.
class BenchDb {
 public:
  explicit BenchDb(int rows) {
    char tmpl[] = "/tmp/sqlstore_bench.XXXXXX";
    dir_ = mkdtemp(tmpl) != nullptr ? tmpl : "/tmp";
    const std::string path = dir_ + "/orveld.db";
    std::ifstream in(fs::path(__FILE__).parent_path() / "../../data/schema.sql");
    std::stringstream schema;
    schema << in.rdbuf();
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, schema.str().c_str(), nullptr, nullptr, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < rows; ++i) {
      const std::string sql = fmt::format(
          "INSERT INTO tuned_item (property, item) VALUES ('kernel.setting{0}', 'group{1}');"
          "INSERT INTO profile_log (profile_id, context, backup_path, timestamp) "
          "VALUES ('web', '[sysctl]\nkernel.setting{0}=1', '/var/lib/orveld/backup/{0}', '2020-03-04 05:06:07');",
          i, i % 7);
      sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    log::SetLevel(log::Level::Warn);
    (void)Reload(path);
  }
  ~BenchDb() {
    globalEngine.Store(nullptr);
    fs::remove_all(dir_);
  }

 private:
  std::string dir_;
};

void BM_GetPropertyItem(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  BenchDb db(rows);
  const std::string property = fmt::format("kernel.setting{}", rows / 2);
  for (auto _ : state) {
    auto item = GetPropertyItem(property);
    if (!item) state.SkipWithError(item.error().message().c_str());
    benchmark::DoNotOptimize(item);
  }
}
BENCHMARK(BM_GetPropertyItem)->Arg(16)->Arg(1024)->Arg(65536);

void BM_GetProfileLogs(benchmark::State& state) {
  BenchDb db(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto logs = GetProfileLogs();
    if (!logs) state.SkipWithError(logs.error().message().c_str());
    benchmark::DoNotOptimize(logs);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GetProfileLogs)->Arg(0)->Arg(16)->Arg(1024)->Arg(16384);

}  // namespace
}  // namespace orveld::sqlstore
