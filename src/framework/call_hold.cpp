#include "framework/call_hold.h"

#include "build_config.h"
#include "framework/app.h"

#if ZELVIK_TEST_HOOKS
#include <chrono>
#include <cstdlib>
#include <memory>
#endif

namespace fw {

#if ZELVIK_TEST_HOOKS

namespace {

struct Held {
  WebKitUserMessage* message;
  std::weak_ptr<Window> window;
  std::uint64_t documents;  // what the main frame had committed when the call came
  std::chrono::steady_clock::time_point until;
  gboolean (*take)(WebKitUserMessage*, Window*);
};

gboolean check(gpointer data) {
  auto* held = static_cast<Held*>(data);
  auto window = held->window.lock();
  if (window && !window->destroyed() && window->committed_documents() == held->documents &&
      std::chrono::steady_clock::now() < held->until) {
    return G_SOURCE_CONTINUE;
  }
  if (window && !window->destroyed()) held->take(held->message, window.get());
  g_object_unref(held->message);
  delete held;
  return G_SOURCE_REMOVE;
}

}  // namespace

bool hold_call_for_test(WebKitUserMessage* message, Window* window,
                        gboolean (*take)(WebKitUserMessage*, Window*)) {
  static const bool hold = std::getenv("ZELVIK_TEST_HOLD_CALLS") != nullptr;
  if (!hold) return false;
  auto* held = new Held{WEBKIT_USER_MESSAGE(g_object_ref(message)), window->shared_from_this(),
                        window->committed_documents(),
                        std::chrono::steady_clock::now() + std::chrono::seconds(30), take};
  g_timeout_add(20, check, held);
  return true;
}

#else

bool hold_call_for_test(WebKitUserMessage*, Window*, gboolean (*)(WebKitUserMessage*, Window*)) {
  return false;
}

#endif

}  // namespace fw
