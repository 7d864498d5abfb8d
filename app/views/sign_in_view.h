#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QLabel>
#include <QLineEdit>
#include <QPointF>
#include <QString>
#include <QWidget>

#ifndef Q_MOC_RUN
#include <qcoro/qcorotask.h>

#include "app/core/scheduler.h"
#endif

namespace zavrin {

class ActionButton;
class EmailAddressField;
class ZelvoController;

// Asks for an e-mail address and the six-digit code mailed to it, and signs in. All account work
// is the controller's; this view keeps only its two inputs and the bookkeeping of a press on the
// sign-in button, and decides when to submit.
//
// A press submits on release, or after being held still for 280 ms, whichever comes first; a
// drag of more than 18 pixels abandons it. A mouse click therefore signs in once: the button's
// own click after a mouse release is left to the press handling, and only the keyboard's click
// submits directly.
class SignInView : public QWidget {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kPressHold{280};
    static constexpr double kPressSlop = 18.0;
    static constexpr std::chrono::milliseconds kInputSettle{200};
    static constexpr std::chrono::milliseconds kInputPoll{16};
    static constexpr int kCodeLength = 6;

    SignInView(std::shared_ptr<Scheduler> scheduler, QWidget* parent = nullptr);
    ~SignInView() override;

    void setController(std::shared_ptr<ZelvoController> controller);
    // Scrolls the home screen's notice line into view; called after a failed sign-in.
    void setRevealNotice(std::function<void()> reveal) { _revealNotice = std::move(reveal); }
    // Follows the controller: the cool-down label and the busy state of the sign-in button.
    void render();

    // The code field's text without anything that is not a digit.
    QString codeDigits() const;
    // Starts a sign-in unless one runs.
    QCoro::Task<void> submitLogin();
    bool submitting() const { return _submitting; }
    bool pressLive() const { return _pressPosition.has_value(); }
    // Drops a pending press (the home screen going away).
    void cancelPress();

    EmailAddressField* emailField() const { return _email; }
    QLineEdit* codeInput() const { return _code; }
    ActionButton* sendCodeButton() const { return _sendCode; }
    ActionButton* loginButton() const { return _login; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _loginPointerDown(QPointF position);
    void _loginPointerMove(QPointF position);
    void _loginPointerUp();
    void _loginPointerCancel();
    void _pressTimerFired();

    std::shared_ptr<Scheduler> _scheduler;
    std::shared_ptr<ZelvoController> _controller;
    std::function<void()> _revealNotice;

    EmailAddressField* _email;
    QLineEdit* _code;
    ActionButton* _sendCode;
    ActionButton* _login;

    Timer _pressTimer;
    std::optional<QPointF> _pressPosition;
    bool _submitting = false;
    // The button's click that follows a mouse release belongs to the press handling.
    bool _clickFromPointer = false;
};

} // namespace zavrin
