#include "app/services/client_update.h"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <utility>

#include <QRegularExpression>
#include <QString>

#include <nlohmann/json.hpp>

#include "app/core/app_version.h"
#include "app/core/build_config.h"
#include "app/core/endpoints.h"
#include "app/core/failures.h"
#include "app/core/platform_paths.h"
#include "app/core/tls_trust.h"
#include "engine/core/value_codec.h"

namespace zavrin {

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

constexpr qsizetype kMaxVersionUnits = 32;
constexpr qsizetype kMaxUrlUnits = 2048;
constexpr qsizetype kMaxNotesUnits = 2000;
constexpr std::int64_t kMaxBuild = std::numeric_limits<std::int32_t>::max();

const QRegularExpression& versionPattern() {
    static const QRegularExpression pattern(
        QStringLiteral("^(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)$"));
    return pattern;
}

const QRegularExpression& buildPattern() {
    static const QRegularExpression pattern(QStringLiteral("^[1-9][0-9]{0,9}$"));
    return pattern;
}

// A backslash, any character up to and including the space, or DEL.
const QRegularExpression& forbiddenAddressCharacter() {
    static const QRegularExpression pattern(QStringLiteral("[\\\\\\x{0}-\\x{20}\\x{7f}]"));
    return pattern;
}

QString utf16(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// QRegularExpression's "$" also matches before a final line break; a whole-text match must not.
bool wholeMatch(const QRegularExpression& pattern, const QString& text) {
    const auto match = pattern.match(text);
    return match.hasMatch() && match.capturedLength() == text.size();
}

// An origin the check may talk to or accept downloads from: https, a host, no user
// information, query or fragment, and no path beyond "/".
bool isPlainHttpsOrigin(const QUrl& url) {
    if (!url.isValid() || url.scheme() != u"https" || url.host().isEmpty() ||
        url.authority().contains(u'@') || url.hasQuery() || url.hasFragment()) {
        return false;
    }
    const QString path = url.path(QUrl::FullyEncoded);
    return path.isEmpty() || path == u"/";
}

bool sameOrigin(const QUrl& a, const QUrl& b) {
    return a.scheme() == b.scheme() && a.host() == b.host() && a.port(443) == b.port(443);
}

// The download address of an offer, or the number of the first test it fails.
struct AddressCheck {
    std::optional<QUrl> url;
    int failedTest = 0;
};

AddressCheck checkDownloadAddress(const QString& text, const ClientUpdateSettings& settings) {
    // 1. A URI in the strict sense: characters a URI cannot hold make it unusable rather than
    // being escaped on our behalf.
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid()) {
        return {std::nullopt, 1};
    }
    // 2. QUrl keeps the scheme in lower case, so "HTTPS" passes here as well.
    if (url.scheme() != u"https" || url.host().isEmpty()) {
        return {std::nullopt, 2};
    }
    // 3. Rules out "https:host/…" and "https:/host/…", which some parsers read with a host.
    if (!text.toLower().startsWith(u"https://")) {
        return {std::nullopt, 3};
    }
    if (forbiddenAddressCharacter().match(text).hasMatch()) {
        return {std::nullopt, 4};
    }
    // 5. The authority as written: "@" there would put user information before the host.
    const QString afterScheme = text.mid(8);
    const qsizetype slash = afterScheme.indexOf(u'/');
    if ((slash < 0 ? afterScheme : afterScheme.left(slash)).contains(u'@')) {
        return {std::nullopt, 5};
    }
    if (url.hasQuery() || url.hasFragment()) {
        return {std::nullopt, 6};
    }
    if (!sameOrigin(url, settings.origin) && !sameOrigin(url, settings.downloadOrigin)) {
        return {std::nullopt, 7};
    }
    if (!url.path(QUrl::FullyEncoded).toLower().endsWith(utf16(settings.packageSuffix))) {
        return {std::nullopt, 8};
    }
    return {url, 0};
}

[[noreturn]] void refuse(const std::string& detail) {
    throw ClientUpdateException("update document: " + detail);
}

// The string member `key`, or a refusal when it is missing or not a string.
QString stringMember(const Json& document, const char* key) {
    const auto it = document.find(key);
    if (it == document.end() || !it->is_string()) {
        refuse(std::string("\"") + key + "\" is not a string");
    }
    return utf16(it->get_ref<const std::string&>());
}

ClientUpdate readDocument(const QByteArray& body, const ClientUpdateSettings& settings) {
    if (!engine::isValidUtf8(std::string_view(body.constData(), body.size()))) {
        refuse("not UTF-8");
    }
    const Json document = Json::parse(body.constBegin(), body.constEnd(), nullptr, false);
    if (document.is_discarded()) {
        refuse("not JSON");
    }
    if (!document.is_object()) {
        refuse("not an object");
    }

    ClientUpdate offer;
    const QString version = stringMember(document, "version");
    if (version.size() > kMaxVersionUnits || !wholeMatch(versionPattern(), version)) {
        refuse("bad \"version\"");
    }
    offer.version = version.toStdString();

    // A JSON integer only: 38.0 or "38" are refused like any other type.
    const auto build = document.find("build");
    if (build == document.end() || !(build->is_number_integer() || build->is_number_unsigned())) {
        refuse("\"build\" is not an integer");
    }
    if (build->is_number_unsigned()) {
        const auto value = build->get<std::uint64_t>();
        if (value < 1 || value > static_cast<std::uint64_t>(kMaxBuild)) {
            refuse("\"build\" out of range");
        }
        offer.build = static_cast<std::int64_t>(value);
    } else {
        const auto value = build->get<std::int64_t>();
        if (value < 1 || value > kMaxBuild) {
            refuse("\"build\" out of range");
        }
        offer.build = value;
    }

    const QString url = stringMember(document, "url");
    if (url.size() > kMaxUrlUnits) {
        refuse("\"url\" too long");
    }
    const AddressCheck address = checkDownloadAddress(url, settings);
    if (!address.url) {
        refuse("\"url\" fails test " + std::to_string(address.failedTest));
    }
    offer.url = *address.url;

    // Optional, but a member that is present must be text: null is a fault, not "no notes".
    if (document.contains("notes")) {
        const QString notes = stringMember(document, "notes");
        if (notes.size() > kMaxNotesUnits) {
            refuse("\"notes\" too long");
        }
        offer.notes = notes.toStdString();
    }
    return offer;
}

// HTTP dates (RFC 7231, 7.1.1.1): IMF-fixdate "Sun, 06 Nov 1994 08:49:37 GMT", the obsolete
// RFC 850 form "Sunday, 06-Nov-94 08:49:37 GMT" and asctime "Sun Nov  6 08:49:37 1994".
class HttpDateReader {
public:
    HttpDateReader(std::string_view text, WallTime now) : _text(text), _now(now) {}

    std::optional<std::chrono::sys_seconds> read() {
        if (auto date = imfFixdate()) {
            return date;
        }
        if (auto date = rfc850()) {
            return date;
        }
        return asctime();
    }

private:
    static constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu",
                                                              "Fri", "Sat", "Sun"};
    static constexpr std::array<std::string_view, 7> kLongDays = {
        "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
    static constexpr std::array<std::string_view, 12> kMonths = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

    struct Cursor {
        std::string_view rest;

        bool literal(std::string_view expected) {
            if (!rest.starts_with(expected)) {
                return false;
            }
            rest.remove_prefix(expected.size());
            return true;
        }
        template <std::size_t N>
        std::optional<int> oneOf(const std::array<std::string_view, N>& names) {
            for (std::size_t i = 0; i < N; ++i) {
                if (literal(names[i])) {
                    return static_cast<int>(i);
                }
            }
            return std::nullopt;
        }
        // Exactly `count` digits.
        std::optional<int> digits(int count) {
            if (rest.size() < static_cast<std::size_t>(count)) {
                return std::nullopt;
            }
            int value = 0;
            for (int i = 0; i < count; ++i) {
                const char c = rest[static_cast<std::size_t>(i)];
                if (c < '0' || c > '9') {
                    return std::nullopt;
                }
                value = value * 10 + (c - '0');
            }
            rest.remove_prefix(static_cast<std::size_t>(count));
            return value;
        }
        bool done() const { return rest.empty(); }
    };

    std::optional<std::chrono::sys_seconds> imfFixdate() const {
        Cursor at{_text};
        if (!at.oneOf(kDays) || !at.literal(", ")) {
            return std::nullopt;
        }
        const auto day = at.digits(2);
        if (!day || !at.literal(" ")) {
            return std::nullopt;
        }
        const auto month = at.oneOf(kMonths);
        if (!month || !at.literal(" ")) {
            return std::nullopt;
        }
        const auto year = at.digits(4);
        if (!year || !at.literal(" ")) {
            return std::nullopt;
        }
        return timeAndZone(at, *year, *month, *day);
    }

    std::optional<std::chrono::sys_seconds> rfc850() const {
        Cursor at{_text};
        if (!at.oneOf(kLongDays) || !at.literal(", ")) {
            return std::nullopt;
        }
        const auto day = at.digits(2);
        if (!day || !at.literal("-")) {
            return std::nullopt;
        }
        const auto month = at.oneOf(kMonths);
        if (!month || !at.literal("-")) {
            return std::nullopt;
        }
        const auto shortYear = at.digits(2);
        if (!shortYear || !at.literal(" ")) {
            return std::nullopt;
        }
        // A two-digit year more than 50 years ahead means the latest past year with those
        // digits (RFC 7231).
        const int thisYear = static_cast<int>(
            std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(_now)).year());
        int year = thisYear - thisYear % 100 + *shortYear;
        if (year > thisYear + 50) {
            year -= 100;
        }
        return timeAndZone(at, year, *month, *day);
    }

    std::optional<std::chrono::sys_seconds> asctime() const {
        Cursor at{_text};
        if (!at.oneOf(kDays) || !at.literal(" ")) {
            return std::nullopt;
        }
        const auto month = at.oneOf(kMonths);
        if (!month || !at.literal(" ")) {
            return std::nullopt;
        }
        // The day is two digits or a space and one digit.
        std::optional<int> day;
        if (at.literal(" ")) {
            day = at.digits(1);
        } else {
            day = at.digits(2);
        }
        if (!day || !at.literal(" ")) {
            return std::nullopt;
        }
        const auto time = clock(at);
        if (!time || !at.literal(" ")) {
            return std::nullopt;
        }
        const auto year = at.digits(4);
        if (!year || !at.done()) {
            return std::nullopt;
        }
        return instant(*year, *month, *day, *time);
    }

    static std::optional<std::chrono::seconds> clock(Cursor& at) {
        const auto hour = at.digits(2);
        if (!hour || !at.literal(":")) {
            return std::nullopt;
        }
        const auto minute = at.digits(2);
        if (!minute || !at.literal(":")) {
            return std::nullopt;
        }
        const auto second = at.digits(2);
        // 60 is a leap second; it counts as the first second of the next minute.
        if (!second || *hour > 23 || *minute > 59 || *second > 60) {
            return std::nullopt;
        }
        return std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
               std::chrono::seconds(*second);
    }

    static std::optional<std::chrono::sys_seconds> timeAndZone(Cursor& at, int year, int month,
                                                               int day) {
        const auto time = clock(at);
        if (!time || !at.literal(" GMT") || !at.done()) {
            return std::nullopt;
        }
        return instant(year, month, day, *time);
    }

    static std::optional<std::chrono::sys_seconds> instant(int year, int monthIndex, int day,
                                                           std::chrono::seconds time) {
        const std::chrono::year_month_day date{std::chrono::year(year),
                                               std::chrono::month(monthIndex + 1),
                                               std::chrono::day(static_cast<unsigned>(day))};
        if (!date.ok()) {
            return std::nullopt;
        }
        return std::chrono::sys_days(date) + time;
    }

    std::string_view _text;
    WallTime _now;
};

// Optional white space around a header value (RFC 7230 OWS).
std::string_view trimmedValue(const QByteArray& header) {
    std::string_view text(header.constData(), static_cast<std::size_t>(header.size()));
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// The check's HTTP client, retired however the check ends (a failure, or its frame destroyed).
struct RetireClient {
    void operator()(HttpClient* client) const {
        if (client) {
            client->retire();
        }
    }
};

} // namespace

ClientUpdateService::ClientUpdateService(Scheduler& scheduler)
    : ClientUpdateService(scheduler, ClientUpdateSettings{}) {
    // Parsed, not validated, here: the check tests both origins and fails quietly, where a throw
    // would take the whole shell down with a wrong build setting.
    try {
        _settings.origin = apiOrigin();
    } catch (const FormatError&) {
        _settings.origin = QUrl();
    }
    _settings.downloadOrigin =
        QUrl(QString::fromUtf8(build::kUpdateDownloadOrigin), QUrl::StrictMode);
    _settings.platform = platform::kPlatformWord;
    _settings.packageSuffix = platform::kUpdatePackageSuffix;
}

ClientUpdateService::ClientUpdateService(Scheduler& scheduler, ClientUpdateSettings settings)
    : _scheduler(scheduler), _settings(std::move(settings)) {
    if (!_settings.httpClientFactory) {
        _settings.httpClientFactory = [&scheduler](HttpClientOptions options) {
            options.tls = productionTls();
            return new HttpClient(scheduler, std::move(options));
        };
    }
}

std::optional<InstalledVersion> ClientUpdateService::_installedVersion() {
    return _installedVersion(appVersion, appBuildNumber);
}

std::optional<InstalledVersion> ClientUpdateService::_installedVersion(std::string_view version,
                                                                       std::string_view build) {
    std::string_view versionPart = version;
    std::string_view buildPart = build;
    if (buildPart.empty()) {
        // 1.4.2+37 and 1.4.2.37 both carry build 37.
        const auto split = versionPart.find_last_of(".+");
        if (split != std::string_view::npos && split > 0) {
            buildPart = versionPart.substr(split + 1);
            versionPart = versionPart.substr(0, split);
        }
    }
    if (!_validVersion(versionPart) || !wholeMatch(buildPattern(), utf16(buildPart))) {
        return std::nullopt;
    }
    // At most ten digits, so the sum cannot overflow before the range test.
    std::int64_t number = 0;
    for (const char digit : buildPart) {
        number = number * 10 + (digit - '0');
    }
    if (number > kMaxBuild) {
        return std::nullopt;
    }
    return InstalledVersion{std::string(versionPart), number};
}

bool ClientUpdateService::_validVersion(std::string_view text) {
    const QString version = utf16(text);
    return version.size() <= kMaxVersionUnits && wholeMatch(versionPattern(), version);
}

int ClientUpdateService::_compareVersions(std::string_view a, std::string_view b) {
    // Without leading zeros a longer part is a larger number, and parts of equal length compare
    // as text: numeric order with no limit on size.
    auto nextPart = [](std::string_view& rest) {
        const auto dot = rest.find('.');
        const std::string_view part = rest.substr(0, dot);
        rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
        return part;
    };
    for (int i = 0; i < 3; ++i) {
        const std::string_view left = nextPart(a);
        const std::string_view right = nextPart(b);
        if (left.size() != right.size()) {
            return left.size() < right.size() ? -1 : 1;
        }
        if (const int order = left.compare(right); order != 0) {
            return order < 0 ? -1 : 1;
        }
    }
    return 0;
}

std::optional<std::chrono::seconds>
ClientUpdateService::_retryAfter(const std::optional<QByteArray>& header, WallTime now) {
    if (!header) {
        return std::nullopt;
    }
    const std::string_view text = trimmedValue(*header);

    // Whole seconds, with an optional sign. A number too large for any integer type still asks
    // for the longest pause.
    std::string_view digits = text;
    const bool negative = digits.starts_with('-');
    if (negative || digits.starts_with('+')) {
        digits.remove_prefix(1);
    }
    if (!digits.empty() &&
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        if (negative && digits.find_first_not_of('0') != std::string_view::npos) {
            return std::nullopt;
        }
        std::int64_t seconds = 0;
        for (const char digit : digits) {
            seconds =
                std::min<std::int64_t>(seconds * 10 + (digit - '0'), kMaxRetryAfter.count() + 1);
        }
        return std::min(std::chrono::seconds(seconds), kMaxRetryAfter);
    }

    const auto date = HttpDateReader(text, now).read();
    if (!date) {
        return std::nullopt;
    }
    const auto until = std::chrono::duration_cast<std::chrono::seconds>(*date - now);
    return std::clamp(until, std::chrono::seconds(0), kMaxRetryAfter);
}

QCoro::Task<std::optional<ClientUpdate>> ClientUpdateService::check() {
    const auto installed = _installedVersion();
    if (!installed) {
        co_return std::nullopt;
    }
    // Everything the check needs lives in its own frame from here on: the service may be
    // destroyed while the exchange runs.
    const ClientUpdateSettings settings = _settings;
    Scheduler& scheduler = _scheduler;
    if (!isPlainHttpsOrigin(settings.origin) || !isPlainHttpsOrigin(settings.downloadOrigin)) {
        throw ClientUpdateException("origin settings are not plain https origins");
    }

    HttpClientOptions options;
    options.userAgent = QByteArray::fromStdString(zavrinUserAgent(settings.platform + "; updates"));
    options.connectTimeout = settings.connectTimeout;
    const std::unique_ptr<HttpClient, RetireClient> client(
        settings.httpClientFactory(std::move(options)));
    if (!client) {
        throw ClientUpdateException("no HTTP client");
    }

    HttpRequest request;
    request.method = HttpMethod::Get;
    request.url = settings.origin.resolved(QUrl(
        QStringLiteral("/client-updates/") + utf16(settings.platform) + QStringLiteral(".json")));
    request.headers.append(std::pair<QByteArray, QByteArray>("accept", "application/json"));
    request.timeout = settings.timeout;
    request.bodyMode = HttpBodyMode::KeepIf200;
    request.maxBodyBytes = kMaxDocumentBytes;
    request.rejectLargeContentLength = true;

    HttpClient* sender = client.get();
    const HttpResult result = co_await sender->send(std::move(request));
    const HttpResponse& response = result.response;
    const int status = response.status;
    // Only a 200 answer's body matters: other answers are judged by their head, so trouble
    // while their body is dropped does not change the outcome.
    const bool judgedByHead = response.hasHead() && status != 200 &&
                              (!result.error || result.error->stage == HttpStage::Read);
    if (result.error && !judgedByHead) {
        throw ClientUpdateException("exchange failed: " + result.error->describe().toStdString());
    }
    if (status == 204 || status == 404) {
        co_return std::nullopt;
    }
    if (status == 429 || status == 503) {
        throw ClientUpdateException("status " + std::to_string(status),
                                    _retryAfter(response.header("retry-after"), scheduler.now()));
    }
    if (status != 200) {
        throw ClientUpdateException("status " + std::to_string(status));
    }

    const ClientUpdate offer = readDocument(response.body, settings);
    // Both must hold: a higher build with a lower version is no update, nor is a higher
    // version whose build is not higher.
    if (offer.build > installed->build &&
        _compareVersions(offer.version, installed->version) >= 0) {
        co_return offer;
    }
    co_return std::nullopt;
}

} // namespace zavrin
