// The compiled-in application context of the shell.
#pragma once

#include "framework/context.h"
#include "runtime/result.h"

namespace zelvik::config {

inline constexpr const char* kBaseIdentifier = "com.zelvik.nativeshell";

// The embedded front-end asset table (the placeholder page; test builds add
// their local test pages).
fw::AssetTable embedded_assets();

// Builds the whole context from the compiled configuration and the asset
// table. Reads no file, no environment variable and no clock.
Result<fw::AppContext> build_app_context(fw::AssetTable assets);

// The body of the context thread.
Result<fw::AppContext> create_app_context(fw::AssetTable assets);

}  // namespace zelvik::config
