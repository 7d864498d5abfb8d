#include "host/window/host_window.h"

#include <QGuiApplication>
#include <QVBoxLayout>

namespace zavrin {

namespace {
engine::AppLifecycleState lifecycleFor(Qt::ApplicationState state) {
    switch (state) {
    case Qt::ApplicationActive:
        return engine::AppLifecycleState::resumed;
    case Qt::ApplicationInactive:
        return engine::AppLifecycleState::inactive;
    case Qt::ApplicationHidden:
        return engine::AppLifecycleState::hidden;
    case Qt::ApplicationSuspended:
        return engine::AppLifecycleState::paused;
    }
    return engine::AppLifecycleState::inactive;
}
} // namespace

HostWindow::HostWindow(engine::Messenger* messenger, std::vector<std::string> arguments,
                       QString assetBundleDir)
    : _view(new QWidget(this)) {
    setWindowTitle(QStringLiteral("Zavrin"));
    resize(kWidth, kHeight);
    _view->setObjectName(QStringLiteral("engineView"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_view);

    _context = std::make_unique<engine::EngineContext>(_view, messenger, std::move(arguments),
                                                       std::move(assetBundleDir));
    _context->addPostFrameCallback([this] { show(); });
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, _context.get(),
            [context = _context.get()](Qt::ApplicationState state) {
                context->setLifecycleState(lifecycleFor(state));
            });
}

HostWindow::~HostWindow() = default;

} // namespace zavrin
