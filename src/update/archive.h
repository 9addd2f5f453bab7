// Unpacks a release archive (a compressed tar) from its release file into an
// empty folder. Only regular files and folders are accepted: no links of any kind,
// no absolute paths or "..", no devices or FIFOs, no set-id or sticky bits,
// no entry twice; the number of entries and the unpacked size are capped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "runtime/result.h"
#include "update/release_file.h"

namespace zelvik::update {

// The text of content that is not a release archive of any known form.
inline constexpr std::string_view kInvalidFormat = "invalid updater binary format";

struct ExtractLimits {
  std::uint64_t max_entries = 20000;
  std::uint64_t max_total_bytes = 4ull << 30;
};

// `folder` must exist and be empty; it is written through descriptors opened
// without following links, so nothing outside it is ever touched. The archive
// is read from its file a piece at a time, never whole. On failure the folder
// may hold part of the tree; the caller removes it. When the disk is full the
// text names the folder that holds `folder` and the room the whole tree needs.
Result<void> extract_archive(const ReleaseFile& archive, const std::filesystem::path& folder,
                             const ExtractLimits& limits = {});

// "Không đủ chỗ trống trong thư mục {dir}: ..." with the room needed and free.
std::string no_room_text(const std::filesystem::path& dir, std::uint64_t needed, std::uint64_t free,
                         int err);

}  // namespace zelvik::update
