#include "profiles/metadata.h"

#include <array>
#include <chrono>
#include <exception>

#include "profiles/json_record.h"
#include "runtime/atomic_file.h"
#include "runtime/os_error.h"
#include "runtime/regular_file.h"
#include "runtime/utf8.h"

namespace zelvik::profile {

namespace {

constexpr std::array<std::string_view, 3> kFields = {"id", "name", "created_at"};

}  // namespace

Result<std::string> serialize_metadata(const Metadata& m) {
  nlohmann::ordered_json j;
  j["id"] = m.id ? nlohmann::ordered_json(*m.id) : nlohmann::ordered_json(nullptr);
  j["name"] = m.name;
  j["created_at"] = m.created_at;
  try {
    return j.dump(2) + "\n";
  } catch (const nlohmann::json::exception& e) {
    return Error{e.what()};
  }
}

Result<Metadata> deserialize_metadata(std::string_view text) {
  auto rec = read_json_record(text, kFields, "struct Metadata");
  if (!rec) return rec.error();
  const nlohmann::json& r = *rec;
  Metadata m;
  if (auto it = r.find("id"); it != r.end() && !it->is_null()) {
    if (!it->is_string()) return Error{"invalid type: " + json_kind(*it) + ", expected a string"};
    m.id = it->get<std::string>();
  }
  auto name = r.find("name");
  if (name == r.end()) return Error{"missing field `name`"};
  if (!name->is_string()) return Error{"invalid type: " + json_kind(*name) + ", expected a string"};
  m.name = name->get<std::string>();
  auto created = r.find("created_at");
  if (created == r.end()) return Error{"missing field `created_at`"};
  if (!created->is_number_unsigned()) {
    return Error{"invalid type: " + json_kind(*created) + ", expected u64"};
  }
  m.created_at = created->get<std::uint64_t>();
  return m;
}

Result<void> write_profile_metadata(const std::filesystem::path& dir, const Metadata& m) {
  auto text = serialize_metadata(m);
  if (!text) return text.error();
  return atomic_replace_file(dir / kMetadataFile, *text);
}

bool metadata_matches(const Metadata& m, const ProfileSelection& selection) {
  if (m.id != selection.id) return false;
  if (!is_valid_utf8(m.name)) return false;
  if (trim_unicode_white_space(m.name).empty()) return false;
  return count_scalars(m.name) <= kMaxNameChars;
}

Result<Metadata> new_metadata(const ProfileSelection& selection) {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return Error{"system time is before the Unix epoch"};
  Metadata m;
  m.id = selection.id;
  m.name = selection.id ? *profile_window_title(selection) : std::string("Zelvik");
  m.created_at = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
  return m;
}

Result<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error{os_error_text(ec.value())};
  return p;
}

Result<Metadata> load_or_create_metadata(const std::filesystem::path& dir,
                                         const ProfileSelection& selection) {
  const auto path = dir / kMetadataFile;
  Metadata record;
  FileProblem problem{};
  auto text = read_regular_file(path, kMetadataReadLimit, &problem);
  if (!text && problem == FileProblem::kMissing) {
    auto fresh = new_metadata(selection);
    if (!fresh) return fresh.error();
    // A write that failed (a full disk, say) names what could not be written.
    if (auto w = write_profile_metadata(dir, *fresh); !w) {
      return Error{"Không ghi được " + path.string() + ": " + w.error_text()};
    }
    record = std::move(*fresh);
  } else if (!text && problem == FileProblem::kOther) {
    return text.error();
  } else if (!text) {
    // Not a regular file (a FIFO would never end), or it failed while it was
    // read: unreadable, and left as it is.
    return Error{std::string(kMetadataCorrupt)};
  } else {
    auto m = deserialize_metadata(*text);
    if (!m) return Error{std::string(kMetadataCorrupt)};
    if (!metadata_matches(*m, selection)) return Error{std::string(kMetadataMismatch)};
    record = std::move(*m);
  }
  if (auto exe = current_executable(); !exe) return exe.error();
  return record;
}

ProfileState::ProfileState(std::filesystem::path data_dir, ProfileSelection selection,
                           Metadata metadata, bool can_create_profiles)
    : data_dir_(std::move(data_dir)),
      selection_(std::move(selection)),
      can_create_profiles_(can_create_profiles),
      metadata_(std::move(metadata)) {}

ProfileState::Locked::Locked(ProfileState* s)
    : state_(s), lock_(s->mutex_), exceptions_(std::uncaught_exceptions()) {}

ProfileState::Locked::Locked(Locked&& o) noexcept
    : state_(o.state_), lock_(std::move(o.lock_)), exceptions_(o.exceptions_) {}

ProfileState::Locked::~Locked() {
  // A holder that leaves by an exception may have left the record half-changed.
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) state_->poisoned_ = true;
}

Result<ProfileState::Locked> ProfileState::lock_metadata() {
  Locked l(this);
  if (poisoned_) return Error{"poisoned lock: another task failed inside"};
  return l;
}

void ProfileState::poison() {
  std::lock_guard<std::mutex> g(mutex_);
  poisoned_ = true;
}

Result<nlohmann::ordered_json> profile_info(ProfileState& state) {
  auto locked = state.lock_metadata();
  if (!locked) return Error{std::string(kProfileUnreadable)};
  nlohmann::ordered_json j;
  j["id"] =
      (*locked)->id ? nlohmann::ordered_json(*(*locked)->id) : nlohmann::ordered_json(nullptr);
  j["name"] = (*locked)->name;
  j["is_default"] = !(*locked)->id.has_value();
  j["can_create_profiles"] = state.can_create_profiles();
  j["can_create_shortcut"] = true;
  return j;
}

}  // namespace zelvik::profile
