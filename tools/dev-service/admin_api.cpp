#include "http_glue.h"

#include <algorithm>
#include <climits>

namespace zavrin::devservice {

namespace {

using Request = HttpRequest;

struct AdminError {
    std::string message;
};

Json requestObject(const Request& request) {
    if (trim(request.body).empty()) {
        return Json::object();
    }
    Json value = Json::parse(request.body, nullptr, false);
    if (value.is_discarded() || !value.is_object()) {
        throw AdminError{"body must be a JSON object"};
    }
    return value;
}

std::string requiredEmail(const Json& body) {
    const auto email = DevService::normalisedEmail(body.value("email", Json()));
    if (!email) {
        throw AdminError{"\"email\" must be an e-mail address"};
    }
    return *email;
}

std::optional<std::string> optionalEmail(const Json& body) {
    if (!body.contains("email") || body["email"].is_null()) {
        return std::nullopt;
    }
    return requiredEmail(body);
}

std::string pathMember(const Json& body, const std::string& fallback) {
    if (!body.contains("path")) {
        return fallback;
    }
    if (!body["path"].is_string() ||
        (!body["path"].get<std::string>().empty() && body["path"].get<std::string>()[0] != '/')) {
        throw AdminError{"\"path\" must be empty or begin with \"/\""};
    }
    return body["path"].get<std::string>();
}

// "retryAfter" as text (sent verbatim, so HTTP dates and junk can be tested) or a number.
std::optional<std::string> retryAfterMember(const Json& body) {
    if (!body.contains("retryAfter") || body["retryAfter"].is_null()) {
        return std::nullopt;
    }
    const Json& value = body["retryAfter"];
    if (value.is_string()) {
        // Any junk may be tried, but nothing that would end the header line.
        const auto text = value.get<std::string>();
        if (std::any_of(text.begin(), text.end(), [](char c) {
                const auto u = static_cast<unsigned char>(c);
                return (u < 0x20 && u != '\t') || u == 0x7f;
            })) {
            throw AdminError{"\"retryAfter\" must not hold control characters"};
        }
        return text;
    }
    if (value.is_number_integer()) {
        return std::to_string(value.get<std::int64_t>());
    }
    throw AdminError{"\"retryAfter\" must be text or an integer"};
}

// An integer member within bounds, or nothing when absent. The JSON reader keeps large
// non-negative numbers unsigned; those past the signed range are out of every range here.
std::optional<std::int64_t> wideIntegerMember(const Json& body, const char* key, std::int64_t low,
                                              std::int64_t high) {
    if (!body.contains(key)) {
        return std::nullopt;
    }
    const Json& value = body[key];
    const bool fits = value.is_number_integer() &&
                      (!value.is_number_unsigned() ||
                       value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX));
    if (!fits || value.get<std::int64_t>() < low || value.get<std::int64_t>() > high) {
        throw AdminError{"\"" + std::string(key) + "\" must be an integer from " +
                         std::to_string(low) + " to " + std::to_string(high)};
    }
    return value.get<std::int64_t>();
}

int integerMember(const Json& body, const char* key, int fallback, int low, int high) {
    return static_cast<int>(wideIntegerMember(body, key, low, high).value_or(fallback));
}

// Runs one admin call; bad input becomes a 400 with the reason, never a crash.
template <typename Handler> auto admin(Handler handler) {
    return [handler](const Request& request) {
        try {
            return handler(request);
        } catch (const AdminError& error) {
            return Reply::json(400, Json{{"error", error.message}});
        } catch (const Json::exception& error) {
            return Reply::json(400, Json{{"error", error.what()}});
        }
    };
}

} // namespace

void installAdminApi(HttpServer& server, DevService& service) {
    server.get("/admin/code", admin([&service](const Request& request) {
                   const auto email = DevService::normalisedEmail(Json(request.param("email")));
                   const auto code = email ? service.lastCode(*email) : std::nullopt;
                   if (!code) {
                       return Reply::json(404, Json{{"error", "no code sent to that address"}});
                   }
                   return Reply::json(200, Json{{"email", *email}, {"code", *code}});
               }));

    server.post("/admin/codes/cooldown/clear", admin([&service](const Request& request) {
                    service.clearCooldown(optionalEmail(requestObject(request)));
                    return Reply::json(200, Json::object());
                }));

    server.post("/admin/membership", admin([&service](const Request& request) {
                    const Json body = requestObject(request);
                    const std::string email = requiredEmail(body);
                    const std::string state = body.value("state", std::string("active"));
                    std::optional<int> days;
                    if (body.contains("days")) {
                        days = integerMember(body, "days", 30, -36500, 36500);
                    }
                    std::optional<SysTime> expiresAt;
                    if (body.contains("expiresAt")) {
                        expiresAt = body["expiresAt"].is_string()
                                        ? parseIsoUtc(body["expiresAt"].get<std::string>())
                                        : std::nullopt;
                        if (!expiresAt) {
                            throw AdminError{"\"expiresAt\" must be like 2030-01-31T00:00:00Z"};
                        }
                    }
                    const auto member = service.setMembership(email, state, days, expiresAt);
                    if (!member) {
                        throw AdminError{"\"state\" must be active, expired, suspended, "
                                         "pending or over_quota"};
                    }
                    return Reply::json(200, *member);
                }));

    server.post("/admin/sessions/revoke", admin([&service](const Request& request) {
                    const int revoked =
                        service.revokeSessions(requiredEmail(requestObject(request)));
                    return Reply::json(200, Json{{"revoked", revoked}});
                }));

    server.get("/admin/sessions", admin([&service](const Request& request) {
                   const auto email = DevService::normalisedEmail(Json(request.param("email")));
                   if (!email) {
                       throw AdminError{"\"email\" must be an e-mail address"};
                   }
                   return Reply::json(
                       200, Json{{"email", *email}, {"sessions", service.sessionCount(*email)}});
               }));

    server.get("/admin/routes", admin([&service](const Request&) {
                   return Reply::json(200, service.routesJson());
               }));
    for (const bool withdraw : {true, false}) {
        server.post(withdraw ? "/admin/routes/withdraw" : "/admin/routes/restore",
                    admin([&service, withdraw](const Request& request) {
                        const Json body = requestObject(request);
                        if (withdraw && body.empty()) {
                            throw AdminError{
                                "name the route by \"name\", \"routeKey\" or \"index\""};
                        }
                        const int matched = service.setRouteWithdrawn(body, withdraw);
                        if (matched == 0) {
                            return Reply::json(404, Json{{"error", "no such route"}});
                        }
                        return Reply::json(200, Json{{"matched", matched}});
                    }));
    }

    server.post("/admin/leases/required", admin([&service](const Request& request) {
                    const Json body = requestObject(request);
                    if (!body.contains("required") || !body["required"].is_boolean()) {
                        throw AdminError{"\"required\" must be true or false"};
                    }
                    service.setLeasesRequired(body["required"].get<bool>());
                    return Reply::json(200, Json{{"required", body["required"]}});
                }));
    server.post("/admin/leases/expire", admin([&service](const Request& request) {
                    const int expired = service.expireLeases(optionalEmail(requestObject(request)));
                    return Reply::json(200, Json{{"expired", expired}});
                }));
    server.get("/admin/leases", admin([&service](const Request&) {
                   return Reply::json(200, service.leasesJson());
               }));
    server.post("/admin/leases/grant", admin([&service](const Request& request) {
                    const Json body = requestObject(request);
                    constexpr std::int64_t kMost = INT64_MAX / 1000000;
                    const auto ttl = wideIntegerMember(body, "ttlMs", 1, kMost);
                    const auto renewAfter = wideIntegerMember(body, "renewAfter", 0, kMost);
                    return Reply::json(200, service.setGrant(ttl, renewAfter));
                }));

    server.post(
        "/admin/fail", admin([&service](const Request& request) {
            const Json body = requestObject(request);
            const std::string path = pathMember(body, "/me/connection/renew");
            const int count = integerMember(body, "count", 1, 1, 1000000);
            const int status = integerMember(body, "status", 503, 100, 599);
            std::optional<Json> replyBody;
            if (body.contains("body")) {
                replyBody = body["body"];
            }
            service.injectFailure(path, count, status, retryAfterMember(body).value_or(""),
                                  replyBody);
            return Reply::json(200, Json{{"path", path}, {"count", count}, {"status", status}});
        }));
    server.post("/admin/fail/clear", admin([&service](const Request&) {
                    service.clearFailures();
                    return Reply::json(200, Json::object());
                }));

    server.post("/admin/hang", admin([&service](const Request& request) {
                    const Json body = requestObject(request);
                    service.armHang(pathMember(body, ""), integerMember(body, "count", 1, 1, 64));
                    return Reply::json(200, service.hangJson());
                }));
    server.post("/admin/hang/release", admin([&service](const Request&) {
                    return Reply::json(200, Json{{"released", service.releaseHung()}});
                }));
    server.get("/admin/hang",
               admin([&service](const Request&) { return Reply::json(200, service.hangJson()); }));

    server.post("/admin/updates", admin([&service](const Request& request) {
                    const Json body = requestObject(request);
                    const int status = integerMember(body, "status", 200, 100, 599);
                    std::optional<std::string> document;
                    if (body.contains("document")) {
                        document = body["document"].dump();
                    } else if (body.contains("body")) {
                        if (!body["body"].is_string()) {
                            throw AdminError{"\"body\" must be text"};
                        }
                        document = body["body"].get<std::string>();
                    }
                    service.setUpdate(status, document, retryAfterMember(body));
                    return Reply::json(200, Json{{"status", status}});
                }));

    server.post("/admin/rules", admin([&service](const Request& request) {
                    const Json body = requestObject(request);
                    if (!body.contains("version") || !body["version"].is_number_integer()) {
                        throw AdminError{"\"version\" must be an integer"};
                    }
                    service.setRulesVersion(body["version"].get<std::int64_t>());
                    return Reply::json(200, Json{{"version", body["version"]}});
                }));

    server.get("/admin/requests", admin([&service](const Request&) {
                   return Reply::json(200, service.requestsJson());
               }));
    server.post("/admin/requests/clear", admin([&service](const Request&) {
                    service.clearRequests();
                    return Reply::json(200, Json::object());
                }));

    server.get("/generate_204", [](const Request&) { return Reply::empty(204); });

    server.setFinisher([](const HttpRequest*, Reply& reply) { fillJsonError(reply); });
}

} // namespace zavrin::devservice
