// The baseline of the window measurements: a Qt Widgets window of the host's size with nothing
// in it, started the way the host starts its window (a first frame drawn off screen, then shown).
// With --text it shows a heading and a line of Chinese in the app's font family, in the two
// weights the client's first view draws (its titles are demi-bold, which takes the face's bold
// file), which tells how much of a difference is simply the CJK faces that any Chinese text needs.
#include <QApplication>
#include <QFont>
#include <QLabel>
#include <QPixmap>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Zavrin"));
    QWidget window;
    window.setWindowTitle(QStringLiteral("Zavrin"));
    window.resize(520, 760);
    auto* view = new QWidget(&window);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view);
    if (argc > 1 && QByteArray(argv[1]) == "--text") {
        QFont font;
        font.setFamilies(
            {QStringLiteral("Microsoft YaHei UI"), QStringLiteral("Noto Sans CJK SC")});
        font.setPointSizeF(10.5);
        window.setFont(font);
        auto* heading = new QLabel(QStringLiteral("登录以继续"), view);
        QFont headingFont = font;
        headingFont.setPointSizeF(18);
        headingFont.setWeight(QFont::DemiBold);
        heading->setFont(headingFont);
        heading->move(200, 120);
        auto* line = new QLabel(QStringLiteral("轻松连接，安心出发"), view);
        line->move(200, 700);
    }
    QTimer::singleShot(0, &window, [&window, view] {
        view->ensurePolished();
        [[maybe_unused]] const QPixmap frame = view->grab();
        window.show();
    });
    return QApplication::exec();
}
