#include <string>
#include <vector>

#include <QApplication>

#include "app/core/app_version.h"
#include "app/core/platform_paths.h"
#include "app/main.h"
#include "engine/qt/messenger.h"
#include "host/window/host_window.h"

namespace {

QString assetBundleDir() {
    return zavrin::platform::joinPath(zavrin::platform::installFolder(),
                                      QString::fromLatin1(zavrin::platform::kAssetBundleDir));
}

int runDesktop(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Zavrin"));

    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) {
        arguments.emplace_back(argv[i]);
    }
    // The messenger outlives the window: pending calls end with a closed-channel error only
    // after the app's view is gone.
    zavrin::engine::Messenger messenger;
    zavrin::HostWindow window(&messenger, std::move(arguments), assetBundleDir());
    zavrin::BuildVersionInfoQuery versionQuery;
    auto entry = zavrin::appMain(window.context(), versionQuery);
    return QApplication::exec();
}

} // namespace

int main(int argc, char** argv) {
    return runDesktop(argc, argv);
}
