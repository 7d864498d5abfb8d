#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QPainter>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QToolButton>
#include <QWidget>

#include <memory>

#ifndef Q_MOC_RUN
#include "app/core/scheduler.h"
#endif

namespace zavrin {

// `text` broken into at most `maxLines` lines of `width` pixels, the last one cut with "…" when
// the text does not fit.
QStringList elideToLines(const QString& text, const QFont& font, int width, int maxLines);

// A small symbol of painted_icons as a widget.
class SymbolView : public QWidget {
    Q_OBJECT
public:
    using Paint = void (*)(QPainter&, const QRectF&, const QColor&);
    SymbolView(Paint paint, QColor colour, int side, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Paint _paint;
    QColor _colour;
};

// A turning arc: the start-up spinner. It turns only while shown, on the screen's scheduler.
class Spinner : public QWidget {
    Q_OBJECT
public:
    explicit Spinner(std::shared_ptr<Scheduler> scheduler, QWidget* parent = nullptr);
    QSize sizeHint() const override { return {44, 44}; }
    bool turning() const { return _frames.active(); }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    std::shared_ptr<Scheduler> _scheduler;
    Timer _frames;
};

// A push button in one of the app's three kinds, which Enter activates as well as Space (the
// toolkit gives Enter only to default buttons of dialogs).
class ActionButton : public QPushButton {
    Q_OBJECT
public:
    enum class Kind { primary, outlined, text };
    ActionButton(const QString& text, Kind kind, QWidget* parent = nullptr);

protected:
    void keyPressEvent(QKeyEvent* event) override;
};

// A round icon button (the header's account button) that Enter activates as well as Space.
class IconButton : public QToolButton {
    Q_OBJECT
public:
    using QToolButton::QToolButton;

protected:
    void keyPressEvent(QKeyEvent* event) override;
};

// The large round main button: a power symbol above its label on a filled circle.
class PowerButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit PowerButton(QWidget* parent = nullptr);

    void setColour(const QColor& colour);
    QColor colour() const { return _colour; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool hitButton(const QPoint& position) const override;

private:
    QColor _colour;
};

// A tappable row: globe, a title on one line cut with an ellipsis, a subtitle, and a chevron.
// The title is the button's text, so screen readers read it.
class RouteTile : public QAbstractButton {
    Q_OBJECT
public:
    explicit RouteTile(QWidget* parent = nullptr);

    void setTitle(const QString& title);
    QString title() const { return text(); }
    void setSubtitle(const QString& subtitle);
    QString subtitle() const { return _subtitle; }
    // The title as painted in the current width ("…" where it was cut).
    QString shownTitle() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QRect _titleRect() const;
    QString _subtitle;
};

// An on/off switch that only asks: activating it emits toggleRequested with the other value and
// leaves the shown value alone, so it always shows its owner's state and a refused change
// springs back by itself.
class ToggleSwitch : public QAbstractButton {
    Q_OBJECT
public:
    explicit ToggleSwitch(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {52, 32}; }

signals:
    void toggleRequested(bool on);

protected:
    void nextCheckState() override {}
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
};

} // namespace zavrin
