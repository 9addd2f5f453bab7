// The stored registration (fcm_desktop_registration.json in the profile data
// folder), the received persistent ids kept beside it, and the two scripts
// that put the token into, or take it out of, the main web view's
// localStorage (key desktop_fcm_token).
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>

#include "push/push_host.h"
#include "push/records.h"

namespace zelvik::push {

inline constexpr std::size_t kMaxRegistrationFile = 64 * 1024;

std::optional<std::filesystem::path> registration_file_path(const PushHost& host);
std::optional<std::filesystem::path> received_ids_file_path(const PushHost& host);

// None for a missing, unreadable, oversized or malformed file, a version
// other than 2, or keys of the wrong lengths (65/32/16 bytes). Never logs.
std::optional<Registration> load_stored_registration(const PushHost& host);
// Atomic replace, mode 0600; failures are logged.
void persist_registration(const PushHost& host, const Registration& registration);
// The document of the main web view that the token was last taken out of.
// While the view shows that same document and nothing of ours has put a token
// back (inject_fcm_token resets it), taking it out again changes nothing: the
// removal is not evaluated again, which keeps the retries of a till without
// network from waking the UI and the web process every 5 s.
struct TokenRemoval {
  std::optional<std::uint64_t> done_in;
};

// Deletes the file (and the ids kept beside it) and removes the token from the
// page, unless `removal` says it is out of the document shown already.
Result<void> clear_registration(const PushHost& host, TokenRemoval* removal = nullptr);
// Writes the token into the page; failures are logged. `removal` forgets the
// document the token was taken out of.
void inject_fcm_token(const PushHost& host, const std::string& token,
                      TokenRemoval* removal = nullptr);

std::string inject_token_script(const std::string& token);
inline constexpr const char* kRemoveTokenScript =
    "try { localStorage.removeItem('desktop_fcm_token'); } catch (e) {}";

// The persistent ids received for this device, oldest first (at most 1,024);
// empty when the file is missing, broken or belongs to another device.
std::deque<std::string> load_received_ids(const PushHost& host, const Session& device);
// Atomic replace, mode 0600; failures are logged.
void persist_received_ids(const PushHost& host, const Session& device,
                          const std::deque<std::string>& ids);

}  // namespace zelvik::push
