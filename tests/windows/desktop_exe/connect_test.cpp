// A connect of the Windows build under Wine, shaped as in Zavrin.exe: the app's tunnel over the
// real messenger and the Windows host's channel, the stand-in core sing-box.exe from the build's
// installation folder, and the window whose release ends the core.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include "app/core/leaf_config.h"
#include "app/core/scheduler.h"
#include "app/services/desktop_host.h"
#include "app/services/tunnel.h"
#include "engine/qt/messenger.h"
#include "host/platform/windows/windows_host.h"
#include "host/platform/windows/windows_host_operations.h"
#include "host/window/host_window.h"
#include "tests/support/run_task.h"
#include "tests/windows/desktop_exe/desktop_exe_support.h"
#include "tests/windows/support/windows_test_support.h"

namespace zavrin::wintest {
namespace {

using namespace std::chrono_literals;

// A REALITY route the stand-in core accepts; it dials every destination directly.
const std::string kRouteLink =
    "vless://b831381d-6324-4d53-ad4f-8cda48b30811@edge.example.com:443?security=reality&"
    "encryption=none&type=tcp&flow=xtls-rprx-vision&sni=www.example.org&fp=firefox&"
    "pbk=k1JrHVS-tdGccdEi59aKzyxWoHipTUN16UIO0hnHzqk&sid=6ba85179e30d4fc2#HK";

// The connectivity endpoint on loopback: 204 to every request, each request line kept.
class ProbeTarget {
public:
    ProbeTarget() {
        _server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = _server.nextPendingConnection()) {
                auto head = std::make_shared<QByteArray>();
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, head] {
                    head->append(socket->readAll());
                    if (!head->contains("\r\n\r\n")) {
                        return;
                    }
                    _requests.push_back(head->left(head->indexOf("\r\n")).toStdString());
                    socket->write("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n"
                                  "Connection: close\r\n\r\n");
                    socket->disconnectFromHost();
                });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }

    QUrl url() const {
        return QUrl(QStringLiteral("http://127.0.0.1:%1/generate_204").arg(_server.serverPort()));
    }
    const std::vector<std::string>& requests() const { return _requests; }

private:
    QTcpServer _server;
    std::vector<std::string> _requests;
};

QCoro::Task<std::optional<QString>> NoPreparedRules() {
    co_return std::nullopt;
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > bound.count()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
}

TEST(WindowsConnect, TunModeConnectsThroughTheCoreAndTheWindowsReleaseEndsIt) {
    PrivateAppData appData;
    WindowsDesktopHost host(WindowsDesktopHost::Options{ZavrinExe()});
    engine::Messenger messenger;
    auto window = std::make_unique<HostWindow>(&messenger, std::vector<std::string>{}, QString(),
                                               &host.service());
    QtScheduler clock;
    auto desktop = std::make_shared<DesktopHost>(
        &messenger, clock, DesktopHost::Options{[] { return std::nullopt; }, nullptr});
    ProbeTarget target;
    CoreLaunchSettings settings;
    settings.scheduler = &clock;
    settings.host = desktop;
    settings.installFolder = InstallFolder();
    settings.prepareRules = &NoPreparedRules;
    settings.probe.url = target.url();
    auto tunnel =
        std::make_shared<Tunnel>(desktop, [settings](LeafRoute route, RoutingMode mode,
                                                     std::optional<WindowsTunSettings> tun) {
            return _launchLeafCore(settings, std::move(route), mode, tun);
        });

    // TUN mode: Wine's token is elevated, the stand-in core checks its TUN inbound without
    // opening it, and no host call takes the routes over; the probe still goes through the core.
    // The smart mode hands it the installation's rule files by their Windows paths.
    test::runTask(
        tunnel->connect(LeafRoute::fromUri(kRouteLink), nullptr, RoutingMode::smart, true),
        {.guard = 60s});
    ASSERT_TRUE(tunnel->coreSession());
    EXPECT_TRUE(tunnel->running());
    EXPECT_TRUE(tunnel->tunMode());
    ASSERT_EQ(target.requests().size(), 1u);
    EXPECT_EQ(target.requests().front(), "GET /generate_204 HTTP/1.1");

    // The core is the host's own child, in its kill-on-close job.
    const auto coreId = static_cast<DWORD>(tunnel->coreSession()->processId());
    EXPECT_EQ(WindowsHostOperations::ParentOf(coreId), ::GetCurrentProcessId());
    // Wine's job check wants the full query right, which Windows accepts as well.
    win::UniqueHandle core(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, coreId));
    ASSERT_TRUE(core);
    BOOL inJob = FALSE;
    ASSERT_TRUE(::IsProcessInJob(core.get(), nullptr, &inJob)) << ::GetLastError();
    EXPECT_TRUE(inJob);
    EXPECT_EQ(::WaitForSingleObject(core.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));

    // The window's release disables both takeovers and closes the job: the core ends with it,
    // and the tunnel sees its core gone.
    window.reset();
    EXPECT_EQ(::WaitForSingleObject(core.get(), 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_TRUE(WaitUntil([&] { return !tunnel->running(); }, 10s));
    EXPECT_FALSE(ProcessNamed(L"sing-box.exe"));
}

} // namespace
} // namespace zavrin::wintest
