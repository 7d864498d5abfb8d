#include "app/views/controls.h"

#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>

#include <cmath>

#include "app/views/painted_icons.h"
#include "app/zavrin_app.h"

namespace zavrin {

namespace {

// Enter clicks at once; the toolkit's animated click would wait for a real-time timer.
bool isEnterKey(const QKeyEvent* event) {
    return (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
           !event->isAutoRepeat() && (event->modifiers() & ~Qt::KeypadModifier) == 0;
}

const char* kindName(ActionButton::Kind kind) {
    switch (kind) {
    case ActionButton::Kind::primary:
        return "primary";
    case ActionButton::Kind::outlined:
        return "outlined";
    case ActionButton::Kind::text:
        return "text";
    }
    return "text";
}

void paintFocusRing(QPainter& painter, const QRectF& box, qreal radius) {
    QPen pen(AppLook::seed, 2);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(box.adjusted(1, 1, -1, -1), radius, radius);
}

} // namespace

QStringList elideToLines(const QString& text, const QFont& font, int width, int maxLines) {
    QStringList lines;
    if (text.isEmpty() || width <= 0 || maxLines <= 0) {
        return lines;
    }
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) {
            break;
        }
        line.setLineWidth(width);
        if (lines.size() + 1 == maxLines) {
            // The last line allowed takes the rest, cut to fit.
            const QString rest = text.mid(line.textStart());
            lines.append(QFontMetrics(font).elidedText(rest, Qt::ElideRight, width));
            break;
        }
        lines.append(text.mid(line.textStart(), line.textLength()));
    }
    layout.endLayout();
    return lines;
}

SymbolView::SymbolView(Paint paint, QColor colour, int side, QWidget* parent)
    : QWidget(parent), _paint(paint), _colour(colour) {
    setFixedSize(side, side);
    setAttribute(Qt::WA_TranslucentBackground);
}

void SymbolView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    _paint(painter, QRectF(rect()), _colour);
}

// ---- Spinner

Spinner::Spinner(std::shared_ptr<Scheduler> scheduler, QWidget* parent)
    : QWidget(parent), _scheduler(std::move(scheduler)) {
    setFixedSize(sizeHint());
}

void Spinner::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (_scheduler && !_frames.active()) {
        _frames = _scheduler->periodic(std::chrono::milliseconds(33), [this] { update(); });
    }
}

void Spinner::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    _frames.cancel();
}

void Spinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF ring = QRectF(rect()).adjusted(5, 5, -5, -5);
    QPen track(AppLook::seedTint, 4);
    painter.setPen(track);
    painter.drawEllipse(ring);
    const double elapsed =
        _scheduler ? std::chrono::duration<double>(_scheduler->elapsed()).count() : 0.0;
    // One turn every 1.1 s, an arc of a quarter and a bit.
    const int start = -static_cast<int>(std::fmod(elapsed / 1.1, 1.0) * 360.0 * 16.0);
    QPen arc(AppLook::seed, 4);
    arc.setCapStyle(Qt::RoundCap);
    painter.setPen(arc);
    painter.drawArc(ring, start, 100 * 16);
}

// ---- ActionButton

ActionButton::ActionButton(const QString& text, Kind kind, QWidget* parent)
    : QPushButton(text, parent) {
    setProperty("kind", QString::fromLatin1(kindName(kind)));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    if (kind == Kind::primary) {
        setFont(AppLook::font(11.5, QFont::DemiBold));
    }
}

void ActionButton::keyPressEvent(QKeyEvent* event) {
    if (isEnterKey(event)) {
        click();
        return;
    }
    QPushButton::keyPressEvent(event);
}

// ---- IconButton

void IconButton::keyPressEvent(QKeyEvent* event) {
    if (isEnterKey(event)) {
        click();
        return;
    }
    QToolButton::keyPressEvent(event);
}

// ---- PowerButton

PowerButton::PowerButton(QWidget* parent) : QAbstractButton(parent), _colour(AppLook::seed) {
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setFont(AppLook::font(13, QFont::DemiBold));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void PowerButton::setColour(const QColor& colour) {
    if (colour != _colour) {
        _colour = colour;
        update();
    }
}

QSize PowerButton::sizeHint() const {
    return {172, 172};
}

bool PowerButton::hitButton(const QPoint& position) const {
    const QPointF centre = QRectF(rect()).center();
    const qreal radius = std::min(width(), height()) / 2.0;
    const QPointF offset = QPointF(position) - centre;
    return offset.x() * offset.x() + offset.y() * offset.y() <= radius * radius;
}

void PowerButton::keyPressEvent(QKeyEvent* event) {
    if (isEnterKey(event)) {
        click();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

void PowerButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal side = std::min(width(), height());
    const QRectF circle(QRectF(rect()).center() - QPointF(side / 2, side / 2), QSizeF(side, side));

    QColor fill = _colour;
    if (!isEnabled()) {
        // Washed out towards the page, so a disabled button reads as waiting, not as a colour
        // of its own.
        fill = QColor::fromRgbF(fill.redF() * 0.45f + 0.55f * AppLook::pageBackground.redF(),
                                fill.greenF() * 0.45f + 0.55f * AppLook::pageBackground.greenF(),
                                fill.blueF() * 0.45f + 0.55f * AppLook::pageBackground.blueF());
    } else if (isDown()) {
        fill = fill.darker(115);
    }
    // A soft halo in the button's colour.
    QColor halo = fill;
    halo.setAlphaF(0.16f);
    painter.setPen(Qt::NoPen);
    painter.setBrush(halo);
    painter.drawEllipse(circle);
    const QRectF face = circle.adjusted(10, 10, -10, -10);
    painter.setBrush(fill);
    painter.drawEllipse(face);
    if (hasFocus()) {
        painter.setPen(QPen(QColor(0x0B, 0x3D, 0x50), 3));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(circle.adjusted(2, 2, -2, -2));
    }

    const qreal iconSide = face.width() * 0.3;
    const QRectF iconBox(face.center().x() - iconSide / 2, face.top() + face.height() * 0.2,
                         iconSide, iconSide);
    icons::paintPower(painter, iconBox, Qt::white);

    painter.setPen(Qt::white);
    painter.setFont(font());
    const QRectF labelBox(face.left() + 8, iconBox.bottom() + face.height() * 0.06,
                          face.width() - 16, face.height() * 0.26);
    painter.drawText(labelBox, Qt::AlignHCenter | Qt::AlignTop,
                     fontMetrics().elidedText(text(), Qt::ElideRight, int(labelBox.width())));
}

// ---- RouteTile

RouteTile::RouteTile(QWidget* parent) : QAbstractButton(parent) {
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFont(AppLook::font(11.5, QFont::DemiBold));
}

void RouteTile::setTitle(const QString& title) {
    if (title != text()) {
        setText(title);
        update();
    }
}

void RouteTile::setSubtitle(const QString& subtitle) {
    if (subtitle != _subtitle) {
        _subtitle = subtitle;
        setAccessibleDescription(subtitle);
        update();
    }
}

QSize RouteTile::sizeHint() const {
    return {320, 72};
}

QSize RouteTile::minimumSizeHint() const {
    return {160, 72};
}

QRect RouteTile::_titleRect() const {
    return QRect(64, 13, std::max(0, width() - 64 - 44), 26);
}

QString RouteTile::shownTitle() const {
    return QFontMetrics(font()).elidedText(text(), Qt::ElideRight, _titleRect().width());
}

void RouteTile::keyPressEvent(QKeyEvent* event) {
    if (isEnterKey(event)) {
        click();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

void RouteTile::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(Qt::NoPen);
    painter.setBrush(isDown() ? QColor(0xEA, 0xF1, 0xF4) : QColor(Qt::white));
    painter.drawRoundedRect(box, AppLook::fieldRadius, AppLook::fieldRadius);
    if (hasFocus()) {
        paintFocusRing(painter, box, AppLook::fieldRadius);
    }

    const bool enabled = isEnabled();
    const QColor accent = enabled ? AppLook::seed : AppLook::hint;
    const QRectF badge(16, (height() - 36) / 2.0, 36, 36);
    QColor badgeFill = AppLook::seed;
    badgeFill.setAlphaF(enabled ? 0.12f : 0.06f);
    painter.setBrush(badgeFill);
    painter.drawRoundedRect(badge, 10, 10);
    icons::paintGlobe(painter, badge.adjusted(7, 7, -7, -7), accent);

    painter.setFont(font());
    painter.setPen(enabled ? AppLook::onSurface : AppLook::hint);
    painter.drawText(_titleRect(), Qt::AlignLeft | Qt::AlignVCenter, shownTitle());

    painter.setFont(AppLook::font(9.5));
    painter.setPen(AppLook::muted);
    const QRect subtitleRect(64, 39, std::max(0, width() - 64 - 44), 20);
    painter.drawText(
        subtitleRect, Qt::AlignLeft | Qt::AlignVCenter,
        QFontMetrics(painter.font()).elidedText(_subtitle, Qt::ElideRight, subtitleRect.width()));

    icons::paintChevron(painter, QRectF(width() - 38, (height() - 22) / 2.0, 22, 22), accent);
}

// ---- ToggleSwitch

ToggleSwitch::ToggleSwitch(QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(this, &QAbstractButton::clicked, this, [this] { emit toggleRequested(!isChecked()); });
}

void ToggleSwitch::keyPressEvent(QKeyEvent* event) {
    if (isEnterKey(event)) {
        click();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

void ToggleSwitch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF track = QRectF(rect()).adjusted(2, 2, -2, -2);
    const qreal radius = track.height() / 2;
    const bool on = isChecked();
    QColor fill = on ? AppLook::seed : QColor(0xDD, 0xE5, 0xE9);
    QColor knob = on ? QColor(Qt::white) : QColor(0x6F, 0x7E, 0x86);
    if (!isEnabled()) {
        fill = on ? AppLook::seedMuted : QColor(0xE8, 0xED, 0xEF);
        knob = on ? QColor(0xF4, 0xF8, 0xFA) : QColor(0xB5, 0xC0, 0xC5);
    }
    painter.setPen(on ? Qt::NoPen : QPen(isEnabled() ? knob : fill.darker(110), 1.5));
    painter.setBrush(fill);
    painter.drawRoundedRect(track, radius, radius);
    const qreal knobSide = on ? track.height() - 8 : track.height() - 12;
    const qreal knobX = on ? track.right() - 4 - knobSide : track.left() + 6;
    painter.setPen(Qt::NoPen);
    painter.setBrush(knob);
    painter.drawEllipse(QRectF(knobX, track.center().y() - knobSide / 2, knobSide, knobSide));
    if (hasFocus()) {
        painter.setPen(QPen(QColor(0x0B, 0x3D, 0x50), 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), radius + 1, radius + 1);
    }
}

} // namespace zavrin
