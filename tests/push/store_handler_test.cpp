// The stored registration and received ids, the page scripts, the push
// handler and the rotation channel, with a recording stand-in for the shell.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "push/fcm_desktop.h"
#include "push/page_origin.h"
#include "push/push_handler.h"
#include "push/registration_store.h"
#include "push/script_batch.h"
#include "push/webpush_crypto.h"
#include "runtime/log.h"
#include "runtime/utf8.h"
#include "viettel/session.h"
#include "viettel/viettel_commands.h"

using namespace zelvik;
using namespace zelvik::push;
namespace fs = std::filesystem;

namespace {

// Records what the push code asks of the shell and lets a test shape the answers: whether a main
// window exists, whether it shows the push page, its document count, and the errors returned from
// evaluation and from clearing the Viettel token.
struct FakeShell {
  fs::path dir;
  bool has_main = true;
  bool shows_push_page = true;
  // The main view's document count; none: not known.
  std::optional<std::uint64_t> document;
  std::optional<std::string> eval_error;
  std::vector<std::string> evals;
  int viettel_clears = 0;
  std::optional<std::string> clear_error;

  // The callbacks capture this, so a host built here must not be used after its FakeShell is gone.
  PushHost host() {
    PushHost h;
    h.data_dir = [this]() -> std::optional<fs::path> {
      // An empty dir makes data_dir report no folder; the store then reads and writes nothing, as
      // BrokenFilesCountAsAbsent checks.
      if (dir.empty()) return std::nullopt;
      return dir;
    };
    h.eval_in_main = [this](const std::string& s) -> std::optional<Result<void>> {
      // With no main window, or one not showing the push page, the answer is nullopt and the
      // script is neither recorded nor run.
      if (!has_main || !shows_push_page) return std::nullopt;
      // The script is recorded before the error is applied, so a failed evaluation still appears
      // in evals.
      evals.push_back(s);
      if (eval_error) return Result<void>(Error{*eval_error});
      return Result<void>{};
    };
    h.main_document = [this]() -> std::optional<std::uint64_t> {
      if (!has_main) return std::nullopt;
      // With a main window the answer is document itself, which a test may leave unknown.
      return document;
    };
    h.clear_viettel_token = [this]() -> Result<void> {
      // Each call is counted, whether or not clear_error makes it fail.
      ++viettel_clears;
      if (clear_error) return Error{*clear_error};
      return {};
    };
    return h;
  }
};

class PushStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own folder, named by process id and test name, and it is emptied first so
    // files left by an earlier run cannot be read.
    shell.dir = fs::temp_directory_path() /
                ("zelvik-push-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(shell.dir);
    fs::create_directories(shell.dir);
  }
  void TearDown() override { fs::remove_all(shell.dir); }
  void write(const std::string& text) {
    // Writes raw text over the registration file, so loading can be tried on arbitrary content.
    std::ofstream(shell.dir / "fcm_desktop_registration.json") << text;
  }
  Registration sample() {
    Registration r;
    r.fcm_token = SecretString("tok");
    r.gcm = {11, 12};
    r.keys = webpush_generate_keys();
    return r;
  }
  FakeShell shell;
};

// Log records of this process, read back from the log file.
std::string log_text() {
  // Flushing first makes every record written so far visible; the folder is the one main opens for
  // the file log.
  log::flush();
  std::ifstream in(fs::temp_directory_path() / ("zelvik-push-log-" + std::to_string(::getpid())) /
                   "zelvik.log");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST_F(PushStore, PersistLoadAndFileMode) {
  Registration r = sample();
  persist_registration(shell.host(), r);
  const fs::path file = shell.dir / "fcm_desktop_registration.json";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // 0600 leaves the registration file readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = load_stored_registration(shell.host());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->fcm_token.str(), "tok");
  EXPECT_EQ(back->gcm.android_id, 11);
  EXPECT_EQ(back->gcm.security_token, 12u);
  // The load returns what was persisted, including the private key.
  EXPECT_EQ(back->keys.private_key.str(), r.keys.private_key.str());
}

TEST_F(PushStore, BrokenFilesCountAsAbsent) {
  Registration r = sample();
  const std::string good = write_stored_registration(r);
  std::string v1 = good;
  // The written text begins with the version field, so the first ":2," is its value; changing it
  // to 1 leaves an otherwise valid file.
  v1.replace(v1.find(":2,"), 3, ":1,");
  auto keys = nlohmann::json::parse(good);
  // Four characters decode to 3 bytes, not the 16 bytes an auth secret has.
  keys["keys"]["auth_secret"] = "AAAA";  // 3 bytes
  std::string padded = good;
  // 70000 spaces before the closing brace keep the JSON valid, so its refusal rests on the file's
  // length.
  padded.insert(padded.size() - 1, std::string(70000, ' '));
  for (const std::string& text :
       {std::string(""), std::string("not json"), v1, keys.dump(), padded}) {
    // Each broken text replaces the file in turn, and every one loads as no registration rather
    // than failing the call.
    write(text);
    EXPECT_FALSE(load_stored_registration(shell.host()).has_value()) << text.substr(0, 60);
  }
  fs::remove(shell.dir / "fcm_desktop_registration.json");
  // A missing file, and a shell with no folder, also load as nothing.
  EXPECT_FALSE(load_stored_registration(shell.host()).has_value());
  FakeShell nowhere;
  EXPECT_FALSE(load_stored_registration(nowhere.host()).has_value());
  persist_registration(nowhere.host(), r);  // no folder: nothing written, no failure
}

TEST_F(PushStore, ClearRegistration) {
  persist_registration(shell.host(), sample());
  // Both files are written first, so the clear has two files to remove.
  persist_received_ids(shell.host(), {11, 12}, {"a"});
  ASSERT_TRUE(clear_registration(shell.host()).ok());
  EXPECT_FALSE(fs::exists(shell.dir / "fcm_desktop_registration.json"));
  EXPECT_FALSE(fs::exists(shell.dir / "fcm_desktop_received_ids.json"));
  ASSERT_EQ(shell.evals.size(), 1u);
  // The removal runs inside try/catch, so a page whose storage throws does not fail the script.
  EXPECT_EQ(shell.evals[0], "try { localStorage.removeItem('desktop_fcm_token'); } catch (e) {}");

  shell.has_main = false;  // no file and no window: success
  // With no file left the removal has nothing to do, and with no main window the script is
  // skipped; neither counts as a failure.
  EXPECT_TRUE(clear_registration(shell.host()).ok());

  shell.has_main = true;
  shell.eval_error = "view gone";
  persist_registration(shell.host(), sample());
  // A failed evaluation is reported with its text appended to a fixed message, yet the file is
  // still removed, as the next line checks.
  EXPECT_EQ(clear_registration(shell.host()).error_text(),
            "Không xoá được FCM token cũ khỏi webview: view gone");
  EXPECT_FALSE(fs::exists(shell.dir / "fcm_desktop_registration.json"));

  if (::geteuid() != 0) {  // root ignores folder permissions
    persist_registration(shell.host(), sample());
    // Taking write permission off the folder makes removing the file inside it fail. Permissions
    // are restored before the check, so TearDown can still delete the folder.
    fs::permissions(shell.dir, fs::perms::owner_read | fs::perms::owner_exec);
    auto r = clear_registration(shell.host());
    fs::permissions(shell.dir, fs::perms::owner_all);
    EXPECT_EQ(r.error_text().rfind("Không xoá được FCM registration cũ: ", 0), 0u);
  }
}

// Each retry of a failed registration clears the registration again. The
// token is taken out of the page's storage once per document the main view
// shows: again after a load, a reload or a navigation (another document,
// maybe of another origin), after our own script put a token back, and
// whenever the last removal did not reach the page.
TEST_F(PushStore, TheTokenIsTakenOutOfEachDocumentOnce) {
  // Each step sets the shell's document, page and evaluation error, then calls clear_registration
  // once; evaluated says whether the removal script ran.
  struct Step {
    const char* what;
    std::optional<std::uint64_t> document;
    bool shows_push_page;
    const char* eval_error;
    bool token_put_back;  // inject_fcm_token ran since the last step
    bool evaluated;
  };
  const Step steps[] = {
      {"the first retry", 1, true, nullptr, false, true},
      {"the next retry in the same document", 1, true, nullptr, false, false},
      {"and the one after", 1, true, nullptr, false, false},
      {"the page reloaded", 2, true, nullptr, false, true},
      {"a retry after the reload", 2, true, nullptr, false, false},
      {"our token was put back into the page", 2, true, nullptr, true, true},
      {"a retry after that", 2, true, nullptr, false, false},
      {"another page is shown, nothing evaluated", 3, false, nullptr, false, false},
      {"the web app is back in a new document", 4, true, nullptr, false, true},
      {"a new document whose evaluation fails", 5, true, "view gone", false, true},
      {"the failed removal is tried again", 5, true, nullptr, false, true},
      {"then it is in place", 5, true, nullptr, false, false},
      {"the document is not known", std::nullopt, true, nullptr, false, true},
      {"still not known", std::nullopt, true, nullptr, false, true},
  };
  // The removal record is kept across all steps. It is what lets a retry in a document already
  // cleared skip the script.
  TokenRemoval removal;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    shell.document = step.document;
    shell.shows_push_page = step.shows_push_page;
    shell.eval_error = step.eval_error ? std::optional<std::string>(step.eval_error) : std::nullopt;
    if (step.token_put_back) {
      // Injecting the token with the same record marks the document as holding a token again, so
      // the next clear evaluates.
      inject_fcm_token(shell.host(), "tok", &removal);
    }
    // A new file at every step shows that the file is removed even when the script is skipped.
    persist_registration(shell.host(), sample());
    shell.evals.clear();
    auto r = clear_registration(shell.host(), &removal);
    // Only an evaluation error fails the call; a skipped script or a missing push page does not.
    EXPECT_EQ(r.ok(), step.eval_error == nullptr);
    EXPECT_FALSE(fs::exists(shell.dir / "fcm_desktop_registration.json"))
        << "the file is removed at every retry";
    // A failed evaluation in document 5 is not recorded as done, and an unknown document is never
    // taken to be the same one, so both evaluate again.
    EXPECT_EQ(shell.evals.size(), step.evaluated ? 1u : 0u);
  }
  // Without a record of what was done, every call evaluates the removal.
  shell.document = 9;
  shell.eval_error.reset();
  for (int i = 0; i < 2; ++i) {
    shell.evals.clear();
    ASSERT_TRUE(clear_registration(shell.host()).ok());
    EXPECT_EQ(shell.evals.size(), 1u);
  }
}

TEST_F(PushStore, TokenScriptEscapesTheToken) {
  inject_fcm_token(shell.host(), "a'b\"c\\d");
  ASSERT_EQ(shell.evals.size(), 1u);
  // The token is written as a double-quoted string with its double quote and backslash escaped;
  // the single quote needs no escape inside double quotes.
  EXPECT_EQ(shell.evals[0],
            R"(try { localStorage.setItem('desktop_fcm_token', "a'b\"c\\d"); } catch (e) {})");
}

TEST_F(PushStore, ReceivedIdsBelongToTheirDevice) {
  std::deque<std::string> ids;
  for (int i = 0; i < 1030; ++i) ids.push_back("id" + std::to_string(i));
  persist_received_ids(shell.host(), {11, 12}, ids);
  auto back = load_received_ids(shell.host(), {11, 12});
  // Of 1030 ids only the newest 1024 are kept, so the first six are dropped and id6 is the oldest
  // left.
  ASSERT_EQ(back.size(), 1024u);
  EXPECT_EQ(back.front(), "id6");
  // Ids stored for android_id 11 are not returned for 99, because the file records the device they
  // belong to.
  EXPECT_TRUE(load_received_ids(shell.host(), {99, 12}).empty());
}

TEST_F(PushStore, AFifoInPlaceOfAFileIsNeitherWaitedOnNorReplaced) {
  // A read that waited on a FIFO would hold the push task for good.
  const fs::path registration = shell.dir / "fcm_desktop_registration.json";
  const fs::path ids = shell.dir / "fcm_desktop_received_ids.json";
  // Both files are replaced by FIFOs, which opening for reading would block on until a writer
  // appeared.
  for (const auto& p : {registration, ids}) ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  // The loads report nothing and return without blocking.
  EXPECT_FALSE(load_stored_registration(shell.host()).has_value());
  EXPECT_TRUE(load_received_ids(shell.host(), {11, 12}).empty());
  persist_registration(shell.host(), sample());
  persist_received_ids(shell.host(), {11, 12}, {"a"});
  // Neither persist replaces its FIFO; each failure is logged with the path and the kind of file
  // found.
  EXPECT_TRUE(fs::is_fifo(registration));
  EXPECT_TRUE(fs::is_fifo(ids));
  const std::string text = log_text();
  EXPECT_NE(text.find("[FCM Desktop] Failed to persist registration: failed to persist temporary "
                      "file: " +
                      registration.string() + " is not a regular file but a FIFO"),
            std::string::npos);
  EXPECT_NE(text.find("[FCM Desktop] Failed to persist received message ids: failed to persist "
                      "temporary file: " +
                      ids.string() + " is not a regular file but a FIFO"),
            std::string::npos);
}

TEST(PushHandler, ForwardsMergesAndClearsTheViettelSession) {
  struct Case {
    const char* what;
    std::string content;
    // detail is the exact JSON the event carries, and clears counts the Viettel token clears.
    std::optional<std::string> detail;  // none: no event
    int clears;
  } cases[] = {
      {"top-level fields", R"({"a":1,"notification":{"title":"T"}})",
       R"({"a":1,"notification":{"title":"T"},"title":"T"})", 0},
      {"data with notification",
       R"({"data":{"title":"D","x":"y"},"notification":{"title":"N","body":"B"}})",
       R"({"body":"B","title":"D","x":"y"})", 0},
      {"data as a string", R"({"data":"s","notification":{"title":"N"}})", R"("s")", 0},
      {"drive access revoked", R"({"data":{"code_message":"employee_drive_access_revoked"}})",
       R"({"code_message":"employee_drive_access_revoked"})", 1},
      {"invoice access changed", R"({"data":{"code_message":"invoice_access_changed"}})",
       R"({"code_message":"invoice_access_changed"})", 1},
      {"invoice access revoked", R"({"code_message":"invoice_access_revoked"})",
       R"({"code_message":"invoice_access_revoked"})", 1},
      {"token grant", R"({"data":{"code_message":"invoice_token_grant"}})", std::nullopt, 1},
      {"other letter case", R"({"code_message":"Invoice_token_grant"})",
       R"({"code_message":"Invoice_token_grant"})", 0},
      {"trailing blank", R"({"code_message":"invoice_token_grant "})",
       R"({"code_message":"invoice_token_grant "})", 0},
      {"not JSON", "{oops", std::nullopt, 0},
      {"not UTF-8", "\"\xff\"", std::nullopt, 0},
  };
  // Each case gets a new shell, so clears and evals count only that message.
  for (const auto& c : cases) {
    FakeShell shell;
    // With a data object, notification fields fill keys that data lacks (title D is kept over N,
    // body B is added), written with sorted keys. Without data, the message goes out whole with
    // notification's title copied to the top, and a data string goes out alone. code_message
    // matches only exactly: three values end the session and still send the event, while
    // invoice_token_grant ends it and sends none.
    handle_push_message(shell.host(), c.content);
    EXPECT_EQ(shell.viettel_clears, c.clears) << c.what;
    if (c.detail) {
      ASSERT_EQ(shell.evals.size(), 1u) << c.what;
      EXPECT_EQ(shell.evals[0], notification_event_script(*c.detail)) << c.what;
    } else {
      EXPECT_TRUE(shell.evals.empty()) << c.what;
    }
  }
  // The detail is passed as a JSON string literal, not as an object, so its quotes appear escaped.
  EXPECT_EQ(
      notification_event_script(R"({"a":"b"})"),
      R"(try { window.dispatchEvent(new CustomEvent('desktopFCMNotification', { detail: "{\"a\":\"b\"}" })); } catch (e) {})");
}

// The shell's push host ends the real Viettel session: a session that exists
// before an invoice-access message is gone after it; other messages keep it.
TEST(PushHandler, InvoiceMessagesEndTheViettelSession) {
  const struct {
    const char* content;
    bool ends;
  } cases[] = {
      {R"({"data":{"code_message":"invoice_access_changed"}})", true},
      {R"({"data":{"code_message":"invoice_access_revoked"}})", true},
      {R"({"code_message":"employee_drive_access_revoked"})", true},
      {R"({"data":{"code_message":"invoice_token_grant"}})", true},
      {R"({"data":{"code_message":"order_created"}})", false},
      {R"({"notification":{"title":"T"}})", false},
  };
  for (const auto& c : cases) {
    // Session state is global, so it is reset before each case and again at the end.
    viettel::testing::reset_session_state();
    viettel::ViettelRamSession s;
    s.credentials.mst = SecretString("0101234567");
    s.owner_entered = true;
    s.token_expires = viettel::MonoClock::now() + std::chrono::hours(1);
    // A session with an mst, owner entry and a token valid for an hour is stored under the current
    // generation and confirmed present.
    ASSERT_TRUE(viettel::store_ram_session(viettel::session_generation(), s).ok());
    ASSERT_TRUE(viettel::read_viettel_status()->has_token) << c.content;
    // A message that ends the session raises the generation by exactly one; any other leaves it
    // unchanged.
    const auto generation = viettel::session_generation();

    PushHost host;
    // Evaluation always succeeds here, so only the effect on the Viettel session differs between
    // cases.
    host.eval_in_main = [](const std::string&) -> std::optional<Result<void>> {
      return Result<void>{};
    };
    // The real clear is wired in, so the status read afterwards shows its effect.
    host.clear_viettel_token = [] { return viettel::clear_viettel_token(); };
    handle_push_message(host, c.content);

    auto status = viettel::read_viettel_status();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->has_token, !c.ends) << c.content;
    EXPECT_EQ(status->mst, c.ends ? "" : "0101234567") << c.content;
    EXPECT_EQ(viettel::session_generation(), generation + (c.ends ? 1 : 0)) << c.content;
  }
  viettel::testing::reset_session_state();
}

TEST(PushHandler, LogRecords) {
  FakeShell shell;
  shell.clear_error = "Session lock";
  // The clear fails with clear_error, and that failure is logged with its text.
  handle_push_message(shell.host(), R"({"code_message":"invoice_token_grant"})");
  shell.has_main = false;
  handle_push_message(shell.host(), R"({"x":1})");
  // The first of these has no main window to reach, and the second is not JSON, which logs a parse
  // failure.
  handle_push_message(shell.host(), "nope");
  // A script the main window did not take: each operation logs its own text
  // with the evaluation's error.
  shell.has_main = true;
  shell.eval_error = "the window has been destroyed";
  handle_push_message(shell.host(), R"({"y":1})");
  inject_fcm_token(shell.host(), "tok");
  const std::string text = log_text();
  EXPECT_NE(text.find("[FCM Desktop] Failed to dispatch notification event: the window has been "
                      "destroyed"),
            std::string::npos);
  EXPECT_NE(
      text.find("[FCM Desktop] Failed to inject token into webview: the window has been destroyed"),
      std::string::npos);
  // Each operation logs under its own text, never under a shared generic one.
  EXPECT_EQ(text.find("Failed to evaluate script in webview"), std::string::npos);
  EXPECT_NE(text.find("[FCM Desktop] Viettel access changed; invalidating RAM and notifying UI"),
            std::string::npos);
  EXPECT_NE(text.find("[FCM Desktop] Failed to clear shared Viettel token: Session lock"),
            std::string::npos);
  EXPECT_NE(text.find("[FCM Desktop] Message received, forwarding to webview"), std::string::npos);
  EXPECT_NE(text.find("[FCM Desktop] Failed to parse push payload as JSON: "), std::string::npos);
}

// A host that takes the notification events without an answer (as the shell
// does) gets each event's script through post_to_main, never eval_in_main;
// the Viettel session still ends before the event goes out, and the outcome
// reported from the UI side is logged with the handler's text.
TEST(PushHandler, EventsGoOutWithoutWaitingWhenTheHostTakesThemSo) {
  struct Case {
    const char* content;
    std::optional<std::string> detail;  // none: no event
    int clears;
  } cases[] = {
      {R"({"data":{"x":"1"},"notification":{"title":"T"}})", R"({"title":"T","x":"1"})", 0},
      {R"({"data":{"code_message":"invoice_access_changed"}})",
       R"({"code_message":"invoice_access_changed"})", 1},
      {R"({"data":{"code_message":"invoice_token_grant"}})", std::nullopt, 1},
      {"{oops", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    std::vector<std::string> posted;
    int evals = 0;
    int clears = 0;
    PushHost host;
    host.eval_in_main = [&](const std::string&) -> std::optional<Result<void>> {
      ++evals;
      return Result<void>{};
    };
    // post_to_main takes the script and returns nothing. The check inside runs at the moment of
    // posting, which proves the clear came first.
    host.post_to_main = [&](SecretString script) {
      EXPECT_EQ(clears, c.clears) << "the session ends first: " << c.content;
      posted.push_back(script.str());
    };
    host.clear_viettel_token = [&]() -> Result<void> {
      ++clears;
      return {};
    };
    handle_push_message(host, c.content);
    // eval_in_main is never called when post_to_main is set.
    EXPECT_EQ(evals, 0) << c.content;
    EXPECT_EQ(clears, c.clears) << c.content;
    if (c.detail) {
      ASSERT_EQ(posted.size(), 1u) << c.content;
      EXPECT_EQ(posted[0], notification_event_script(*c.detail)) << c.content;
    } else {
      EXPECT_TRUE(posted.empty()) << c.content;
    }
  }
  // The outcome reported from the UI side: no answer and success log no failure, while an error is
  // logged under the handler's dispatch text.
  report_notification_dispatch(std::nullopt);
  report_notification_dispatch(Result<void>{});
  report_notification_dispatch(Result<void>(Error{"a page that went away"}));
  const std::string text = log_text();
  EXPECT_NE(text.find("[FCM Desktop] Failed to dispatch notification event: a page that went away"),
            std::string::npos);
  // No failure line with empty text means the first two reports were not logged as failures.
  EXPECT_EQ(text.find("Failed to dispatch notification event: \n"), std::string::npos);
}

// One turn of the UI thread takes every script waiting, in order; a batch
// asks for a turn once; a full queue makes the caller wait for a turn (its
// script is queued whether or not one came in time).
TEST(PushScriptBatch, OneTurnTakesEveryScriptWaitingInOrder) {
  // Turns a taken batch into plain strings so it can be compared with expectations.
  auto texts = [](std::deque<SecretString> d) {
    std::vector<std::string> out;
    for (const auto& s : d) out.push_back(s.str());
    return out;
  };
  {
    // Capacity 8 and a 60-second wait; schedule counts how often a turn is asked for.
    ScriptBatch batch(8, std::chrono::seconds(60));
    int turns = 0;
    auto schedule = [&] { ++turns; };
    const struct {
      const char* post;  // null: a turn takes what waits
      int turns;
      std::vector<std::string> taken;
    } steps[] = {
        {"a", 1, {}},     {"b", 1, {}}, {"c", 1, {}},        {nullptr, 1, {"a", "b", "c"}},
        {nullptr, 1, {}}, {"d", 2, {}}, {nullptr, 2, {"d"}},
    };
    // The first post into an empty batch asks for a turn and later posts do not. A take of nothing
    // asks for nothing, and a post after a take starts a new batch, which makes turns 2.
    for (const auto& s : steps) {
      if (s.post) {
        EXPECT_TRUE(batch.post(SecretString(s.post), schedule)) << s.post;
      } else {
        EXPECT_EQ(texts(batch.take()), s.taken);
      }
      EXPECT_EQ(turns, s.turns) << (s.post ? s.post : "take");
    }
  }
  {
    // Full, and a turn comes: the waiting caller goes on in time.
    ScriptBatch batch(2, std::chrono::seconds(60));
    EXPECT_TRUE(batch.post(SecretString("a"), {}));
    EXPECT_TRUE(batch.post(SecretString("b"), {}));
    std::optional<bool> in_time;
    // With capacity 2 already full, the third post blocks on another thread until a take frees
    // room.
    std::thread caller([&] { in_time = batch.post(SecretString("c"), {}); });
    std::vector<std::string> seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Takes repeat until all three scripts are seen, bounded by 60 seconds, so a missed wakeup
    // fails the test instead of hanging it.
    while (seen.size() < 3 && std::chrono::steady_clock::now() < deadline) {
      auto got = texts(batch.take());
      seen.insert(seen.end(), got.begin(), got.end());
      std::this_thread::yield();
    }
    caller.join();
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
    // true means the post returned because room was made, not because its wait ran out.
    EXPECT_EQ(in_time, true);
  }
  {
    // Full, and no turn comes: the caller stops waiting, its script queued.
    ScriptBatch batch(1, std::chrono::milliseconds(20));
    EXPECT_TRUE(batch.post(SecretString("a"), {}));
    // After 20 ms with no take the post returns false, yet the next take still holds b.
    EXPECT_FALSE(batch.post(SecretString("b"), {}));
    EXPECT_EQ(texts(batch.take()), (std::vector<std::string>{"a", "b"}));
  }
}

// The waits of the push task as the shell runs it (tests shorten them through
// the probe's options, so the shell's own values are checked here).
TEST(PushTimingDefaults, TheShellsWaits) {
  using namespace std::chrono_literals;
  // The timings come from the setup for an empty host, so they are the shell's defaults.
  const PushTiming t = default_push_setup(PushHost{}).timing;
  const struct {
    const char* name;
    std::chrono::milliseconds got, want;
  } cases[] = {
      {"retry after a failed registration", t.retry_wait, 5s},
      {"reconnect after a connection ended", t.reconnect_wait, 5s},
      {"registration requests", t.http_timeout, 30s},
      {"each legacy registration attempt", t.registration.legacy_timeout, 30s},
      {"pause between legacy attempts", t.registration.legacy_pause, 250ms},
      {"check-in of a connection", t.connection.http_timeout, 30s},
      {"connect phase", t.connection.connect, 30s},
      {"login", t.connection.login, 30s},
      {"idle before a ping", t.connection.idle, 60s},
      {"heartbeat write, answer and acknowledgement", t.connection.heartbeat, 20s},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(PushRotation, ChannelMergesAndReportsItsEnd) {
  // Before the task starts, a rotation request fails with the not-started text.
  EXPECT_EQ(rotate_fcm_registration().error_text(), "FCM desktop chưa khởi động");
  boost::asio::io_context io;
  RotationChannel ch(io.get_executor());
  EXPECT_TRUE(ch.request().ok());
  EXPECT_TRUE(ch.request().ok());  // merged with the pending one
  // wait runs as a coroutine on io, and run returns once it completes; restart is needed before io
  // can run again.
  auto wake = boost::asio::co_spawn(io, ch.wait(), boost::asio::use_future);
  io.run();
  EXPECT_EQ(wake.get(), RotationChannel::Wake::kRequest);
  io.restart();
  ch.close();
  // After close, requests fail with the stopped text, and a wait wakes with kClosed instead of
  // blocking.
  EXPECT_EQ(ch.request().error_text(), "FCM desktop đã dừng");
  auto closed = boost::asio::co_spawn(io, ch.wait(), boost::asio::use_future);
  io.run();
  EXPECT_EQ(closed.get(), RotationChannel::Wake::kClosed);
}

TEST(PushOrigin, OnlyTheWebAppAndLocalPages) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://localhost:18443/", true},
      {"https://LOCALHOST:18443/app?x=1#y", true},
      {"zelvik://localhost/index.html", true},
      {"zelvik://elsewhere/index.html", false},
      {"zelvik://localhost:1/index.html", false},
      {"https://localhost:18444/", false},
      {"https://localhost/", false},
      {"http://localhost:18443/", false},
      {"https://user@localhost:18443/", false},
      {"https://127.0.0.1:18449/", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // Allowed: https whose host and port are exactly localhost:18443 (host letters in any case),
    // or the zelvik scheme with host localhost and no port. Other ports, a missing port, http,
    // user info, other hosts, about:blank and an empty URL are refused.
    EXPECT_EQ(is_push_origin(c.url, "localhost:18443", "zelvik"), c.allowed) << c.url;
  }
  EXPECT_TRUE(is_push_origin("https://app.zelvik.example/", "app.zelvik.example", "zelvik"));
  // An explicit :443 on https matches a host given without a port.
  EXPECT_TRUE(is_push_origin("https://app.zelvik.example:443/", "app.zelvik.example", "zelvik"));
}

// Writers of records and page scripts get outside text (a server's token, a
// decrypted message): bytes that are not UTF-8 never make them throw, and
// what they write is valid UTF-8 with U+FFFD in place of those bytes.
TEST(PushWriters, TextThatIsNotUtf8IsWrittenWithReplacementCharacters) {
  // Two invalid bytes sit between a and b. The literal is split so that the hex escape does not
  // swallow the b that follows.
  const std::string bad =
      "a\xff\xfe"
      "b";
  Registration r;
  r.fcm_token = SecretString(bad);
  r.gcm = {1, 2};
  r.keys = webpush_generate_keys();
  const struct {
    const char* name;
    std::function<std::string()> write;
  } cases[] = {
      {"stored registration", [&] { return write_stored_registration(r); }},
      {"registration request", [&] { return write_registration_request(bad, r.keys); }},
      {"installation request", [&] { return write_installation_request(bad, bad); }},
      {"token script", [&] { return inject_token_script(bad); }},
      {"notification event script", [&] { return notification_event_script(bad); }},
  };
  for (const auto& c : cases) {
    std::string text;
    // A writer that throws is caught on its own, so the other writers are still checked.
    try {
      text = c.write();
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.name << " threw: " << e.what();
      continue;
    }
    EXPECT_TRUE(is_valid_utf8(text)) << c.name;
    // Each invalid byte becomes its own U+FFFD, so two bytes give two.
    EXPECT_NE(text.find("a\uFFFD\uFFFDb"), std::string::npos) << c.name << ": " << text;
  }
}

// A step of the push task that throws ends that run of the task, never the
// task: the failure is logged at error level with its text, the rotation
// command still reaches the task, and after the retry pause the task starts
// again and takes up the stored registration.
TEST(PushTask, ComesBackAfterAStepThrows) {
  using namespace std::chrono_literals;
  // Shared with the task, which outlives this test.
  struct State {
    fs::path dir;
    std::atomic<int> data_dir_calls{0};
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> evals;
  };
  // The state lives in a shared_ptr captured by value, because the task keeps calling these
  // callbacks after the test returns.
  auto st = std::make_shared<State>();
  st->dir = fs::temp_directory_path() / ("zelvik-push-task-" + std::to_string(::getpid()));
  fs::remove_all(st->dir);
  fs::create_directories(st->dir);
  Registration stored;
  stored.fcm_token = SecretString("token-taken-up-after-the-restart");
  stored.gcm = {11, 12};
  stored.keys = webpush_generate_keys();
  std::ofstream(st->dir / "fcm_desktop_registration.json") << write_stored_registration(stored);

  PushHost host;
  host.data_dir = [st]() -> std::optional<fs::path> {
    // Only the first call throws, so the task's first run fails and the restarted run finds the
    // folder.
    if (st->data_dir_calls.fetch_add(1) == 0) throw std::runtime_error("the disk went away");
    return st->dir;
  };
  host.eval_in_main = [st](const std::string& script) -> std::optional<Result<void>> {
    std::lock_guard lock(st->mu);
    st->evals.push_back(script);
    st->cv.notify_all();
    return Result<void>{};
  };
  PushSetup setup = default_push_setup(std::move(host));
  // Nothing listens on these: each connection fails at once, and the next
  // one is an hour away.
  setup.endpoints.checkin_host = "127.0.0.1:1";
  setup.endpoints.mcs_host = "127.0.0.1";
  setup.endpoints.mcs_port = 1;
  // A 50 ms retry pause makes the restart quick, while the hour-long reconnect wait keeps the
  // failed connection from looping.
  setup.timing.retry_wait = 50ms;
  setup.timing.reconnect_wait = 1h;
  start_fcm_desktop(std::move(setup));

  // The restarted task shows it read the stored registration by injecting that registration's
  // token into the page.
  const std::string injected = inject_token_script("token-taken-up-after-the-restart");
  std::unique_lock lock(st->mu);
  // Waits up to 90 seconds for that exact script among the evaluations.
  EXPECT_TRUE(st->cv.wait_for(lock, 90s, [&] {
    return std::find(st->evals.begin(), st->evals.end(), injected) != st->evals.end();
  })) << "the task did not take up the stored registration again";
  lock.unlock();
  // At least two data_dir calls: the one that threw and a later one.
  EXPECT_GE(st->data_dir_calls.load(), 2);
  // The rotation request still succeeds, so the task's channel stays open across the failed run.
  EXPECT_TRUE(rotate_fcm_registration().ok()) << rotate_fcm_registration().error_text();
  EXPECT_NE(log_text().find(" error [zelvik_native_shell_lib::fcm_desktop] [FCM Desktop] Push task "
                            "failed; restarting in 5s: the disk went away"),
            std::string::npos)
      << log_text();
  fs::remove_all(st->dir);
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The file log must be open before any test runs, since log_text reads it. It lives in a
  // per-process folder that is removed after the run.
  if (auto logged = log::init_file_log(fs::temp_directory_path() /
                                       ("zelvik-push-log-" + std::to_string(::getpid())));
      !logged) {
    // Without the log file the log checks could not run, so the process stops with status 1.
    std::fprintf(stderr, "%s\n", logged.error_text().c_str());
    return 1;
  }
  int rc = RUN_ALL_TESTS();
  fs::remove_all(fs::temp_directory_path() / ("zelvik-push-log-" + std::to_string(::getpid())));
  return rc;
}
