#include "app/zavrin_app.h"

#include <QApplication>
#include <QDir>
#include <QGlyphRun>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QSslSocket>
#include <QTextLayout>
#include <QTimer>
#include <QVBoxLayout>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>

#include <stdexcept>

#include "tests/support/run_task.h"

// What the Windows build of the client relies on from its Qt and its compiler, checked where it
// runs: the TLS backend, coroutines resumed by the event loop, and Chinese text drawn with real
// glyphs in the app's own font.
namespace zavrin {
namespace {

TEST(WindowsRuntime, TlsComesFromSchannel) {
    EXPECT_TRUE(QSslSocket::supportsSsl());
    EXPECT_EQ(QSslSocket::activeBackend(), QStringLiteral("schannel"));
}

QCoro::Task<int> afterOneTurn(int value, bool* resumed) {
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(0);
    co_await timer;
    *resumed = true;
    if (value < 0) {
        throw std::invalid_argument("negative");
    }
    co_return value * 2;
}

QCoro::Task<int> outer(int value, bool* resumed) {
    const int doubled = co_await afterOneTurn(value, resumed);
    co_return doubled + 1;
}

TEST(WindowsRuntime, CoroutineResumesFromTheEventLoop) {
    bool resumed = false;
    auto task = outer(20, &resumed);
    // Suspended on the timer: nothing ran past the await before the loop turned.
    EXPECT_FALSE(resumed);
    EXPECT_EQ(test::runTask(std::move(task)), 41);
    EXPECT_TRUE(resumed);
}

TEST(WindowsRuntime, ExceptionCrossesAnAwaitAfterTheLoopTurned) {
    bool resumed = false;
    EXPECT_THROW(test::runTask(outer(-1, &resumed)), std::invalid_argument);
    EXPECT_TRUE(resumed);
}

// Glyph 0 is the font's "missing" box: any of it means the text shows as tofu.
TEST(WindowsRuntime, ChineseTextHasRealGlyphsInTheAppFont) {
    const QString text = QStringLiteral("登录 邮箱地址 连接");
    QTextLayout layout(text, AppLook::font());
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    const auto runs = layout.glyphRuns();
    ASSERT_FALSE(runs.isEmpty());
    qsizetype glyphs = 0;
    for (const QGlyphRun& run : runs) {
        for (quint32 index : run.glyphIndexes()) {
            EXPECT_NE(index, 0u) << "a missing glyph in "
                                 << run.rawFont().familyName().toStdString();
            ++glyphs;
        }
    }
    EXPECT_EQ(glyphs, text.size());
}

// Boxes for missing glyphs look alike; real glyphs of different characters do not.
TEST(WindowsRuntime, DifferentChineseWordsDrawDifferently) {
    const auto draw = [](const QString& word) {
        QImage image(120, 40, QImage::Format_ARGB32);
        image.fill(Qt::white);
        QPainter painter(&image);
        painter.setFont(AppLook::font());
        painter.setPen(Qt::black);
        painter.drawText(image.rect(), Qt::AlignCenter, word);
        return image;
    };
    const QImage first = draw(QStringLiteral("登录"));
    const QImage second = draw(QStringLiteral("连接"));
    EXPECT_NE(first, second);
    EXPECT_NE(first, draw(QString()));
}

// A window with the app's look, saved for a person to look at.
TEST(WindowsRuntime, SavesAScreenshotOfChineseWidgets) {
    QWidget window;
    window.setFont(AppLook::font());
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(new QLabel(QStringLiteral("登录 Zavrin")));
    layout->addWidget(new QLabel(QStringLiteral("请输入邮箱地址，我们会发送六位验证码。")));
    layout->addWidget(new QLabel(QStringLiteral("TLS: %1").arg(QSslSocket::activeBackend())));
    window.resize(420, 140);
    window.show();
    QCoreApplication::processEvents();
    const QString name = QStringLiteral("qt_runtime_%1.png").arg(QGuiApplication::platformName());
    const QString path = QDir(QStringLiteral(ZAVRIN_SCREENSHOT_DIR)).filePath(name);
    EXPECT_TRUE(window.grab().save(path)) << path.toStdString();
}

} // namespace
} // namespace zavrin
