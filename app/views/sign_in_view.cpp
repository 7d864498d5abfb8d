#include "app/views/sign_in_view.h"

#include <cmath>
#include <utility>

#include <QApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QInputMethod>
#include <QMouseEvent>
#include <QPointer>
#include <QVBoxLayout>
#include <QValidator>

#include "app/controller.h"
#include "app/views/controls.h"
#include "app/views/email_address_field.h"
#include "app/zavrin_app.h"

namespace zavrin {

namespace {

bool isAsciiDigit(QChar c) {
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

// Keeps the digits of whatever is typed or pasted, at most six, so "12 34 56" pasted becomes
// "123456" rather than being refused or cut before its last digits.
class CodeFilter final : public QValidator {
public:
    using QValidator::QValidator;
    State validate(QString& input, int& position) const override {
        QString digits;
        int caret = 0;
        for (qsizetype i = 0; i < input.size(); ++i) {
            if (!isAsciiDigit(input[i])) {
                continue;
            }
            digits.append(input[i]);
            if (i < position) {
                ++caret;
            }
        }
        digits.truncate(SignInView::kCodeLength);
        input = digits;
        position = std::min(caret, static_cast<int>(digits.size()));
        return Acceptable;
    }
};

QLabel* fieldLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(AppLook::font(9.5));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, AppLook::muted);
    label->setPalette(palette);
    return label;
}

} // namespace

SignInView::SignInView(std::shared_ptr<Scheduler> scheduler, QWidget* parent)
    : QWidget(parent), _scheduler(std::move(scheduler)) {
    setObjectName(QStringLiteral("signInView"));

    auto* title = new QLabel(QStringLiteral("欢迎回来"), this);
    title->setObjectName(QStringLiteral("signInTitle"));
    title->setFont(AppLook::font(18, QFont::DemiBold));
    auto* line = new QLabel(QStringLiteral("用邮箱验证码登录，新邮箱会自动创建账号。"), this);
    line->setObjectName(QStringLiteral("signInLine"));
    line->setWordWrap(true);
    QPalette mutedPalette = line->palette();
    mutedPalette.setColor(QPalette::WindowText, AppLook::muted);
    line->setPalette(mutedPalette);

    _email = new EmailAddressField(this);

    _code = new QLineEdit(this);
    _code->setObjectName(QStringLiteral("codeInput"));
    _code->setAccessibleName(QStringLiteral("验证码"));
    _code->setPlaceholderText(QStringLiteral("6 位数字"));
    _code->setValidator(new CodeFilter(_code));
    _code->setInputMethodHints(Qt::ImhDigitsOnly | Qt::ImhNoPredictiveText);
    auto* codeLabel = fieldLabel(QStringLiteral("验证码"), this);
    codeLabel->setBuddy(_code);

    _sendCode = new ActionButton(QStringLiteral("获取验证码"), ActionButton::Kind::outlined, this);
    _sendCode->setObjectName(QStringLiteral("sendCodeButton"));
    // Wide enough for the longest cool-down label, so the row does not jump while it counts.
    _sendCode->setMinimumWidth(
        _sendCode->fontMetrics().horizontalAdvance(QStringLiteral("3600 秒后重发")) + 36);

    _login = new ActionButton(QStringLiteral("登录"), ActionButton::Kind::primary, this);
    _login->setObjectName(QStringLiteral("loginButton"));

    auto* codeRow = new QHBoxLayout;
    codeRow->setSpacing(10);
    codeRow->addWidget(_code, 1);
    codeRow->addWidget(_sendCode);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 8, 0, 8);
    layout->setSpacing(0);
    layout->addWidget(title);
    layout->addSpacing(6);
    layout->addWidget(line);
    layout->addSpacing(22);
    layout->addWidget(_email);
    layout->addSpacing(14);
    layout->addWidget(codeLabel);
    layout->addSpacing(6);
    layout->addLayout(codeRow);
    layout->addSpacing(22);
    layout->addWidget(_login);

    setTabOrder(_email->input(), _code);
    setTabOrder(_code, _sendCode);
    setTabOrder(_sendCode, _login);

    connect(_code, &QLineEdit::textChanged, this, [this] {
        if (codeDigits().size() == kCodeLength) {
            [[maybe_unused]] auto submitting = submitLogin();
        }
    });
    connect(_code, &QLineEdit::returnPressed, this,
            [this] { [[maybe_unused]] auto submitting = submitLogin(); });
    connect(_sendCode, &QPushButton::clicked, this, [this] {
        if (_controller) {
            // Untrimmed: the controller trims and checks the address.
            [[maybe_unused]] auto sending = _controller->sendCode(_email->text().toStdString());
        }
    });
    connect(_login, &QPushButton::clicked, this, [this] {
        if (std::exchange(_clickFromPointer, false)) {
            return;
        }
        [[maybe_unused]] auto submitting = submitLogin();
    });
    _login->installEventFilter(this);
}

SignInView::~SignInView() {
    cancelPress();
}

void SignInView::setController(std::shared_ptr<ZelvoController> controller) {
    _controller = std::move(controller);
    render();
}

void SignInView::render() {
    const int wait = _controller ? _controller->resendSeconds() : 0;
    if (wait < 1) {
        _sendCode->setText(QStringLiteral("获取验证码"));
        _sendCode->setEnabled(_controller != nullptr);
    } else {
        _sendCode->setText(QString::number(wait) + QStringLiteral(" 秒后重发"));
        _sendCode->setEnabled(false);
    }
    const bool busy = _controller && _controller->accountBusy();
    _login->setText(busy ? QStringLiteral("登录中…") : QStringLiteral("登录"));
    _login->setEnabled(_controller && !busy);
}

QString SignInView::codeDigits() const {
    QString digits;
    for (const QChar c : _code->text()) {
        if (isAsciiDigit(c)) {
            digits.append(c);
        }
    }
    return digits;
}

void SignInView::cancelPress() {
    _pressPosition.reset();
    _pressTimer.cancel();
}

// ---- press handling

void SignInView::_loginPointerDown(QPointF position) {
    if (!_controller || _controller->accountBusy()) {
        return;
    }
    _pressPosition = position;
    _pressTimer.cancel();
    _pressTimer = _scheduler->singleShot(kPressHold, [this] { _pressTimerFired(); });
}

void SignInView::_pressTimerFired() {
    if (!_pressPosition) {
        return;
    }
    _pressPosition.reset();
    [[maybe_unused]] auto submitting = submitLogin();
}

void SignInView::_loginPointerMove(QPointF position) {
    if (!_pressPosition) {
        return;
    }
    const QPointF moved = position - *_pressPosition;
    if (std::hypot(moved.x(), moved.y()) > kPressSlop) {
        cancelPress();
    }
}

void SignInView::_loginPointerUp() {
    _pressTimer.cancel();
    if (!_pressPosition) {
        return;
    }
    _pressPosition.reset();
    [[maybe_unused]] auto submitting = submitLogin();
}

void SignInView::_loginPointerCancel() {
    cancelPress();
}

bool SignInView::eventFilter(QObject* watched, QEvent* event) {
    if (watched != _login) {
        return QWidget::eventFilter(watched, event);
    }
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton) {
            _clickFromPointer = false;
            _loginPointerDown(mouse->globalPosition());
        }
        break;
    }
    case QEvent::MouseMove:
        _loginPointerMove(static_cast<QMouseEvent*>(event)->globalPosition());
        break;
    case QEvent::MouseButtonRelease:
        if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
            _clickFromPointer = true;
            _loginPointerUp();
        }
        break;
    case QEvent::KeyPress:
        _clickFromPointer = false;
        break;
    case QEvent::TouchCancel:
    case QEvent::Hide:
        _loginPointerCancel();
        break;
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

// ---- submission

QCoro::Task<void> SignInView::submitLogin() {
    if (_submitting || !_controller || _controller->accountBusy()) {
        co_return;
    }
    _submitting = true;
    const QPointer<SignInView> alive(this);
    const auto controller = _controller;
    const auto scheduler = _scheduler;
    try {
        // Commits text an input method is still composing, then takes the focus away as well.
        QGuiApplication::inputMethod()->commit();
        if (QWidget* focused = QApplication::focusWidget()) {
            focused->clearFocus();
        }
        // Late input from an input method may still reach the code field.
        const auto waited = scheduler->stopwatch();
        while (alive && codeDigits().size() < kCodeLength && waited.elapsed() < kInputSettle) {
            co_await scheduler->sleep(kInputPoll);
        }
        if (!alive) {
            co_return;
        }
        if (controller->accountBusy()) {
            _submitting = false;
            co_return;
        }
        // Untrimmed: the controller trims the address and checks the code.
        co_await controller->login(_email->text().toStdString(), codeDigits().toStdString());
        if (!alive) {
            co_return;
        }
        if (!controller->member()) {
            if (_revealNotice) {
                _revealNotice();
            }
        } else {
            _code->clear();
        }
    } catch (...) {
        if (alive) {
            _submitting = false;
        }
        throw;
    }
    _submitting = false;
}

} // namespace zavrin
