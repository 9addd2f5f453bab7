// The window rules for what the engine hands the shell: new windows, dialogs,
// printing, choosers, pointer lock, the main frame's navigations and
// credentials. A document outside the grants gets each only on its own input
// (a judged call of the web process, or the window's last input), once per
// input event; the web app keeps the engine's behaviour.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/window_handlers.h"

namespace {

using zelvik::window_handlers::handle_engine_request;
using zelvik::window_handlers::handle_new_window;
using zelvik::window_handlers::NewWindowState;
using zelvik::window_handlers::StrangerRecords;
using Clock = std::chrono::steady_clock;
using Kind = fw::EngineRequest::Kind;
using ActKind = fw::DocumentAct::Kind;

const char* const kFrame = "https://frame.test";
const char* const kOther = "https://other.test";
const char* const kApp = "https://app.test";

// A window's rules with a recorder for launches and records.
struct Rules {
  NewWindowState state;
  std::vector<std::string> launched;
  std::vector<zelvik::platform::OpenDone> waiting;
  std::vector<std::string> records;
  StrangerRecords bounded{
      [this](zelvik::log::Level, std::string text) { records.push_back(std::move(text)); }};
  Clock::time_point t0 = Clock::now();

  Rules() {
    state.records = &bounded;
    state.launch = [this](std::string url, zelvik::platform::OpenDone done) {
      launched.push_back(std::move(url));
      waiting.push_back(std::move(done));
    };
  }
  void finish_launches() {
    for (auto& done : waiting) done({});
    waiting.clear();
  }
  // Input event `serial` into a document of `origin`, `age_ms` before the
  // request (made at t0 + 10 s).
  fw::InputEvent input(std::uint64_t serial, const char* origin, int age_ms, bool counted = true,
                       bool lent = false) const {
    fw::InputEvent in;
    in.serial = serial;
    in.origin = origin;
    in.granted = std::string(origin) == kApp;
    in.counted = counted;
    in.lent = lent;
    in.at = at() - std::chrono::milliseconds(age_ms);
    in.document = in.granted ? "app-doc" : "frame-doc";
    return in;
  }
  Clock::time_point at() const { return t0 + std::chrono::seconds(10); }
  static fw::DocumentAct act(ActKind kind, const char* origin, std::uint64_t serial,
                             bool used = false) {
    fw::DocumentAct a;
    a.kind = kind;
    a.origin = origin;
    a.granted = std::string(origin) == kApp;
    a.serial = serial;
    a.used = used;
    a.document = a.granted ? "app-doc" : "frame-doc";
    return a;
  }
};

// Requests through the engine's path (a link, a form, window.open of a
// document outside the grants) and through the bridge, in order.
TEST(WindowRules, NewWindowsStandOnTheRequestersOwnInput) {
  Rules r;
  struct Step {
    const char* url;
    bool granted_page;  // through the bridge, from a granted page
    bool gesture;
    std::optional<fw::DocumentAct> act;
    std::optional<fw::InputEvent> input;
    bool launches;
    bool finish_after = true;  // the desktop is done with it before the next
    std::optional<int> lent_ms_ago = std::nullopt;
  } steps[] = {
      // A judged window.open of the frame: once per call.
      {"https://a.test/1", false, true, Rules::act(ActKind::Window, kFrame, 1), std::nullopt, true},
      {"https://a.test/2", false, true, Rules::act(ActKind::Window, kFrame, 1, true), std::nullopt,
       false},
      // A judged call of another kind is no window's.
      {"https://a.test/3", false, true, Rules::act(ActKind::Dialog, kFrame, 2), std::nullopt,
       false},
      // A link: no gesture, or no input event yet.
      {"https://a.test/4", false, false, std::nullopt, r.input(3, kFrame, 10), false},
      {"https://a.test/5", false, true, std::nullopt, std::nullopt, false},
      // The first request after a press into the frame; the rest of its burst.
      {"https://a.test/6", false, true, std::nullopt, r.input(4, kFrame, 10), true},
      {"https://a.test/7", false, true, std::nullopt, r.input(4, kFrame, 20), false},
      // An address the desktop is not given does not use the input event up.
      {"ftp://a.test/8", false, true, std::nullopt, r.input(5, kFrame, 10), false},
      {"https://a.test/9", false, true, std::nullopt, r.input(5, kFrame, 10), true},
      // An older input event never comes back to life.
      {"https://a.test/10", false, true, std::nullopt, r.input(4, kFrame, 10), false},
      // Too long after the input (a gesture the engine keeps alive).
      {"https://a.test/11", false, true, std::nullopt, r.input(6, kFrame, 1500), false},
      // Keys into the frame the user never pointed at (it took the focus).
      {"https://a.test/12", false, true, std::nullopt, r.input(7, kFrame, 10, false), false},
      // The web app's own link or form (whatever its referrer policy), on its
      // own input.
      {"https://app.test/form", false, true, std::nullopt, r.input(8, kApp, 10), true},
      {"https://app.test/form2", false, true, std::nullopt, r.input(8, kApp, 20), true},
      // ... unless its input's gesture may have reached a frame (a message the
      // web app posted), just now or within the second before.
      {"https://a.test/13", false, true, std::nullopt, r.input(9, kApp, 10, true, true), false},
      {"https://a.test/14", false, true, std::nullopt, r.input(10, kApp, 10), false, true, 500},
      {"https://a.test/15", false, true, std::nullopt, r.input(11, kFrame, 10, true, true), false},
      // The web app's own requests through the bridge: no gesture, no input.
      {"https://app.test/1", true, false, std::nullopt, std::nullopt, true},
      {"mailto:x@app.test", true, false, std::nullopt, std::nullopt, true},
      {"ftp://app.test/3", true, false, std::nullopt, std::nullopt, false},
      // While a launch still waits on the desktop, the next one is dropped,
      // and its input event is spent.
      {"https://a.test/16", false, true, std::nullopt, r.input(12, kFrame, 10), true, false},
      {"https://a.test/17", false, true, std::nullopt, r.input(13, kFrame, 10), false},
      {"https://a.test/18", false, true, std::nullopt, r.input(13, kFrame, 10), false},
      {"https://a.test/19", false, true, std::nullopt, r.input(14, kFrame, 10), true},
  };
  for (const auto& step : steps) {
    const auto before = r.launched.size();
    fw::NewWindowRequest request;
    request.url = step.url;
    request.from_granted_page = step.granted_page;
    request.user_gesture = step.gesture;
    request.act = step.act;
    request.last_input = step.input;
    request.at = r.at();
    if (step.lent_ms_ago) request.last_lent = r.at() - std::chrono::milliseconds(*step.lent_ms_ago);
    EXPECT_EQ(handle_new_window(r.state, request), fw::NewWindowAnswer::Deny) << step.url;
    EXPECT_EQ(r.launched.size() - before, step.launches ? 1u : 0u) << step.url;
    if (step.finish_after) r.finish_launches();
  }
  // A refusal's record shows the address cut short.
  r.records.clear();
  StrangerRecords fresh([&](zelvik::log::Level, std::string text) { r.records.push_back(text); });
  r.state.records = &fresh;
  fw::NewWindowRequest huge;
  huge.url = "https://a.test/" + std::string(1 << 20, 'a');
  huge.user_gesture = true;
  handle_new_window(r.state, huge);
  ASSERT_EQ(r.records.size(), 1u);
  EXPECT_LT(r.records[0].size(), 200u) << r.records[0].substr(0, 300);
}

fw::EngineRequest request(Kind kind, std::optional<fw::DocumentAct> act,
                          std::optional<fw::InputEvent> input, const Rules& r) {
  fw::EngineRequest req;
  req.kind = kind;
  req.act = std::move(act);
  req.last_input = std::move(input);
  req.at = r.at();
  return req;
}

// Dialogs, printing and pointer lock come only within the judged call that
// asked: always the web app's, once a call for a document outside the grants.
TEST(WindowRules, DialogsAndPointerLockOnlyWithinTheirJudgedCall) {
  Rules r;
  struct Step {
    Kind kind;
    std::optional<fw::DocumentAct> act;
    bool print_owed;
    bool allowed;
  } steps[] = {
      {Kind::Dialog, Rules::act(ActKind::Dialog, kApp, 0), false, true},
      {Kind::Dialog, Rules::act(ActKind::Dialog, kApp, 0, true), false, true},
      {Kind::Print, Rules::act(ActKind::Dialog, kApp, 0), false, true},
      {Kind::PointerLock, Rules::act(ActKind::Pointer, kApp, 0), false, true},
      {Kind::Dialog, Rules::act(ActKind::Dialog, kFrame, 3), false, true},
      {Kind::Dialog, Rules::act(ActKind::Dialog, kFrame, 3, true), false, false},
      {Kind::Print, Rules::act(ActKind::Dialog, kFrame, 4), false, true},
      {Kind::PointerLock, Rules::act(ActKind::Pointer, kFrame, 5), false, true},
      {Kind::PointerLock, Rules::act(ActKind::Pointer, kFrame, 5, true), false, false},
      // Within a call of another kind, or none.
      {Kind::PointerLock, Rules::act(ActKind::Dialog, kApp, 0), false, false},
      {Kind::Dialog, Rules::act(ActKind::Window, kApp, 0), false, false},
      {Kind::Dialog, std::nullopt, false, false},
      {Kind::PointerLock, std::nullopt, false, false},
      {Kind::Print, std::nullopt, false, false},
      // A judged print the engine put off until its document loaded.
      {Kind::Print, std::nullopt, true, true},
  };
  for (const auto& step : steps) {
    auto req = request(step.kind, step.act, r.input(9, kApp, 10), r);
    req.print_owed = step.print_owed;
    EXPECT_EQ(handle_engine_request(r.state, req).allow, step.allowed)
        << static_cast<int>(step.kind) << " " << (step.act ? step.act->origin : "no call");
  }
  // The refusals are written, each kind once per input event.
  std::size_t dialogs = 0;
  std::size_t pointers = 0;
  for (const auto& text : r.records) {
    dialogs += text.starts_with("[Window] Bỏ qua hộp thoại");
    pointers += text.starts_with("[Window] Bỏ qua khoá con trỏ");
  }
  EXPECT_EQ(dialogs, 2u) << "input events 3 and 9";
  EXPECT_EQ(pointers, 2u) << "input events 5 and 9";
  EXPECT_TRUE(r.launched.empty());
}

// A file or colour chooser stands on the window's last input, as a link's
// new window does.
TEST(WindowRules, ChoosersStandOnTheLastInput) {
  Rules r;
  struct Step {
    std::optional<fw::InputEvent> input;
    bool allowed;
    std::optional<fw::DocumentAct> act = std::nullopt;
  } steps[] = {
      {std::nullopt, false},
      {r.input(1, kApp, 10), true},
      {r.input(1, kApp, 10), true},
      {r.input(2, kApp, 10, true, true), false},  // the web app posted to a frame
      {r.input(3, kFrame, 10), true},
      {r.input(3, kFrame, 20), false},         // once per input event
      {r.input(4, kFrame, 10, false), false},  // keys into a frame the user never chose
      {r.input(5, kFrame, 1500), false},
      // Within a judged call: the web app's always; the frame's once a call,
      // whatever the last input says.
      {std::nullopt, true, Rules::act(ActKind::Dialog, kApp, 0, true)},
      {std::nullopt, true, Rules::act(ActKind::Window, kFrame, 6)},
      {r.input(7, kFrame, 10), false, Rules::act(ActKind::Window, kFrame, 6, true)},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(handle_engine_request(r.state, request(Kind::Chooser, step.act, step.input, r)).allow,
              step.allowed)
        << (step.input ? step.input->serial : 0) << (step.act ? " within a call" : "");
  }
}

// The main frame leaves the web app only for the web app: a navigation a
// document outside the grants started is refused, and its address goes to
// the desktop on that document's own input, once.
TEST(WindowRules, TheMainFrameShowsOnlyWhatTheWebAppChose) {
  Rules r;
  struct Step {
    const char* what;
    std::optional<fw::DocumentAct> act;
    std::optional<fw::InputEvent> input;
    const char* named;  // the origin the Referer or Origin names
    bool allowed;
    bool launched;
  } steps[] = {
      {"the web app's own, on its input", std::nullopt, r.input(1, kApp, 10), "", true, false},
      {"the web app's, no referrer", std::nullopt, r.input(2, kApp, 10), "", true, false},
      {"within the web app's judged call", Rules::act(ActKind::Window, kApp, 0), std::nullopt, "",
       true, false},
      {"the frame's, after a click in it", std::nullopt, r.input(3, kFrame, 10), kFrame, false,
       true},
      {"again on that click", std::nullopt, r.input(3, kFrame, 20), kFrame, false, false},
      {"the frame's, named, the input in the web app", std::nullopt, r.input(4, kApp, 10), kFrame,
       false, false},
      {"the frame's, named, the input in another frame", std::nullopt, r.input(5, kOther, 10),
       kFrame, false, false},
      {"unnamed, the web app's input lent to a frame", std::nullopt,
       r.input(6, kApp, 10, true, true), "", false, false},
      {"unnamed, the input too old", std::nullopt, r.input(7, kApp, 1500), "", false, false},
      {"unnamed, the frame's input", std::nullopt, r.input(8, kFrame, 10), "", false, true},
      {"within the frame's judged call", Rules::act(ActKind::Window, kFrame, 9), std::nullopt, "",
       false, true},
      {"within its judged call used", Rules::act(ActKind::Window, kFrame, 10, true), std::nullopt,
       "", false, false},
  };
  for (const auto& step : steps) {
    const auto before = r.launched.size();
    auto req = request(Kind::TopNavigation, step.act, step.input, r);
    req.url = "https://frame.test/fake-login";
    req.origin = step.named;
    req.granted = std::string(step.named) == kApp;
    const auto d = handle_engine_request(r.state, req);
    EXPECT_EQ(d.allow, step.allowed) << step.what;
    EXPECT_EQ(r.launched.size() - before, step.launched ? 1u : 0u) << step.what;
    EXPECT_EQ(d.launched, step.launched) << step.what;
    r.finish_launches();
  }
}

// Credentials are asked of the user only for an origin with grants.
TEST(WindowRules, CredentialsOnlyForGrantedOrigins) {
  Rules r;
  auto req = request(Kind::Credentials, std::nullopt, std::nullopt, r);
  req.origin = kApp;
  req.granted = true;
  EXPECT_TRUE(handle_engine_request(r.state, req).allow);
  req.origin = kFrame;
  req.granted = false;
  req.url = "frame.test";
  EXPECT_FALSE(handle_engine_request(r.state, req).allow);
  EXPECT_FALSE(handle_engine_request(r.state, req).allow);
  ASSERT_EQ(r.records.size(), 1u) << "once per input event";
  EXPECT_EQ(r.records[0], "[Window] Bỏ qua hỏi mật khẩu của https://frame.test: frame.test");
  // The web process's refusals are written as they come, cut short.
  auto refused = request(Kind::Refused, std::nullopt, std::nullopt, r);
  refused.what = "clipboard";
  refused.origin = kFrame;
  handle_engine_request(r.state, refused);
  ASSERT_EQ(r.records.size(), 2u);
  EXPECT_EQ(r.records[1], "[Window] Bỏ qua bộ nhớ tạm của https://frame.test");
}

}  // namespace
