#pragma once

#include "http_message.h"
#include "share_links.h"
#include "text_utils.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zavrin::devservice {

using SteadyTime = std::chrono::steady_clock::time_point;

struct Settings {
    int apiPort = 0;
    std::chrono::seconds codeCooldown{60};
    std::chrono::seconds codeLifetime{600};
    int maxCodeAttempts = 5;
    std::int64_t leaseTtlMs = 90000;
    std::int64_t renewAfterSeconds = 30;
    int connectionLimit = 2;
    // Term of a new account; 0 or less makes new accounts wait for activation.
    int memberDays = 30;
    bool leasesRequired = true;
    std::optional<std::filesystem::path> rulesDir;
    std::int64_t rulesVersion = 1;
    std::vector<RouteEntry> routes;
    int updateStatus = 204;
    std::optional<std::string> updateBody;
    std::string updateRetryAfter = "120";
    // The client build the default update offer is one step ahead of.
    std::string clientVersion = "1.0.0";
    std::int64_t clientBuild = 1;
};

inline constexpr std::string_view kLeaseHeader = "x-zavrin-connection-lease";

// All state of the development service behind one lock: accounts, codes, sessions, leases
// and the switches that tests flip through the admin interface.
class DevService {
public:
    using Printer = std::function<void(const std::string&)>;

    DevService(Settings settings, Printer print);

    // ---- the public API; `authorization` is the raw header value, possibly empty
    Reply sendCode(const std::string& body);
    Reply login(const std::string& body);
    Reply me(const std::string& authorization);
    Reply subscription(const std::string& subId);
    Reply logout(const std::string& authorization);
    Reply connection(const std::string& action, const std::string& authorization,
                     const std::string& body);
    Reply rulesFile(const std::string& name);
    Reply clientUpdate(const std::string& platform);

    // Runs before every public request: holds it while a hang is armed for its path, then
    // gives the injected failure for the path, if any.
    std::optional<Reply> gate(const std::string& path);

    // ---- admin switches
    std::optional<std::string> lastCode(const std::string& email);
    // state: active, expired, suspended, pending, over_quota; gives the member record.
    std::optional<Json> setMembership(const std::string& email, const std::string& state,
                                      std::optional<int> days, std::optional<SysTime> expiresAt);
    // Matches a route by name, key or position; gives how many routes changed.
    int setRouteWithdrawn(const Json& selector, bool withdrawn);
    Json routesJson();
    void setLeasesRequired(bool required);
    int expireLeases(const std::optional<std::string>& email);
    Json leasesJson();
    void injectFailure(std::string pathPrefix, int count, int status, std::string retryAfter,
                       std::optional<Json> body);
    void clearFailures();
    void armHang(std::string pathPrefix, int count);
    int releaseHung();
    Json hangJson();
    void setUpdate(int status, std::optional<std::string> body,
                   std::optional<std::string> retryAfter);
    int revokeSessions(const std::string& email);
    int sessionCount(const std::string& email);
    // Changes the grant of later acquires and renewals; gives the grant now in force.
    Json setGrant(std::optional<std::int64_t> leaseTtlMs,
                  std::optional<std::int64_t> renewAfterSeconds);
    void setRulesVersion(std::int64_t version);
    void clearCooldown(const std::optional<std::string>& email);

    // The public requests answered lately, oldest first, for tests to check what a client did.
    void recordRequest(const std::string& method, const std::string& path, int status,
                       const std::string& userAgent);
    Json requestsJson();
    void clearRequests();

    // Wakes every held request so that the servers can stop.
    void shutdown();

    static std::optional<std::string> normalisedEmail(const Json& value);

private:
    struct Account {
        std::string email;
        bool valid = false;
        std::string reason;
        std::optional<SysTime> expiresAt;
        std::string subId;
    };
    struct PendingCode {
        std::string code;
        SteadyTime issuedAt;
        int wrongAttempts = 0;
    };
    struct Lease {
        std::string email;
        std::string routeKey;
        SteadyTime expiresAt;
        int renewals = 0;
    };
    struct LoggedRequest {
        std::int64_t atMs; // since the service started
        std::string method;
        std::string path;
        int status;
        std::string userAgent;
    };
    struct Failure {
        std::string pathPrefix;
        int remaining = 0;
        int status = 500;
        std::string retryAfter;
        std::optional<Json> body;
    };

    Account& createAccountLocked(const std::string& email);
    Account* accountForSessionLocked(const std::string& authorization);
    Json memberJsonLocked(const Account& account) const;
    static bool canConnect(const Account& account);
    void applyMembershipLocked(Account& account, const std::string& state, std::optional<int> days,
                               std::optional<SysTime> expiresAt);
    void dropLapsedLeasesLocked(SteadyTime now);
    Reply connectionLocked(const std::string& action, const std::string& authorization,
                           const std::string& body);
    Reply grantLocked() const;
    std::string defaultUpdateDocument(const std::string& platform) const;

    std::mutex mutex_;
    std::condition_variable released_;
    Settings settings_;
    Printer print_;

    std::map<std::string, Account> accounts_;
    std::map<std::string, std::string> sessions_; // session -> email
    std::map<std::string, PendingCode> codes_;
    std::map<std::string, SteadyTime> lastSentAt_;
    std::map<std::string, std::string> lastCodes_;
    std::map<std::string, Lease> leases_; // connection identifier -> lease
    std::vector<Failure> failures_;
    std::deque<LoggedRequest> requestLog_;
    const SteadyTime started_ = std::chrono::steady_clock::now();

    std::string hangPrefix_;
    int hangRemaining_ = 0;
    int hungNow_ = 0;
    std::uint64_t releaseGeneration_ = 0;
    bool stopping_ = false;
};

} // namespace zavrin::devservice
