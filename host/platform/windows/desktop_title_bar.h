#pragma once

#include <QAbstractNativeEventFilter>
#include <QPointer>
#include <QWidget>

#include "host/platform/windows/title_bar_theme.h"

namespace zavrin::win {

// Keeps a top-level window's title bar in the system's light or dark app theme: applied once at
// construction (which gives the window its native handle, so the theme is right before it is
// first shown) and again whenever Windows announces a theme change to that window.
class TitleBarThemeFollower final : public QAbstractNativeEventFilter {
public:
    explicit TitleBarThemeFollower(QWidget* window,
                                   WindowAttributeSetter setter = DwmAttributeSetter());
    ~TitleBarThemeFollower() override;
    TitleBarThemeFollower(const TitleBarThemeFollower&) = delete;
    TitleBarThemeFollower& operator=(const TitleBarThemeFollower&) = delete;

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    void Apply();

    QPointer<QWidget> _window;
    WindowAttributeSetter _setter;
};

} // namespace zavrin::win
