#pragma once

#include <memory>

#include <QLabel>
#include <QWidget>

namespace zavrin {

class ActionButton;
class ZelvoController;

// Shown alone while the network settings an earlier run left behind could not be put back. Its
// one button runs start-up again; it stays enabled, since the controller ignores a second press
// while start-up runs.
class RestoreView : public QWidget {
    Q_OBJECT
public:
    explicit RestoreView(QWidget* parent = nullptr);
    void setController(std::shared_ptr<ZelvoController> controller);
    ActionButton* retryButton() const { return _retry; }

private:
    std::shared_ptr<ZelvoController> _controller;
    ActionButton* _retry;
};

} // namespace zavrin
