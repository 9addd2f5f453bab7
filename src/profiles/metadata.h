// The profile's record in profile.json (id, display name, creation time),
// its exact file form, and the shared ProfileState that the commands use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "profiles/profile_selection.h"
#include "runtime/result.h"

namespace zelvik::profile {

inline constexpr std::string_view kMetadataFile = "profile.json";
inline constexpr std::size_t kMetadataReadLimit = 16 * 1024;
inline constexpr std::size_t kMaxNameChars = 60;

inline constexpr std::string_view kMetadataCorrupt =
    "Metadata profile bị lỗi; dữ liệu đang có được giữ nguyên.";
inline constexpr std::string_view kMetadataMismatch =
    "Metadata không khớp profile; không mở kho khác thay thế.";
inline constexpr std::string_view kProfileUnreadable = "Không đọc được profile.";

struct Metadata {
  std::optional<std::string> id;  // none: the default profile
  std::string name;
  std::uint64_t created_at = 0;  // milliseconds since the Unix epoch

  bool operator==(const Metadata&) const = default;
};

// Two-blank indented object with keys id, name, created_at and a final line
// feed; non-ASCII characters as UTF-8. Fails only on text that is not UTF-8.
Result<std::string> serialize_metadata(const Metadata& m);

// Object (any key order, unknown keys ignored, no key twice; name and
// created_at required, id missing or null = none) or [id, name, created_at].
Result<Metadata> deserialize_metadata(std::string_view text);

// Replaces <dir>/profile.json atomically (temporary file, fsync, rename,
// fsync of the folder). On failure the previous file stays as it was.
Result<void> write_profile_metadata(const std::filesystem::path& dir, const Metadata& m);

// The record belongs to the selected profile and its name is usable: same id
// (byte for byte), name not blank after trimming, at most 60 characters.
bool metadata_matches(const Metadata& m, const ProfileSelection& selection);

// The record a profile gets on its first start.
Result<Metadata> new_metadata(const ProfileSelection& selection);

// Reads <dir>/profile.json, or creates it when missing, and checks it against
// the selection. Failure texts: the OS error when the file cannot be opened,
// kMetadataCorrupt when it cannot be read as a record, kMetadataMismatch when
// it belongs to another profile; the OS error when the executable's path
// cannot be had. An existing file is never rewritten.
Result<Metadata> load_or_create_metadata(const std::filesystem::path& dir,
                                         const ProfileSelection& selection);

// Process-wide profile state: the data folder and selection (fixed), and the
// Metadata behind a lock. A holder that unwinds through an exception poisons
// the lock; every later locker then gets an error instead of the data.
class ProfileState {
 public:
  ProfileState(std::filesystem::path data_dir, ProfileSelection selection, Metadata metadata,
               bool can_create_profiles = true);

  const std::filesystem::path& data_dir() const { return data_dir_; }
  const ProfileSelection& selection() const { return selection_; }
  bool can_create_profiles() const { return can_create_profiles_; }

  class Locked {
   public:
    Locked(Locked&& o) noexcept;
    Locked& operator=(Locked&&) = delete;
    ~Locked();
    Metadata& operator*() { return state_->metadata_; }
    Metadata* operator->() { return &state_->metadata_; }

   private:
    friend class ProfileState;
    explicit Locked(ProfileState* s);
    ProfileState* state_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  // Blocks until the lock is free; fails with "poisoned" when a holder failed.
  Result<Locked> lock_metadata();

  // Marks the lock as poisoned, as when a holder failed.
  void poison();

 private:
  std::filesystem::path data_dir_;
  ProfileSelection selection_;
  bool can_create_profiles_;
  std::mutex mutex_;
  bool poisoned_ = false;
  Metadata metadata_;
};

// {"id","name","is_default","can_create_profiles","can_create_shortcut"} in
// this order, or kProfileUnreadable when the metadata lock is poisoned.
Result<nlohmann::ordered_json> profile_info(ProfileState& state);

// Path of the running executable (/proc/self/exe resolved).
Result<std::filesystem::path> current_executable();

}  // namespace zelvik::profile
