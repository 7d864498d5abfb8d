#pragma once

#include <QColor>
#include <QLabel>
#include <QString>
#include <QWidget>

namespace zavrin {

// The controller's one notice line in a rounded box: an error on #FFEDEB in #9A342A, a plain
// notice on #E2F3EE in #206B55. Hidden while there is no notice.
//
// It behaves as a live region: each new notice is announced to assistive technology as an
// alert (QAccessible::Alert on an AlertMessage), so a screen reader reads it without the focus
// moving there. Showing the same notice again after a rebuild announces nothing.
class NoticeBanner : public QWidget {
    Q_OBJECT
public:
    explicit NoticeBanner(QWidget* parent = nullptr);

    void setNotice(const QString& text, bool isError);
    QString text() const { return _label->text(); }
    bool isError() const { return _isError; }
    QColor backgroundColour() const;
    QColor textColour() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* _label;
    bool _isError = false;
};

} // namespace zavrin
