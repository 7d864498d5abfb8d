#include "app/views/email_address_field.h"

#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QKeyEvent>
#include <QListWidget>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include "app/zavrin_app.h"

namespace zavrin {

namespace {

constexpr int kPanelMinWidth = 280;
constexpr int kPanelMaxHeight = 240;
constexpr int kRowHeight = 40;
constexpr int kPanelPadding = 6;

bool containsSpace(const QString& text) {
    for (const QChar c : text) {
        if (c.isSpace()) {
            return true;
        }
    }
    return false;
}

// One compact row: the whole address, and at its end the part from "@" on in a smaller hint
// colour; a thin divider between rows.
class SuggestionDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
        return {option.rect.width(), kRowHeight};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        const QRect row = option.rect;
        if (option.state & (QStyle::State_Selected | QStyle::State_MouseOver)) {
            QColor wash = AppLook::seed;
            wash.setAlphaF((option.state & QStyle::State_Selected) ? 0.14f : 0.07f);
            painter->setPen(Qt::NoPen);
            painter->setBrush(wash);
            painter->drawRoundedRect(QRectF(row).adjusted(2, 1, -2, -1), 8, 8);
        }
        const QString address = index.data(Qt::DisplayRole).toString();
        const QString domain = address.mid(address.indexOf(QLatin1Char('@')));

        QFont small = AppLook::font();
        small.setPixelSize(13);
        const QFontMetrics smallMetrics(small);
        const int domainWidth = smallMetrics.horizontalAdvance(domain);
        const QRect textRect = row.adjusted(14, 0, -14, 0);

        painter->setFont(small);
        painter->setPen(AppLook::hint);
        painter->drawText(textRect, Qt::AlignRight | Qt::AlignVCenter, domain);

        painter->setFont(option.font);
        painter->setPen(AppLook::onSurface);
        const QRect addressRect = textRect.adjusted(0, 0, -(domainWidth + 12), 0);
        painter->drawText(
            addressRect, Qt::AlignLeft | Qt::AlignVCenter,
            option.fontMetrics.elidedText(address, Qt::ElideRight, addressRect.width()));

        if (index.row() + 1 < index.model()->rowCount()) {
            painter->setPen(QPen(QColor(0xE3, 0xE9, 0xEC), 1));
            painter->drawLine(row.left() + 12, row.bottom(), row.right() - 12, row.bottom());
        }
        painter->restore();
    }
};

} // namespace

const QStringList& emailDomains() {
    static const QStringList domains = {
        QStringLiteral("qq.com"),     QStringLiteral("163.com"),     QStringLiteral("126.com"),
        QStringLiteral("gmail.com"),  QStringLiteral("outlook.com"), QStringLiteral("hotmail.com"),
        QStringLiteral("icloud.com"), QStringLiteral("foxmail.com"), QStringLiteral("sina.com"),
        QStringLiteral("sohu.com"),   QStringLiteral("yeah.net"),    QStringLiteral("139.com"),
    };
    return domains;
}

QStringList emailDomainSuggestions(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty() || containsSpace(trimmed)) {
        return {};
    }
    QStringList proposals;
    const qsizetype at = trimmed.indexOf(QLatin1Char('@'));
    if (at < 0) {
        for (const QString& domain : emailDomains()) {
            proposals.append(trimmed + QLatin1Char('@') + domain);
        }
        return proposals;
    }
    const QString name = trimmed.left(at);
    if (name.isEmpty()) {
        return {};
    }
    const QString typed = trimmed.mid(at + 1).toLower();
    for (const QString& domain : emailDomains()) {
        if (!domain.startsWith(typed)) {
            continue;
        }
        QString proposal = name + QLatin1Char('@') + domain;
        if (proposal != trimmed) {
            proposals.append(std::move(proposal));
        }
    }
    return proposals;
}

EmailAddressField::EmailAddressField(QWidget* parent)
    : QWidget(parent), _label(new QLabel(QStringLiteral("邮箱地址"), this)),
      _input(new QLineEdit(this)) {
    setObjectName(QStringLiteral("emailField"));
    _input->setObjectName(QStringLiteral("emailInput"));
    _input->setPlaceholderText(QStringLiteral("name@example.com"));
    _input->setAccessibleName(QStringLiteral("邮箱地址"));
    // An address is typed as it is: no capitals, corrections or predictions from the system.
    _input->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase |
                                Qt::ImhNoPredictiveText);
    _input->setClearButtonEnabled(false);
    _label->setBuddy(_input);
    _label->setFont(AppLook::font(9.5));
    QPalette labelPalette = _label->palette();
    labelPalette.setColor(QPalette::WindowText, AppLook::muted);
    _label->setPalette(labelPalette);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    layout->addWidget(_label);
    layout->addWidget(_input);
    setFocusProxy(_input);

    _input->installEventFilter(this);
    connect(_input, &QLineEdit::textChanged, this, [this] { _update(); });
}

EmailAddressField::~EmailAddressField() {
    // The panel lives in the window, outside this widget's children.
    delete _panel.data();
}

QWidget* EmailAddressField::suggestionPanel() const {
    return _panel.data();
}

QStringList EmailAddressField::shownSuggestions() const {
    if (!_panel || _panel->isHidden()) {
        return {};
    }
    return _suggestions;
}

int EmailAddressField::highlightedRow() const {
    return _list && _panel && !_panel->isHidden() ? _list->currentRow() : -1;
}

void EmailAddressField::_ensurePanel() {
    if (_panel) {
        return;
    }
    QWidget* host = window();
    auto* panel = new QWidget(host);
    panel->setObjectName(QStringLiteral("emailSuggestions"));
    panel->setAttribute(Qt::WA_StyledBackground);
    // The panel lives in the window, outside the app's root, so it takes the look itself.
    panel->setPalette(AppLook::palette());
    panel->setFont(AppLook::font());
    panel->setStyleSheet(
        AppLook::styleSheet() +
        QStringLiteral("#emailSuggestions { background: white; border: 1px solid #DCE5E9; "
                       "border-radius: 14px; }"
                       "QListWidget { background: transparent; border: none; outline: none; }"));
    auto* shadow = new QGraphicsDropShadowEffect(panel);
    shadow->setBlurRadius(24);
    shadow->setOffset(0, 6);
    shadow->setColor(QColor(0x10, 0x30, 0x40, 60));
    panel->setGraphicsEffect(shadow);

    auto* list = new QListWidget(panel);
    list->setObjectName(QStringLiteral("emailSuggestionList"));
    list->setAccessibleName(QStringLiteral("邮箱地址建议"));
    // The field keeps the keyboard; the list is driven from it.
    list->setFocusPolicy(Qt::NoFocus);
    list->setItemDelegate(new SuggestionDelegate(list));
    list->setFont(AppLook::font());
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list->setMouseTracking(true);
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(kPanelPadding, kPanelPadding, kPanelPadding, kPanelPadding);
    layout->addWidget(list);
    connect(list, &QListWidget::itemClicked, this,
            [this](QListWidgetItem* item) { choose(item->text()); });

    _panel = panel;
    _list = list;
    // The field moves when the page scrolls or the window is resized: follow it.
    for (QWidget* w = this; w && w != host; w = w->parentWidget()) {
        w->installEventFilter(this);
    }
    host->installEventFilter(this);
}

void EmailAddressField::_placePanel() {
    if (!_panel) {
        return;
    }
    QWidget* host = _panel->parentWidget();
    const int width = std::max(kPanelMinWidth, _input->width());
    const int rows = static_cast<int>(_suggestions.size());
    const int height = std::min(kPanelMaxHeight, rows * kRowHeight + 2 * kPanelPadding + 2);
    QPoint topLeft = _input->mapTo(host, QPoint(0, _input->height() + 4));
    topLeft.setX(std::max(0, std::min(topLeft.x(), host->width() - width)));
    _panel->setGeometry(QRect(topLeft, QSize(width, height)));
}

void EmailAddressField::_hidePanel() {
    if (_panel) {
        _panel->hide();
    }
}

void EmailAddressField::_update() {
    _suggestions = emailDomainSuggestions(_input->text());
    if (_suggestions.isEmpty() || !_input->hasFocus() || !isVisible()) {
        _hidePanel();
        return;
    }
    _ensurePanel();
    _list->clear();
    _list->addItems(_suggestions);
    _list->setCurrentRow(-1);
    _placePanel();
    _panel->show();
    _panel->raise();
}

void EmailAddressField::choose(const QString& address) {
    _input->setText(address);
    _input->deselect();
    _input->setCursorPosition(static_cast<int>(address.size()));
    _hidePanel();
}

bool EmailAddressField::_handleKey(QKeyEvent* event) {
    const bool open = _panel && !_panel->isHidden() && _list->count() > 0;
    switch (event->key()) {
    case Qt::Key_Down:
    case Qt::Key_Up: {
        if (!open) {
            return false;
        }
        const int count = _list->count();
        const int current = _list->currentRow();
        int next = event->key() == Qt::Key_Down ? current + 1 : current - 1;
        if (current < 0) {
            next = event->key() == Qt::Key_Down ? 0 : count - 1;
        }
        next = (next + count) % count;
        _list->setCurrentRow(next);
        _list->scrollToItem(_list->item(next));
        return true;
    }
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (open && _list->currentRow() >= 0) {
            choose(_list->currentItem()->text());
            return true;
        }
        // The action key moves on to the code field.
        _hidePanel();
        focusNextPrevChild(true);
        return true;
    case Qt::Key_Escape:
        if (open) {
            _hidePanel();
            return true;
        }
        return false;
    default:
        return false;
    }
}

bool EmailAddressField::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _input) {
        switch (event->type()) {
        case QEvent::KeyPress:
            if (_handleKey(static_cast<QKeyEvent*>(event))) {
                return true;
            }
            break;
        case QEvent::FocusIn:
            _update();
            break;
        case QEvent::FocusOut:
        case QEvent::Hide:
            _hidePanel();
            break;
        default:
            break;
        }
        return QWidget::eventFilter(watched, event);
    }
    if ((event->type() == QEvent::Move || event->type() == QEvent::Resize) && _panel &&
        !_panel->isHidden()) {
        _placePanel();
    }
    if (event->type() == QEvent::Hide && watched != _panel) {
        _hidePanel();
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace zavrin
