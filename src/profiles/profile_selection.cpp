#include "profiles/profile_selection.h"

#include "runtime/user_dirs.h"
#include "runtime/utf8.h"

namespace zelvik::profile {

namespace {

constexpr std::string_view kOption = "--profile";
constexpr std::string_view kOptionEq = "--profile=";

const char* const kMissingId = "Thiếu ID sau --profile.";
const char* const kInvalidId = "ID profile không hợp lệ.";
const char* const kTwoProfiles = "Chỉ được chọn một profile.";
const char* const kBadIdForm = "ID profile phải có đúng 32 ký tự 0-9, a-f.";
const char* const kNoDataDir = "Không tìm thấy thư mục dữ liệu ứng dụng.";

}  // namespace

bool is_valid_profile_id(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Result<ProfileSelection> parse_profile_args(const std::vector<std::string>& args) {
  ProfileSelection selection;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::string value;
    if (arg == kOption) {
      if (i + 1 >= args.size()) return Error{kMissingId};
      ++i;  // the value is consumed, never scanned as an option
      if (!is_valid_utf8(args[i])) return Error{kInvalidId};
      value = args[i];
    } else if (is_valid_utf8(arg) && arg.starts_with(kOptionEq)) {
      value = arg.substr(kOptionEq.size());
    } else {
      continue;
    }
    if (selection.id) return Error{kTwoProfiles};
    if (!is_valid_profile_id(value)) return Error{kBadIdForm};
    selection.id = std::move(value);
  }
  return selection;
}

std::string profile_identifier(const ProfileSelection& selection) {
  std::string out(kBaseIdentifier);
  if (selection.id) {
    out += kProfileInfix;
    out += *selection.id;
  }
  return out;
}

std::optional<std::string> profile_window_title(const ProfileSelection& selection) {
  if (!selection.id) return std::nullopt;
  return "Zelvik — Profile " + selection.id->substr(0, 8);
}

Result<std::filesystem::path> local_data_dir() {
  auto dir = user_data_dir();
  if (!dir) return Error{kNoDataDir};
  return std::move(*dir);
}

Result<std::filesystem::path> profile_state_dir(std::string_view identifier) {
  auto base = user_state_dir();
  if (!base) return Error{kNoDataDir};
  return *base / std::string(identifier);
}

Result<std::filesystem::path> profile_data_dir(std::string_view identifier) {
  auto base = local_data_dir();
  if (!base) return base.error();
  return *base / std::string(identifier);
}

}  // namespace zelvik::profile
