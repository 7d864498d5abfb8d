#pragma once

#include <memory>

#include <QDialog>
#include <QLabel>

#ifndef Q_MOC_RUN
#include <qcoro/qcorotask.h>
#endif

namespace zavrin {

class ActionButton;
class ZelvoController;

// "我的会员": the account's address and expiry line with the notice, "退出登录" and "关闭". It
// rebuilds while open whenever the controller changes; when the session ends under it, it turns
// into "登录已失效" with the notice and one button back to the sign-in (or restore) view.
class AccountPanel : public QDialog {
    Q_OBJECT
public:
    AccountPanel(std::shared_ptr<ZelvoController> controller, QWidget* parent = nullptr);

    void rebuild();
    // Signs out, then closes the panel if it is still open and nobody is signed in.
    QCoro::Task<void> signOut();

    QLabel* title() const { return _title; }
    QLabel* email() const { return _email; }
    QLabel* expiry() const { return _expiry; }
    QLabel* notice() const { return _notice; }
    ActionButton* signOutButton() const { return _signOut; }
    ActionButton* closeButton() const { return _close; }
    ActionButton* backButton() const { return _back; }

private:
    std::shared_ptr<ZelvoController> _controller;
    QLabel* _title;
    QLabel* _email;
    QLabel* _expiry;
    QLabel* _notice;
    ActionButton* _signOut;
    ActionButton* _close;
    ActionButton* _back;
};

} // namespace zavrin
