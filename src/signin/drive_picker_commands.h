// Commands of the Drive picker flow that the dispatcher calls.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <string>

#include "runtime/result.h"

namespace zelvik::drive_picker {

// Quick command: raises the cancel flag of the pending picker session, if any.
// Answers {"cancelled":true}; fails only when the slot's lock is poisoned.
Result<nlohmann::json> cancel_drive_picker();

// Opens the picker page in the system browser and waits up to 300 s for its
// outcome. Answers {"selected_ids","cancelled","error","error_code"}; fails
// only when the blocking wait itself cannot complete.
boost::asio::awaitable<Result<nlohmann::ordered_json>> request_drive_picker(std::string picker_url);

}  // namespace zelvik::drive_picker
