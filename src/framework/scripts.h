// The framework's page script bundles, compiled in as one-line scripts.
#pragma once

#include <string_view>

namespace fw::scripts {
extern const std::string_view page_api;  // the page API namespace (command bridge and modules)
extern const std::string_view log;       // logging component
extern const std::string_view opener;    // link-opener component
extern const std::string_view updater;   // updater component
// Notification.requestPermission answered from the granted permission when
// WebKit would refuse for want of a user gesture.
extern const std::string_view notifications;
// Freezes the page API namespace once every component has added to it.
extern const std::string_view seal;
}  // namespace fw::scripts
