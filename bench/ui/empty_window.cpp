// The baseline of the window measurements: a Qt Widgets window of the host's size with nothing
// in it, started the way the host starts its window (a first frame drawn off screen, then shown).
#include <QApplication>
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
    QTimer::singleShot(0, &window, [&window, view] {
        view->ensurePolished();
        [[maybe_unused]] const QPixmap frame = view->grab();
        window.show();
    });
    return QApplication::exec();
}
