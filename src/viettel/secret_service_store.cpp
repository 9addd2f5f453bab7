// Device-key entries in the Secret Service (gnome-keyring, KWallet...).
#include <libsecret/secret.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "runtime/secret.h"
#include "runtime/utf8.h"
#include "viettel/device_key.h"

namespace zelvik::viettel {

namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {"com.zelvik.nativeshell.DeviceKey",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {
                                     {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SecretSchemaAttributeType(0)},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// The bounded wait of one store call. A service that never answers would
// hold each D-Bus call for the bus's own 25 s, under the identity lock: the
// call's cancellable is cancelled once `limit` has passed without an answer.
// While the service shows the user a prompt (an unlock dialog) the clock
// stops: that wait is the user's, and it starts again when the prompt ends.
class CallDeadline {
 public:
  explicit CallDeadline(std::chrono::milliseconds limit)
      : limit_(limit),
        deadline_(Clock::now() + limit),
        cancellable_(g_cancellable_new()),
        watcher_([this] { watch(); }) {}
  ~CallDeadline() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    watcher_.join();
    g_object_unref(cancellable_);
  }
  CallDeadline(const CallDeadline&) = delete;
  CallDeadline& operator=(const CallDeadline&) = delete;

  GCancellable* cancellable() const { return cancellable_; }

  void prompt_started() {
    std::lock_guard lock(mu_);
    ++prompts_;
  }
  void prompt_ended() {
    {
      std::lock_guard lock(mu_);
      --prompts_;
      deadline_ = Clock::now() + limit_;
    }
    cv_.notify_all();
  }

 private:
  using Clock = std::chrono::steady_clock;

  void watch() {
    std::unique_lock lock(mu_);
    while (!done_) {
      if (prompts_ > 0) {
        cv_.wait(lock);
      } else if (Clock::now() >= deadline_) {
        g_cancellable_cancel(cancellable_);
        return;
      } else {
        cv_.wait_until(lock, deadline_);
      }
    }
  }

  const std::chrono::milliseconds limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  Clock::time_point deadline_;
  int prompts_ = 0;
  bool done_ = false;
  GCancellable* cancellable_;
  std::thread watcher_;
};

// The Secret Service proxy of one call: libsecret's own, whose prompt steps
// tell the call's deadline when a prompt is up.
struct BoundedService {
  SecretService parent;
};
struct BoundedServiceClass {
  SecretServiceClass parent_class;
};

G_DEFINE_TYPE(BoundedService, bounded_service, SECRET_TYPE_SERVICE)

constexpr const char* kDeadlineKey = "zelvik-call-deadline";

CallDeadline* deadline_of(SecretService* self) {
  return static_cast<CallDeadline*>(g_object_get_data(G_OBJECT(self), kDeadlineKey));
}

SecretServiceClass* parent_class() { return SECRET_SERVICE_CLASS(bounded_service_parent_class); }

GVariant* prompt_sync(SecretService* self, SecretPrompt* prompt, GCancellable* cancellable,
                      const GVariantType* return_type, GError** error) {
  CallDeadline* d = deadline_of(self);
  if (d) d->prompt_started();
  GVariant* r = parent_class()->prompt_sync(self, prompt, cancellable, return_type, error);
  if (d) d->prompt_ended();
  return r;
}

struct PromptCall {
  CallDeadline* deadline;
  GAsyncReadyCallback callback;
  gpointer user_data;
};

void prompt_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<PromptCall*>(data);
  if (call->deadline) call->deadline->prompt_ended();
  call->callback(source, result, call->user_data);
  delete call;
}

void prompt_async(SecretService* self, SecretPrompt* prompt, const GVariantType* return_type,
                  GCancellable* cancellable, GAsyncReadyCallback callback, gpointer user_data) {
  CallDeadline* d = deadline_of(self);
  if (d) d->prompt_started();
  parent_class()->prompt_async(self, prompt, return_type, cancellable, prompt_done,
                               new PromptCall{d, callback, user_data});
}

void bounded_service_class_init(BoundedServiceClass* klass) {
  auto* service = SECRET_SERVICE_CLASS(klass);
  service->prompt_sync = prompt_sync;
  service->prompt_async = prompt_async;
}

void bounded_service_init(BoundedService*) {}

// A session with the Secret Service for one call, or null when it does not
// answer in time or is not there.
SecretService* open_service(CallDeadline& deadline) {
  GError* err = nullptr;
  SecretService* ss =
      secret_service_open_sync(bounded_service_get_type(), nullptr, SECRET_SERVICE_OPEN_SESSION,
                               deadline.cancellable(), &err);
  g_clear_error(&err);
  if (ss) g_object_set_data(G_OBJECT(ss), kDeadlineKey, &deadline);
  return ss;
}

// Ends the call's use of the proxy: it no longer points at the deadline.
void close_service(SecretService* ss) {
  g_object_set_data(G_OBJECT(ss), kDeadlineKey, nullptr);
  g_object_unref(ss);
}

GHashTable* attributes(const std::string& service, const std::string& account) {
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(attrs, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  return attrs;
}

class SecretServiceStore final : public KeyStore {
 public:
  explicit SecretServiceStore(std::chrono::milliseconds wait) : wait_(wait) {}

  bool open_entry(const std::string& service, const std::string& account) override {
    // Attribute values travel as D-Bus strings: they must be valid UTF-8 and
    // hold no NUL. Without a session bus there is no store to talk to.
    for (const std::string* s : {&service, &account}) {
      if (s->empty() || s->find('\0') != std::string::npos || !is_valid_utf8(*s)) {
        return false;
      }
    }
    CallDeadline deadline(wait_);
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, deadline.cancellable(), &err);
    if (!bus) {
      g_clear_error(&err);
      return false;
    }
    g_object_unref(bus);
    return true;
  }

  Lookup read(const std::string& service, const std::string& account,
              std::string& secret) override {
    CallDeadline deadline(wait_);
    SecretService* ss = open_service(deadline);
    if (!ss) return Lookup::kFailed;
    GHashTable* attrs = attributes(service, account);
    // Locked items are unlocked when the desktop can ask the user; an entry
    // that stays locked is a store that cannot be read, not a missing entry.
    GError* err = nullptr;
    GList* items = secret_service_search_sync(
        ss, schema(), attrs,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                       SECRET_SEARCH_LOAD_SECRETS),
        deadline.cancellable(), &err);
    g_hash_table_unref(attrs);
    Lookup result = Lookup::kNotFound;
    if (err) {
      g_clear_error(&err);
      result = Lookup::kFailed;
    } else {
      for (GList* l = items; l; l = l->next) {
        auto* item = static_cast<SecretItem*>(l->data);
        SecretValue* value = secret_item_get_secret(item);
        const gchar* text = value ? secret_value_get_text(value) : nullptr;
        if (text && result != Lookup::kFound) {
          secret.assign(text);
          result = Lookup::kFound;
        } else if (result == Lookup::kNotFound) {
          result = Lookup::kFailed;  // locked, or a secret that is not text
        }
        if (value) secret_value_unref(value);  // libsecret zeroes its buffer when freed
      }
    }
    g_list_free_full(items, g_object_unref);
    close_service(ss);
    return result;
  }

  bool write(const std::string& service, const std::string& account,
             const std::string& secret) override {
    CallDeadline deadline(wait_);
    SecretService* ss = open_service(deadline);
    if (!ss) return false;
    GHashTable* attrs = attributes(service, account);
    GError* err = nullptr;
    // Entries of these attributes made by other tools (another schema name)
    // would otherwise survive beside the new one.
    secret_service_clear_sync(ss, schema(), attrs, deadline.cancellable(), &err);
    bool ok = !err;
    g_clear_error(&err);
    if (ok) {
      SecretValue* value = secret_value_new(secret.c_str(), -1, "text/plain");
      ok = secret_service_store_sync(ss, schema(), attrs, SECRET_COLLECTION_DEFAULT,
                                     "Zelvik Viettel device key", value, deadline.cancellable(),
                                     &err);
      secret_value_unref(value);  // zeroed when freed
      g_clear_error(&err);
    }
    g_hash_table_unref(attrs);
    close_service(ss);
    return ok;
  }

 private:
  std::chrono::milliseconds wait_;
};

}  // namespace

std::unique_ptr<KeyStore> make_secret_service_store(std::chrono::milliseconds wait) {
  return std::make_unique<SecretServiceStore>(wait);
}

}  // namespace zelvik::viettel
