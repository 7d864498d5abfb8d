#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QDialog>
#include <QLabel>
#include <QList>
#include <QPointer>

#ifndef Q_MOC_RUN
#include "app/core/leaf_config.h"
#endif

class QVBoxLayout;

namespace zavrin {

class ZelvoController;

// One option of the route chooser: a globe, the route's name on at most two lines cut with an
// ellipsis, and a check mark on the selected route.
class RouteOption : public QAbstractButton {
    Q_OBJECT
public:
    RouteOption(const QString& name, bool selected, bool withGlobe, QWidget* parent = nullptr);
    bool selected() const { return _selected; }
    // The name as painted in the current width.
    QStringList shownLines() const;
    QSize sizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    int _textWidth(int width) const;
    bool _selected;
    bool _withGlobe;
};

// "选择线路": the controller's routes, rebuilt while open whenever the controller changes.
// Choosing one closes the dialog with that route; with no routes its one option closes it
// without a choice. Esc closes it without a choice.
class RouteChooser : public QDialog {
    Q_OBJECT
public:
    RouteChooser(std::shared_ptr<ZelvoController> controller, QWidget* parent = nullptr);

    // The route chosen, none when closed otherwise.
    const std::optional<LeafRoute>& chosen() const { return _chosen; }
    QList<RouteOption*> options() const;
    void rebuild();

private:
    std::shared_ptr<ZelvoController> _controller;
    QVBoxLayout* _list;
    std::optional<LeafRoute> _chosen;
    // What the options show now, so a notification that changes nothing keeps the focus.
    std::vector<std::string> _shownKeys;
    int _shownSelected = -1;
    bool _built = false;
};

} // namespace zavrin
