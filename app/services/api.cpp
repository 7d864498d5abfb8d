#include "app/services/api.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <QByteArray>
#include <QString>

#include "app/core/app_version.h"
#include "app/core/http_exchange.h"
#include "app/core/platform_paths.h"
#include "app/core/share_link_uri.h"
#include "app/services/api_subscription.h"
#include "engine/core/value_codec.h"

namespace zavrin {

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

constexpr auto kOverallLimit = 20s;
constexpr auto kConnectTimeout = 8s;
constexpr auto kWarmLimit = 5s;
constexpr qint64 kMaxBodyBytes = 1024 * 1024;
constexpr int kMaxErrorTextUnits = 160;
constexpr std::int64_t kDefaultCodeCooldown = 60;

constexpr const char* kLeaseHeader = "x-zavrin-connection-lease";
constexpr const char* kConnectionPrefix = "/me/connection/";
constexpr const char* kAcquirePath = "/me/connection/acquire";
constexpr const char* kLegacyMarker = "<pre>Cannot POST /me/connection/acquire</pre>";

constexpr const char* kInvalidAddress = "服务地址无效";
constexpr const char* kBadAnswer = "服务响应异常，请稍后重试";
constexpr const char* kTooLarge = "服务响应异常";
constexpr const char* kNetworkDown = "网络暂时不可用，请检查网络后重试";
constexpr const char* kServiceUnreachable = "暂时无法连接服务，请稍后重试";
constexpr const char* kRouteUnavailable = "当前线路已不可用，请重新选择线路后连接";
constexpr const char* kLoginAnswerBad = "登录响应异常";
constexpr const char* kMembershipNeeded = "请先开通或续期会员";
constexpr const char* kSubscriptionPathBad = "线路地址无效，请联系管理员";
constexpr const char* kNoUsableRoutes = "暂无兼容线路，请联系管理员配置";
constexpr const char* kGrantBad = "连接授权响应异常，请稍后重试";

const char* connectionStatusMessage(int status) {
    switch (status) {
    case 401:
        return "登录已失效，请重新登录";
    case 403:
        return "当前会员状态不允许连接，请刷新会员信息";
    case 409:
        return "已达同时连接上限，请先断开其他设备再重试";
    case 410:
        return "连接授权已到期，请重新连接";
    default:
        return "暂时无法验证连接授权，请稍后重试";
    }
}

std::string scopeOf(const std::string& path) {
    if (path == "/me") {
        return "membership";
    }
    if (path.starts_with("/sub/")) {
        return "routes";
    }
    if (path.starts_with(kConnectionPrefix)) {
        return "connection";
    }
    return "other";
}

// The transport-error table, first matching row: the time limit, TLS, socket, format, HTTP
// protocol, anything else.
const char* transportKind(HttpErrorKind kind) {
    switch (kind) {
    case HttpErrorKind::Timeout:
        return "timeout";
    case HttpErrorKind::Tls:
        return "tls";
    case HttpErrorKind::ConnectTimeout:
    case HttpErrorKind::HostNotFound:
    case HttpErrorKind::ConnectionRefused:
    case HttpErrorKind::ConnectionClosed:
    case HttpErrorKind::Proxy:
    case HttpErrorKind::Network:
        return "socket";
    case HttpErrorKind::Decode:
        return "decode";
    case HttpErrorKind::Protocol:
        return "http_io";
    case HttpErrorKind::BodyTooLarge: // handled before; listed so every kind has a row
    case HttpErrorKind::InvalidRequest:
    case HttpErrorKind::Cancelled:
    case HttpErrorKind::Other:
        return "other";
    }
    return "other";
}

bool isHeaderToken(const std::string& text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

bool isStrictUtf8(const QByteArray& bytes) {
    return engine::isValidUtf8(std::string_view(bytes.constData(), bytes.size()));
}

// The body as a JSON value when it is strict UTF-8 JSON; none otherwise.
std::optional<Json> jsonOf(const QByteArray& bytes) {
    if (!isStrictUtf8(bytes)) {
        return std::nullopt;
    }
    Json value = Json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
    if (value.is_discarded()) {
        return std::nullopt;
    }
    return value;
}

// "retry-after" as a decimal integer; 0 when absent, an HTTP date, repeated or anything else.
int retryAfterOf(const HttpResponse& response) {
    const auto header = response.header("retry-after");
    if (!header) {
        return 0;
    }
    const QByteArray text = header->trimmed();
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    // toInt also takes a leading blank after the sign; digits only, with an optional sign.
    const qsizetype digitsFrom = text.startsWith('+') || text.startsWith('-') ? 1 : 0;
    if (!ok || text.size() == digitsFrom) {
        return 0;
    }
    for (qsizetype i = digitsFrom; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return 0;
        }
    }
    return value;
}

bool isHtml(const HttpResponse& response) {
    const QByteArray type = response.header("content-type").value_or(QByteArray());
    const qsizetype semicolon = type.indexOf(';');
    const QByteArray media = (semicolon < 0 ? type : type.left(semicolon)).trimmed();
    return media.compare("text/html", Qt::CaseInsensitive) == 0;
}

bool isLowerHex(const std::string& text, std::size_t length) {
    if (text.size() != length) {
        return false;
    }
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// A JSON integer written without fraction or exponent, within [1, max].
bool boundedInteger(const Json& answer, const char* key, std::int64_t max, std::int64_t& out) {
    const auto it = answer.find(key);
    if (it == answer.end()) {
        return false;
    }
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        if (value < 1 || value > static_cast<std::uint64_t>(max)) {
            return false;
        }
        out = static_cast<std::int64_t>(value);
        return true;
    }
    if (it->is_number_integer()) {
        const auto value = it->get<std::int64_t>();
        if (value < 1 || value > max) {
            return false;
        }
        out = value;
        return true;
    }
    return false;
}

std::int64_t truncatedSeconds(const Json& value) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        return number > static_cast<std::uint64_t>(max) ? max : static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    // A fraction is cut towards zero; a value past the integer range stops at its end rather
    // than overflowing.
    const double number = value.get<double>();
    if (number >= 9.2233720368547758e18) {
        return max;
    }
    if (number <= -9.2233720368547758e18) {
        return min;
    }
    return static_cast<std::int64_t>(number);
}

} // namespace

ZelvoApi::ZelvoApi(QUrl origin, Scheduler& scheduler, ZelvoApiOptions options)
    : _origin(std::move(origin)), _scheduler(scheduler), _options(std::move(options)) {}

ZelvoApi::~ZelvoApi() {
    *_alive = false;
    // Exchanges still running end as cancelled; their callers resume later, see the object
    // gone and fail without touching it.
    delete _client;
}

std::string ZelvoApi::originText() const {
    std::string text = _origin.scheme().toLower().toStdString() + "://";
    const std::string host = _origin.host(QUrl::FullyEncoded).toStdString();
    text += host.find(':') != std::string::npos ? "[" + host + "]" : host;
    const int port = _origin.port();
    const int defaultPort = _origin.scheme().compare(u"http", Qt::CaseInsensitive) == 0 ? 80 : 443;
    if (port >= 0 && port != defaultPort) {
        text += ":" + std::to_string(port);
    }
    return text;
}

HttpClient& ZelvoApi::_http() {
    if (!_client) {
        HttpClientOptions options;
        options.userAgent = QByteArray::fromStdString(
            zavrinUserAgent(std::string(platform::kPlatformWord) + "; " + kHttpStackToken));
        options.tls = _options.tls;
        options.connectTimeout = kConnectTimeout;
        // Long enough that warm() pays the TCP and TLS set-up for the sign-in that follows.
        options.idleTimeout = std::chrono::seconds(60);
        _client = new HttpClient(_scheduler, std::move(options));
    }
    return *_client;
}

void ZelvoApi::close() {
    if (_client) {
        std::exchange(_client, nullptr)->retire();
    }
}

QCoro::Task<void> ZelvoApi::warm() {
    try {
        HttpRequest request;
        request.url = _origin;
        request.timeout = kWarmLimit;
        request.bodyMode = HttpBodyMode::Discard;
        const HttpResult ignored = co_await _http().send(std::move(request));
        (void)ignored;
    } catch (...) {
        // Only a head start; the first real request opens its own connection if need be.
    }
}

QCoro::Task<std::string> ZelvoApi::_request(std::string path, std::optional<Json> body,
                                            std::optional<std::string> session) {
    // Only absolute paths on the origin: a "//host" path or anything resolving elsewhere would
    // carry the bearer session to another server.
    if (path.empty() || path[0] != '/' || path.starts_with("//")) {
        throw ApiFailure(kInvalidAddress);
    }
    const QUrl relative(QString::fromStdString(path), QUrl::StrictMode);
    const QUrl target = _origin.resolved(relative);
    if (!relative.isValid() || !target.isValid() || target.scheme() != _origin.scheme() ||
        target.host() != _origin.host() || target.port(443) != _origin.port(443)) {
        throw ApiFailure(kInvalidAddress);
    }

    const std::string scope = scopeOf(path);
    const bool connectionPath = path.starts_with(kConnectionPrefix);
    const auto alive = _alive;
    std::string stage = "connect";
    try {
        HttpRequest request;
        request.method = body ? HttpMethod::Post : HttpMethod::Get;
        request.url = target;
        request.timeout = kOverallLimit;
        request.maxBodyBytes = kMaxBodyBytes;
        request.bodyMode = HttpBodyMode::Keep;
        if (body) {
            request.headers.append(std::pair<QByteArray, QByteArray>(
                "content-type", "application/json; charset=utf-8"));
        }
        // The lease calls pass their own session, an empty one included: they never fall back
        // to the stored session. A session that could break the header (a line break from a
        // damaged store) is not sent; the server then refuses the call as unauthorised.
        const std::optional<std::string>& inForce = session ? session : _session;
        if (inForce && isHeaderToken(*inForce)) {
            request.headers.append(std::pair<QByteArray, QByteArray>(
                "authorization", QByteArray("Bearer ") + QByteArray::fromStdString(*inForce)));
        }
        request.headers.append(
            std::pair<QByteArray, QByteArray>("accept-encoding", "gzip, deflate"));
        if (body) {
            request.body = QByteArray::fromStdString(body->dump());
        }

        HttpResult result = co_await _http().send(std::move(request));
        const HttpResponse& response = result.response;
        if (result.error) {
            stage = httpStageName(result.error->stage);
        } else {
            stage = "read";
        }
        if (!*alive) {
            throw ApiFailure(scope, "other", stage, kNetworkDown);
        }

        // The lease header counts as soon as the head is in, whatever the status and even
        // when the body then fails.
        if (connectionPath && response.hasHead() &&
            response.header(kLeaseHeader) == QByteArray("1")) {
            _leaseProtocol = true;
        }
        if (result.error) {
            if (result.error->kind == HttpErrorKind::BodyTooLarge) {
                throw ApiFailure(kTooLarge);
            }
            throw ApiFailure(scope, transportKind(result.error->kind), stage, kNetworkDown);
        }

        const int status = response.status;
        if (status >= 200 && status <= 299) {
            stage = "decode";
            if (!isStrictUtf8(response.body)) {
                throw ApiFailure(scope, "decode", stage, kNetworkDown);
            }
            co_return response.body.toStdString();
        }

        if (connectionPath) {
            const bool legacy =
                path == kAcquirePath && status == 404 && !_leaseProtocol && isHtml(response) &&
                QString::fromUtf8(response.body).contains(QLatin1StringView(kLegacyMarker));
            if (status == 403) {
                const auto answer = jsonOf(response.body);
                if (answer && answer->is_object()) {
                    const auto code = answer->find("code");
                    if (code != answer->end() && *code == "route_unavailable") {
                        throw ApiFailure(scope, "route_unavailable", "response", kRouteUnavailable,
                                         403, 0);
                    }
                }
            }
            throw ApiFailure(scope, legacy ? "legacy_connection_endpoint" : "http", "response",
                             connectionStatusMessage(status), status, 0);
        }

        std::string message = kServiceUnreachable;
        if (const auto answer = jsonOf(response.body); answer && answer->is_object()) {
            const auto error = answer->find("error");
            if (error != answer->end() && error->is_string()) {
                const auto& text = error->get_ref<const std::string&>();
                if (QString::fromStdString(text).size() < kMaxErrorTextUnits) {
                    message = text;
                }
            }
        }
        throw ApiFailure(scope, "http", "response", message, status, retryAfterOf(response));
    } catch (const ApiFailure&) {
        throw;
    } catch (...) {
        throw ApiFailure(scope, "other", stage, kNetworkDown);
    }
}

QCoro::Task<Json> ZelvoApi::json(std::string path, std::optional<Json> body,
                                 std::optional<std::string> session) {
    const std::string text =
        co_await _request(std::move(path), std::move(body), std::move(session));
    Json answer = Json::parse(text, nullptr, false);
    if (answer.is_discarded() || !answer.is_object()) {
        throw ApiFailure(kBadAnswer);
    }
    co_return answer;
}

QCoro::Task<std::int64_t> ZelvoApi::sendCode(std::string email) {
    Json body = Json::object();
    body["email"] = std::move(email);
    const Json answer = co_await json("/auth/code/send", std::move(body));
    const auto it = answer.find("retryAfter");
    if (it == answer.end() || it->is_null()) {
        co_return kDefaultCodeCooldown;
    }
    if (!it->is_number()) {
        throw JsonTypeError("member \"retryAfter\" must be a number");
    }
    co_return truncatedSeconds(*it);
}

QCoro::Task<std::string> ZelvoApi::login(std::string email, std::string code) {
    Json body = Json::object();
    body["email"] = std::move(email);
    body["code"] = std::move(code);
    const auto alive = _alive;
    const Json answer = co_await json("/auth/code/login", std::move(body));
    const auto it = answer.find("session");
    if (it == answer.end() || !it->is_string() ||
        !isLowerHex(it->get_ref<const std::string&>(), 48)) {
        throw ApiFailure(kLoginAnswerBad);
    }
    std::string session = it->get<std::string>();
    if (*alive) {
        _session = session;
    }
    co_return session;
}

QCoro::Task<Member> ZelvoApi::me() {
    const auto alive = _alive;
    const Json answer = co_await json("/me");
    Member member = Member::fromJson(answer);
    if (member.leaseRequired && *alive) {
        _leaseProtocol = true;
    }
    co_return member;
}

QCoro::Task<std::vector<LeafRoute>> ZelvoApi::routes(Member member) {
    if (!member.canConnect(_scheduler.now())) {
        throw ApiFailure(kMembershipNeeded);
    }
    const std::string& path = member.subUrl;
    if (!path.starts_with("/sub/") || !isLowerHex(path.substr(5), 32)) {
        throw ApiFailure(kSubscriptionPathBad);
    }
    const std::string text = co_await _request(path);
    auto routes = subscription::parseSubscription(text);
    if (!routes) {
        throw ApiFailure("routes", "unusable_subscription", "unknown", kNoUsableRoutes);
    }
    co_return std::move(*routes);
}

QCoro::Task<void> ZelvoApi::logout() {
    const Json answer = co_await json("/auth/logout", Json::object());
    (void)answer;
}

QCoro::Task<LeaseGrant> ZelvoApi::_grant(std::string action, LeaseTicket lease) {
    Json body = Json::object();
    body["connectionId"] = lease.connectionId;
    if (action == "acquire") {
        body["routeKey"] = lease.routeKey;
    }
    const auto alive = _alive;
    const Json answer =
        co_await json(kConnectionPrefix + action, std::move(body), std::move(lease.session));
    std::int64_t ttlMs = 0;
    std::int64_t renewAfterSeconds = 0;
    if (!boundedInteger(answer, "leaseTtlMs", LeaseGrant::kMaxTtlMs, ttlMs) ||
        !boundedInteger(answer, "renewAfterSeconds", LeaseGrant::kMaxRenewAfterSeconds,
                        renewAfterSeconds)) {
        throw ApiFailure(kGrantBad);
    }
    if (*alive) {
        _leaseProtocol = true;
    }
    co_return LeaseGrant{std::chrono::seconds(renewAfterSeconds), std::chrono::milliseconds(ttlMs)};
}

QCoro::Task<std::optional<LeaseGrant>> ZelvoApi::acquireConnection(LeaseTicket lease,
                                                                   bool leaseRequired) {
    if (leaseRequired) {
        _leaseProtocol = true;
    }
    try {
        const LeaseGrant grant = co_await _grant("acquire", std::move(lease));
        co_return grant;
    } catch (const ApiFailure& failure) {
        // The legacy answer is only recognised while the lease protocol is off, and nothing
        // suspends between that test and this one.
        if (failure.kind != "legacy_connection_endpoint" || _leaseProtocol) {
            throw;
        }
    }
    co_return std::nullopt;
}

QCoro::Task<LeaseGrant> ZelvoApi::renewConnection(LeaseTicket lease) {
    const LeaseGrant grant = co_await _grant("renew", std::move(lease));
    co_return grant;
}

QCoro::Task<void> ZelvoApi::releaseConnection(LeaseTicket lease) {
    Json body = Json::object();
    body["connectionId"] = std::move(lease.connectionId);
    const Json answer =
        co_await json("/me/connection/release", std::move(body), std::move(lease.session));
    (void)answer;
}

void ZelvoApi::restoreLeaseProtocol(const std::string& cachedOrigin, const Member& member) {
    if (member.leaseRequired && cachedOrigin == originText()) {
        _leaseProtocol = true;
    }
}

} // namespace zavrin
