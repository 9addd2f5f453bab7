// Delivery of a decrypted push message: the notification's title and body
// folded into the data, the invoice-access codes that end the Viettel
// session, and the desktopFCMNotification event in the main web view.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "push/push_host.h"

namespace zelvik::push {

void handle_push_message(const PushHost& host, std::string_view content);

// Logs the outcome of a notification event's script that was not handed to
// the page (none: no page of the web app was shown, nothing to log).
void report_notification_dispatch(const std::optional<Result<void>>& outcome);

// The script that dispatches the event with `detail` = the body's JSON text.
std::string notification_event_script(const std::string& body_json);

}  // namespace zelvik::push
