#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

class QListWidget;

namespace zavrin {

// The mail domains offered, in their fixed order: three large national providers, four
// international ones, then five further national ones.
const QStringList& emailDomains();

// The complete addresses proposed for what the user has typed, in the order of emailDomains():
// none for an empty text, a text with white space inside, or one starting with "@"; every
// domain after a bare name; the domains starting with what follows the first "@" otherwise,
// leaving out the one equal to the text itself.
QStringList emailDomainSuggestions(const QString& text);

// The e-mail input of the sign-in view with its suggestion list: a raised panel under the
// field, at least 280 wide and at most 240 high, recomputed at every change. Up and Down move
// through the list, Enter takes the highlighted address (else moves on to the next field), Esc
// closes the list; a click takes an address. Taking one puts the caret at its end.
class EmailAddressField : public QWidget {
    Q_OBJECT
public:
    explicit EmailAddressField(QWidget* parent = nullptr);
    ~EmailAddressField() override;

    QLineEdit* input() const { return _input; }
    QString text() const { return _input->text(); }

    // The list as shown: empty while it is closed.
    QStringList shownSuggestions() const;
    // The row highlighted by the keyboard, -1 when none.
    int highlightedRow() const;
    QWidget* suggestionPanel() const;
    void choose(const QString& address);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _update();
    void _ensurePanel();
    void _placePanel();
    void _hidePanel();
    bool _handleKey(QKeyEvent* event);

    QLabel* _label;
    QLineEdit* _input;
    QPointer<QWidget> _panel;
    QPointer<QListWidget> _list;
    QStringList _suggestions;
};

} // namespace zavrin
