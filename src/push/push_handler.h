// Delivery of a decrypted push message: the notification's title and body
// folded into the data, the invoice-access codes that end the Viettel
// session, and the desktopFCMNotification event in the main web view.
#pragma once

#include <string>
#include <string_view>

#include "push/push_host.h"

namespace zelvik::push {

void handle_push_message(const PushHost& host, std::string_view content);

// The script that dispatches the event with `detail` = the body's JSON text.
std::string notification_event_script(const std::string& body_json);

}  // namespace zelvik::push
