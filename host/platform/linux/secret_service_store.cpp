#include "host/platform/linux/secret_service_store.h"

#include <string>

#include <libsecret/secret.h>

namespace zavrin {

namespace {

const SecretSchema* Schema() {
    static const SecretSchema schema = {"com.zavrin.MemberSession",
                                        SECRET_SCHEMA_NONE,
                                        {
                                            {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        },
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    return &schema;
}

const std::string kTarget(kSessionCredentialName);

} // namespace

SecretStore::Result SecretServiceStore::Read(std::string& out) {
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(Schema(), nullptr, &error, "target",
                                                            kTarget.c_str(), nullptr);
    if (error) {
        g_error_free(error);
        return Result::Failed;
    }
    if (!value) {
        return Result::NotFound;
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    out.assign(bytes, length);
    secret_value_unref(value);
    return Result::Ok;
}

SecretStore::Result SecretServiceStore::Write(std::string_view secret) {
    SecretValue* value =
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    GError* error = nullptr;
    const gboolean stored = secret_password_store_binary_sync(
        Schema(), SECRET_COLLECTION_DEFAULT, kTarget.c_str(), value, nullptr, &error, "target",
        kTarget.c_str(), nullptr);
    secret_value_unref(value);
    if (error) {
        g_error_free(error);
        return Result::Failed;
    }
    return stored ? Result::Ok : Result::Failed;
}

SecretStore::Result SecretServiceStore::Delete() {
    GError* error = nullptr;
    const gboolean removed =
        secret_password_clear_sync(Schema(), nullptr, &error, "target", kTarget.c_str(), nullptr);
    if (error) {
        g_error_free(error);
        return Result::Failed;
    }
    return removed ? Result::Ok : Result::NotFound;
}

} // namespace zavrin
