// The app's Tunnel talking to the host's desktop channel handler over the real messenger, with
// the stand-in core, in one process shaped like the desktop mode (its guards are itself). Reads
// one command per line on stdin:
//   connect     -> "connected <proxy port> <core pid>" or "error <text>"
//   disconnect  -> "disconnected" or "error <text>"
//   close       -> destroys the window (its release order runs), prints "closed" and exits 0
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QSocketNotifier>

#include <qcoro/qcorotask.h>

#include "app/core/failures.h"
#include "app/services/desktop_host.h"
#include "app/services/tunnel.h"
#include "host/modes/host_modes.h"
#include "host/platform/linux/linux_host.h"
#include "host/window/host_window.h"
#include "tests/integration/leaf_process/core_fixture.h"
#include "tests/integration/leaf_process/probe_target.h"

namespace {

using namespace zavrin;

std::string Describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const LeafFailure& failure) {
        return failure.message;
    } catch (const ChannelFailure& failure) {
        return failure.code + " " + failure.message;
    } catch (const std::exception& other) {
        return other.what();
    } catch (...) {
        return "unknown";
    }
}

QCoro::Task<void> Connect(std::shared_ptr<Tunnel> tunnel) {
    std::exception_ptr error;
    try {
        co_await tunnel->connect(test::testRoute(), nullptr, RoutingMode::smart, false);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        std::cout << "error " << Describe(error) << std::endl;
        co_return;
    }
    std::cout << "connected " << tunnel->coreSession()->proxyPort() << " "
              << tunnel->coreSession()->processId() << std::endl;
}

QCoro::Task<void> Disconnect(std::shared_ptr<Tunnel> tunnel) {
    std::exception_ptr error;
    try {
        co_await tunnel->disconnect();
    } catch (...) {
        error = std::current_exception();
    }
    std::cout << (error ? "error " + Describe(error) : std::string("disconnected")) << std::endl;
}

QCoro::Task<std::optional<QString>> NoPreparedRules() {
    co_return std::nullopt;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments = HostArguments(argc, argv);
    if (const auto code = RunWindowlessMode(arguments)) {
        return *code;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);

    LinuxDesktopHost host;
    engine::Messenger messenger;
    auto window = std::make_unique<HostWindow>(&messenger, std::vector<std::string>{}, QString(),
                                               &host.service());

    QtScheduler clock;
    auto desktop = std::make_shared<DesktopHost>(
        &messenger, clock, DesktopHost::Options{[] { return std::nullopt; }, nullptr});
    test::InstallFolder install;
    install.withCore().withRules();
    test::ProbeTarget target;
    CoreLaunchSettings settings;
    settings.scheduler = &clock;
    settings.host = desktop;
    settings.installFolder = install.path();
    settings.prepareRules = &NoPreparedRules;
    settings.probe.url = target.url();
    auto tunnel =
        std::make_shared<Tunnel>(desktop, [settings](LeafRoute route, RoutingMode mode,
                                                     std::optional<WindowsTunSettings> tun) {
            return _launchLeafCore(settings, std::move(route), mode, tun);
        });

    std::vector<QCoro::Task<void>> running;
    std::string pending;
    QSocketNotifier input(0, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char chunk[256];
        const ssize_t n = ::read(0, chunk, sizeof chunk);
        if (n <= 0) {
            // The test is done with us: end as the desktop mode ends.
            input.setEnabled(false);
            window.reset();
            QCoreApplication::quit();
            return;
        }
        pending.append(chunk, static_cast<std::size_t>(n));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            const std::string command = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (command == "connect") {
                running.push_back(Connect(tunnel));
            } else if (command == "disconnect") {
                running.push_back(Disconnect(tunnel));
            } else if (command == "close") {
                window.reset();
                std::cout << "closed" << std::endl;
                QCoreApplication::quit();
            }
        }
    });
    return QApplication::exec();
}
