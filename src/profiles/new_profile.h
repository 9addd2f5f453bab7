// Opening a further profile: a fresh profile id and a new process of this
// executable started with "--profile ID".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "runtime/result.h"

namespace zelvik::profile {

// Draws a new id, starts the profile process on the blocking pool and answers
// {"id": ID}. Fails with the start's error text or the job's failure text.
boost::asio::awaitable<Result<nlohmann::json>> open_new_profile();

// Blocking: starts /proc/self/exe (resolved) with "--profile" and the id.
Result<void> spawn_profile_process(const std::string& id);

// Starts `executable` with `args` as a process of its own: descriptors from 3
// up closed, ZELVIK_DEBUG_PROFILE and ZELVIK_DEBUG_URL removed from its
// environment (names compared without case), reaped by a detached thread.
// Failure: the OS error text.
Result<void> spawn_detached(const std::filesystem::path& executable,
                            const std::vector<std::string>& args);

// Blocking: starts `executable` with argv {executable, "--profile", id}.
// The child gets this process's environment without ZELVIK_DEBUG_PROFILE and
// ZELVIK_DEBUG_URL (names compared in any letter case), its standard input,
// output and error, and no other descriptor. A detached thread reaps it.
Result<void> spawn_profile_process_at(const std::filesystem::path& executable,
                                      const std::string& id);

}  // namespace zelvik::profile
