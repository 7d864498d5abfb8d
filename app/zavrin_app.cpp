#include "app/zavrin_app.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPalette>
#include <QProgressBar>
#include <QScrollArea>
#include <QVBoxLayout>

namespace zavrin {

QFont AppLook::font() {
    QFont font;
    // The Windows face first; machines without it fall back to the CJK face the Linux build
    // installs, so Chinese texts never render as boxes.
    font.setFamilies({QStringLiteral("Microsoft YaHei UI"), QStringLiteral("Noto Sans CJK SC")});
    font.setPointSizeF(10.5);
    return font;
}

namespace {

// A colour scheme from the seed: the seed carries primary surfaces; neutral surfaces are
// near-white tints of it so the page, fields and dialogs read as one family.
QPalette paletteFromSeed(const QColor& seed, const QColor& page) {
    QPalette palette;
    const QColor onSurface(0x19, 0x1C, 0x1E);
    const QColor muted = QColor::fromHslF(seed.hslHueF(), 0.10f, 0.45f);
    palette.setColor(QPalette::Window, page);
    palette.setColor(QPalette::WindowText, onSurface);
    palette.setColor(QPalette::Base, Qt::white);
    palette.setColor(QPalette::AlternateBase, page);
    palette.setColor(QPalette::Text, onSurface);
    palette.setColor(QPalette::PlaceholderText, muted);
    palette.setColor(QPalette::Button, seed);
    palette.setColor(QPalette::ButtonText, Qt::white);
    palette.setColor(QPalette::Highlight, seed);
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::Link, seed);
    palette.setColor(QPalette::ToolTipBase, onSurface);
    palette.setColor(QPalette::ToolTipText, Qt::white);
    palette.setColor(QPalette::Disabled, QPalette::Button, seed.lighter(170));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0xF0, 0xF4, 0xF6));
    palette.setColor(QPalette::Disabled, QPalette::Text, muted);
    palette.setColor(QPalette::Disabled, QPalette::WindowText, muted);
    return palette;
}

QString styleSheetFor(const QColor& seed) {
    return QStringLiteral(
               "zavrin--ZavrinApp { background: %5; }"
               "QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"
               "QProgressBar { border: none; background: %6; border-radius: 3px; max-height: 6px; }"
               "QProgressBar::chunk { background: %3; border-radius: 3px; }"
               "QLineEdit { background: white; border: none; border-radius: %1px; padding: 12px "
               "16px; }"
               "QPushButton[primary=\"true\"] { min-height: %2px; border-radius: %1px; "
               "background: %3; color: white; border: none; padding: 0 24px; }"
               "QPushButton[primary=\"true\"]:disabled { background: %4; }")
        .arg(AppLook::fieldRadius)
        .arg(AppLook::primaryButtonMinHeight)
        .arg(seed.name(), seed.lighter(170).name(), AppLook::pageBackground.name(),
             seed.lighter(190).name());
}

// Stands in for the home screen until it exists: the same column, header and footer.
QWidget* buildPlaceholderPage(QWidget* parent) {
    auto* scroll = new QScrollArea(parent);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);

    auto* canvas = new QWidget;
    auto* centring = new QHBoxLayout(canvas);
    auto* column = new QWidget;
    column->setMaximumWidth(500);
    centring->addStretch();
    centring->addWidget(column, 1);
    centring->addStretch();

    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(24, 24, 24, 24);
    auto* title = new QLabel(QStringLiteral("Zavrin"));
    title->setObjectName(QStringLiteral("title"));
    QFont titleFont = AppLook::font();
    titleFont.setPointSizeF(22);
    titleFont.setBold(true);
    title->setFont(titleFont);
    layout->addWidget(title);
    layout->addStretch();

    auto* spinner = new QProgressBar;
    spinner->setObjectName(QStringLiteral("bootSpinner"));
    spinner->setRange(0, 0); // indeterminate
    spinner->setTextVisible(false);
    spinner->setMaximumWidth(160);
    layout->addWidget(spinner, 0, Qt::AlignHCenter);
    layout->addStretch();

    auto* footer = new QLabel(QStringLiteral("轻松连接，安心出发"));
    footer->setObjectName(QStringLiteral("footer"));
    footer->setAlignment(Qt::AlignHCenter);
    QFont footerFont = AppLook::font();
    footerFont.setPointSizeF(9);
    footer->setFont(footerFont);
    footer->setStyleSheet(QStringLiteral("color: #7A8790;"));
    layout->addWidget(footer);

    scroll->setWidget(canvas);
    return scroll;
}

} // namespace

ZavrinApp::ZavrinApp(engine::EngineContext& context, QWidget* parent)
    : QWidget(parent), _context(context) {
    setObjectName(QStringLiteral("ZavrinApp"));
    setAutoFillBackground(true);
    setAttribute(Qt::WA_StyledBackground);
    setPalette(paletteFromSeed(AppLook::seed, AppLook::pageBackground));
    setFont(AppLook::font());
    setStyleSheet(styleSheetFor(AppLook::seed));
    // The toolkit's own texts (context menus of text fields, dialog buttons) stay English.
    setLocale(QLocale(QLocale::English, QLocale::UnitedStates));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(buildPlaceholderPage(this));
}

ZavrinApp* ZavrinApp::run(engine::EngineContext& context) {
    QWidget* view = context.view();
    if (!view) {
        return nullptr;
    }
    if (QWidget* window = view->window()) {
        window->setWindowTitle(QStringLiteral("Zavrin"));
    }
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    auto* root = new ZavrinApp(context, view);
    if (!view->layout()) {
        auto* layout = new QVBoxLayout(view);
        layout->setContentsMargins(0, 0, 0, 0);
    }
    view->layout()->addWidget(root);
    root->show();
    context.scheduleFrame();
    return root;
}

} // namespace zavrin
