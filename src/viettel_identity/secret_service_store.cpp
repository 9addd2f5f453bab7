// Device-key entries in the Secret Service (gnome-keyring, KWallet...).
#include <libsecret/secret.h>

#include <cstring>

#include "runtime/secret.h"
#include "viettel_identity/device_key.h"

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

class SecretServiceStore final : public KeyStore {
 public:
  bool open_entry(const std::string& service, const std::string& account) override {
    // Attribute values travel as D-Bus strings: they must be valid UTF-8 and
    // hold no NUL. Without a session bus there is no store to talk to.
    for (const std::string* s : {&service, &account}) {
      if (s->empty() || s->find('\0') != std::string::npos ||
          !g_utf8_validate(s->data(), static_cast<gssize>(s->size()), nullptr)) {
        return false;
      }
    }
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) {
      g_clear_error(&err);
      return false;
    }
    g_object_unref(bus);
    return true;
  }

  Lookup read(const std::string& service, const std::string& account,
              std::string& secret) override {
    GError* err = nullptr;
    gchar* found = secret_password_lookup_sync(schema(), nullptr, &err, "service", service.c_str(),
                                               "account", account.c_str(), nullptr);
    if (err) {
      g_clear_error(&err);
      if (found) secret_password_free(found);
      return Lookup::kFailed;
    }
    if (!found) return Lookup::kNotFound;
    secret.assign(found);
    secret_password_free(found);  // zeroes the returned copy before freeing it
    return Lookup::kFound;
  }

  bool write(const std::string& service, const std::string& account,
             const std::string& secret) override {
    GError* err = nullptr;
    gboolean ok = secret_password_store_sync(
        schema(), SECRET_COLLECTION_DEFAULT, "Zelvik Viettel device key", secret.c_str(), nullptr,
        &err, "service", service.c_str(), "account", account.c_str(), nullptr);
    if (err) g_clear_error(&err);
    return ok;
  }
};

}  // namespace

std::unique_ptr<KeyStore> make_secret_service_store() {
  return std::make_unique<SecretServiceStore>();
}

}  // namespace zelvik::viettel
