#pragma once

#include <QColor>
#include <QIcon>
#include <QPainter>
#include <QRectF>

namespace zavrin::icons {

// The few symbols of the screens, drawn as strokes so they stay sharp at any pixel ratio and
// need no image files. Each paints into `box` (square) in `colour`.
void paintPower(QPainter& painter, const QRectF& box, const QColor& colour);
void paintGlobe(QPainter& painter, const QRectF& box, const QColor& colour);
void paintChevron(QPainter& painter, const QRectF& box, const QColor& colour);
void paintLock(QPainter& painter, const QRectF& box, const QColor& colour);
void paintCheck(QPainter& painter, const QRectF& box, const QColor& colour);
void paintAccount(QPainter& painter, const QRectF& box, const QColor& colour);

// The same as an icon for the toolkit's buttons.
QIcon accountIcon(const QColor& colour);

} // namespace zavrin::icons
