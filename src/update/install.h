// Installing a verified update in the running shell: the question, the probe
// of the other profiles, installation.lock taken exclusive, the new tree
// swapped in, and the restart of the profile from the new tree.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <vector>

#include "framework/app.h"
#include "runtime/lock_file.h"
#include "update/update_check.h"

namespace zelvik::update {

inline constexpr std::string_view kOtherProfilesText =
    "Hãy đóng các cửa sổ/profile Zelvik khác trước khi cài cập nhật.";

// What the install needs of the shell besides the application handle.
struct RestartHooks {
  // Takes the profile's instance lock back after a restart that failed to
  // start the new process (the guard was released for it).
  std::function<void()> reclaim_instance;
};

// Success: the user declined (nothing changed), or the new process started
// and this one is ending. Otherwise "Không cài được cập nhật: {}" or the
// text of the lock or probe step, with the shared installation lock back.
boost::asio::awaitable<Result<void>> install_update(fw::AppHandle app, InstallLayout layout,
                                                    RestartHooks hooks, PendingUpdate pending,
                                                    LockFile& download_lock);

}  // namespace zelvik::update
