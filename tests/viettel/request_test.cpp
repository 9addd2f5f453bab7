// viettel_request end to end against loopback mocks of the vault backend and
// the Viettel e-invoice API (mock_services.py, TLS with a test CA).
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "build_config.h"
#include "runtime/endpoints.h"
#include "test_util.h"
#include "viettel/device.h"
#include "viettel/device_key.h"
#include "viettel/envelope.h"
#include "viettel/http_client.h"
#include "viettel/session.h"
#include "viettel/viettel_commands.h"

using namespace zelvik;
using namespace zelvik::viettel;
using nlohmann::json;
using viettel_test::run_sync;

namespace {

const std::string kOwner = "owner@shop.vn";
const std::string kDeployment = ZELVIK_VIETTEL_DEPLOYMENT_ID_1;

class MemoryStore : public KeyStore {
 public:
  std::map<std::string, std::string> entries;
  std::mutex m;
  bool open_entry(const std::string&, const std::string&) override { return true; }
  Lookup read(const std::string& s, const std::string& a, std::string& out) override {
    std::lock_guard<std::mutex> g(m);
    auto it = entries.find(s + a);
    if (it == entries.end()) return Lookup::kNotFound;
    out = it->second;
    return Lookup::kFound;
  }
  bool write(const std::string& s, const std::string& a, const std::string& v) override {
    std::lock_guard<std::mutex> g(m);
    entries[s + a] = v;
    return true;
  }
};

struct Mock {
  pid_t pid = -1;
  int stdin_fd = -1;
  int port = 0;
  std::filesystem::path dir;
};

Mock* g_mock = nullptr;
std::shared_ptr<std::ostringstream> g_log;

std::string context_for(const std::string& caller, const std::string& owner = kOwner) {
  return json{
      {"google_token", "tok:" + caller}, {"deployment_id", kDeployment}, {"owner_email", owner}}
      .dump();
}

json mock_call(const std::string& path, const json* body) {
  HttpPost post;
  post.url = "https://127.0.0.1:" + std::to_string(g_mock->port) + path;
  std::string text = body ? body->dump() : "";
  post.body = &text;
  HttpExchange ex;
  http_post(post, ex);
  EXPECT_EQ(ex.outcome, HttpExchange::Outcome::kComplete);
  return ex.body.empty() ? json() : json::parse(ex.body);
}

void control(const json& c) { mock_call("/_control", &c); }
json mock_log() {
  return json::parse([&] {
    std::string out =
        viettel_test::run_command("curl -s --cacert " + (g_mock->dir / "ca.pem").string() +
                                  " https://127.0.0.1:" + std::to_string(g_mock->port) + "/_log");
    return out;
  }());
}
std::vector<std::string> logged_ops() {
  std::vector<std::string> ops;
  for (const auto& e : mock_log()) {
    if (e.contains("op"))
      ops.push_back(e["op"]);
    else if (e["path"] == "/auth/login")
      ops.push_back("LOGIN");
    else
      ops.push_back("INVOICE");
  }
  return ops;
}

class ViettelRequestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_mock = new Mock();
    g_mock->dir = viettel_test::temp_dir("mock");
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    g_mock->pid = fork();
    if (g_mock->pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      // The full path in argv[0] too: Python finds its standard library from
      // argv[0], which a bare "python3" would look up on PATH.
      execl("/usr/bin/python3", "/usr/bin/python3", MOCK_SCRIPT, g_mock->dir.c_str(), nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    g_mock->stdin_fd = in[1];
    FILE* f = fdopen(out[0], "r");
    char line[64] = {0};
    ASSERT_NE(fgets(line, sizeof line, f), nullptr);
    ASSERT_EQ(sscanf(line, "PORT %d", &g_mock->port), 1);
    const std::string base = "https://127.0.0.1:" + std::to_string(g_mock->port);
    const auto endpoints_file = g_mock->dir / "endpoints.json";
    std::ofstream(endpoints_file) << json{{"script_api_base", base},
                                          {"viettel_base", base},
                                          {"extra_ca_file", (g_mock->dir / "ca.pem").string()}}
                                         .dump();
    ASSERT_TRUE(load_endpoint_overrides(endpoints_file.string()).ok());
    // Long enough for a loaded machine running sanitizer builds in parallel;
    // the stalled answers below outlast it.
    viettel::testing::set_http_time_limit(std::chrono::milliseconds(6000));
    g_log = std::make_shared<std::ostringstream>();
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*g_log);
    spdlog::register_logger(
        std::make_shared<spdlog::logger>("zelvik_native_shell_lib::commands::viettel", sink));
  }
  static void TearDownTestSuite() {
    close(g_mock->stdin_fd);
    waitpid(g_mock->pid, nullptr, 0);
    std::filesystem::remove_all(g_mock->dir);
  }
  void SetUp() override {
    control({{"reset", true}});
    store = std::make_shared<MemoryStore>();
    viettel::testing::set_key_store(store);
    viettel::testing::reset_device_key_state();
    viettel::testing::reset_session_state();
    ASSERT_TRUE(clear_viettel_token().ok());
    env = ProfileEnv{"com.zelvik.nativeshell", g_mock->dir / ("profile-" + random_hex(4))};
    g_log->str("");
  }

  Result<json> request(const std::string& action, const std::string& context,
                       const json& payload = json::object()) {
    return run_sync(viettel_request(env, action, context, payload.dump()));
  }
  Result<json> owner(const std::string& action, const json& payload = json::object()) {
    return request(action, context_for(kOwner), payload);
  }
  // The owner logs in and saves the account: the vault then holds revision 1.
  void set_up_vault() {
    auto login = owner("login", {{"mst", "  0101234567 "}, {"password", "pw"}});
    ASSERT_TRUE(login.ok()) << login.error_text();
    auto saved = owner("save", {{"template", "tpl-1"}});
    ASSERT_TRUE(saved.ok()) << saved.error_text();
  }
  // Switches this process to another installation (another device key).
  void become_other_device() {
    viettel::testing::reset_device_key_state();
    env.data_dir += "-other";
    store->entries.clear();
  }
  nlohmann::ordered_json status() { return *get_viettel_status(); }

  std::shared_ptr<MemoryStore> store;
  ProfileEnv env;
};

}  // namespace

TEST_F(ViettelRequestTest, ContextAndPayloadAreCheckedBeforeAnything) {
  set_up_vault();
  ASSERT_TRUE(owner("status").ok());
  ASSERT_TRUE(status()["has_token"].get<bool>());
  const std::string good = context_for(kOwner);
  struct Case {
    std::string context, payload, error;
  } cases[] = {
      {json{{"google_token", "t"}, {"deployment_id", kDeployment + " "}, {"owner_email", kOwner}}
           .dump(),
       "{}", "Invalid backend session"},
      {json{{"google_token", ""}, {"deployment_id", kDeployment}, {"owner_email", kOwner}}.dump(),
       "{}", "Invalid backend session"},
      {json{{"google_token", "t"}, {"deployment_id", "x"}, {"owner_email", kOwner}}.dump(), "{}",
       "Invalid backend session"},
      {json{{"google_token", "t"}, {"deployment_id", kDeployment}}.dump(), "{}",
       "Invalid session context"},
      {"[\"t\",\"" + kDeployment + "\"]", "{}", "Invalid session context"},
      {"{\"google_token\":\"t\",\"google_token\":\"u\",\"deployment_id\":\"" + kDeployment +
           "\",\"owner_email\":\"o\"}",
       "{}", "Invalid session context"},
      {"{\"google_token\":\"t\",\"deployment_id\":\"" + kDeployment +
           "\",\"owner_email\":\"o\",\"owner_email\":\"o\"}",
       "{}", "Invalid session context"},
      {"nope", "{}", "Invalid session context"},
      {good, "[]", "Invalid request object"},
      {good, "{", "Invalid request"},
      {good, std::string(5000, '[') + std::string(5000, ']'), "Invalid request"},
  };
  for (const auto& c : cases) {
    auto r = run_sync(viettel_request(env, "status", c.context, c.payload));
    ASSERT_FALSE(r.ok()) << c.context;
    EXPECT_EQ(r.error_text(), c.error) << c.context;
  }
  EXPECT_TRUE(status()["has_token"].get<bool>());  // none of these touched the session
  // The array form of the context is accepted; extra keys are ignored, also
  // when they repeat.
  auto arr = run_sync(viettel_request(
      env, "status", json::array({"tok:" + kOwner, kDeployment, kOwner}).dump(), "{}"));
  EXPECT_TRUE(arr.ok()) << arr.error_text();
  auto extra = run_sync(viettel_request(
      env, "status",
      "{\"app\":1,\"google_token\":\"tok:" + kOwner + "\",\"deployment_id\":\"" + kDeployment +
          "\",\"app\":{\"v\":2,\"v\":3},\"owner_email\":\"" + kOwner + "\"}",
      "{}"));
  EXPECT_TRUE(extra.ok()) << extra.error_text();
}

TEST_F(ViettelRequestTest, OwnerLoginSaveVerifyAndInvoice) {
  EXPECT_EQ(status().dump(), "{\"has_token\":false,\"mst\":\"\",\"expires_at\":0}");
  auto login = owner("login", {{"mst", " 0101234567\u00a0"}, {"password", "pw"}});
  ASSERT_TRUE(login.ok()) << login.error_text();
  EXPECT_EQ(login->dump(), "{\"mst\":\"0101234567\",\"status\":\"success\"}");
  EXPECT_EQ(status().dump(), "{\"has_token\":true,\"mst\":\"0101234567\",\"expires_at\":0}");

  // An owner-entered session is verified with owner-state and answers a null template.
  auto st = owner("status");
  ASSERT_TRUE(st.ok()) << st.error_text();
  EXPECT_EQ(st->dump(), "{\"mst\":\"0101234567\",\"status\":\"success\",\"template\":null}");

  control({{"log", json::array()}});
  auto saved = owner("save", {{"template", "tpl-1"}});
  ASSERT_TRUE(saved.ok()) << saved.error_text();
  EXPECT_EQ(logged_ops(), (std::vector<std::string>{"owner-state", "owner-state", "save"}));
  EXPECT_FALSE(status()["has_token"].get<bool>());
  EXPECT_EQ(status()["mst"], "");

  // The save request: compact, keys sorted, one grant named by this device.
  json save_req = json::parse(mock_log().back()["raw"].get<std::string>());
  EXPECT_EQ(mock_log().back()["raw"].get<std::string>(), save_req.dump());
  EXPECT_EQ(mock_log().back()["authorization"], "Bearer tok:" + kOwner);
  const json& payload = save_req["parameters"][0]["payload"];
  EXPECT_EQ(save_req["parameters"][0]["action"], "invoice.vault");
  EXPECT_EQ(save_req["parameters"][0]["version"].get<std::string>().size(), 32u);
  EXPECT_EQ(payload["vault"]["keys"].size(), 1u);
  EXPECT_TRUE(payload["vault"]["keys"].contains(payload["device"]["installation_id"]));
  EXPECT_EQ(payload["template"], "tpl-1");
  EXPECT_TRUE(payload["previous_revision"].is_null());
  EXPECT_EQ(payload["mst"], "0101234567");

  // status now unlocks the vault through this device's grant and logs in.
  control({{"log", json::array()}});
  auto verified = owner("status");
  ASSERT_TRUE(verified.ok()) << verified.error_text();
  EXPECT_EQ(verified->dump(),
            "{\"mst\":\"0101234567\",\"status\":\"success\",\"template\":\"tpl-1\"}");
  EXPECT_EQ(logged_ops(), (std::vector<std::string>{"session", "LOGIN"}));
  EXPECT_NE(
      g_log->str().find("[Viettel] Permission verified online; RAM lease created (up to 24h)"),
      std::string::npos);

  // Served from memory next time: no call at all.
  control({{"log", json::array()}});
  ASSERT_TRUE(owner("status").ok());
  EXPECT_TRUE(logged_ops().empty());

  // Invoice draft: the session's tax code replaces the page's, keys sorted, token in the cookie.
  auto draft = owner("draft", json::parse(R"({"z":1, "sellerInfo": {"sellerTaxCode": "999", "b": 2},
                                               "a": "đ"})"));
  ASSERT_TRUE(draft.ok()) << draft.error_text();
  EXPECT_EQ((*draft)["status"], 200);
  json sent = mock_log().back();
  EXPECT_EQ(sent["path"],
            "/services/einvoiceapplication/api/InvoiceAPI/InvoiceWS/createOrUpdateInvoiceDraft/"
            "0101234567");
  EXPECT_EQ(sent["raw"],
            "{\"a\":\"đ\",\"sellerInfo\":{\"b\":2,\"sellerTaxCode\":\"0101234567\"},"
            "\"z\":1}");
  EXPECT_EQ(sent["cookie"], "access_token=viettel-token-2");
  EXPECT_EQ(sent["content_type"], "application/json");

  auto templates = owner("templates", {{"ignored", true}});
  ASSERT_TRUE(templates.ok());
  EXPECT_EQ(mock_log().back()["raw"], "{\"invoiceType\":\"all\",\"taxCode\":\"0101234567\"}");
  auto file = owner("file", {{"supplierTaxCode", "1"}});
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(mock_log().back()["raw"], "{\"supplierTaxCode\":\"0101234567\"}");

  // An HTTP error of the API is an answer, and its body is made valid UTF-8.
  control({{"invoice", {{"code", 500}, {"body", "<html>\u00ff</html>"}}}});  // sent as latin-1
  auto failed = owner("preview", json::object());
  ASSERT_TRUE(failed.ok()) << failed.error_text();
  EXPECT_EQ((*failed)["status"], 500);
  EXPECT_EQ((*failed)["body"], "<html>\xef\xbf\xbd</html>");
  EXPECT_TRUE(status()["has_token"].get<bool>());

  // An unknown action still verifies, then fails; the failure empties the session.
  auto unknown = owner("bogus");
  EXPECT_EQ(unknown.error_text(), "Unsupported Viettel operation");
  EXPECT_EQ(status()["mst"], "");
}

TEST_F(ViettelRequestTest, BackendFailuresMapToTheirTextsAndClearTheSession) {
  set_up_vault();
  struct Case {
    json fail;
    std::string error;
  } cases[] = {
      {{{"what", "redirect"}}, "Phiên Google hết hạn hoặc backend không truy cập được"},
      {{{"what", "status"}, {"code", 401}},
       "Phiên Google hết hạn hoặc backend không truy cập được"},
      // The error status is judged at the head: its body is never waited for.
      {{{"what", "head-only"}, {"code", 401}},
       "Phiên Google hết hạn hoặc backend không truy cập được"},
      {{{"what", "html"}}, "Invalid backend response"},
      {{{"what", "stall"}, {"seconds", 9}}, "Không kết nối được backend để xác nhận quyền Viettel"},
      {{{"what", "body"}, {"body", "{\"response\":{}}"}}, "Backend did not return a result"},
      {{{"what", "body"}, {"body", "{\"response\":{\"result\":{\"status\":\"Success\"}}}"}},
       "Backend từ chối quyền Viettel. Kiểm tra phiên Google, kết nối và quyền thiết bị."},
      {{{"what", "body"},
        {"body",
         "{\"response\":{\"result\":{\"error\":{\"message\":5},\"msg\":\"OWNER_REQUIRED\"}}}"}},
       "Backend từ chối quyền Viettel. Kiểm tra phiên Google, kết nối và quyền thiết bị."},
      {{{"what", "body"}, {"body", "{\"response\":{\"result\":{\"msg\":\"OWNER_REQUIRED\"}}}"}},
       "Chỉ chủ shop được thực hiện thao tác này."},
      {{{"what", "body"},
        {"body", "{\"response\":{\"result\":{\"msg\":\"EMPLOYEE_ACCESS_REVOKED\"}}}"}},
       "EMPLOYEE_ACCESS_REVOKED: Chưa có quyền thiết bị cho nhân viên. Cần chấp nhận lời mời bằng "
       "app mới hoặc liên hệ chủ shop."},
      {{{"what", "body"},
        {"body",
         "{\"response\":{\"result\":{\"error\":{\"message\":\"VIETTEL_REVISION_CONFLICT\"}}}}"}},
       "Quyền hoặc cấu hình vừa thay đổi. Hãy tải lại trước khi lưu/cấp quyền."},
      {{{"what", "body"}, {"body", std::string(3000, '[') + std::string(3000, ']')}},
       "Invalid backend response"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(owner("status").ok());  // a leased session is held
    ASSERT_TRUE(status()["has_token"].get<bool>());
    control({{"fail", json::array({c.fail})}});
    auto r = owner("devices");
    ASSERT_FALSE(r.ok()) << c.fail.dump();
    EXPECT_EQ(r.error_text(), c.error) << c.fail.dump();
    EXPECT_EQ(status()["mst"], "") << "a failed request empties the session";
  }
}

TEST_F(ViettelRequestTest, ViettelLoginFailures) {
  struct Case {
    json fail;
    std::string error;
  } cases[] = {
      {{{"kind", "login"}, {"what", "status"}, {"code", 401}}, "Đăng nhập Viettel thất bại"},
      {{{"kind", "login"}, {"what", "head-only"}, {"code", 401}}, "Đăng nhập Viettel thất bại"},
      {{{"kind", "login"}, {"what", "redirect"}}, "Đăng nhập Viettel thất bại"},
      {{{"kind", "login"}, {"what", "html"}}, "Invalid Viettel response"},
      {{{"kind", "login"}, {"what", "body"}, {"body", "{\"access_token\":\"\"}"}},
       "Đăng nhập Viettel thất bại"},
      {{{"kind", "login"}, {"what", "body"}, {"body", "[1]"}}, "Đăng nhập Viettel thất bại"},
      {{{"kind", "login"}, {"what", "stall"}, {"seconds", 9}}, "Không kết nối được Viettel"},
  };
  for (const auto& c : cases) {
    control({{"fail", json::array({c.fail})}});
    auto r = owner("login", {{"mst", "0101234567"}, {"password", "pw"}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error_text(), c.error) << c.fail.dump();
  }
  // The body: username and password in this order, unchanged.
  control({{"log", json::array()}, {"account", {{"mst", " 1-2 "}, {"password", " p\"w "}}}});
  auto r = owner("login", {{"mst", " 1-2 "}, {"password", " p\"w "}});
  EXPECT_EQ(r.error_text(), "Đăng nhập Viettel thất bại");  // the tax code was trimmed
  EXPECT_EQ(mock_log().back()["raw"], "{\"username\":\"1-2\",\"password\":\" p\\\"w \"}");
}

TEST_F(ViettelRequestTest, GrantToAnotherDeviceThenEmployeeUsesIt) {
  set_up_vault();
  // The employee's device: a key of its own.
  SecretKey32 emp_key;
  fill_random(emp_key.bytes);
  Device emp = derive_identity_strings(emp_key);

  const std::string short_key = base64_encode(emp_key.data(), 31);
  const unsigned char k33[33] = {};
  const std::string long_key = base64_encode(k33, sizeof k33);
  struct Bad {
    json payload;
    std::string error;
  } bad[] = {
      {{{"device", {{"installation_id", std::string(64, 'a')}, {"public_key", emp.public_key}}},
        {"email", "e@x"}},
       "Invalid recipient"},
      {{{"device", {{"installation_id", emp.installation_id}}}, {"email", "e@x"}},
       "Invalid recipient"},
      // A key that is not base64, or not 32 bytes: the sealing's own texts,
      // whatever id comes with it.
      {{{"device", {{"installation_id", sha256_hex("not base64!")}, {"public_key", "not base64!"}}},
        {"email", "e@x"}},
       "Invalid device key"},
      {{{"device", {{"installation_id", std::string(64, 'a')}, {"public_key", "QUJ"}}},
        {"email", "e@x"}},
       "Invalid device key"},
      {{{"device", {{"installation_id", sha256_hex(short_key)}, {"public_key", short_key}}},
        {"email", "e@x"}},
       "Invalid device key length"},
      {{{"device", {{"installation_id", std::string(64, 'a')}, {"public_key", long_key}}},
        {"email", "e@x"}},
       "Invalid device key length"},
      {{{"device", {{"installation_id", emp.installation_id}, {"public_key", emp.public_key}}}},
       "Missing recipient email"},
      {{{"device", {{"installation_id", emp.installation_id}, {"public_key", emp.public_key}}},
        {"email", " \t "}},
       "Missing recipient email"},
  };
  for (const auto& b : bad) {
    control({{"log", json::array()}});
    auto r = owner("grant", b.payload);
    EXPECT_EQ(r.error_text(), b.error);
    for (const auto& op : logged_ops()) EXPECT_NE(op, "grant");
  }

  json device = {{"installation_id", emp.installation_id},
                 {"public_key", emp.public_key},
                 {"grant_version", 3}};
  auto granted = owner("grant", {{"device", device}, {"email", "  NHÂN.Viên@Shop.VN "}});
  ASSERT_TRUE(granted.ok()) << granted.error_text();
  json grant_op =
      json::parse(mock_log().back()["raw"].get<std::string>())["parameters"][0]["payload"];
  EXPECT_EQ(grant_op["email"], "nhân.viên@shop.vn");
  EXPECT_EQ(grant_op["expected_version"], 3);
  EXPECT_EQ(grant_op["expires_at"], 0);
  EXPECT_EQ(grant_op["device"],
            json({{"installation_id", emp.installation_id}, {"public_key", emp.public_key}}));

  // Now act as the employee's installation.
  viettel::testing::reset_device_key_state();
  store->entries.clear();
  store->entries["com.zelvik.nativeshell.viettel.v1installation-key"] =
      base64_encode(emp_key.data(), 32);
  std::filesystem::create_directories(env.data_dir);
  std::ofstream(env.data_dir / "viettel_installation_v1") << emp.installation_id;
  ASSERT_TRUE(clear_viettel_token().ok());
  auto emp_status = request("status", context_for("nhân.viên@shop.vn"));
  ASSERT_TRUE(emp_status.ok()) << emp_status.error_text() << mock_log().back().dump();
  EXPECT_EQ((*emp_status)["mst"], "0101234567");
  // The employee cannot grant further.
  auto emp_grant =
      request("grant", context_for("nhân.viên@shop.vn"), {{"device", device}, {"email", "x@y"}});
  EXPECT_EQ(emp_grant.error_text(), "Owner required");
}

TEST_F(ViettelRequestTest, OwnerRecoveryOnANewDeviceAndRecoverySetup) {
  set_up_vault();
  ASSERT_TRUE(owner("status").ok());
  // A session for another owner is not served from memory: the backend is asked.
  auto other = request("status", context_for(kOwner, "someone@else"));
  EXPECT_EQ(other.error_text(), "Wrong shop session");

  // The owner on a new installation: the vault asks for the owner's recovery.
  become_other_device();
  control({{"log", json::array()}});
  auto recovered = owner("status");
  ASSERT_TRUE(recovered.ok()) << recovered.error_text();
  EXPECT_EQ((*recovered)["template"], "tpl-1");
  EXPECT_EQ(logged_ops(),
            (std::vector<std::string>{"session", "owner-recovery", "grant", "session", "LOGIN"}));
  json grant = json::parse(mock_log()[2]["raw"].get<std::string>())["parameters"][0]["payload"];
  EXPECT_EQ(grant["expected_version"], 7);
  EXPECT_EQ(grant["email"], kOwner);
  EXPECT_NE(grant["grant_id"], grant["revision"]);

  // A vault without a recovery envelope gets one from the owner's device.
  ASSERT_TRUE(clear_viettel_token().ok());
  control({{"log", json::array()}, {"recovery_configured", false}});
  ASSERT_TRUE(owner("status").ok());
  EXPECT_EQ(logged_ops(), (std::vector<std::string>{"session", "owner-recovery-setup", "LOGIN"}));
}

TEST_F(ViettelRequestTest, RestoreComparesCallerAndOwnerAsJsonValues) {
  // A session answer in state migration_required: the caller must be the
  // owner, compared as JSON values, where an absent member equals only an
  // absent one. When they are equal the migration runs (here it finds no
  // legacy password).
  const std::string not_owner =
      "VIETTEL_NOT_CONFIGURED: Chủ shop chưa thiết lập cấu hình Viettel cho thiết bị này";
  const std::string no_password = "VIETTEL_NOT_CONFIGURED: Chủ shop cần nhập lại tài khoản Viettel";
  struct Case {
    const char* name;
    json answer;
    std::string error;
    std::vector<std::string> ops;
  } cases[] = {
      {"caller null, owner absent", {{"caller", nullptr}}, not_owner, {"register", "session"}},
      {"caller absent, owner null", {{"owner", nullptr}}, not_owner, {"register", "session"}},
      {"caller and owner differ",
       {{"caller", "e@x"}, {"owner", kOwner}},
       not_owner,
       {"register", "session"}},
      {"both absent", json::object(), no_password, {"register", "session", "legacy"}},
      {"both null",
       {{"caller", nullptr}, {"owner", nullptr}},
       no_password,
       {"register", "session", "legacy"}},
      {"both the owner",
       {{"caller", kOwner}, {"owner", kOwner}},
       no_password,
       {"register", "session", "legacy"}},
  };
  for (auto& c : cases) {
    json answer = c.answer;
    answer["status"] = "success";
    answer["state"] = "migration_required";
    control({{"log", json::array()}, {"override", {{"session", answer}}}});
    auto r = owner("restore");
    EXPECT_EQ(r.error_text(), c.error) << c.name;
    EXPECT_EQ(logged_ops(), c.ops) << c.name;
  }
  control({{"override", json::object()}});
}

TEST_F(ViettelRequestTest, SaveOnAGrantedSessionSavesNothingAndFails) {
  // A session unlocked from this device's grant holds the vault's own
  // account; save answers a failure (never success without saving), sends
  // no vault save, and the failure empties the session.
  set_up_vault();
  ASSERT_TRUE(owner("status").ok());
  ASSERT_TRUE(status()["has_token"].get<bool>());
  control({{"log", json::array()}});
  auto r = owner("save", {{"template", "tpl-2"}});
  EXPECT_EQ(r.error_text(),
            "Chưa lưu cấu hình Viettel: chủ shop cần nhập tài khoản Viettel trên thiết bị này rồi "
            "lưu.");
  for (const auto& op : logged_ops()) EXPECT_NE(op, "save");
  EXPECT_FALSE(status()["has_token"].get<bool>());
  auto after = owner("status");
  ASSERT_TRUE(after.ok()) << after.error_text();
  EXPECT_EQ((*after)["template"], "tpl-1") << "the vault holds the first save";
}

TEST_F(ViettelRequestTest, ClearDuringARequestResetsIt) {
  set_up_vault();
  ASSERT_TRUE(clear_viettel_token().ok());
  control({{"delay", {{"session", 800}}}});
  auto pending = std::async(std::launch::async, [&] { return owner("status"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(clear_viettel_token().ok());
  auto r = pending.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error_text(), "Viettel session was reset");
  EXPECT_EQ(status()["mst"], "");
  control({{"delay", json::object()}});
  EXPECT_TRUE(owner("status").ok());
}

TEST_F(ViettelRequestTest, RequestsRunOneAtATimeInArrivalOrder) {
  control({{"delay", {{"devices", 300}}}});
  std::vector<std::future<Result<json>>> pending;
  for (int i = 0; i < 3; ++i) {
    pending.push_back(std::async(std::launch::async, [this, i] {
      return owner("devices", {{"n", i}, {"op", "overwritten"}});
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (auto& p : pending) ASSERT_TRUE(p.get().ok());
  std::vector<int> order;
  for (const auto& e : mock_log()) {
    json req = json::parse(e["raw"].get<std::string>());
    const json& payload = req["parameters"][0]["payload"];
    EXPECT_EQ(payload["op"], "devices");
    order.push_back(payload["n"]);
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST_F(ViettelRequestTest, PoisonedSessionLockIsReported) {
  viettel::testing::poison_session_lock();
  EXPECT_EQ(clear_viettel_token().error_text(), "Session lock");
  EXPECT_EQ(get_viettel_status().error_text(), "Session lock");
  EXPECT_EQ(owner("save").error_text(), "Session lock");
  viettel::testing::reset_session_state();
}
