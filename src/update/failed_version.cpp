/*
 * Keeps the failed-version record as one JSON object in the updates folder.
 * remember_failed_version writes all its fields at once, and mark_failed_version_told reads the
 * record, sets `told` and writes it back. read_failed_version refuses the whole record when any
 * field has the wrong type, rather than filling in defaults.
 */
#include "update/failed_version.h"

#include <nlohmann/json.hpp>

#include "runtime/atomic_file.h"
#include "runtime/json_limited.h"
#include "runtime/json_utf8.h"
#include "runtime/regular_file.h"
#include "update/semver.h"

namespace zelvik::update {

namespace fs = std::filesystem;

namespace {

// A version and one notice: far below this.
constexpr std::size_t kMaxRecord = 16 * 1024;

}  // namespace

Result<void> remember_failed_version(const fs::path& updates_folder, const FailedVersion& failed) {
  nlohmann::json record = {{"version", failed.version},
                           {"notice", failed.notice},
                           {"told", failed.told},
                           {"both_failed", failed.both_failed}};
  // An empty boot id is left out of the record, and the reader turns a missing key back into an
  // empty string, so writing and reading give back the same value.
  if (!failed.went_back_boot.empty()) record["went_back_boot"] = failed.went_back_boot;
  return atomic_replace_file(updates_folder / kFailedVersionFile, dump_valid_utf8(record));
}

std::optional<FailedVersion> read_failed_version(const fs::path& updates_folder) {
  // Reading one byte more than the cap tells an oversized file apart from one exactly kMaxRecord
  // long; both an oversized and an unreadable file give none.
  auto text = read_regular_file(updates_folder / kFailedVersionFile, kMaxRecord + 1);
  if (!text || text->size() > kMaxRecord) return std::nullopt;
  auto value = parse_json_bounded(*text);
  if (!value || !value->is_object()) return std::nullopt;
  const auto version = value->find("version");
  const auto notice = value->find("notice");
  const auto told = value->find("told");
  if (version == value->end() || !version->is_string() || notice == value->end() ||
      !notice->is_string() || told == value->end() || !told->is_boolean()) {
    return std::nullopt;
  }
  // Fields later versions added: absent in an earlier version's record, and
  // of their own type or the record is none.
  const auto both = value->find("both_failed");
  if (both != value->end() && !both->is_boolean()) return std::nullopt;
  const auto went_back = value->find("went_back_boot");
  if (went_back != value->end() && !went_back->is_string()) return std::nullopt;
  return FailedVersion{version->get<std::string>(), notice->get<std::string>(), told->get<bool>(),
                       both != value->end() && both->get<bool>(),
                       went_back != value->end() ? went_back->get<std::string>() : std::string()};
}

void mark_failed_version_told(const fs::path& updates_folder) {
  auto failed = read_failed_version(updates_folder);
  // A record already marked told is not rewritten.
  if (!failed || failed->told) return;
  // A failed write is ignored, so `told` stays false on disk and the notice can be shown again on
  // a later start.
  failed->told = true;
  (void)remember_failed_version(updates_folder, *failed);
}

bool names_same_version(std::string_view a, std::string_view b) {
  const auto va = parse_version(a);
  const auto vb = parse_version(b);
  // When only one text parses, the texts are compared as they stand and match only if identical.
  if (va && vb) return same_version(*va, *vb);
  return a == b;
}

}  // namespace zelvik::update
