// A hook of test builds (ZELVIK_TEST_HOOKS) for the page bridge: with
// ZELVIK_TEST_HOLD_CALLS set in the environment, each page call is held, as
// if it were still on its way, until the window's main frame has committed
// another document (or 30 s have passed), and only then taken. End-to-end
// tests so make a call arrive after its page has left. Other builds never
// hold a call.
//
// The same for what the shell puts into a page: with ZELVIK_TEST_HOLD_EVALS
// set, each "zelvik:eval" message is held until the window's main frame has
// committed another document (or 30 s have passed), so that the web
// process judges a document other than the one the shell judged when it
// sent it.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>

namespace fw {

class Window;

// True when the call `message` is held: `take(message, window)` runs later
// on the UI thread (unless the window is gone by then). False: take it now.
bool hold_call_for_test(WebKitUserMessage* message, Window* window,
                        gboolean (*take)(WebKitUserMessage*, Window*));

// True when the sending of a "zelvik:eval" message is held: `send` runs later
// on the UI thread (whatever became of the window). False: send it now.
bool hold_eval_for_test(Window& window, std::function<void()>& send);

}  // namespace fw
