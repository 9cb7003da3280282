/*
 * Prepares what a hook is told about one run: its kind as a word, the run's details as environment
 * pairs, and a temporary file with the printed output. The path that writeOutputFile returns
 * reaches the hook through HookDetails, and hookEnvironment copies it as it stands, so the file
 * has to be written first. The same path later goes to removeOutputFile, as nothing here deletes
 * the file by itself. The only state shared between calls is the counter and seed behind the file
 * names.
 */
#include "daemon/hooks.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <random>
#include <system_error>

#include "metrics/file_replace.h"

namespace orbilet {
namespace {

// Goes through char8_t because a path made from plain char is read in the platform's narrow
// encoding, which on Windows need not be UTF-8.
std::filesystem::path pathOfUtf8(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string utf8OfPath(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// 64 bits that no other call of this process gives, and that another
// process gives only by a chance of one in 2^64.
std::uint64_t freshNumber() {
  static std::atomic<std::uint64_t> calls{0};
  static const std::uint64_t seed = [] {
    std::random_device device;
    // The device gives 32 bits a draw, so two draws fill the upper and lower halves.
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }();
  // A bijection of the count (splitmix64's finaliser): distinct calls,
  // distinct numbers.
  std::uint64_t x = seed + 0x9E3779B97F4A7C15ull * ++calls;
  // An xor with its own right shift and a product with an odd constant can both be undone modulo
  // 2^64, so no two counts collapse into one number.
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace

std::string_view hookKindText(HookKind kind) {
  switch (kind) {
    case HookKind::failure:
      return "failure";
    case HookKind::success:
      return "success";
    case HookKind::start:
      return "start";
  }
  return "failure";
}

const std::string& HookOptions::command(HookKind kind) const {
  switch (kind) {
    case HookKind::failure:
      return onFailure;
    case HookKind::success:
      return onSuccess;
    case HookKind::start:
      return onStart;
  }
  return onFailure;
}

std::string isoLocalTime(Instant at, const TimeZone& zone) {
  using namespace std::chrono;
  // Rounds towards the past, before 1970 too, so the offset is looked up for the very second that
  // is printed.
  const sys_seconds second = floor<seconds>(at);
  const seconds offset = zone.periodAt(second).offset;
  const local_seconds local{second.time_since_epoch() + offset};
  const local_days day = floor<days>(local);
  const year_month_day date{day};
  const hh_mm_ss<seconds> time{local - day};
  // The magnitude alone is split, and the sign is printed apart: -16200 s gives 270 minutes, so
  // "-04:30". Dividing the signed value would put a minus on the minutes as well.
  const long long minutes = (offset < seconds(0) ? -offset : offset).count() / 60;
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02lld:%02lld:%02lld%c%02lld:%02lld", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<long long>(time.hours().count()), static_cast<long long>(time.minutes().count()),
                static_cast<long long>(time.seconds().count()), offset < seconds(0) ? '-' : '+', minutes / 60,
                minutes % 60);
  return text;
}

std::vector<std::pair<std::string, std::string>> hookEnvironment(HookKind kind, const HookDetails& details,
                                                                 const TimeZone& zone) {
  return {
      {"ORBILET_HOOK", std::string(hookKindText(kind))},
      {"ORBILET_COMMAND", details.command},
      {"ORBILET_SCHEDULE", details.scheduleText},
      {"ORBILET_DUE", isoLocalTime(details.due, zone)},
      {"ORBILET_EXIT_CODE", details.exitCode ? std::to_string(*details.exitCode) : std::string()},
      {"ORBILET_REASON", details.reason},
      {"ORBILET_NODE", details.node},
      {"ORBILET_OUTPUT", details.outputPath},
  };
}

Expected<std::string> writeOutputFile(std::string_view bytes) {
  std::error_code failed;
  const std::filesystem::path folder = std::filesystem::temp_directory_path(failed);
  if (failed) return Error("the temporary folder: " + failed.message());
  // The name takes 15 + 16 + 4 = 35 characters and a terminator, so it fits.
  char name[48];
  std::snprintf(name, sizeof name, "orbilet-output-%016llx.txt", static_cast<unsigned long long>(freshNumber()));
  const std::string path = utf8OfPath(folder / name);
  if (Status written = replaceFile(path, bytes, std::chrono::milliseconds(0)); !written.ok()) return written.error();
  return path;
}

Status removeOutputFile(const std::string& path) {
  std::error_code failed;
  // A file that is already gone sets no error, so removing it twice succeeds.
  std::filesystem::remove(pathOfUtf8(path), failed);
  if (failed) return Error("remove " + path + ": " + failed.message());
  return Status::success();
}

}  // namespace orbilet
