#include "app/views/notice_banner.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPainter>
#include <QVBoxLayout>

#include "app/zavrin_app.h"

namespace zavrin {

namespace {

QAccessibleInterface* bannerAccessible(const QString&, QObject* object) {
    if (auto* banner = qobject_cast<NoticeBanner*>(object)) {
        // An alert message is what screen readers treat as a live region of its own.
        return new QAccessibleWidget(banner, QAccessible::AlertMessage);
    }
    return nullptr;
}

} // namespace

NoticeBanner::NoticeBanner(QWidget* parent) : QWidget(parent), _label(new QLabel(this)) {
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(&bannerAccessible);
        return true;
    }();
    (void)factoryInstalled;

    setObjectName(QStringLiteral("noticeBanner"));
    _label->setObjectName(QStringLiteral("noticeText"));
    _label->setWordWrap(true);
    _label->setTextFormat(Qt::PlainText);
    _label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    _label->setFont(AppLook::font(10.5));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 12, 16, 12);
    layout->addWidget(_label);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    hide();
}

QColor NoticeBanner::backgroundColour() const {
    return _isError ? AppLook::errorBackground : AppLook::plainBackground;
}

QColor NoticeBanner::textColour() const {
    return _isError ? AppLook::errorText : AppLook::plainText;
}

void NoticeBanner::setNotice(const QString& text, bool isError) {
    const bool shown = !isHidden();
    if (text == _label->text() && isError == _isError && shown == !text.isEmpty()) {
        return; // a rebuild with the same notice: nothing new to announce
    }
    _isError = isError;
    _label->setText(text);
    QPalette palette = _label->palette();
    palette.setColor(QPalette::WindowText, textColour());
    _label->setPalette(palette);
    setAccessibleName(text);
    setVisible(!text.isEmpty());
    update();
    if (!text.isEmpty()) {
        QAccessibleEvent alert(this, QAccessible::Alert);
        QAccessible::updateAccessibility(&alert);
    }
}

void NoticeBanner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(backgroundColour());
    painter.drawRoundedRect(QRectF(rect()), 14, 14);
}

} // namespace zavrin
