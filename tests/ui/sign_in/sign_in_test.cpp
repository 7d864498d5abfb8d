#include <chrono>
#include <string>
#include <vector>

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QListWidget>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTest>

#include <gtest/gtest.h>

#include "app/views/connection_view.h"
#include "app/views/controls.h"
#include "app/views/email_address_field.h"
#include "app/views/notice_banner.h"
#include "app/views/sign_in_view.h"
#include "tests/ui/common/screen_rig.h"

namespace {

using namespace std::chrono_literals;
using zavrin::emailDomainSuggestions;
using zavrin::SignInView;
using zavrin::test::ScreenRig;
using zavrin::test::Step;

QStringList withName(const QString& name, const QStringList& domains) {
    QStringList out;
    for (const auto& domain : domains) {
        out << name + QLatin1Char('@') + domain;
    }
    return out;
}

// ---- the proposals

TEST(EmailSuggestions, TheDomainListKeepsItsOrderRule) {
    const QStringList& domains = zavrin::emailDomains();
    ASSERT_EQ(domains.size(), 12);
    // Three large national providers, four international ones, five further national ones.
    EXPECT_EQ(domains.mid(0, 3), (QStringList{QStringLiteral("qq.com"), QStringLiteral("163.com"),
                                              QStringLiteral("126.com")}));
    EXPECT_EQ(domains.mid(3, 4),
              (QStringList{QStringLiteral("gmail.com"), QStringLiteral("outlook.com"),
                           QStringLiteral("hotmail.com"), QStringLiteral("icloud.com")}));
    EXPECT_EQ(domains.size() - 7, 5);
    QStringList unique = domains;
    EXPECT_EQ(unique.removeDuplicates(), 0);
}

struct SuggestionCase {
    const char* typed;
    QStringList expected;
};

void PrintTo(const SuggestionCase& c, std::ostream* out) {
    *out << '"' << c.typed << '"';
}

class EmailSuggestionTable : public ::testing::TestWithParam<SuggestionCase> {};

TEST_P(EmailSuggestionTable, ProposesCompleteAddressesInListOrder) {
    EXPECT_EQ(emailDomainSuggestions(QString::fromUtf8(GetParam().typed)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Typed, EmailSuggestionTable,
    ::testing::Values(
        SuggestionCase{"", {}}, SuggestionCase{"   ", {}},
        SuggestionCase{"bob", withName(QStringLiteral("bob"), zavrin::emailDomains())},
        SuggestionCase{"  bob\t", withName(QStringLiteral("bob"), zavrin::emailDomains())},
        SuggestionCase{"bob@", withName(QStringLiteral("bob"), zavrin::emailDomains())},
        SuggestionCase{"bob@g", {QStringLiteral("bob@gmail.com")}},
        SuggestionCase{"bob@1", withName(QStringLiteral("bob"),
                                         {QStringLiteral("163.com"), QStringLiteral("126.com"),
                                          QStringLiteral("139.com")})},
        SuggestionCase{"bob@s", withName(QStringLiteral("bob"),
                                         {QStringLiteral("sina.com"), QStringLiteral("sohu.com")})},
        // A complete listed address in lower case proposes nothing more; capitals in the domain
        // still get the lower-case form, and the name keeps its case.
        SuggestionCase{"bob@qq.com", {}},
        SuggestionCase{"Bob@QQ.com", {QStringLiteral("Bob@qq.com")}},
        SuggestionCase{"bob@QQ", {QStringLiteral("bob@qq.com")}}, SuggestionCase{"bob@x", {}},
        SuggestionCase{"@qq", {}}, SuggestionCase{"@", {}}, SuggestionCase{"bo b", {}},
        SuggestionCase{"bob@ qq", {}}, SuggestionCase{"a@b@c", {}},
        SuggestionCase{"张三", withName(QStringLiteral("张三"), zavrin::emailDomains())}));

// ---- the field

class EmailField : public ::testing::Test {
protected:
    void SetUp() override {
        screen.showSignedOut();
        field = screen.home()->signInView()->emailField();
        field->input()->setFocus();
        ASSERT_TRUE(field->input()->hasFocus());
    }
    QListWidget* list() const {
        return field->suggestionPanel()->findChild<QListWidget*>(
            QStringLiteral("emailSuggestionList"));
    }

    ScreenRig screen;
    zavrin::EmailAddressField* field = nullptr;
};

TEST_F(EmailField, TypingOpensTheListUnderTheFieldAndChoosingPutsTheCaretAtTheEnd) {
    QTest::keyClicks(field->input(), QStringLiteral("bob"));
    screen.settle();
    ASSERT_EQ(field->shownSuggestions().size(), 12);
    QWidget* panel = field->suggestionPanel();
    EXPECT_TRUE(panel->isVisible());
    EXPECT_GE(panel->width(), 280);
    EXPECT_LE(panel->height(), 240);
    EXPECT_GT(list()->verticalScrollBar()->maximum(), 0); // twelve rows scroll
    const QPoint fieldBottom =
        field->input()->mapTo(panel->parentWidget(), QPoint(0, field->input()->height()));
    EXPECT_GE(panel->y(), fieldBottom.y());
    EXPECT_EQ(panel->x(), fieldBottom.x());

    QTest::keyClicks(field->input(), QStringLiteral("@1"));
    EXPECT_EQ(field->shownSuggestions(),
              withName(QStringLiteral("bob"), {QStringLiteral("163.com"), QStringLiteral("126.com"),
                                               QStringLiteral("139.com")}));
    QListWidgetItem* second = list()->item(1);
    QTest::mouseClick(list()->viewport(), Qt::LeftButton, {},
                      list()->visualItemRect(second).center());
    EXPECT_EQ(field->text(), QStringLiteral("bob@126.com"));
    EXPECT_EQ(field->input()->cursorPosition(), field->text().size());
    EXPECT_FALSE(field->input()->hasSelectedText());
    EXPECT_TRUE(field->input()->hasFocus());
    EXPECT_TRUE(field->shownSuggestions().isEmpty());
}

TEST_F(EmailField, ArrowsEnterAndEscapeDriveTheList) {
    QTest::keyClicks(field->input(), QStringLiteral("amy@"));
    ASSERT_EQ(field->shownSuggestions().size(), 12);
    EXPECT_EQ(field->highlightedRow(), -1);
    QTest::keyClick(field->input(), Qt::Key_Down);
    QTest::keyClick(field->input(), Qt::Key_Down);
    EXPECT_EQ(field->highlightedRow(), 1);
    QTest::keyClick(field->input(), Qt::Key_Up);
    QTest::keyClick(field->input(), Qt::Key_Up); // wraps to the last
    EXPECT_EQ(field->highlightedRow(), 11);
    QTest::keyClick(field->input(), Qt::Key_Return);
    EXPECT_EQ(field->text(), QStringLiteral("amy@139.com"));
    EXPECT_EQ(field->input()->cursorPosition(), field->text().size());
    EXPECT_TRUE(field->input()->hasFocus());

    for (int i = 0; i < 6; ++i) {
        QTest::keyClick(field->input(), Qt::Key_Backspace);
    }
    ASSERT_EQ(field->text(), QStringLiteral("amy@1"));
    ASSERT_EQ(field->shownSuggestions().size(), 3);
    QTest::keyClick(field->input(), Qt::Key_Escape);
    EXPECT_TRUE(field->shownSuggestions().isEmpty());
    EXPECT_EQ(field->text(), QStringLiteral("amy@1"));

    // With nothing highlighted the action key moves on to the code field.
    QTest::keyClick(field->input(), Qt::Key_Return);
    EXPECT_TRUE(screen.home()->signInView()->codeInput()->hasFocus());
    EXPECT_TRUE(field->shownSuggestions().isEmpty()); // the list follows the focus
}

// ---- the code field and submitting

class SignIn : public ::testing::Test {
protected:
    void SetUp() override {
        screen.showSignedOut();
        view = screen.home()->signInView();
        view->emailField()->input()->setText(QStringLiteral(" reader@qq.com "));
        screen.settle();
    }
    // Six digits in the field without the sixth-digit submission, as if typed before.
    void fillCode(const QString& code) {
        const QSignalBlocker quiet(view->codeInput());
        view->codeInput()->setText(code);
    }
    int logins() const { return screen.rig.api->script.count("login"); }
    QPoint centre() const { return view->loginButton()->rect().center(); }

    ScreenRig screen;
    SignInView* view = nullptr;
};

TEST_F(SignIn, TheCodeFieldKeepsDigitsOnlyAndTheSixthSubmits) {
    auto* code = view->codeInput();
    code->setFocus();
    QTest::keyClicks(code, QStringLiteral("1a2-3 4"));
    EXPECT_EQ(code->text(), QStringLiteral("1234"));
    EXPECT_EQ(logins(), 0);
    QTest::keyClicks(code, QStringLiteral("5"));
    EXPECT_EQ(logins(), 0);
    QTest::keyClicks(code, QStringLiteral("6"));
    screen.settle();
    EXPECT_EQ(logins(), 1);
    EXPECT_TRUE(screen.controller().member().has_value());
    EXPECT_TRUE(code->text().isEmpty()); // signed in: the code is cleared
}

TEST_F(SignIn, APastedCodeWithBlanksLeavesTheDigitsAndSubmits) {
    auto* code = view->codeInput();
    code->setFocus();
    QApplication::clipboard()->setText(QStringLiteral("12 34 56"));
    QTest::keyClick(code, Qt::Key_V, Qt::ControlModifier);
    screen.settle();
    if (logins() == 0) {
        code->insert(QStringLiteral("12 34 56")); // a platform without a clipboard
        screen.settle();
    }
    EXPECT_EQ(logins(), 1);

    // Never more than six digits, whatever is pasted.
    const QSignalBlocker quiet(code);
    code->clear();
    code->insert(QStringLiteral("98 76 54 32"));
    EXPECT_EQ(code->text(), QStringLiteral("987654"));
}

TEST_F(SignIn, TheDoneKeyWaitsBrieflyForLateInputThenSubmits) {
    auto* code = view->codeInput();
    code->setFocus();
    QTest::keyClicks(code, QStringLiteral("12345"));
    QTest::keyClick(code, Qt::Key_Return);
    EXPECT_TRUE(view->submitting());
    EXPECT_EQ(QApplication::focusWidget(), nullptr); // the input method has been made to commit

    // The sixth digit arrives late from the input method, and the wait takes it.
    screen.advance(100ms);
    EXPECT_EQ(logins(), 0);
    fillCode(QStringLiteral("123456"));
    screen.advance(16ms);
    EXPECT_EQ(logins(), 1);
    EXPECT_FALSE(view->submitting());
}

TEST_F(SignIn, ACodeThatStaysShortIsRefusedAfterTheWaitAndKept) {
    fillCode(QStringLiteral("12345"));
    view->codeInput()->setFocus();
    QTest::keyClick(view->codeInput(), Qt::Key_Return);
    screen.advance(190ms);
    EXPECT_TRUE(view->submitting());
    screen.advance(30ms);
    EXPECT_FALSE(view->submitting());
    EXPECT_EQ(logins(), 0);
    EXPECT_EQ(screen.home()->noticeBanner()->text(), QStringLiteral("请输入 6 位验证码"));
    EXPECT_EQ(view->codeInput()->text(), QStringLiteral("12345"));
}

struct PressCase {
    const char* name;
    std::vector<QPoint> moves; // offsets from the press point, in order
    std::chrono::milliseconds hold;
    bool release;
    int logins;
};

void PrintTo(const PressCase& c, std::ostream* out) {
    *out << c.name;
}

class SignInPress : public SignIn, public ::testing::WithParamInterface<PressCase> {};

TEST_P(SignInPress, SubmitsOnReleaseOrAfterAStillHoldButNotAfterADrag) {
    const PressCase& c = GetParam();
    fillCode(QStringLiteral("123456"));
    auto* button = view->loginButton();
    const QPoint start = centre() - QPoint(40, 0);
    QTest::mousePress(button, Qt::LeftButton, {}, start);
    for (const QPoint& offset : c.moves) {
        QTest::mouseMove(button, start + offset);
    }
    screen.advance(c.hold);
    if (c.release) {
        QTest::mouseRelease(button, Qt::LeftButton, {},
                            start + (c.moves.empty() ? QPoint() : c.moves.back()));
    }
    screen.advance(2s);
    EXPECT_EQ(logins(), c.logins);
    // No second, empty submission after the sign-in either.
    EXPECT_EQ(screen.controller().notice(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Presses, SignInPress,
    ::testing::Values(PressCase{"click", {}, 0ms, true, 1},
                      PressCase{"held still", {}, 280ms, false, 1},
                      PressCase{"held, then released much later", {}, 1500ms, true, 1},
                      PressCase{"a small wobble", {QPoint(10, 4), QPoint(-6, 2)}, 0ms, true, 1},
                      PressCase{"dragged 30 pixels", {QPoint(30, 0)}, 0ms, true, 0},
                      PressCase{
                          "dragged away and back", {QPoint(0, 19), QPoint(0, 0)}, 0ms, true, 0},
                      PressCase{"dragged, then held", {QPoint(25, 0)}, 500ms, false, 0},
                      PressCase{"released just before the hold", {}, 279ms, true, 1}),
    [](const auto& info) {
        std::string name = info.param.name;
        std::replace_if(
            name.begin(), name.end(), [](char ch) { return !std::isalnum(ch); }, '_');
        return name;
    });

TEST_F(SignIn, AHoldThatOutlastsAFailedSignInDoesNotSignInAgainOnRelease) {
    fillCode(QStringLiteral("123456"));
    screen.rig.api->script.always("login", [] {
        return Step::fail(zavrin::test::apiStatus(400, "http", "验证码错误或已过期"));
    });
    QTest::mousePress(view->loginButton(), Qt::LeftButton, {}, centre());
    screen.advance(1s);
    ASSERT_EQ(logins(), 1);
    ASSERT_TRUE(view->isVisible());
    QTest::mouseRelease(view->loginButton(), Qt::LeftButton, {}, centre());
    screen.advance(1s);
    EXPECT_EQ(logins(), 1);
}

TEST_F(SignIn, WhileASignInRunsTheButtonSaysSoAndNothingStartsAnother) {
    fillCode(QStringLiteral("123456"));
    auto gate = screen.rig.gate();
    screen.rig.api->script.queue("login", Step::held(gate));
    QTest::mouseClick(view->loginButton(), Qt::LeftButton, {}, centre());
    screen.settle();
    ASSERT_EQ(logins(), 1);
    EXPECT_EQ(view->loginButton()->text(), QStringLiteral("登录中…"));
    EXPECT_FALSE(view->loginButton()->isEnabled());

    QTest::mouseClick(view->loginButton(), Qt::LeftButton, {}, centre());
    view->codeInput()->setFocus();
    QTest::keyClick(view->codeInput(), Qt::Key_Return);
    [[maybe_unused]] auto direct = view->submitLogin();
    screen.advance(1s);
    EXPECT_EQ(logins(), 1);

    gate->open();
    screen.settle();
    EXPECT_TRUE(screen.home()->connectionView()->isVisible());
}

TEST_F(SignIn, TheKeyboardClicksTheButtonOnce) {
    fillCode(QStringLiteral("123456"));
    view->loginButton()->setFocus();
    QTest::keyClick(view->loginButton(), Qt::Key_Space);
    screen.settle();
    EXPECT_EQ(logins(), 1);
}

TEST_F(SignIn, AFailedSignInShowsTheNoticeAndKeepsTheCode) {
    // A short window, so the notice under the form is out of sight until scrolled to.
    screen.window.resize(ScreenRig::kWidth, 420);
    screen.settle();
    fillCode(QStringLiteral("123456"));
    screen.rig.api->script.queue(
        "login", Step::fail(zavrin::test::apiStatus(400, "http", "验证码错误或已过期")));
    QScrollBar* bar = screen.home()->scrollArea()->verticalScrollBar();
    ASSERT_EQ(bar->value(), 0);

    QTest::mouseClick(view->loginButton(), Qt::LeftButton, {}, centre());
    screen.settle();
    auto* banner = screen.home()->noticeBanner();
    ASSERT_EQ(banner->text(), QStringLiteral("验证码错误或已过期"));
    EXPECT_EQ(view->codeInput()->text(), QStringLiteral("123456"));

    screen.advance(100ms);
    const int halfway = bar->value();
    EXPECT_GT(halfway, 0);
    screen.advance(150ms);
    auto* viewport = screen.home()->scrollArea()->viewport();
    const int bannerBottom = banner->mapTo(viewport, QPoint(0, banner->height())).y();
    EXPECT_EQ(bannerBottom, viewport->height()); // on the visible area's bottom edge
    EXPECT_GT(bar->value(), halfway);
}

TEST_F(SignIn, TheSendCodeButtonCountsItsCoolDownInVirtualTime) {
    screen.rig.api->codeCooldown = 3;
    auto* send = view->sendCodeButton();
    EXPECT_EQ(send->text(), QStringLiteral("获取验证码"));
    QTest::mouseClick(send, Qt::LeftButton);
    screen.settle();
    EXPECT_EQ(screen.rig.api->script.count("sendCode"), 1);
    std::vector<QString> labels{send->text()};
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(send->isEnabled());
        screen.advance(1s);
        labels.push_back(send->text());
    }
    EXPECT_EQ(labels,
              (std::vector<QString>{QStringLiteral("3 秒后重发"), QStringLiteral("2 秒后重发"),
                                    QStringLiteral("1 秒后重发"), QStringLiteral("获取验证码")}));
    EXPECT_TRUE(send->isEnabled());
}

TEST_F(SignIn, AServiceAnswerOfTwelveSecondsCountsFromTwelve) {
    screen.rig.api->codeCooldown = 12;
    QTest::mouseClick(view->sendCodeButton(), Qt::LeftButton);
    screen.settle();
    EXPECT_EQ(view->sendCodeButton()->text(), QStringLiteral("12 秒后重发"));
    screen.advance(1s);
    EXPECT_EQ(view->sendCodeButton()->text(), QStringLiteral("11 秒后重发"));
}

TEST_F(SignIn, TheLongestCoolDownFitsWithoutMovingTheRow) {
    // The button's width is settled before the view joins the window: measured in any face but
    // the one it shows, the longest label would outgrow it and the row jump when the count starts.
    QPushButton* send = view->sendCodeButton();
    const int idleWidth = send->width();
    screen.rig.api->codeCooldown = 3600;
    QTest::mouseClick(send, Qt::LeftButton);
    screen.settle();
    ASSERT_EQ(send->text(), QStringLiteral("3600 秒后重发"));
    EXPECT_EQ(send->width(), idleWidth);
    EXPECT_LT(send->fontMetrics().horizontalAdvance(send->text()), send->width());
}

TEST_F(SignIn, TabWalksTheFormInOrderWithNamedControls) {
    view->emailField()->input()->setFocus();
    std::vector<QWidget*> order{QApplication::focusWidget()};
    for (int i = 0; i < 3; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        order.push_back(QApplication::focusWidget());
    }
    EXPECT_EQ(order, (std::vector<QWidget*>{view->emailField()->input(), view->codeInput(),
                                            view->sendCodeButton(), view->loginButton()}));
    auto name = [](QWidget* w) {
        return QAccessible::queryAccessibleInterface(w)->text(QAccessible::Name);
    };
    EXPECT_EQ(name(view->emailField()->input()), QStringLiteral("邮箱地址"));
    EXPECT_EQ(name(view->codeInput()), QStringLiteral("验证码"));
    EXPECT_EQ(name(view->sendCodeButton()), QStringLiteral("获取验证码"));
    EXPECT_EQ(name(view->loginButton()), QStringLiteral("登录"));
}

} // namespace
