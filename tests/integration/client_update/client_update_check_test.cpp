// The update check against a canned loopback server: the request, the statuses, the body
// limit, the document's members, the download address tests and the time limit.
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QPointer>
#include <QString>
#include <QUrl>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/core/app_version.h"
#include "app/core/build_config.h"
#include "app/core/endpoints.h"
#include "app/core/http_exchange.h"
#include "app/services/client_update.h"
#include "tests/support/canned_http.h"
#include "tests/support/canned_tls_server.h"
#include "tests/support/certs.h"
#include "tests/support/run_task.h"
#include "tests/support/virtual_scheduler.h"

namespace zavrin {
namespace {

using namespace std::chrono_literals;
using test::cannedResponse;
using test::CannedScript;
using test::runTask;
using Json = nlohmann::ordered_json;

// A check's outcome on one line: "none", "offer <version> <build> <url> notes=<notes|->",
// "failed" or "failed retryAfter=<N>s". The failure's detail is kept apart for tests that ask
// which member was at fault.
struct Outcome {
    // Compared as a whole, so a mismatch shows the complete outcome at once.
    std::string line;
    // Filled only from a ClientUpdateException; empty for "none" and for an offer.
    std::string detail;
};

// Takes a callable rather than a result, so that exceptions thrown while it runs are caught here.
// Only ClientUpdateException becomes "failed"; another exception type passes through and fails the
// test.
Outcome outcomeOf(const std::function<std::optional<ClientUpdate>()>& run) {
    try {
        const auto offer = run();
        if (!offer) {
            return {"none", {}};
        }
        // The address is printed fully encoded, so expectations compare the form that would go on
        // the wire.
        return {"offer " + offer->version + " " + std::to_string(offer->build) + " " +
                    offer->url.toString(QUrl::FullyEncoded).toStdString() +
                    " notes=" + offer->notes.value_or("-"),
                {}};
    } catch (const ClientUpdateException& failure) {
        // A pause of zero seconds still prints "retryAfter=0s", since the optional is tested for
        // presence and not for its value.
        return {failure.retryAfter
                    ? "failed retryAfter=" + std::to_string(failure.retryAfter->count()) + "s"
                    : "failed",
                failure.detail};
    }
}

// A check left running while the test drives the server and the virtual clock.
class RunningCheck {
public:
    explicit RunningCheck(QCoro::Task<std::optional<ClientUpdate>> task)
        : _state(std::make_shared<State>()) {
        // QCoro tasks start at once and keep running after their handle is destroyed, so the local
        // runner may go out of scope. The name only keeps the result from being discarded.
        [[maybe_unused]] auto runner = capture(std::move(task), _state);
    }
    bool done() const { return _state->done; }
    // Call this only once done() is true: before that there is neither an error nor an offer, and
    // a pending check would read as "none".
    Outcome outcome() const {
        return outcomeOf([state = _state] {
            if (state->error) {
                // Rethrowing here sends a stored failure through the same formatting as a check
                // that was awaited directly.
                std::rethrow_exception(state->error);
            }
            return state->offer;
        });
    }

private:
    // Shared by the object and the coroutine, so whichever lives longer still finds it valid.
    struct State {
        bool done = false;
        std::optional<ClientUpdate> offer;
        std::exception_ptr error;
    };
    // Static, with parameters taken by value, so the coroutine frame owns the task and the state
    // and does not depend on a RunningCheck still existing.
    static QCoro::Task<void> capture(QCoro::Task<std::optional<ClientUpdate>> task,
                                     std::shared_ptr<State> state) {
        try {
            state->offer = co_await std::move(task);
        } catch (...) {
            state->error = std::current_exception();
        }
        // Set last, after the offer or the error has been stored, so a test that sees done() can
        // read the outcome.
        state->done = true;
    }
    std::shared_ptr<State> _state;
};

class ClientUpdateCheck : public ::testing::Test {
protected:
    // The server must be started first, because the addresses used later contain its port. Version
    // 1.4.2 with build 37 is the installed state that the offers in these tests are compared with.
    void SetUp() override {
        ASSERT_TRUE(server.start());
        appVersion = "1.4.2";
        appBuildNumber = "37";
    }
    void TearDown() override {
        // Both are globals, so a test's changes would otherwise leak into whatever runs next in
        // the same process.
        appVersion = _savedVersion;
        appBuildNumber = _savedBuild;
    }

    // The service on the canned server, trusting the test CA, recording every client it makes.
    ClientUpdateSettings settings(std::string platform = "linux", std::string suffix = ".deb") {
        ClientUpdateSettings s;
        s.origin = server.url(QStringLiteral("/"));
        // Nothing is fetched from this host; it only serves as the second origin a download
        // address may have.
        s.downloadOrigin = QUrl(QStringLiteral("https://dl.zavrin.test"));
        s.platform = std::move(platform);
        s.packageSuffix = std::move(suffix);
        // The lambda captures the fixture, so a service made from these settings may call it only
        // while the fixture exists.
        s.httpClientFactory = [this](HttpClientOptions options) {
            options.tls = test::tlsTrustingTestCa();
            // Recorded before the options are moved into the client, and after the test CA is set,
            // so the record shows what the client really got.
            clientOptions.push_back(options);
            auto* client = new HttpClient(scheduler, std::move(options));
            // A QPointer turns null when its object is deleted, which lets tests see that a check
            // has disposed of its client without owning it here.
            clients.emplace_back(client);
            return client;
        };
        return s;
    }
    // Built on first use, when SetUp has started the server and its port is known. Later calls
    // return the same service, so repeated checks in a test share it.
    ClientUpdateService& service() {
        if (!_service) {
            _service = std::make_unique<ClientUpdateService>(scheduler, settings());
        }
        return *_service;
    }
    Outcome check(ClientUpdateService& on) {
        return outcomeOf([&on] { return runTask(on.check()); });
    }
    Outcome check() { return check(service()); }

    void answer(QByteArray response) { server.enqueue(CannedScript::respond(std::move(response))); }
    void answerDocument(const Json& document) {
        answer(cannedResponse(200, {{"content-type", "application/json"}},
                              QByteArray::fromStdString(document.dump())));
    }
    // The port is chosen at run time, so addresses that must match the service's origin are built
    // from the running server.
    std::string onOrigin(const std::string& path) const {
        return server.url(QString::fromStdString(path)).toString().toStdString();
    }

    // Members are destroyed in reverse order, so the service goes before the server and the
    // scheduler it refers to.
    test::VirtualScheduler scheduler;
    test::CannedTlsServer server;
    std::vector<HttpClientOptions> clientOptions;
    std::vector<QPointer<HttpClient>> clients;

private:
    std::unique_ptr<ClientUpdateService> _service;
    // These initialisers run when the fixture is constructed, before SetUp overwrites the globals.
    std::string _savedVersion = appVersion;
    std::string _savedBuild = appBuildNumber;
};

// The smallest valid document: notes are optional and are added only where a test needs them.
Json offer(const std::string& version, std::int64_t build, const std::string& url) {
    return Json{{"version", version}, {"build", build}, {"url", url}};
}

TEST_F(ClientUpdateCheck, AsksForThePlatformsDocumentWithItsOwnClient) {
    answer(cannedResponse(204));
    answer(cannedResponse(204));
    EXPECT_EQ(check().line, "none");
    EXPECT_EQ(check().line, "none");

    ASSERT_EQ(server.requests().size(), 2);
    const auto& request = server.requests()[0];
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/client-updates/linux.json");
    EXPECT_EQ(request.header("accept"), QByteArray("application/json"));
    EXPECT_EQ(request.header("user-agent"), QByteArray("Zavrin/1.4.2 (linux; updates)"));
    // The update document is public, so no session may travel with the request.
    EXPECT_EQ(request.header("authorization"), std::nullopt);

    // One client per check, each with the ten-second connect limit, and each closed after it.
    ASSERT_EQ(clientOptions.size(), 2u);
    EXPECT_EQ(clientOptions[0].connectTimeout, 10s);
    // Deletion may be deferred to the event loop, so pending events are handled before the
    // pointers are examined.
    test::VirtualScheduler::drainEvents();
    for (const auto& client : clients) {
        EXPECT_TRUE(client.isNull());
    }
}

// The suffix test ignores case, so ".EXE" satisfies ".exe", and the offered address keeps its
// capitals. The same origin with a .deb is refused, because the suffix comes from the settings and
// not from a fixed list.
TEST_F(ClientUpdateCheck, TheWindowsBuildAsksForItsDocumentAndWantsAnExe) {
    ClientUpdateService windows(scheduler, settings("windows", ".exe"));
    answerDocument(offer("1.4.3", 38, onOrigin("/downloads/Zavrin-Setup.EXE")));
    EXPECT_EQ(check(windows).line,
              "offer 1.4.3 38 " + onOrigin("/downloads/Zavrin-Setup.EXE") + " notes=-");
    answerDocument(offer("1.4.3", 38, onOrigin("/downloads/zavrin.deb")));
    EXPECT_EQ(check(windows).line, "failed");

    ASSERT_EQ(server.requests().size(), 2);
    EXPECT_EQ(server.requests()[0].target, "/client-updates/windows.json");
    EXPECT_EQ(server.requests()[0].header("user-agent"),
              QByteArray("Zavrin/1.4.2 (windows; updates)"));
}

// The build must be above 37 and the version at least 1.4.2. A newer version with build 37 is
// refused, and so is build 40 with version 1.4.1. Version parts compare as numbers: 1.10.0 is
// above 1.4.2 although it sorts below it as text.
TEST_F(ClientUpdateCheck, OffersOnlyAHigherBuildWhoseVersionIsNotLower) {
    struct Case {
        const char* version;
        std::int64_t build;
        bool offered;
    };
    const Case cases[] = {
        {"1.4.2", 38, true},  {"1.4.3", 37, false}, {"1.4.1", 40, false},
        {"1.10.0", 38, true}, {"1.4.2", 37, false}, {"2.0.0", 36, false},
    };
    const std::string url = onOrigin("/downloads/zavrin_amd64.deb");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.version) + " build " + std::to_string(c.build));
        answerDocument(offer(c.version, c.build, url));
        // A document that is valid but not newer gives "none", which keeps it apart from a failed
        // check.
        EXPECT_EQ(check().line, c.offered ? "offer " + std::string(c.version) + " " +
                                                std::to_string(c.build) + " " + url + " notes=-"
                                          : "none");
    }
}

TEST_F(ClientUpdateCheck, StatusesOtherThan200DecideByTheirHead) {
    struct Case {
        int status;
        std::optional<QByteArray> retryAfter;
        const char* expected;
    };
    // The pause is capped at seven days, 7 × 86400 = 604800 seconds, so 604801 comes back as
    // 604800. A date in the past gives a pause of zero, while a negative or unreadable value gives
    // no pause at all.
    const Case cases[] = {
        {204, std::nullopt, "none"},
        {404, std::nullopt, "none"},
        {301, std::nullopt, "failed"},
        {304, std::nullopt, "failed"},
        {201, std::nullopt, "failed"},
        {500, "120", "failed"}, // only 429 and 503 carry a pause
        {429, "120", "failed retryAfter=120s"},
        {503, "120", "failed retryAfter=120s"},
        {503, "604801", "failed retryAfter=604800s"},
        {503, "-5", "failed"},
        {503, "soon", "failed"},
        {503, "Sun, 06 Nov 1994 08:49:37 GMT", "failed retryAfter=0s"},
        {503, std::nullopt, "failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.retryAfter.value_or("-").toStdString());
        test::CannedHeaders headers;
        if (c.retryAfter) {
            headers.append({"retry-after", *c.retryAfter});
        }
        // The target lies on the same server, so following the redirect would show up as an extra
        // request in the final count.
        if (c.status == 301) {
            headers.append({"location", server.url(QStringLiteral("/moved.json")).toEncoded()});
        }
        // A 204 must not have a body. The others get JSON that is no update document, so a "none"
        // for 404 cannot have come from reading it.
        answer(cannedResponse(c.status, headers, c.status == 204 ? "" : "{\"error\":\"x\"}"));
        EXPECT_EQ(check().line, c.expected);
    }
    // The 301 was not followed.
    EXPECT_EQ(server.requests().size(), std::size(cases));
}

TEST_F(ClientUpdateCheck, ABodyOfExactly32KiBIsReadAndOneByteMoreFails) {
    const std::string url = onOrigin("/downloads/zavrin.deb");
    // Builds a valid document of an exact byte size. The padding member is first added empty, so
    // its name and punctuation are part of the measured base; each 'x' then adds one byte, and
    // size − base of them fill the rest.
    auto documentOf = [&](qsizetype size) {
        Json document = offer("1.4.3", 38, url);
        document["padding"] = "";
        const auto base = static_cast<qsizetype>(document.dump().size());
        document["padding"] = std::string(static_cast<std::size_t>(size - base), 'x');
        const QByteArray body = QByteArray::fromStdString(document.dump());
        EXPECT_EQ(body.size(), size);
        return body;
    };
    // 32768 is 32 × 1024. The unknown padding member is ignored, so the document still yields its
    // offer at the limit.
    answer(cannedResponse(200, {}, documentOf(32768)));
    EXPECT_EQ(check().line, "offer 1.4.3 38 " + url + " notes=-");

    answer(cannedResponse(200, {}, documentOf(32769)));
    EXPECT_EQ(check().line, "failed");

    // Without a declared length the count while reading stops it.
    const QByteArray large = documentOf(32769);
    // The chunks hold 20000 and 12769 bytes. Each is under the limit alone, and only their sum of
    // 32769 exceeds it.
    answer(cannedResponse(200, {{"transfer-encoding", "chunked"}},
                          test::chunked({large.left(20000), large.mid(20000)})));
    EXPECT_EQ(check().line, "failed");
}

TEST_F(ClientUpdateCheck, ADeclaredLengthOverTheLimitFailsBeforeTheBodyIsSent) {
    server.enqueue(CannedScript()
                       .send("HTTP/1.1 200 OK\r\ncontent-length: 40000\r\n\r\n")
                       .waitForRelease()
                       .send(QByteArray(40000, ' ')));
    RunningCheck running(service().check());
    // The body is still held back here, so the check can end only because of the declared 40000
    // bytes. Releasing it earlier would let a count during reading explain the failure.
    ASSERT_TRUE(test::pumpUntil([&] { return running.done(); }));
    EXPECT_EQ(running.outcome().line, "failed");
    server.release();
}

// Each row changes one member of an otherwise acceptable document, so the failure can be tied to
// that member. The address rows fall mostly into two groups: forms that a lenient URL parser would
// accept or repair, and well-formed addresses with a wrong origin or file suffix.
TEST_F(ClientUpdateCheck, ADocumentWithOneFaultyMemberIsAFailure) {
    const std::string good = onOrigin("/downloads/zavrin_1.4.3_amd64.deb");
    // Hand-written addresses keep the server's real port, so they are not refused merely for
    // pointing to another origin.
    const std::string port = std::to_string(server.port());
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        const char* faulty; // the member named in the failure
    };
    const Case cases[] = {
        {"url with a query", [&](Json& d) { d["url"] = good + "?from=app"; }, "url"},
        {"url with an empty query", [&](Json& d) { d["url"] = good + "?"; }, "url"},
        {"url with a fragment", [&](Json& d) { d["url"] = good + "#top"; }, "url"},
        {"url with user information",
         [&](Json& d) { d["url"] = "https://user@127.0.0.1:" + port + "/zavrin.deb"; }, "url"},
        {"url with an empty user",
         [&](Json& d) { d["url"] = "https://@127.0.0.1:" + port + "/z.deb"; }, "url"},
        {"url with a backslash",
         [&](Json& d) { d["url"] = "https://127.0.0.1:" + port + "/a\\b.deb"; }, "url"},
        {"url with a tab", [&](Json& d) { d["url"] = good + "\t"; }, "url"},
        {"url with a space", [&](Json& d) { d["url"] = "https://127.0.0.1:" + port + "/a b.deb"; },
         "url"},
        {"url to a zip", [&](Json& d) { d["url"] = onOrigin("/zavrin.zip"); }, "url"},
        {"url to an exe on Linux", [&](Json& d) { d["url"] = onOrigin("/zavrin.exe"); }, "url"},
        {"url naming .deb only in its query",
         [&](Json& d) { d["url"] = onOrigin("/get?f=zavrin.deb"); }, "url"},
        {"url on a third host", [&](Json& d) { d["url"] = "https://evil.test/zavrin.deb"; }, "url"},
        {"url on another port", [&](Json& d) { d["url"] = "https://127.0.0.1:1/zavrin.deb"; },
         "url"},
        {"url over http", [&](Json& d) { d["url"] = "http://127.0.0.1:" + port + "/zavrin.deb"; },
         "url"},
        {"url without slashes",
         [&](Json& d) { d["url"] = "https:127.0.0.1:" + port + "/zavrin.deb"; }, "url"},
        {"url of 2,049 characters",
         [&](Json& d) {
             const std::string head = onOrigin("/");
             // The filler takes up what the head and the four characters of ".deb" leave. With a
             // head of 24 characters that is 2021 letters, and 24 + 2021 + 4 = 2049, one over the
             // accepted length.
             d["url"] = head + std::string(2049 - head.size() - 4, 'a') + ".deb";
         },
         "url"},
        {"url not text", [](Json& d) { d["url"] = 5; }, "url"},
        {"url missing", [](Json& d) { d.erase("url"); }, "url"},
        {"version 01.2.3", [](Json& d) { d["version"] = "01.2.3"; }, "version"},
        {"version 1.2", [](Json& d) { d["version"] = "1.2"; }, "version"},
        {"version of 33 characters", [](Json& d) { d["version"] = "1.4." + std::string(29, '3'); },
         "version"},
        {"version a number", [](Json& d) { d["version"] = 1.4; }, "version"},
        {"version missing", [](Json& d) { d.erase("version"); }, "version"},
        {"build 0", [](Json& d) { d["build"] = 0; }, "build"},
        {"build -1", [](Json& d) { d["build"] = -1; }, "build"},
        {"build 2,147,483,648", [](Json& d) { d["build"] = 2147483648LL; }, "build"},
        {"build 38.0", [](Json& d) { d["build"] = 38.0; }, "build"},
        {"build as text", [](Json& d) { d["build"] = "38"; }, "build"},
        {"build missing", [](Json& d) { d.erase("build"); }, "build"},
        {"notes null", [](Json& d) { d["notes"] = nullptr; }, "notes"},
        {"notes a number", [](Json& d) { d["notes"] = 1; }, "notes"},
        {"notes of 2,001 characters", [](Json& d) { d["notes"] = std::string(2001, 'n'); },
         "notes"},
        // U+1F600 is two UTF-16 code units.
        {"notes of 1,001 emoji",
         [](Json& d) {
             std::string notes;
             // 1,001 of them make 2,002 units, over the limit of 2,000, although a count of code
             // points would let them pass.
             for (int i = 0; i < 1001; ++i) {
                 notes += "\xF0\x9F\x98\x80";
             }
             d["notes"] = notes;
         },
         "notes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built afresh for each row, so one row's damage does not carry over into the next.
        Json document = offer("1.4.3", 38, good);
        c.change(document);
        answerDocument(document);
        const Outcome outcome = check();
        EXPECT_EQ(outcome.line, "failed");
        // The name is searched for with its quotation marks, so a stray "url" inside other words
        // of the detail does not count as naming the member.
        EXPECT_NE(outcome.detail.find(std::string("\"") + c.faulty + "\""), std::string::npos)
            << outcome.detail;
    }
}

TEST_F(ClientUpdateCheck, AcceptedDocumentsAndTheAddressInItsNormalForm) {
    const std::string port = std::to_string(server.port());
    // 1,998 letters and two CJK characters make exactly 2,000 UTF-16 units but 2,004 bytes in
    // UTF-8, so a limit counted in bytes would wrongly refuse this text.
    std::string notes2000(1998, 'n');
    notes2000 = "\xE4\xBF\xAE" + notes2000 + "\xE5\xA4\x8D"; // two CJK characters, one unit each
    std::string emoji1000;
    // 1,000 emoji are 2,000 units and 4,000 bytes, the largest number of them that fits.
    for (int i = 0; i < 1000; ++i) {
        emoji1000 += "\xF0\x9F\x98\x80";
    }
    struct Case {
        const char* name;
        Json document;
        std::string expected;
    };
    // Scheme and host come back in lower case, while the path keeps its capitals and an explicit
    // :443 stays in the address. Members the service does not know, such as "channel", do no harm.
    // Build 2,147,483,647 is the largest signed 32-bit value and the last one accepted.
    const Case cases[] = {
        {"capital .DEB", offer("1.4.3", 38, onOrigin("/Zavrin.DEB")),
         "offer 1.4.3 38 " + onOrigin("/Zavrin.DEB") + " notes=-"},
        {"scheme and host in capitals",
         offer("1.4.3", 38, "HTTPS://127.0.0.1:" + port + "/zavrin.deb"),
         "offer 1.4.3 38 https://127.0.0.1:" + port + "/zavrin.deb notes=-"},
        {"on the download host", offer("1.4.3", 38, "https://DL.zavrin.test:443/p/zavrin.deb"),
         "offer 1.4.3 38 https://dl.zavrin.test:443/p/zavrin.deb notes=-"},
        {"notes and other members",
         Json{{"version", "1.4.3"},
              {"build", 38},
              {"url", onOrigin("/zavrin.deb")},
              {"notes", "修复若干问题。"},
              {"channel", "stable"}},
         "offer 1.4.3 38 " + onOrigin("/zavrin.deb") + " notes=修复若干问题。"},
        {"notes of 2,000 characters",
         Json{{"version", "1.4.3"},
              {"build", 38},
              {"url", onOrigin("/z.deb")},
              {"notes", notes2000}},
         "offer 1.4.3 38 " + onOrigin("/z.deb") + " notes=" + notes2000},
        {"notes of 1,000 emoji",
         Json{{"version", "1.4.3"},
              {"build", 38},
              {"url", onOrigin("/z.deb")},
              {"notes", emoji1000}},
         "offer 1.4.3 38 " + onOrigin("/z.deb") + " notes=" + emoji1000},
        {"build 2,147,483,647", offer("1.4.3", 2147483647, onOrigin("/z.deb")),
         "offer 1.4.3 2147483647 " + onOrigin("/z.deb") + " notes=-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answerDocument(c.document);
        EXPECT_EQ(check().line, c.expected);
    }
}

TEST_F(ClientUpdateCheck, ABodyThatIsNotAStrictUtf8JsonObjectFails) {
    // The first four bodies are an array, a bare string, a cut-off object and nothing at all. In
    // the fifth, byte C3 opens a two-byte sequence that 28 cannot continue; in the sixth, ED A0 80
    // encodes the surrogate U+D800, which UTF-8 forbids.
    for (const QByteArray body :
         {QByteArray("[]"), QByteArray("\"1.4.3\""), QByteArray("{\"version\":"), QByteArray(""),
          QByteArray("{\"version\":\"1.4.3\",\"notes\":\"\xC3\x28\"}"),
          QByteArray("{\"version\":\"1.4.3\",\"notes\":\"\xED\xA0\x80\"}")}) {
        // Traced in hexadecimal because some of the bodies are not valid text.
        SCOPED_TRACE(body.toHex().toStdString());
        answer(cannedResponse(200, {}, body));
        EXPECT_EQ(check().line, "failed");
    }
}

TEST_F(ClientUpdateCheck, WithoutAnInstalledVersionNothingIsAsked) {
    // With the build number empty, even the complete version "1.4.2" does not identify an
    // installed build, so there is nothing to compare an offer with.
    appBuildNumber.clear();
    for (const char* version : {"1.4", "", "1.4.2"}) {
        SCOPED_TRACE(version);
        appVersion = version;
        EXPECT_EQ(check().line, "none");
    }
    // Even origins that would fail the check are not looked at.
    ClientUpdateSettings bad = settings();
    // An http origin makes a check fail when a version is installed, so "none" shows that the
    // version is looked at first.
    bad.origin = QUrl(QStringLiteral("http://127.0.0.1/"));
    ClientUpdateService disabled(scheduler, bad);
    EXPECT_EQ(check(disabled).line, "none");

    // The build may also stand in the version after a plus sign, which makes checks possible again
    // with the separate number still empty. The service already exists by now, so the version has
    // to be read at each check and not once at construction.
    appVersion = "1.4.2+37";
    answer(cannedResponse(204));
    EXPECT_EQ(check().line, "none");
    // The four checks before this one sent nothing, so the single request belongs to the last.
    EXPECT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.requests()[0].header("user-agent"),
              QByteArray("Zavrin/1.4.2+37 (linux; updates)"));
}

TEST_F(ClientUpdateCheck, OriginsThatAreNotPlainHttpsFailWithoutARequest) {
    struct Case {
        const char* name;
        std::function<void(ClientUpdateSettings&)> change;
    };
    const Case cases[] = {
        {"origin with a path", [&](auto& s) { s.origin = server.url(QStringLiteral("/api")); }},
        {"origin over http",
         [&](auto& s) {
             s.origin = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(server.port()));
         }},
        {"origin with a user",
         [&](auto& s) {
             s.origin = QUrl(QStringLiteral("https://u@127.0.0.1:%1").arg(server.port()));
         }},
        {"origin with a query", [&](auto& s) { s.origin = server.url(QStringLiteral("/?a=1")); }},
        {"origin missing", [](auto& s) { s.origin = QUrl(); }},
        {"download origin with a query",
         [](auto& s) { s.downloadOrigin = QUrl(QStringLiteral("https://dl.zavrin.test/?a")); }},
        {"download origin with a fragment",
         [](auto& s) { s.downloadOrigin = QUrl(QStringLiteral("https://dl.zavrin.test#a")); }},
        {"download origin with an empty user",
         [](auto& s) { s.downloadOrigin = QUrl(QStringLiteral("https://@dl.zavrin.test")); }},
        {"download origin without a host",
         [](auto& s) { s.downloadOrigin = QUrl(QStringLiteral("https:///")); }},
    };
    // Each row starts from good settings and damages one address, and a new service is made
    // because the shared one already holds its own settings.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClientUpdateSettings s = settings();
        c.change(s);
        ClientUpdateService service(scheduler, s);
        EXPECT_EQ(check(service).line, "failed");
    }
    // Beyond the absence of connections, no client was even created, so the origins are judged
    // before the factory is called.
    EXPECT_EQ(server.connectionCount(), 0);
    EXPECT_TRUE(clientOptions.empty());
}

TEST_F(ClientUpdateCheck, TheWholeExchangeMustEndWithinTenSeconds) {
    // The head comes at once; the body never does.
    server.enqueue(CannedScript().send("HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\n{").hang());
    RunningCheck running(service().check());
    ASSERT_TRUE(test::pumpUntil([&] { return server.requests().size() == 1; }));
    for (int second = 0; second < 9; ++second) {
        // The condition is never true, so this simply handles events for five milliseconds of real
        // time. That lets the head and the first byte arrive while the virtual clock moves on.
        test::pumpUntil([] { return false; }, 5ms);
        scheduler.advance(1s);
    }
    // Nine steps of one second and these 999 ms make 9.999 s, the last moment at which the check
    // must still be waiting. One more millisecond reaches the limit exactly.
    scheduler.advance(999ms);
    test::VirtualScheduler::drainEvents();
    EXPECT_FALSE(running.done()) << "gave up before ten seconds";
    scheduler.advance(1ms);
    ASSERT_TRUE(test::pumpUntil([&] { return running.done(); }));
    EXPECT_EQ(running.outcome().line, "failed");
    test::VirtualScheduler::drainEvents();
    // The client is disposed of after a timeout too, so a hanging server does not leave a
    // connection behind.
    EXPECT_TRUE(clients.back().isNull());
}

TEST_F(ClientUpdateCheck, A404WhoseBodyNeverEndsIsStillNoUpdate) {
    server.enqueue(
        CannedScript().send("HTTP/1.1 404 Not Found\r\ncontent-length: 100\r\n\r\n{").hang());
    RunningCheck running(service().check());
    ASSERT_TRUE(test::pumpUntil([&] { return server.requests().size() == 1; }));
    // Gives the head time to arrive before the clock jumps; otherwise the limit could pass with no
    // status known and the check would fail.
    test::pumpUntil([] { return false; }, 20ms);
    scheduler.advance(10s);
    ASSERT_TRUE(test::pumpUntil([&] { return running.done(); }));
    // The status alone decides, so reaching the time limit with the body still missing must not
    // turn the answer into a failure.
    EXPECT_EQ(running.outcome().line, "none");
}

TEST_F(ClientUpdateCheck, TransportFailuresCarryNoPause) {
    // A server certificate the client does not trust.
    ClientUpdateSettings untrusted = settings();
    // Replaces the fixture's factory with one that leaves the TLS options alone, so the test CA is
    // never added and the handshake is refused.
    untrusted.httpClientFactory = [this](HttpClientOptions options) {
        return new HttpClient(scheduler, std::move(options));
    };
    answer(cannedResponse(204));
    ClientUpdateService strict(scheduler, untrusted);
    // The exact text "failed" also proves that no pause is attached, since one would add
    // "retryAfter" to the line.
    EXPECT_EQ(check(strict).line, "failed");

    // Nothing listens any more.
    const QUrl origin = server.url(QStringLiteral("/"));
    server.close();
    ClientUpdateSettings gone = settings();
    gone.origin = origin;
    ClientUpdateService refused(scheduler, gone);
    EXPECT_EQ(check(refused).line, "failed");
}

// The script holds its answer back, so the service is destroyed while its check is waiting for the
// response. The running check must therefore own what it still needs, such as its settings and
// client, and not reach back into the service.
TEST_F(ClientUpdateCheck, ACheckOutlivesItsService) {
    server.enqueue(CannedScript().waitForRelease().send(cannedResponse(
        200, {}, QByteArray::fromStdString(offer("1.4.3", 38, onOrigin("/z.deb")).dump()))));
    auto owned = std::make_unique<ClientUpdateService>(scheduler, settings());
    RunningCheck running(owned->check());
    // Waiting for the request ensures the check is well under way before its service goes.
    ASSERT_TRUE(test::pumpUntil([&] { return server.requests().size() == 1; }));
    owned.reset();
    server.release();
    ASSERT_TRUE(test::pumpUntil([&] { return running.done(); }));
    EXPECT_EQ(running.outcome().line, "offer 1.4.3 38 " + onOrigin("/z.deb") + " notes=-");
}

// Uses no fixture and sends nothing: it only reads the settings a service gets when none are
// passed, which the other tests replace with their own.
TEST(ClientUpdateBuild, TheDefaultServiceUsesThisBuildsSettings) {
    test::VirtualScheduler scheduler;
    const ClientUpdateService service(scheduler);
    EXPECT_EQ(service.settings().origin, apiOrigin());
    EXPECT_EQ(service.settings().downloadOrigin,
              QUrl(QString::fromUtf8(build::kUpdateDownloadOrigin)));
    EXPECT_EQ(service.settings().platform, "linux");
    EXPECT_EQ(service.settings().packageSuffix, ".deb");
    EXPECT_EQ(service.settings().timeout, 10s);
    // A std::function converts to true only when it holds a target, so this confirms that a
    // default service can make clients.
    EXPECT_TRUE(service.settings().httpClientFactory);
}

} // namespace
} // namespace zavrin
