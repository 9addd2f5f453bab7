// The web-view framework: an application made from an AppContext, with managed
// state (one value per type), windows that each hold one web view, a command
// bridge from page script to native handlers behind the permission gate,
// page-load / window / menu / new-window / download callbacks, and the GTK
// event loop. Everything that touches GTK or WebKit runs on the UI thread;
// other threads reach it through run_on_ui().
//
// Two libraries: zelvik_framework_core (the application, its state, routing,
// the framework's own operations, argument readers and the UI thread's queue:
// GLib only) and zelvik_framework (windows, web views, the bridge, menus and
// the event loop: GTK and WebKitGTK). A program that builds only headless
// applications (Builder::build_headless) links the core alone and never loads
// the toolkit or the web engine.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "framework/context.h"
#include "framework/menu.h"
#include "runtime/result.h"
#include "runtime/secret.h"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitUserMessage WebKitUserMessage;

namespace fw {

using json = nlohmann::json;
using zelvik::Error;
using zelvik::Result;

class App;
class Window;
using AppHandle = std::shared_ptr<App>;

enum class PageLoadKind { Started, Finished };

enum class WindowEventKind {
  Resized,
  Moved,
  CloseRequested,
  Destroyed,
  Focused,
  ScaleFactorChanged,
  DragDrop,
  ThemeChanged,
};

// One-shot answer to a page call. Usable from any thread; the first answer
// wins and later ones are ignored. Every answer's text passes through send(),
// which makes it valid UTF-8 with the runtime's lossy repair (texts from
// outside, such as a parser's error quoting the bytes it stopped at, reach
// answers unchecked); values are dumped with runtime/json_utf8.h, so that no
// answer can make a dump throw.
class Responder {
 public:
  using Sink = std::function<void(bool ok, std::string json_text)>;
  explicit Responder(Sink sink) : sink_(std::move(sink)) {}
  void resolve(const json& value);
  // A record whose keys keep their declared order.
  void resolve_record(const nlohmann::ordered_json& value);
  void resolve_json_text(std::string text) { send(true, std::move(text)); }
  void reject(const json& value);
  void reject_text(const std::string& text) { reject(json(text)); }

 private:
  void send(bool ok, std::string text);
  std::mutex mu_;
  Sink sink_;
};
using ResponderPtr = std::shared_ptr<Responder>;

// A page call that passed the gate, as handed to the application's command handler.
struct CommandCall {
  std::string name;
  json args;
  AppHandle app;
  std::shared_ptr<Window> window;  // the calling window; null in the headless runner
  ResponderPtr responder;
  // The calling document: its frame and the token of its window, as the web
  // process tells them (none in the headless runner).
  std::uint64_t frame_id = 0;
  std::string document;
};

// Where the scripts that the shell puts into a page may go
// (Window::run_scripts). The web process evaluates them only while the frame
// shows that document and it is of one of those origins, judged in the same
// step as the evaluation.
struct ScriptTarget {
  // The main frame, or (false) the frame `frame_id`.
  bool main_frame = true;
  std::uint64_t frame_id = 0;
  // The token of the one document meant; empty: the document the frame shows.
  std::string document;
  // Origins, serialized as the engine does ("https://host[:port]"), that may
  // receive the scripts; none: any document (that runs script).
  std::vector<std::string> origins;
};

enum class ScriptOutcome {
  Evaluated,
  // The frame showed another document, or one of another origin, or one
  // without script: nothing was evaluated.
  Refused,
  // Not evaluated to its end: the script's exception, or the window or the
  // web process was gone (the text says which).
  Failed,
};
struct ScriptResult {
  ScriptOutcome outcome = ScriptOutcome::Failed;
  std::string error;
};
// Gets one result per script, in order, on the UI thread.
using ScriptsDone = std::function<void(std::vector<ScriptResult>)>;

// The argument object of a page call from its JSON text, read with the
// nesting limit of every reader of outside JSON (runtime/json_limited.h), so
// that no later copy or dump of the arguments recurses without bound, and at
// memory speed with each string copied once (framework/call_args.h). The
// failure text names the command.
Result<json> read_call_args(const std::string& command, std::string_view text);
// The same for a text in a sealed memory file (see framework/call_args.h).
Result<json> read_call_args_file(const std::string& command, int fd);

// Argument readers that name the command and the key in their failure texts.
Result<std::string> arg_text(const CommandCall& call, const char* key);
// As arg_text, moving the text out of the call instead of copying it (the
// call's value is left empty): for arguments that may be megabytes long.
Result<std::string> take_arg_text(CommandCall& call, const char* key);
Result<std::uint64_t> arg_u64(const CommandCall& call, const char* key);

enum class NewWindowAnswer { Deny, Allow };

// The last input event (a press of a pointer, a key press) that reached a
// document of a window, as the web process saw the engine dispatch it to
// that document and judged it (webext/input_rule.h).
struct InputEvent {
  // The web process's serial of the input event (one per page, counting up).
  std::uint64_t serial = 0;
  // The security origin of the document that got it, serialized ("null" when
  // opaque).
  std::string origin;
  // That origin holds grants in the window (the web app, the picker page, the
  // shell's own pages).
  bool granted = false;
  // It counts as input into that document: a pointer press does, a key press
  // only into the document of the last pointer press (the one the user chose;
  // a document that took the focus by itself does not make the user's typing
  // its input).
  bool counted = true;
  // A message reached a document that is not of this input's own after it:
  // the engine hands a gesture on with messages, so that document may act on
  // this input too.
  bool lent = false;
  // When the UI process heard of it, or of the release that ended it (a
  // pointer's press).
  std::chrono::steady_clock::time_point at;
  // The frame and the document (its token) that got it.
  std::uint64_t frame_id = 0;
  std::string document;
};

// A judged call of a document that made the engine ask the shell, as the web
// process brackets it (webext/page_acts.c): it opens before the engine's
// function runs and closes after it returns, and the engine's request comes
// in between.
struct DocumentAct {
  enum class Kind { Window = 0, Dialog = 1, Pointer = 2 };
  Kind kind = Kind::Dialog;
  std::uint64_t frame_id = 0;
  std::string document;
  std::string origin;
  // The document's origin holds grants (else it stood on its own input).
  bool granted = false;
  // The input event it stood on.
  std::uint64_t serial = 0;
  // A request of the engine came within it.
  bool used = false;
};

// A page's request for a new window (window.open, a link or form aimed at a
// new browsing context).
struct NewWindowRequest {
  std::string url;
  // The engine counts the request as made with a user gesture. It does so for
  // every request of a click handler, of its timers for a while after, and of
  // a document that a message with such a gesture reached (a frame's message
  // to itself keeps it for as long as the frame likes).
  bool user_gesture = false;
  // The last input event that a document of the window got before the
  // request, if any: the web process tells of each before the page's own
  // handlers see it, so the input a request stands on is here.
  std::optional<InputEvent> last_input;
  // When a message last reached a document that was not of the input's own
  // (InputEvent::lent), if ever.
  std::optional<std::chrono::steady_clock::time_point> last_lent;
  // The judged window.open that the request came within (webext/page_acts.c),
  // if any: it names the document that asked.
  std::optional<DocumentAct> act;
  // When the request came.
  std::chrono::steady_clock::time_point at;
  // The request came through the page bridge from a page whose origin holds
  // grants in this window (the web app, the picker page, the shell's own pages).
  bool from_granted_page = false;
};

// A request the engine hands the shell with nothing that says which document
// made it, or one that a document outside the grants must not get by the
// engine's default: the window's new-window and engine rules judge it.
struct EngineRequest {
  enum class Kind {
    Dialog,         // alert, confirm, prompt
    Print,          // the print dialog
    Chooser,        // a file or colour chooser
    PointerLock,    // the pointer locked to the page
    TopNavigation,  // the main frame leaving its document, with a user gesture
    Credentials,    // a server's request for credentials
    Refused,        // the web process refused a document's call (records only)
  };
  Kind kind = Kind::Dialog;
  // A top navigation's address; the address of a server asking for
  // credentials; a refused call's address, if any.
  std::string url;
  // Credentials: the origin that asks. Top navigation: the origin its
  // Referer or Origin header names (empty when it carries none). Refused: the
  // origin of the document refused.
  std::string origin;
  // Credentials, top navigation: that origin holds grants in the window.
  bool granted = false;
  // Refused: what was refused ("window", "dialog", "pointer", "clipboard",
  // "capture").
  std::string what;
  // The innermost judged call open when the request came (DocumentAct).
  std::optional<DocumentAct> act;
  std::optional<InputEvent> last_input;
  std::optional<std::chrono::steady_clock::time_point> last_lent;
  std::chrono::steady_clock::time_point at;
  // Print: a judged print that the engine put off until its document had
  // loaded is still owed (the request may be it).
  bool print_owed = false;
};

struct EngineDecision {
  // Let the engine do what it does by default (show the dialog, go on).
  bool allow = false;
  // Top navigation refused: whether the address went to the desktop.
  bool launched = false;
};

struct DownloadEvent {
  enum class Kind { Requested, Finished };
  Kind kind = Kind::Requested;
  // The download's serial in the process: the same in its Requested and its
  // Finished event, whatever its address (two downloads of one address may be
  // in flight at once).
  std::uint64_t id = 0;
  std::string url;
  // Requested: the destination the web view proposes; the handler replaces it
  // with a file it made for this download alone, which the engine then writes
  // over (it is never handed a path where a file of someone else's may be:
  // the engine deletes a file it refuses to overwrite).
  // Finished: the final path when known.
  std::optional<std::filesystem::path> path;
  bool success = false;
  // Finished without success: the engine's reason, as valid UTF-8.
  std::string error;
  // The origin of the document that started the download, serialized, where
  // the engine tells it (framework/downloads.cpp); empty when unknown.
  std::string initiator_origin;
  // That origin holds grants (the web app, the picker page, the shell's own
  // pages); false when it holds none or is unknown.
  bool from_granted_origin = false;
};

using NewWindowHandler = std::function<NewWindowAnswer(const NewWindowRequest&)>;
using EngineRequestHandler = std::function<EngineDecision(const EngineRequest&)>;
using DownloadHandler = std::function<bool(Window&, DownloadEvent&)>;
using PageLoadHandler = std::function<void(Window&, PageLoadKind, const std::string& url)>;
using WindowEventHandler = std::function<void(Window&, WindowEventKind)>;
using CommandHandler = std::function<bool(CommandCall)>;
using MenuEventHandler = std::function<void(const AppHandle&, const std::string& id)>;
using SetupHook = std::function<Result<void>(const AppHandle&)>;

// A component adds a page script to every page (after the bundles) and may
// register services as managed state.
struct Component {
  std::string name;
  std::function<void(App&)> install;
};

// Window builder made from a window's configuration.
class WindowBuilder {
 public:
  explicit WindowBuilder(WindowSettings settings) : settings_(std::move(settings)) {}
  WindowBuilder& on_new_window(NewWindowHandler h) {
    new_window_ = std::move(h);
    return *this;
  }
  WindowBuilder& on_download(DownloadHandler h) {
    download_ = std::move(h);
    return *this;
  }
  WindowBuilder& on_engine_request(EngineRequestHandler h) {
    engine_request_ = std::move(h);
    return *this;
  }
  const WindowSettings& settings() const { return settings_; }

 private:
  friend class App;
  WindowSettings settings_;
  NewWindowHandler new_window_;
  DownloadHandler download_;
  EngineRequestHandler engine_request_;
};

// A window and its one web view. Methods may be called from any thread: off
// the UI thread they are posted to it and answer at once (fire and forget).
class Window : public std::enable_shared_from_this<Window> {
 public:
  ~Window();
  const std::string& label() const { return label_; }
  std::string title() const;
  AppHandle app() const { return app_.lock(); }

  Result<void> set_title(const std::string& title);
  Result<void> unminimize();
  Result<void> show();
  Result<void> set_focus();
  Result<void> reload();
  // Any thread: hands `scripts` to the web process, which evaluates each, in
  // order, in the page's own world of the target's document (see
  // ScriptTarget); `done`, if given, hears what became of each. Fails only
  // when the window is gone.
  Result<void> run_scripts(ScriptTarget target, std::vector<zelvik::SecretString> scripts,
                           ScriptsDone done = {});
  // Any thread: a script for whatever document the main frame shows (that
  // runs script); does not wait for it to run.
  Result<void> eval(const std::string& script);
  // Runs `fn` on the UI thread with the native web view.
  Result<void> with_webview(std::function<void(WebKitWebView*)> fn);
  // Runs `fn` on the UI thread with the native window.
  Result<void> with_gtk_window(std::function<void(GtkWindow*)> fn);
  bool destroyed() const { return destroyed_.load(); }
  bool has_download_handler() const { return static_cast<bool>(download_); }
  // Runs the window's download rule; false when there is none or it declines.
  bool handle_download(DownloadEvent& ev);
  // Runs the window's new-window rule (UI thread); deny when there is none.
  NewWindowAnswer request_new_window(const NewWindowRequest& request);
  // Runs the window's engine rule (UI thread); refused when there is none.
  EngineDecision judge_engine_request(const EngineRequest& request);

  // UI thread only.
  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* webview() const { return view_; }
  // The security origin of the document the web view has committed in its
  // main frame, serialized ("https://host[:port]"); empty before the first
  // commit and for opaque origins. Unlike the view's URI it does not follow a
  // navigation that was started and not committed.
  const std::string& committed_origin() const { return committed_origin_; }
  // UI thread: committed_origin() parsed once when it is committed (none
  // before the first commit and for opaque origins).
  const std::optional<OriginParts>& committed_origin_parts() const { return committed_parts_; }
  // Any thread: how many documents the main frame has committed so far. A
  // change tells that the page shown is another document (a load, a reload,
  // a navigation), whose storage may differ from the last one's.
  std::uint64_t committed_documents() const { return committed_documents_.load(); }

 private:
  friend class App;
  friend struct WindowSignals;
  Window() = default;
  std::weak_ptr<App> app_;
  std::string label_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  NewWindowHandler new_window_;
  DownloadHandler download_;
  EngineRequestHandler engine_request_;
  std::atomic<bool> destroyed_{false};
  mutable std::mutex title_mu_;
  std::string title_;
  // UI thread: the address of a load that the shell itself started, until the
  // web view asks whether it may go there.
  std::string shell_load_;
  // UI thread: see committed_origin().
  std::string committed_origin_;
  // UI thread: the last input event a document of the web view got
  // (NewWindowRequest), and when a message last reached a document not of its
  // own.
  std::optional<InputEvent> last_input_;
  std::optional<std::chrono::steady_clock::time_point> last_lent_;
  // UI thread: the judged calls open now, innermost last (DocumentAct), at
  // most kMaxActs; and the prints owed: judged prints that the engine put off
  // until their document had loaded (a dialog act that ended without a
  // request), at most kMaxPrintsOwed, until the main frame's next commit.
  std::vector<DocumentAct> acts_;
  unsigned prints_owed_ = 0;
  // UI thread: navigations of a frame with a user gesture whose document
  // outside the grants would be refused were they the main frame's, by
  // address, until the main frame's response tells (at most kMaxNavigations).
  std::deque<std::pair<std::string, EngineRequest>> navigations_;
  std::optional<OriginParts> committed_parts_;
  std::atomic<std::uint64_t> committed_documents_{0};
};

class Builder;
[[noreturn]] void run(AppHandle app);

class App : public std::enable_shared_from_this<App> {
 public:
  ~App();
  const AppContext& context() const { return ctx_; }
  const std::string& identifier() const { return ctx_.config.identifier; }
  // The serialized origins that hold a grant in the grant table, worked out
  // once when the application is built (the table does not change after).
  const std::vector<std::string>& granted_origins() const { return granted_origins_; }
  bool headless() const { return headless_; }

  // Managed state: one value per type. manage() returns false when a value of
  // that type is already managed (the new one is dropped).
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mu_);
    return states_.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(value))
        .second;
  }
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(state_mu_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // The application's local data folder: the XDG data folder joined with the identifier.
  Result<std::filesystem::path> local_data_dir() const;
  // The application's cache folder (the web cache): the XDG cache folder joined
  // with the identifier.
  Result<std::filesystem::path> local_cache_dir() const;

  std::shared_ptr<Window> get_window(std::string_view label) const;
  std::vector<std::shared_ptr<Window>> windows() const;

  // UI thread: creates the window and its web view.
  Result<std::shared_ptr<Window>> build_window(WindowBuilder builder);
  // UI thread: sets the application menu shown by every window.
  Result<void> set_menu(Menu menu);
  void on_menu_event(MenuEventHandler handler);
  // Calls the menu-event handler for an activated item id.
  void fire_menu_event(const std::string& id);
  // UI thread: remembers that `page_url`'s origin (an address or a serialized
  // origin) may show notifications, in this
  // profile's web data, so that the decision holds in later sessions.
  void remember_notification_origin(const std::string& page_url);

  // Ends the event loop and the process with `code`.
  void exit(int code);

  // Runs `fn` on the UI thread (at once when already there).
  static void run_on_ui(std::function<void()> fn);
  static bool on_ui_thread();

  // Sends an event to every page that listens for it (framework event module).
  void emit_event(const std::string& event, const json& payload,
                  const std::optional<std::string>& target = std::nullopt);

  // Routes a call to the framework's own operations or the command handler,
  // without the gate (the headless runner calls this directly).
  void route(CommandCall call);

 private:
  friend class Builder;
  friend class Window;
  friend struct WindowSignals;
  friend void run(AppHandle app);
  App() = default;
  bool builtin_op(const CommandCall& call);
  // The "window" and "webview" operations of an application without its
  // windowed part: no windows and no display.
  bool headless_window_op(const CommandCall& call, const std::string& module,
                          const std::string& op);
  void on_window_destroyed(Window& w);
  void apply_menu_to(Window& w);

  AppContext ctx_;
  std::vector<std::string> granted_origins_;
  bool headless_ = false;
  mutable std::mutex state_mu_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
  mutable std::mutex windows_mu_;
  std::vector<std::shared_ptr<Window>> windows_;
  SetupHook setup_;
  PageLoadHandler page_load_;
  WindowEventHandler window_event_;
  CommandHandler command_;
  MenuEventHandler menu_event_;
  std::vector<std::string> component_scripts_;
  std::optional<Menu> menu_;
  // The windowed part (GTK and WebKit state, framework/native.h), made by
  // Builder::build; none in a headless application. The core reaches it
  // through these few calls only, so that it links without GTK and WebKit.
  struct NativePart {
    virtual ~NativePart() = default;
    // The page API's "window" and "webview" operations (besides the lists).
    virtual bool window_op(App& app, const CommandCall& call, const std::string& module,
                           const std::string& op) = 0;
    // Window::run_scripts, for the core.
    virtual void run_scripts(Window& window, ScriptTarget target,
                             std::vector<zelvik::SecretString> scripts, ScriptsDone done) = 0;
  };
  struct Native;
  std::unique_ptr<NativePart> native_;
  Native* native() const;  // framework/native.h
  std::mutex listeners_mu_;
  // A framework event listener belongs to the document that registered it:
  // events go to that document only, and the listener is dropped once its
  // document is gone (a delivery refused, or a new document in the main frame).
  struct Listener {
    std::uint64_t id;
    std::string event;
    std::string window;  // label of the listening page's window
    std::optional<std::string> target;
    std::uint64_t handler;
    std::uint64_t frame_id;
    std::string document;
  };
  void drop_listener(std::uint64_t id);
  std::vector<Listener> listeners_;
  std::uint64_t next_listener_ = 1;
};

class Builder {
 public:
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    manage_.push_back([value](App& app) { app.manage<T>(value); });
    return *this;
  }
  Builder& component(Component c) {
    components_.push_back(std::move(c));
    return *this;
  }
  Builder& setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
  }
  Builder& on_page_load(PageLoadHandler h) {
    page_load_ = std::move(h);
    return *this;
  }
  Builder& invoke_handler(CommandHandler h) {
    command_ = std::move(h);
    return *this;
  }
  Builder& on_window_event(WindowEventHandler h) {
    window_event_ = std::move(h);
    return *this;
  }
  // Builds the application with its windowed part (zelvik_framework): GTK is
  // started and the web context made. With `headless`, as build_headless.
  Result<AppHandle> build(AppContext ctx, bool headless = false);
  // Builds an application without windows and without a display (the
  // headless command runner): zelvik_framework_core alone.
  Result<AppHandle> build_headless(AppContext ctx);

 private:
  // The application from the builder's parts, without its windowed part.
  AppHandle make(AppContext ctx, bool headless);

  std::vector<std::function<void(App&)>> manage_;
  std::vector<Component> components_;
  SetupHook setup_;
  PageLoadHandler page_load_;
  CommandHandler command_;
  WindowEventHandler window_event_;
};

// Runs the event loop: calls the setup hook once the loop is ready, creates
// the windows whose create flag is set, and never returns. A failing setup
// hook writes its report to standard error and ends the process with 101.
[[noreturn]] void run(AppHandle app);

}  // namespace fw
