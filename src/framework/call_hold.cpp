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

// Held until `window` has committed another document than `documents`, or
// `until`.
bool still_held(const std::weak_ptr<Window>& window, std::uint64_t documents,
                std::chrono::steady_clock::time_point until) {
  auto w = window.lock();
  return w && !w->destroyed() && w->committed_documents() == documents &&
         std::chrono::steady_clock::now() < until;
}

struct Held {
  WebKitUserMessage* message;
  std::weak_ptr<Window> window;
  std::uint64_t documents;  // what the main frame had committed when the call came
  std::chrono::steady_clock::time_point until;
  gboolean (*take)(WebKitUserMessage*, Window*);
};

gboolean check(gpointer data) {
  auto* held = static_cast<Held*>(data);
  if (still_held(held->window, held->documents, held->until)) return G_SOURCE_CONTINUE;
  auto window = held->window.lock();
  if (window && !window->destroyed()) held->take(held->message, window.get());
  g_object_unref(held->message);
  delete held;
  return G_SOURCE_REMOVE;
}

struct HeldEval {
  std::function<void()> send;
  std::weak_ptr<Window> window;
  std::uint64_t documents;
  std::chrono::steady_clock::time_point until;
};

}  // namespace

bool hold_eval_for_test(Window& window, std::function<void()>& send) {
  static const bool hold = std::getenv("ZELVIK_TEST_HOLD_EVALS") != nullptr;
  if (!hold) return false;
  auto* held =
      new HeldEval{std::move(send), window.shared_from_this(), window.committed_documents(),
                   std::chrono::steady_clock::now() + std::chrono::seconds(30)};
  g_timeout_add(
      20,
      +[](gpointer data) -> gboolean {
        auto* held = static_cast<HeldEval*>(data);
        if (still_held(held->window, held->documents, held->until)) return G_SOURCE_CONTINUE;
        held->send();
        delete held;
        return G_SOURCE_REMOVE;
      },
      held);
  return true;
}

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

bool hold_eval_for_test(Window&, std::function<void()>&) { return false; }

bool hold_call_for_test(WebKitUserMessage*, Window*, gboolean (*)(WebKitUserMessage*, Window*)) {
  return false;
}

#endif

}  // namespace fw
