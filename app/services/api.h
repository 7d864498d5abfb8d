#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QSslConfiguration>
#include <QUrl>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "app/core/failures.h"
#include "app/core/leaf_config.h"
#include "app/core/member.h"
#include "app/core/scheduler.h"

namespace zavrin {

class HttpClient;

// The service's permission for one connection: renew after `renewAfter`, lapse after `ttl`
// without renewal.
struct LeaseGrant {
    std::chrono::seconds renewAfter{0};
    std::chrono::milliseconds ttl{0};

    // The bounds a grant must keep, both ends included.
    static constexpr std::int64_t kMaxTtlMs = 90'000;
    static constexpr std::int64_t kMaxRenewAfterSeconds = 90;

    bool operator==(const LeaseGrant&) const = default;
};

// What the lease calls send of a connection lease. `session` is the bearer session the lease
// was asked for with: lease calls speak only for it, never for the client's current session,
// so a sign-out or another sign-in meanwhile cannot make a renewal speak for someone else.
struct LeaseTicket {
    std::string connectionId;
    std::string session;
    std::string routeKey; // sent by acquire only
};

struct ZelvoApiOptions {
    // The platform's default trust when unset; tests trust their own CA here.
    std::optional<QSslConfiguration> tls;
};

// The app's only client of the service API. Every failure of an exchange is an ApiFailure whose
// message the screens show unchanged. All operations run on the app's event loop; several may
// be in flight at once on the one pooled HTTP client. The operations are virtual so the
// controller's tests can stand in for the service.
class ZelvoApi {
public:
    // The HTTP stack's token in the User-Agent: "Zavrin/1.0.69 (linux; qt)".
    static constexpr const char* kHttpStackToken = "qt";

    ZelvoApi(QUrl origin, Scheduler& scheduler, ZelvoApiOptions options = {});
    virtual ~ZelvoApi();
    ZelvoApi(const ZelvoApi&) = delete;
    ZelvoApi& operator=(const ZelvoApi&) = delete;

    const QUrl& origin() const { return _origin; }
    // Scheme, "://", host, and ":" with the port only when it is not the scheme's default, as
    // the membership cache stores it.
    std::string originText() const;

    // The bearer session of the signed-in account. Set by the controller and by login; cleared
    // by the controller.
    const std::optional<std::string>& session() const { return _session; }
    void setSession(std::optional<std::string> session) { _session = std::move(session); }

    // True once the server is known to speak the connection-lease protocol; never turns back.
    bool leaseProtocol() const { return _leaseProtocol; }

    // One exchange with `path` on the origin: a POST of `body` as JSON when given, else a GET;
    // `session` overrides the stored session for this exchange. Gives the body of a 2xx answer
    // as UTF-8 text; every failure is an ApiFailure.
    virtual QCoro::Task<std::string> _request(std::string path,
                                              std::optional<nlohmann::ordered_json> body = {},
                                              std::optional<std::string> session = {});
    // _request, then the answer must be a JSON object.
    virtual QCoro::Task<nlohmann::ordered_json>
    json(std::string path, std::optional<nlohmann::ordered_json> body = {},
         std::optional<std::string> session = {});

    // Opens a connection to the origin ahead of need. Never fails.
    virtual QCoro::Task<void> warm();
    // Closes the HTTP client: exchanges in flight finish, idle connections close. A later
    // request makes a fresh client.
    virtual void close();

    // Seconds until another code may be asked for. A "retryAfter" that is neither a number nor
    // null throws JsonTypeError.
    virtual QCoro::Task<std::int64_t> sendCode(std::string email);
    // The new session, also stored.
    virtual QCoro::Task<std::string> login(std::string email, std::string code);
    // A member field of the wrong JSON type throws JsonTypeError.
    virtual QCoro::Task<Member> me();
    virtual QCoro::Task<std::vector<LeafRoute>> routes(Member member);
    virtual QCoro::Task<void> logout();
    // None when the server predates leases and none is required.
    virtual QCoro::Task<std::optional<LeaseGrant>> acquireConnection(LeaseTicket lease,
                                                                     bool leaseRequired);
    virtual QCoro::Task<LeaseGrant> renewConnection(LeaseTicket lease);
    virtual QCoro::Task<void> releaseConnection(LeaseTicket lease);
    // Without an exchange: a cached member of this very origin that carries a lease version
    // turns the lease protocol on. Never fails.
    virtual void restoreLeaseProtocol(const std::string& cachedOrigin, const Member& member);

protected:
    // The pooled client, made on first use.
    HttpClient& _http();
    void _turnOnLeaseProtocol() { _leaseProtocol = true; }

private:
    QCoro::Task<LeaseGrant> _grant(std::string action, LeaseTicket lease);

    QUrl _origin;
    std::optional<std::string> _session;
    HttpClient* _client = nullptr;
    bool _leaseProtocol = false;

    Scheduler& _scheduler;
    ZelvoApiOptions _options;
    // Cleared by the destructor: an exchange that ends after it must not touch this object.
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace zavrin
