// The title bar's theme: the system's "AppsUseLightTheme" read from the registry, the window
// attribute set from it, and set again when Windows announces a change. Wine accepts the
// attribute without drawing it, so the attribute calls are recorded on the way to the window
// manager.
#include <optional>
#include <string>
#include <vector>

#include <QWidget>

#include <gtest/gtest.h>

#include "host/platform/windows/desktop_title_bar.h"
#include "host/platform/windows/title_bar_theme.h"
#include "tests/windows/support/windows_test_support.h"

namespace zavrin::wintest {
namespace {

// Puts the theme value as a test wants it and the user's own back afterwards.
class ThemeValue : public ::testing::Test {
protected:
    void SetUp() override {
        DWORD size = 0;
        _hadValue =
            ::RegGetValueW(HKEY_CURRENT_USER, win::kPersonalizeKey, win::kAppsUseLightThemeValue,
                           RRF_RT_ANY, &_type, nullptr, &size) == ERROR_SUCCESS;
        if (_hadValue) {
            _saved.resize(size);
            ::RegGetValueW(HKEY_CURRENT_USER, win::kPersonalizeKey, win::kAppsUseLightThemeValue,
                           RRF_RT_ANY, nullptr, _saved.data(), &size);
        }
    }
    void TearDown() override {
        if (_hadValue) {
            Write(_type, _saved.data(), static_cast<DWORD>(_saved.size()));
        } else {
            Remove();
        }
    }

    static void Write(DWORD type, const void* data, DWORD size) {
        ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, win::kPersonalizeKey,
                                    win::kAppsUseLightThemeValue, type, data, size),
                  ERROR_SUCCESS);
    }
    static void SetLight(DWORD value) { Write(REG_DWORD, &value, sizeof value); }
    static void Remove() {
        ::RegDeleteKeyValueW(HKEY_CURRENT_USER, win::kPersonalizeKey, win::kAppsUseLightThemeValue);
    }

private:
    bool _hadValue = false;
    DWORD _type = REG_NONE;
    std::vector<BYTE> _saved;
};

struct Call {
    HWND window;
    DWORD attribute;
    DWORD size;
    BOOL value;
};

// Records each attribute call; answers with `result`.
struct Recorder {
    std::vector<Call> calls;
    HRESULT result = S_OK;

    win::WindowAttributeSetter setter() {
        return [this](HWND window, DWORD attribute, const void* data, DWORD size) {
            calls.push_back({window, attribute, size, *static_cast<const BOOL*>(data)});
            return result;
        };
    }
};

TEST_F(ThemeValue, DarkOnlyWhenTheSystemValueIsZero) {
    struct Case {
        const char* name;
        std::optional<DWORD> light; // none: the value is removed
        std::optional<bool> dark;
    };
    const std::vector<Case> cases = {
        {"dark theme", 0, true},
        {"light theme", 1, false},
        {"any other number", 7, false},
        {"no value", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        if (c.light) {
            SetLight(*c.light);
        } else {
            Remove();
        }
        EXPECT_EQ(win::DarkTitleBarWanted(), c.dark) << c.name;
    }
    // A value of another type is not the system's: nothing is changed.
    const wchar_t text[] = L"0";
    Write(REG_SZ, text, sizeof text);
    EXPECT_EQ(win::DarkTitleBarWanted(), std::nullopt);
}

TEST_F(ThemeValue, SetsTheImmersiveDarkModeAttributeOrLeavesTheWindowAlone) {
    HWND window = reinterpret_cast<HWND>(0x1234);
    Recorder recorder;
    SetLight(0);
    EXPECT_EQ(win::ApplyTitleBarTheme(window, recorder.setter()), true);
    SetLight(1);
    EXPECT_EQ(win::ApplyTitleBarTheme(window, recorder.setter()), false);
    ASSERT_EQ(recorder.calls.size(), 2u);
    for (const Call& call : recorder.calls) {
        EXPECT_EQ(call.window, window);
        EXPECT_EQ(call.attribute, 20u); // DWMWA_USE_IMMERSIVE_DARK_MODE
        EXPECT_EQ(call.size, sizeof(BOOL));
    }
    EXPECT_EQ(recorder.calls[0].value, TRUE);
    EXPECT_EQ(recorder.calls[1].value, FALSE);

    Remove();
    EXPECT_EQ(win::ApplyTitleBarTheme(window, recorder.setter()), std::nullopt);
    EXPECT_EQ(recorder.calls.size(), 2u) << "an unreadable preference changes nothing";

    SetLight(0);
    recorder.result = E_INVALIDARG; // a window manager that knows no such attribute
    EXPECT_EQ(win::ApplyTitleBarTheme(window, recorder.setter()), std::nullopt);
}

TEST_F(ThemeValue, TheWindowFollowsASwitchWhileItRuns) {
    SetLight(1);
    QWidget window;
    window.setWindowTitle(QStringLiteral("theme"));
    Recorder recorder;
    win::TitleBarThemeFollower follower(&window, recorder.setter());
    const HWND handle = reinterpret_cast<HWND>(window.winId());
    // Applied once, before the window was ever shown.
    ASSERT_EQ(recorder.calls.size(), 1u);
    EXPECT_EQ(recorder.calls[0].window, handle);
    EXPECT_EQ(recorder.calls[0].value, FALSE);
    EXPECT_FALSE(window.isVisible());

    SetLight(0);
    ::SendMessageW(handle, WM_DWMCOLORIZATIONCOLORCHANGED, 0, 0);
    ASSERT_EQ(recorder.calls.size(), 2u);
    EXPECT_EQ(recorder.calls[1].value, TRUE);

    SetLight(1);
    ::SendMessageW(handle, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"ImmersiveColorSet"));
    ASSERT_EQ(recorder.calls.size(), 3u);
    EXPECT_EQ(recorder.calls[2].value, FALSE);

    // Other settings, and other windows of the process, leave the title bar alone.
    ::SendMessageW(handle, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"intl"));
    ::SendMessageW(handle, WM_SETTINGCHANGE, 0, 0);
    QWidget other;
    other.setWindowTitle(QStringLiteral("other"));
    ::SendMessageW(reinterpret_cast<HWND>(other.winId()), WM_DWMCOLORIZATIONCOLORCHANGED, 0, 0);
    EXPECT_EQ(recorder.calls.size(), 3u);
}

} // namespace
} // namespace zavrin::wintest
