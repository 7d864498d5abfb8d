// The baseline of the window measurements: a Qt Widgets window of the host's size with nothing
// in it, started the way the host starts its window (a first frame drawn off screen, then shown).
// With --text it shows one line of Chinese in the app's font family, which tells how much of a
// difference is simply the CJK face that any Chinese text needs.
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
