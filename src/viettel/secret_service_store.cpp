// Device-key entries in the Secret Service (gnome-keyring, KWallet...).
#include <libsecret/secret.h>

#include <cstring>

#include "runtime/secret.h"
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
    SecretService* ss = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
    if (!ss) {
      g_clear_error(&err);
      return Lookup::kFailed;
    }
    GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(attrs, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    // Locked items are unlocked when the desktop can ask the user; an entry
    // that stays locked is a store that cannot be read, not a missing entry.
    GList* items = secret_service_search_sync(
        ss, schema(), attrs,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                       SECRET_SEARCH_LOAD_SECRETS),
        nullptr, &err);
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
    g_object_unref(ss);
    return result;
  }

  bool write(const std::string& service, const std::string& account,
             const std::string& secret) override {
    GError* err = nullptr;
    // Entries of these attributes made by other tools (another schema name)
    // would otherwise survive beside the new one.
    secret_password_clear_sync(schema(), nullptr, &err, "service", service.c_str(), "account",
                               account.c_str(), nullptr);
    if (err) {
      g_clear_error(&err);
      return false;
    }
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
