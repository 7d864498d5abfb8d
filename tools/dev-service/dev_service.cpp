#include "dev_service.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>

#include <fstream>
#include <regex>
#include <sstream>

namespace zavrin::devservice {

namespace {

constexpr std::string_view kSessionExpired = "登录已失效，请重新登录";
constexpr std::string_view kBadRequest = "请求格式错误";
constexpr std::string_view kWrongCode = "验证码错误，请重试";

const std::array<std::string_view, 2> kRuleFileNames = {"geosite-cn.srs", "geoip-cn.srs"};

std::optional<Json> parseObject(const std::string& body) {
    Json value = Json::parse(body, nullptr, false);
    if (value.is_discarded() || !value.is_object()) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::string> stringMember(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

// The session from "Bearer <48 hex>"; the scheme word is case-insensitive as in HTTP.
std::optional<std::string> bearerSession(const std::string& authorization) {
    constexpr std::string_view scheme = "bearer ";
    if (authorization.size() <= scheme.size() ||
        asciiLower(authorization.substr(0, scheme.size())) != scheme) {
        return std::nullopt;
    }
    std::string session(trim(std::string_view(authorization).substr(scheme.size())));
    if (!isLowerHex(session, 48)) {
        return std::nullopt;
    }
    return session;
}

std::optional<std::string> readFile(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool isRuleFileName(const std::string& name) {
    static const std::regex pattern("^[A-Za-z0-9._-]{1,128}$");
    return name != "." && name != ".." && std::regex_match(name, pattern);
}

// The page a web framework without the lease routes gives for an unknown POST; the client
// recognises a lease-less server by it.
Reply legacyNotFound(const std::string& action) {
    Reply reply;
    reply.status = 404;
    reply.contentType = "text/html; charset=utf-8";
    reply.headers.emplace_back("Content-Security-Policy", "default-src 'none'");
    reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
    reply.body = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                 "<title>Error</title>\n</head>\n<body>\n<pre>Cannot POST /me/connection/" +
                 action + "</pre>\n</body>\n</html>\n";
    return reply;
}

std::string nextVersion(const std::string& version) {
    const auto dot = version.rfind('.');
    if (dot == std::string::npos) {
        return version + ".1";
    }
    return version.substr(0, dot + 1) + std::to_string(std::stoll(version.substr(dot + 1)) + 1);
}

} // namespace

DevService::DevService(Settings settings, Printer print)
    : settings_(std::move(settings)), print_(std::move(print)) {}

std::optional<std::string> DevService::normalisedEmail(const Json& value) {
    if (!value.is_string()) {
        return std::nullopt;
    }
    const std::string email = asciiLower(trim(value.get_ref<const std::string&>()));
    const auto at = email.find('@');
    if (email.size() < 3 || email.size() > 254 || at == std::string::npos || at == 0 ||
        at + 1 == email.size() || email.find('@', at + 1) != std::string::npos) {
        return std::nullopt;
    }
    for (char c : email) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f) {
            return std::nullopt;
        }
    }
    return email;
}

// ---------------------------------------------------------------- sign-in

Reply DevService::sendCode(const std::string& body) {
    const auto request = parseObject(body);
    if (!request) {
        return Reply::error(400, kBadRequest);
    }
    const auto email = normalisedEmail(request->value("email", Json()));
    if (!email) {
        return Reply::error(400, "邮箱地址无效");
    }
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (const auto sent = lastSentAt_.find(*email); sent != lastSentAt_.end()) {
        const auto waited = now - sent->second;
        if (waited < settings_.codeCooldown) {
            const auto left =
                std::chrono::ceil<std::chrono::seconds>(settings_.codeCooldown - waited);
            const auto seconds = std::max<std::int64_t>(1, left.count());
            Reply reply = Reply::json(
                429, Json{{"error", "验证码发送过于频繁，请稍后重试"}, {"retryAfter", seconds}});
            reply.headers.emplace_back("retry-after", std::to_string(seconds));
            return reply;
        }
    }
    const std::string code = randomDigits(6);
    codes_[*email] = PendingCode{code, now, 0};
    lastSentAt_[*email] = now;
    lastCodes_[*email] = code;
    print_("code for " + *email + ": " + code);
    return Reply::json(200, Json{{"retryAfter", settings_.codeCooldown.count()}});
}

Reply DevService::login(const std::string& body) {
    const auto request = parseObject(body);
    if (!request) {
        return Reply::error(400, kBadRequest);
    }
    const auto email = normalisedEmail(request->value("email", Json()));
    if (!email) {
        return Reply::error(400, "邮箱地址无效");
    }
    const auto code = stringMember(*request, "code");
    std::lock_guard lock(mutex_);
    const auto pending = codes_.find(*email);
    if (pending == codes_.end()) {
        return Reply::error(400, kWrongCode);
    }
    const bool expired =
        std::chrono::steady_clock::now() - pending->second.issuedAt > settings_.codeLifetime;
    const std::string& expected = pending->second.code;
    const bool matches = code && code->size() == expected.size() &&
                         CRYPTO_memcmp(code->data(), expected.data(), expected.size()) == 0;
    if (expired || !matches) {
        // A code survives only a few guesses; after that the address needs a new one.
        if (expired || ++pending->second.wrongAttempts >= settings_.maxCodeAttempts) {
            codes_.erase(pending);
        }
        return Reply::error(400, kWrongCode);
    }
    codes_.erase(pending);
    if (accounts_.find(*email) == accounts_.end()) {
        createAccountLocked(*email);
    }
    std::string session = randomHex(24);
    sessions_[session] = *email;
    return Reply::json(200, Json{{"session", session}});
}

Reply DevService::logout(const std::string& authorization) {
    std::lock_guard lock(mutex_);
    // Signing out twice is harmless, so an unknown session is not an error here.
    if (const auto session = bearerSession(authorization)) {
        sessions_.erase(*session);
    }
    return Reply::json(200, Json::object());
}

// ---------------------------------------------------------------- membership and routes

DevService::Account& DevService::createAccountLocked(const std::string& email) {
    Account account;
    account.email = email;
    std::string subId;
    do {
        subId = randomHex(16);
    } while (std::any_of(accounts_.begin(), accounts_.end(),
                         [&](const auto& entry) { return entry.second.subId == subId; }));
    account.subId = subId;
    if (settings_.memberDays > 0) {
        applyMembershipLocked(account, "active", settings_.memberDays, std::nullopt);
    } else {
        applyMembershipLocked(account, "pending", std::nullopt, std::nullopt);
    }
    return accounts_[email] = std::move(account);
}

DevService::Account* DevService::accountForSessionLocked(const std::string& authorization) {
    const auto session = bearerSession(authorization);
    if (!session) {
        return nullptr;
    }
    const auto owner = sessions_.find(*session);
    if (owner == sessions_.end()) {
        return nullptr;
    }
    const auto account = accounts_.find(owner->second);
    return account == accounts_.end() ? nullptr : &account->second;
}

bool DevService::canConnect(const Account& account) {
    return account.valid && account.expiresAt &&
           *account.expiresAt > std::chrono::system_clock::now();
}

Json DevService::memberJsonLocked(const Account& account) const {
    Json member;
    member["email"] = account.email;
    member["valid"] = account.valid;
    if (settings_.leasesRequired) {
        member["connectionLeaseVersion"] = 1;
    }
    member["reason"] = account.reason;
    member["expiresAt"] = account.expiresAt ? Json(isoUtc(*account.expiresAt)) : Json(nullptr);
    member["subUrl"] = "/sub/" + account.subId;
    return member;
}

void DevService::applyMembershipLocked(Account& account, const std::string& state,
                                       std::optional<int> days, std::optional<SysTime> expiresAt) {
    using namespace std::chrono;
    const auto now = system_clock::now();
    if (state == "active") {
        account.valid = true;
        account.reason = "active";
        account.expiresAt = expiresAt ? *expiresAt : now + hours(24) * days.value_or(30);
    } else if (state == "expired") {
        account.valid = false;
        account.reason = "expired";
        account.expiresAt = expiresAt ? *expiresAt : now - hours(24);
    } else if (state == "suspended") {
        account.valid = false;
        account.reason = "disabled";
        if (expiresAt) {
            account.expiresAt = expiresAt;
        }
    } else if (state == "over_quota") {
        account.valid = false;
        account.reason = "over_quota";
        if (expiresAt) {
            account.expiresAt = expiresAt;
        }
    } else { // pending
        account.valid = false;
        account.reason = "pending_activation";
        account.expiresAt = expiresAt;
    }
}

Reply DevService::me(const std::string& authorization) {
    std::lock_guard lock(mutex_);
    const Account* account = accountForSessionLocked(authorization);
    if (!account) {
        return Reply::error(401, kSessionExpired);
    }
    return Reply::json(200, memberJsonLocked(*account));
}

Reply DevService::subscription(const std::string& subId) {
    std::lock_guard lock(mutex_);
    const auto account = std::find_if(accounts_.begin(), accounts_.end(), [&](const auto& entry) {
        return entry.second.subId == subId;
    });
    if (!isLowerHex(subId, 32) || account == accounts_.end()) {
        return Reply::error(404, "订阅不存在");
    }
    if (!canConnect(account->second)) {
        return Reply::error(403, "请先开通或续期会员");
    }
    Reply reply;
    reply.body = subscriptionBody(settings_.routes);
    reply.contentType = "text/plain; charset=utf-8";
    return reply;
}

// ---------------------------------------------------------------- connection leases

Reply DevService::connection(const std::string& action, const std::string& authorization,
                             const std::string& body) {
    std::lock_guard lock(mutex_);
    if (!settings_.leasesRequired) {
        return legacyNotFound(action);
    }
    Reply reply = connectionLocked(action, authorization, body);
    reply.headers.emplace_back(kLeaseHeader, "1");
    return reply;
}

void DevService::dropLapsedLeasesLocked(SteadyTime now) {
    std::erase_if(leases_, [&](const auto& entry) { return entry.second.expiresAt <= now; });
}

Reply DevService::grantLocked() const {
    return Reply::json(200, Json{{"leaseTtlMs", settings_.leaseTtlMs},
                                 {"renewAfterSeconds", settings_.renewAfterSeconds}});
}

Reply DevService::connectionLocked(const std::string& action, const std::string& authorization,
                                   const std::string& body) {
    if (action != "acquire" && action != "renew" && action != "release") {
        return Reply::error(404, "接口不存在");
    }
    const Account* account = accountForSessionLocked(authorization);
    if (!account) {
        return Reply::error(401, kSessionExpired);
    }
    const auto request = parseObject(body);
    const auto connectionId = request ? stringMember(*request, "connectionId") : std::nullopt;
    if (!connectionId || !isLowerHex(*connectionId, 16)) {
        return Reply::error(400, kBadRequest);
    }
    const auto now = std::chrono::steady_clock::now();
    dropLapsedLeasesLocked(now);
    auto lease = leases_.find(*connectionId);
    const bool ours = lease != leases_.end() && lease->second.email == account->email;

    if (action == "release") {
        if (ours) {
            leases_.erase(lease);
        }
        return Reply::json(200, Json{{"released", ours}});
    }

    const auto routeOffered = [&](const std::string& key) {
        return std::any_of(settings_.routes.begin(), settings_.routes.end(),
                           [&](const RouteEntry& r) { return !r.withdrawn && r.routeKey == key; });
    };
    const auto ttl = std::chrono::milliseconds(settings_.leaseTtlMs);

    if (action == "acquire") {
        const auto routeKey = stringMember(*request, "routeKey");
        if (!routeKey || !isLowerHex(*routeKey, 64)) {
            return Reply::error(400, kBadRequest);
        }
        if (!canConnect(*account)) {
            return Reply::error(403, "当前会员状态不允许连接");
        }
        if (!routeOffered(*routeKey)) {
            return Reply::json(403,
                               Json{{"code", "route_unavailable"}, {"error", "当前线路已不可用"}});
        }
        if (lease != leases_.end() && !ours) {
            return Reply::error(409, "连接标识已被其他账号占用");
        }
        const auto held = std::count_if(leases_.begin(), leases_.end(), [&](const auto& entry) {
            return entry.second.email == account->email && entry.first != *connectionId;
        });
        if (held >= settings_.connectionLimit) {
            return Reply::error(409, "已达同时连接上限");
        }
        leases_[*connectionId] = Lease{account->email, *routeKey, now + ttl};
        return grantLocked();
    }

    // renew
    if (!ours) {
        return Reply::error(410, "连接授权已到期");
    }
    if (!canConnect(*account)) {
        leases_.erase(lease);
        return Reply::error(403, "当前会员状态不允许连接");
    }
    if (!routeOffered(lease->second.routeKey)) {
        leases_.erase(lease);
        return Reply::json(403, Json{{"code", "route_unavailable"}, {"error", "当前线路已不可用"}});
    }
    lease->second.expiresAt = now + ttl;
    ++lease->second.renewals;
    return grantLocked();
}

// ---------------------------------------------------------------- rules and updates

Reply DevService::rulesFile(const std::string& name) {
    std::optional<std::filesystem::path> dir;
    std::int64_t version = 0;
    {
        std::lock_guard lock(mutex_);
        dir = settings_.rulesDir;
        version = settings_.rulesVersion;
    }
    if (!dir || !isRuleFileName(name)) {
        return Reply::error(404, "规则文件不存在");
    }
    if (const auto content = readFile(*dir / name)) {
        Reply reply;
        reply.body = *content;
        reply.contentType =
            name == "manifest.json" ? "application/json" : "application/octet-stream";
        return reply;
    }
    if (name != "manifest.json") {
        return Reply::error(404, "规则文件不存在");
    }
    // Without a manifest of its own the folder's two rule files are published as they are.
    Json files = Json::object();
    for (const auto fileName : kRuleFileNames) {
        const auto content = readFile(*dir / std::string(fileName));
        if (!content) {
            return Reply::error(404, "规则文件不存在");
        }
        files[std::string(fileName)] =
            Json{{"url", fileName}, {"sha256", sha256Hex(*content)}, {"size", content->size()}};
    }
    return Reply::json(200, Json{{"schema", 1}, {"version", version}, {"files", files}});
}

std::string DevService::defaultUpdateDocument(const std::string& platform) const {
    const std::string version = nextVersion(settings_.clientVersion);
    const std::string file = platform == "windows" ? "zavrin-" + version + "-setup.exe"
                                                   : "zavrin_" + version + "_amd64.deb";
    Json document;
    document["version"] = version;
    document["build"] = settings_.clientBuild + 1;
    document["url"] =
        "https://127.0.0.1:" + std::to_string(settings_.apiPort) + "/downloads/" + file;
    document["notes"] = "开发服务提供的测试更新。";
    return document.dump();
}

Reply DevService::clientUpdate(const std::string& platform) {
    if (platform != "windows" && platform != "linux") {
        return Reply::error(404, "没有该平台的更新");
    }
    std::lock_guard lock(mutex_);
    const int status = settings_.updateStatus;
    if (status == 200) {
        Reply reply;
        reply.body = settings_.updateBody ? *settings_.updateBody : defaultUpdateDocument(platform);
        reply.contentType = "application/json";
        return reply;
    }
    if (status == 204 || status == 304) {
        return Reply::empty(status);
    }
    Reply reply = Reply::error(status, "暂时无法获取更新信息");
    if ((status == 429 || status == 503) && !settings_.updateRetryAfter.empty()) {
        reply.headers.emplace_back("retry-after", settings_.updateRetryAfter);
    }
    if (status >= 300 && status < 400) {
        reply.headers.emplace_back("location", "/client-updates/moved/" + platform + ".json");
    }
    return reply;
}

// ---------------------------------------------------------------- gate: hangs and failures

std::optional<Reply> DevService::gate(const std::string& path) {
    std::unique_lock lock(mutex_);
    if (hangRemaining_ > 0 && path.starts_with(hangPrefix_)) {
        --hangRemaining_;
        ++hungNow_;
        const auto generation = releaseGeneration_;
        released_.wait(lock, [&] { return stopping_ || releaseGeneration_ != generation; });
        --hungNow_;
    }
    for (auto it = failures_.begin(); it != failures_.end(); ++it) {
        if (!path.starts_with(it->pathPrefix)) {
            continue;
        }
        Reply reply = it->body ? Reply::json(it->status, *it->body)
                               : Reply::error(it->status, "服务暂时不可用，请稍后重试");
        if (it->status == 204 || it->status == 304) {
            reply = Reply::empty(it->status);
        }
        if (!it->retryAfter.empty()) {
            reply.headers.emplace_back("retry-after", it->retryAfter);
        }
        if (path.starts_with("/me/connection/") && settings_.leasesRequired) {
            reply.headers.emplace_back(kLeaseHeader, "1");
        }
        if (--it->remaining <= 0) {
            failures_.erase(it);
        }
        return reply;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- admin switches

std::optional<std::string> DevService::lastCode(const std::string& email) {
    std::lock_guard lock(mutex_);
    const auto it = lastCodes_.find(email);
    if (it == lastCodes_.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::optional<Json> DevService::setMembership(const std::string& email, const std::string& state,
                                              std::optional<int> days,
                                              std::optional<SysTime> expiresAt) {
    static const std::array<std::string_view, 5> states = {"active", "expired", "suspended",
                                                           "pending", "over_quota"};
    if (std::find(states.begin(), states.end(), state) == states.end()) {
        return std::nullopt;
    }
    std::lock_guard lock(mutex_);
    auto it = accounts_.find(email);
    Account& account = it == accounts_.end() ? createAccountLocked(email) : it->second;
    applyMembershipLocked(account, state, days, expiresAt);
    return memberJsonLocked(account);
}

int DevService::setRouteWithdrawn(const Json& selector, bool withdrawn) {
    std::lock_guard lock(mutex_);
    int changed = 0; // routes matched, whether or not they were already in that state
    for (std::size_t i = 0; i < settings_.routes.size(); ++i) {
        RouteEntry& route = settings_.routes[i];
        bool match = false;
        if (selector.is_object() && selector.empty()) {
            match = true;
        } else if (selector.contains("name")) {
            match = selector["name"] == route.name;
        } else if (selector.contains("routeKey")) {
            match = selector["routeKey"] == route.routeKey;
        } else if (selector.contains("index")) {
            match = selector["index"].is_number_integer() &&
                    selector["index"].get<std::int64_t>() == static_cast<std::int64_t>(i);
        }
        if (match) {
            route.withdrawn = withdrawn;
            ++changed;
        }
    }
    return changed;
}

Json DevService::routesJson() {
    std::lock_guard lock(mutex_);
    Json list = Json::array();
    for (const auto& route : settings_.routes) {
        list.push_back(Json{{"name", route.name},
                            {"routeKey", route.routeKey},
                            {"link", route.link},
                            {"withdrawn", route.withdrawn}});
    }
    return list;
}

void DevService::setLeasesRequired(bool required) {
    std::lock_guard lock(mutex_);
    settings_.leasesRequired = required;
}

int DevService::expireLeases(const std::optional<std::string>& email) {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::erase_if(
        leases_, [&](const auto& entry) { return !email || entry.second.email == *email; }));
}

Json DevService::leasesJson() {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    dropLapsedLeasesLocked(now);
    Json list = Json::array();
    for (const auto& [id, lease] : leases_) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(lease.expiresAt - now);
        list.push_back(Json{{"connectionId", id},
                            {"email", lease.email},
                            {"routeKey", lease.routeKey},
                            {"remainingMs", left.count()},
                            {"renewals", lease.renewals}});
    }
    return list;
}

void DevService::injectFailure(std::string pathPrefix, int count, int status,
                               std::string retryAfter, std::optional<Json> body) {
    std::lock_guard lock(mutex_);
    failures_.push_back(
        Failure{std::move(pathPrefix), count, status, std::move(retryAfter), std::move(body)});
}

void DevService::clearFailures() {
    std::lock_guard lock(mutex_);
    failures_.clear();
}

void DevService::armHang(std::string pathPrefix, int count) {
    std::lock_guard lock(mutex_);
    hangPrefix_ = std::move(pathPrefix);
    hangRemaining_ = count;
}

int DevService::releaseHung() {
    std::lock_guard lock(mutex_);
    const int held = hungNow_;
    hangRemaining_ = 0;
    ++releaseGeneration_;
    released_.notify_all();
    return held;
}

Json DevService::hangJson() {
    std::lock_guard lock(mutex_);
    return Json{{"armed", hangRemaining_}, {"path", hangPrefix_}, {"held", hungNow_}};
}

void DevService::setUpdate(int status, std::optional<std::string> body,
                           std::optional<std::string> retryAfter) {
    std::lock_guard lock(mutex_);
    settings_.updateStatus = status;
    settings_.updateBody = std::move(body);
    if (retryAfter) {
        settings_.updateRetryAfter = *retryAfter;
    }
}

int DevService::revokeSessions(const std::string& email) {
    std::lock_guard lock(mutex_);
    return static_cast<int>(
        std::erase_if(sessions_, [&](const auto& entry) { return entry.second == email; }));
}

int DevService::sessionCount(const std::string& email) {
    std::lock_guard lock(mutex_);
    return static_cast<int>(
        std::count_if(sessions_.begin(), sessions_.end(),
                      [&](const auto& entry) { return entry.second == email; }));
}

Json DevService::setGrant(std::optional<std::int64_t> leaseTtlMs,
                          std::optional<std::int64_t> renewAfterSeconds) {
    std::lock_guard lock(mutex_);
    if (leaseTtlMs) {
        settings_.leaseTtlMs = *leaseTtlMs;
    }
    if (renewAfterSeconds) {
        settings_.renewAfterSeconds = *renewAfterSeconds;
    }
    return Json{{"ttlMs", settings_.leaseTtlMs}, {"renewAfter", settings_.renewAfterSeconds}};
}

void DevService::recordRequest(const std::string& method, const std::string& path, int status,
                               const std::string& userAgent) {
    constexpr std::size_t kKept = 500;
    const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started_);
    std::lock_guard lock(mutex_);
    requestLog_.push_back(LoggedRequest{at.count(), method, path, status, userAgent});
    while (requestLog_.size() > kKept) {
        requestLog_.pop_front();
    }
}

Json DevService::requestsJson() {
    std::lock_guard lock(mutex_);
    Json list = Json::array();
    for (const auto& entry : requestLog_) {
        list.push_back(Json{{"atMs", entry.atMs},
                            {"method", entry.method},
                            {"path", entry.path},
                            {"status", entry.status},
                            {"userAgent", entry.userAgent}});
    }
    return list;
}

void DevService::clearRequests() {
    std::lock_guard lock(mutex_);
    requestLog_.clear();
}

void DevService::setRulesVersion(std::int64_t version) {
    std::lock_guard lock(mutex_);
    settings_.rulesVersion = version;
}

void DevService::clearCooldown(const std::optional<std::string>& email) {
    std::lock_guard lock(mutex_);
    if (email) {
        lastSentAt_.erase(*email);
    } else {
        lastSentAt_.clear();
    }
}

void DevService::shutdown() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    released_.notify_all();
}

} // namespace zavrin::devservice
