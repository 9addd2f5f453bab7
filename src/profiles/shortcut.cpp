#include "profiles/shortcut.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <array>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <memory>

#include "profiles/profile_selection.h"
#include "runtime/atomic_file.h"
#include "runtime/os_error.h"
#include "runtime/runtime.h"
#include "runtime/utf8.h"

namespace zelvik::profile_shortcut {

namespace {

namespace asio = boost::asio;

constexpr std::size_t kMaxChars = 60;
constexpr int kMaxNumber = 10000;

const char* const kInvalidName = "Tên lối tắt không hợp lệ.";
const char* const kReservedName = "Tên này được hệ điều hành dành riêng. Hãy chọn tên khác.";

bool is_dropped(UChar32 c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case '/':
    case '\\':
    case ':':
    case '*':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|':
      return true;
    default:
      return false;
  }
}

// The first `n` scalar values of well-formed UTF-8 text.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) next_scalar(s, i);
  return std::string(s.substr(0, i));
}

bool is_reserved(std::string_view name) {
  static const std::array<std::string_view, 28> kReserved = {
      "CON",       "PRN",       "AUX",       "NUL",  "CLOCK$", "COM1",      "COM2",
      "COM3",      "COM4",      "COM5",      "COM6", "COM7",   "COM8",      "COM9",
      "COM\u00B9", "COM\u00B2", "COM\u00B3", "LPT1", "LPT2",   "LPT3",      "LPT4",
      "LPT5",      "LPT6",      "LPT7",      "LPT8", "LPT9",   "LPT\u00B9", "LPT\u00B2"};
  std::string stem(name.substr(0, name.find('.')));
  for (auto& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (stem == "LPT\u00B3") return true;
  for (auto r : kReserved) {
    if (stem == r) return true;
  }
  return false;
}

// Escapes of the Desktop Entry string value types.
std::string escape_value(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == ' ' && i == 0) {
      out += "\\s";
    } else {
      out += c;
    }
  }
  return out;
}

Result<ShortcutResult> create_file_impl(const std::filesystem::path& folder, std::string_view name,
                                        const std::optional<std::string>& id,
                                        const std::function<Result<Launcher>()>& launcher) {
  if (id && !profile::is_valid_profile_id(*id)) return Error{"ID profile không hợp lệ."};
  auto accepted = validate_shortcut_name(name);
  if (!accepted) return accepted.error();

  std::string stem;
  std::filesystem::path path;
  int fd = -1;
  for (int n = 1; n <= kMaxNumber && fd < 0; ++n) {
    std::string suffix = n == 1 ? "" : " (" + std::to_string(n) + ")";
    stem = first_chars(*accepted, kMaxChars - suffix.size()) + suffix;
    path = folder / (stem + std::string(kLauncherSuffix));
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
    if (fd < 0 && errno != EEXIST) {
      return Error{"Không tạo được lối tắt trong thư mục đã chọn: " + os_error_text(errno)};
    }
  }
  if (fd < 0) return Error{"Có quá nhiều lối tắt trùng tên; hãy chọn tên khác."};

  auto fail = [&](Error e) -> Result<ShortcutResult> {
    ::close(fd);
    ::unlink(path.c_str());
    return e;
  };
  auto target = launcher();
  if (!target) return fail(target.error());
  if (auto w = write_all(fd, desktop_entry_text(stem, *target, id)); !w) return fail(w.error());
  // Launchers must be executable to be trusted by file managers and desktops.
  if (::fchmod(fd, 0755) != 0) return fail(os_error(errno));
  if (::fsync(fd) != 0) return fail(os_error(errno));
  ::close(fd);
  return ShortcutResult{stem, path};
}

// Awaits a callback-style folder choice on the caller's executor.
template <class Token>
auto async_choose_folder(std::function<void(std::function<void(FolderChoice)>)> choose,
                         Token&& token) {
  return asio::async_initiate<Token, void(FolderChoice)>(
      [choose](auto handler) {
        using Handler = decltype(handler);
        auto h = std::make_shared<Handler>(std::move(handler));
        choose([h](FolderChoice c) {
          auto ex = asio::get_associated_executor(*h);
          asio::post(ex, [h, c = std::move(c)]() mutable { std::move (*h)(std::move(c)); });
        });
      },
      token);
}

struct BlockingJob {
  profile::ProfileState* state;
  std::filesystem::path folder;
  std::string name;
  std::function<void(const std::string&)> set_main_title;
};

}  // namespace

std::string sanitize_shortcut_name(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  icu::UnicodeString in = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString normal = U_SUCCESS(status) ? nfc->normalize(in, status) : in;
  if (U_FAILURE(status)) normal = in;
  icu::UnicodeString kept;
  std::size_t count = 0;
  for (int32_t i = 0; i < normal.length() && count < kMaxChars;) {
    UChar32 c = normal.char32At(i);
    i += U16_LENGTH(c);
    if (is_dropped(c)) continue;
    kept.append(c);
    ++count;
  }
  std::string out;
  kept.toUTF8String(out);
  return out;
}

Result<std::string> validate_shortcut_name(std::string_view text) {
  std::string clean = sanitize_shortcut_name(text);
  std::string_view s = trim_unicode_white_space(clean);
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.remove_suffix(1);
  if (s.empty()) return Error{kInvalidName};
  if (is_reserved(s)) return Error{kReservedName};
  return std::string(s);
}

std::string quote_exec_argument(std::string_view arg, bool force) {
  static constexpr std::string_view kReservedChars = " \t\n\"'\\><~|&;$*?#()`";
  bool needs = force || arg.empty() || arg.find_first_of(kReservedChars) != std::string_view::npos;
  std::string out;
  if (needs) out += '"';
  for (char c : arg) {
    if (needs && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    if (c == '%') out += '%';  // a literal percent sign is doubled (field codes)
    out += c;
  }
  if (needs) out += '"';
  // The string-value escapes apply on top of the quoting rule.
  return escape_value(out);
}

std::string desktop_entry_text(std::string_view name, const Launcher& launcher,
                               const std::optional<std::string>& id) {
  std::string exec = quote_exec_argument(launcher.executable.native(), true);
  if (id) exec += " --profile " + quote_exec_argument(*id);
  std::string out = "[Desktop Entry]\n";
  out += "Type=Application\n";
  out += "Version=1.0\n";
  out += "Name=" + escape_value(name) + "\n";
  out += "Exec=" + exec + "\n";
  out += "Icon=" + escape_value(launcher.icon) + "\n";
  out += "Terminal=false\n";
  return out;
}

Result<ShortcutResult> create_shortcut_file_for(const std::filesystem::path& folder,
                                                std::string_view name,
                                                const std::optional<std::string>& id,
                                                const Launcher& launcher) {
  return create_file_impl(folder, name, id, [&]() -> Result<Launcher> { return launcher; });
}

Result<ShortcutResult> create_shortcut_file(const std::filesystem::path& folder,
                                            std::string_view name,
                                            const std::optional<std::string>& id) {
  return create_file_impl(folder, name, id, []() -> Result<Launcher> {
    auto exe = profile::current_executable();
    if (!exe) return exe.error();
    return Launcher{*exe};
  });
}

Result<ShortcutResult> create_shortcut_blocking(
    profile::ProfileState& state, const std::filesystem::path& folder,
    std::string_view accepted_name, const std::function<void(const std::string&)>& set_main_title) {
  auto locked = state.lock_metadata();
  if (!locked) return Error{"Không cập nhật được profile."};
  auto& current = *locked.value();
  auto made = create_shortcut_file(folder, accepted_name, current.id);
  if (!made) return made.error();
  profile::Metadata next{current.id, made->name, current.created_at};
  if (auto w = profile::write_profile_metadata(state.data_dir(), next); !w) {
    ::unlink(made->path.c_str());
    return Error{"Không lưu được tên profile: " + w.error_text()};
  }
  current = next;
  if (set_main_title) {
    try {
      set_main_title(next.name);
    } catch (...) {
      // A title that cannot be set does not undo the rename.
    }
  }
  return made;
}

Result<nlohmann::ordered_json> serialize_shortcut_result(const ShortcutResult& r) {
  if (!is_valid_utf8(r.path.native())) {
    return Error{"path is not valid UTF-8 text: cannot be written as JSON"};
  }
  nlohmann::ordered_json j;
  j["name"] = r.name;
  j["path"] = r.path.native();
  return j;
}

boost::asio::awaitable<Result<nlohmann::json>> create_profile_shortcut(profile::ProfileState& state,
                                                                       std::string name,
                                                                       ShortcutUi ui) {
  auto accepted = validate_shortcut_name(name);
  if (!accepted) co_return accepted.error();
  FolderChoice choice = co_await async_choose_folder(ui.choose_folder, asio::use_awaitable);
  if (choice.no_main_window) co_return Error{"Không tìm thấy cửa sổ Zelvik."};
  if (!choice.folder) co_return nlohmann::json(nullptr);

  // The job sees its data through a plain pointer: the data lives in this
  // frame until the job is done.
  auto data = std::make_unique<BlockingJob>(
      BlockingJob{&state, *choice.folder, *accepted, ui.set_main_title});
  BlockingJob* job_data = data.get();
  // The run time needs a default-constructible job result: hence the optional.
  auto job = co_await run_blocking([job_data]() {
    return std::optional<Result<ShortcutResult>>(create_shortcut_blocking(
        *job_data->state, job_data->folder, job_data->name, job_data->set_main_title));
  });
  if (!job) co_return job.error();
  if (!*job.value()) co_return job.value()->error();
  auto out = serialize_shortcut_result(**job.value());
  if (!out) co_return out.error();
  co_return nlohmann::json::parse(out->dump());
}

}  // namespace zelvik::profile_shortcut
