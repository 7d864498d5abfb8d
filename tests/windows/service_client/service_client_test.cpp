// The Windows build's service client, under Wine, against the Linux development service over
// real loopback HTTPS: Schannel's client side, the trust the app builds from a CA file, and the
// service's answers reaching the caller as they do on Linux.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QFile>
#include <QSslCertificate>
#include <QString>
#include <QUrl>
#include <QtGlobal>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/core/http_exchange.h"
#include "app/core/scheduler.h"
#include "app/core/tls_trust.h"
#include "app/services/api.h"
#include "tests/integration/api/api_test_support.h"
#include "tests/support/admin_call.h"
#include "tests/support/run_task.h"

#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>

namespace zavrin {
namespace {

using test::describe;
using test::failureOf;
using test::runTask;
using Json = nlohmann::ordered_json;

constexpr const char* kWrongCode = "验证码错误，请重试";
constexpr const char* kNetworkDown = "网络暂时不可用，请检查网络后重试";

// Where the launcher (with_dev_service.sh) started the service; unset when it could not.
struct ServiceAddress {
    int port = 0;
    int adminPort = 0;
    QString caFile;
};

std::optional<ServiceAddress> serviceAddress() {
    bool portOk = false;
    bool adminOk = false;
    ServiceAddress address{qEnvironmentVariableIntValue("ZAVRIN_DEV_SERVICE_PORT", &portOk),
                           qEnvironmentVariableIntValue("ZAVRIN_DEV_SERVICE_ADMIN_PORT", &adminOk),
                           qEnvironmentVariable("ZAVRIN_DEV_SERVICE_CA")};
    if (!portOk || !adminOk || address.caFile.isEmpty()) {
        return std::nullopt;
    }
    return address;
}

// Qt's Schannel backend hands the client's configured CAs to the chain engine as a store it
// imports from a key-less PKCS#12, which Wine's PFXImportCertStore refuses ("GnuTLS error: The
// requested data were not available."), so under Wine the issuer of the service's certificate is
// never found and even a client that trusts it fails. Windows imports that store; here the CA is
// put where Wine's chain engine looks for issuers anyway, the current user's intermediate ("CA")
// store, for as long as the tests run. That makes the certificate findable, not trusted: Qt still
// accepts the chain only when its root is among the client's own CAs, which the untrusted case
// below pins down.
class IssuerInIntermediateStore {
public:
    explicit IssuerInIntermediateStore(const QString& caFile) {
        QFile file(caFile);
        if (!file.open(QIODevice::ReadOnly)) {
            _error = "cannot read " + caFile.toStdString();
            return;
        }
        const QByteArray der = QSslCertificate(file.readAll(), QSsl::Pem).toDer();
        if (der.isEmpty()) {
            _error = caFile.toStdString() + " holds no certificate";
            return;
        }
        _store =
            CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"CA");
        if (!_store) {
            _error = "CertOpenStore failed: " + std::to_string(GetLastError());
            return;
        }
        // Written through at once and the store kept open while the tests run: Wine's chain
        // engine, started by the first handshake, sees only what its stores hold by then.
        if (!CertAddEncodedCertificateToStore(
                _store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.constData()),
                DWORD(der.size()), CERT_STORE_ADD_REPLACE_EXISTING, &_added) ||
            !CertControlStore(_store, 0, CERT_STORE_CTRL_COMMIT, nullptr)) {
            _error = "the CA could not be added: " + std::to_string(GetLastError());
        }
    }
    ~IssuerInIntermediateStore() {
        if (_added) {
            CertDeleteCertificateFromStore(_added); // also frees the context
            CertControlStore(_store, 0, CERT_STORE_CTRL_COMMIT, nullptr);
        }
        if (_store) {
            CertCloseStore(_store, 0);
        }
    }
    IssuerInIntermediateStore(const IssuerInIntermediateStore&) = delete;
    IssuerInIntermediateStore& operator=(const IssuerInIntermediateStore&) = delete;

    const std::string& error() const { return _error; }

private:
    HCERTSTORE _store = nullptr;
    PCCERT_CONTEXT _added = nullptr;
    std::string _error;
};

class WindowsServiceClientTest : public ::testing::Test {
public:
    // Before any handshake of the process: Wine's chain engine reads the stores when it starts.
    static void SetUpTestSuite() {
        if (const auto found = serviceAddress()) {
            issuer = std::make_unique<IssuerInIntermediateStore>(found->caFile);
        }
    }
    static void TearDownTestSuite() { issuer.reset(); }

protected:
    void SetUp() override {
        const auto found = serviceAddress();
        if (!found) {
            const QString reason = qEnvironmentVariable("ZAVRIN_DEV_SERVICE_UNAVAILABLE");
            GTEST_SKIP() << (reason.isEmpty() ? std::string("no development service was started "
                                                            "(run through with_dev_service.sh)")
                                              : reason.toStdString());
        }
        ASSERT_TRUE(issuer && issuer->error().empty()) << (issuer ? issuer->error() : "");
        address = *found;
        admin = std::make_unique<HttpClient>(scheduler, HttpClientOptions{});
        // Every test starts from a clean slate on the one service the launcher runs.
        adminCall("/admin/requests/clear", Json::object());
        adminCall("/admin/codes/cooldown/clear", Json::object());
    }

    QUrl origin() const { return QUrl(QStringLiteral("https://127.0.0.1:%1").arg(address.port)); }

    // The client as a development build of the app makes it: the platform's CAs and the CA file.
    std::unique_ptr<ZelvoApi> trustingClient() {
        const std::optional<QSslConfiguration> tls = tlsTrustingAlso(address.caFile);
        EXPECT_TRUE(tls) << "the CA file " << address.caFile.toStdString() << " was not taken";
        return std::make_unique<ZelvoApi>(origin(), scheduler, ZelvoApiOptions{tls});
    }

    // One call on the plain-HTTP admin port; its JSON answer.
    Json adminCall(const std::string& path, std::optional<Json> body = std::nullopt) {
        return test::devServiceAdminCall(*admin, address.adminPort, path, std::move(body));
    }

    // The public API's requests the service saw since the test began: "METHOD path status".
    std::vector<std::string> requestsSeen() {
        std::vector<std::string> seen;
        for (const auto& request : adminCall("/admin/requests")) {
            seen.push_back(request["method"].get<std::string>() + " " +
                           request["path"].get<std::string>() + " " +
                           std::to_string(request["status"].get<int>()));
        }
        return seen;
    }

    static inline std::unique_ptr<IssuerInIntermediateStore> issuer;
    QtScheduler scheduler;
    ServiceAddress address;
    std::unique_ptr<HttpClient> admin;
};

TEST_F(WindowsServiceClientTest, SignsInAndReadsMemberAndRoutes) {
    const std::string email = "windows@example.com";
    const auto api = trustingClient();

    EXPECT_EQ(runTask(api->sendCode(email)), 60);
    const Json sent = adminCall("/admin/code?email=" + email);
    ASSERT_TRUE(sent.contains("code")) << sent.dump();
    const std::string session = runTask(api->login(email, sent["code"].get<std::string>()));
    EXPECT_EQ(session.size(), 48u);
    EXPECT_EQ(api->session(), session);

    const Member member = runTask(api->me());
    EXPECT_EQ(member.email, email);
    EXPECT_TRUE(member.canConnect(scheduler.now()));

    std::vector<std::string> names;
    for (const auto& route : runTask(api->routes(member))) {
        names.push_back(route.name());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"香港 01", "日本 01", "新加坡 01", "美国 01"}));

    // The service saw each step once, from the Windows build.
    const Json requests = adminCall("/admin/requests");
    ASSERT_EQ(requests.size(), 4u) << requests.dump();
    const std::string subPath = requests[3]["path"].get<std::string>();
    EXPECT_TRUE(subPath.starts_with("/sub/")) << subPath;
    EXPECT_EQ(requestsSeen(),
              (std::vector<std::string>{"POST /auth/code/send 200", "POST /auth/code/login 200",
                                        "GET /me 200", "GET " + subPath + " 200"}));
    for (const auto& request : requests) {
        EXPECT_NE(request["userAgent"].get<std::string>().find("(windows; qt)"), std::string::npos)
            << request["userAgent"];
    }
}

TEST_F(WindowsServiceClientTest, WrongCodeGivesTheServicesText) {
    const std::string email = "wrong-code@example.com";
    const auto api = trustingClient();
    EXPECT_EQ(runTask(api->sendCode(email)), 60);
    const std::string code = adminCall("/admin/code?email=" + email)["code"];
    const std::string wrong = code == "000000" ? "000001" : "000000";

    EXPECT_EQ(describe(failureOf(api->login(email, wrong))),
              describe(ApiFailure("other", "http", "response", kWrongCode, 400, 0)));
    EXPECT_FALSE(api->session());
    // The right code still works afterwards: one wrong guess does not use it up.
    EXPECT_EQ(runTask(api->login(email, code)).size(), 48u);
}

// Without the CA the shipped build has only the platform's trust, which does not know the
// development service's certificate, though its issuer is at hand: every call fails as a TLS
// failure before a byte of the request, the session included, reaches the service.
TEST_F(WindowsServiceClientTest, UntrustedCertificateFailsAsTlsAndSendsNothing) {
    ASSERT_FALSE(productionTls()) << "a release build must trust the platform's CAs alone";
    ZelvoApi api(origin(), scheduler, ZelvoApiOptions{productionTls()});
    api.setSession(std::string(48, 'a'));

    EXPECT_EQ(describe(failureOf(api.sendCode("untrusted@example.com"))),
              describe(ApiFailure("other", "tls", "connect", kNetworkDown)));
    EXPECT_EQ(describe(failureOf(api.me())),
              describe(ApiFailure("membership", "tls", "connect", kNetworkDown)));
    EXPECT_TRUE(requestsSeen().empty());
}

} // namespace
} // namespace zavrin
