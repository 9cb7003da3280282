#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "watch/change_records.h"
#include "watch/dir_notifier.h"

namespace orbilet {
namespace {

// From the end of a save of the task file (open, write, close) to the moment
// its `modified` notice has been taken: the notifier's share of a reload's delay.
void saveToNotice(benchmark::State& state) {
  std::random_device seed;
  auto root = std::filesystem::temp_directory_path() / ("orbilet-notifier-bench-" + std::to_string(seed()));
  std::filesystem::create_directories(root);
  auto created = DirectoryNotifier::create();
  if (!created) std::abort();
  auto& notifier = *created.value();
  if (!notifier.registerDirectory(root.string()).ok()) std::abort();
  const std::string file = (root / "orbilet.ini").string();
  const std::string expected = file;
  for (auto _ : state) {
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << "* * * * * echo hi\n";
    }
    for (;;) {
      NotifierEvent event = notifier.take();
      if (event.kind == NotifierEvent::Kind::notice && event.notice.name == expected &&
          event.notice.has(ChangeKind::modified)) {
        break;
      }
    }
  }
  created.value().reset();
  std::filesystem::remove_all(root);
}
BENCHMARK(saveToNotice)->Unit(benchmark::kMicrosecond);

// Decoding one full 64 KiB batch of change records.
void decodeFullBatch(benchmark::State& state) {
  std::vector<std::byte> batch;
  const std::u16string name = u"orbilet.ini";
  while (batch.size() + 36 <= 65536) {
    std::uint32_t fields[3] = {36, 3, static_cast<std::uint32_t>(name.size() * 2)};
    for (std::uint32_t field : fields) {
      for (int i = 0; i < 4; ++i) batch.push_back(static_cast<std::byte>(field >> (8 * i)));
    }
    for (char16_t unit : name) {
      batch.push_back(static_cast<std::byte>(unit & 0xFF));
      batch.push_back(static_cast<std::byte>(unit >> 8));
    }
    batch.resize(batch.size() + 2);
  }
  // The last record ends the walk.
  std::size_t last = batch.size() - 36;
  for (int i = 0; i < 4; ++i) batch[last + i] = std::byte{0};
  std::size_t records = batch.size() / 36;
  for (auto _ : state) benchmark::DoNotOptimize(decodeChangeBatch(batch, "."));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * records));
}
BENCHMARK(decodeFullBatch)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orbilet
