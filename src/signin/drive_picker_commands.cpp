#include "signin/drive_picker_commands.h"

#include "signin/pending_flow.h"
#include "signin/picker_flow.h"

namespace zelvik::drive_picker {

Result<nlohmann::json> cancel_drive_picker() {
  if (!auth::active_picker_cancel().cancel()) return Error{std::string(text::kCancelFailed)};
  return nlohmann::json{{"cancelled", true}};
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> request_drive_picker(
    std::string picker_url) {
  // The awaited task is a named local: GCC 12 destroys temporaries that own
  // memory inside a co_await expression twice.
  auto task = request_drive_picker_with(std::move(picker_url), PickerOptions{});
  auto answer = co_await std::move(task);
  co_return answer;
}

}  // namespace zelvik::drive_picker
