#include "host/platform/windows/desktop_title_bar.h"

#include <QCoreApplication>

namespace zavrin::win {

TitleBarThemeFollower::TitleBarThemeFollower(QWidget* window, WindowAttributeSetter setter)
    : _window(window), _setter(std::move(setter)) {
    Apply();
    QCoreApplication::instance()->installNativeEventFilter(this);
}

TitleBarThemeFollower::~TitleBarThemeFollower() {
    if (QCoreApplication* application = QCoreApplication::instance()) {
        application->removeNativeEventFilter(this);
    }
}

bool TitleBarThemeFollower::nativeEventFilter(const QByteArray& eventType, void* message,
                                              qintptr*) {
    if (eventType != "windows_generic_MSG" || !_window) {
        return false;
    }
    const MSG* msg = static_cast<const MSG*>(message);
    // Only the window's own handle: the broadcast reaches every top-level window of the
    // process, dialogs included. The handle is asked for each time, as Qt may make a new one.
    if (msg->hwnd == reinterpret_cast<HWND>(_window->effectiveWinId()) &&
        IsThemeChangeMessage(msg->message, msg->lParam)) {
        Apply();
    }
    return false; // Qt still sees the message (its own palette follows the theme too)
}

void TitleBarThemeFollower::Apply() {
    if (_window) {
        ApplyTitleBarTheme(reinterpret_cast<HWND>(_window->winId()), _setter);
    }
}

} // namespace zavrin::win
