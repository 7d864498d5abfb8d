#include "app/zavrin_app.h"

#include <QApplication>
#include <QDir>
#include <QFontDatabase>
#include <QGlyphRun>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QRawFont>
#include <QScreen>
#include <QSslSocket>
#include <QTest>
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

TEST(WindowsRuntime, FindsTheCjkFaceTheAppFallsBackTo) {
    const QStringList families = QFontDatabase::families();
    EXPECT_TRUE(families.contains(QStringLiteral("Noto Sans CJK SC")))
        << families.join(u',').toStdString();
}

// Without a face for a character Qt draws it with its box engine, which has no real font behind
// it; glyph 0 is a real font's own "missing" box. Either means the text shows as boxes.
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
        const QRawFont face = run.rawFont();
        ASSERT_TRUE(face.isValid()) << "no face for part of the text";
        for (quint32 index : run.glyphIndexes()) {
            EXPECT_NE(index, 0u) << "a missing glyph in " << face.familyName().toStdString();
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
    window.move(40, 40);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QCoreApplication::processEvents();
    const QDir folder(QStringLiteral(ZAVRIN_SCREENSHOT_DIR));
    const QString platform = QGuiApplication::platformName();
    // The widget as drawn, and the screen as the platform shows it (under Wine: the X display).
    const QString widgetShot = folder.filePath(QStringLiteral("qt_runtime_%1.png").arg(platform));
    EXPECT_TRUE(window.grab().save(widgetShot)) << widgetShot.toStdString();
    const QString screenShot =
        folder.filePath(QStringLiteral("qt_runtime_%1_screen.png").arg(platform));
    EXPECT_TRUE(window.screen()->grabWindow(0).save(screenShot)) << screenShot.toStdString();
}

} // namespace
} // namespace zavrin
