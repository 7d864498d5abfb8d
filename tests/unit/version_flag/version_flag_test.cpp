#include "app/core/version_flag.h"

#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <vector>

#include <gtest/gtest.h>

namespace zavrin {
namespace {

class FixedVersionQuery : public VersionInfoQuery {
public:
    enum class Mode { answer, none, fail };
    explicit FixedVersionQuery(Mode mode, VersionInfo info = {})
        : _mode(mode), _info(std::move(info)) {}

    std::optional<VersionInfo> query() override {
        ++calls;
        switch (_mode) {
        case Mode::answer:
            return _info;
        case Mode::none:
            return std::nullopt;
        case Mode::fail:
            break;
        }
        throw std::runtime_error("version unreadable");
    }

    int calls = 0;

private:
    Mode _mode;
    VersionInfo _info;
};

// Standard output closed or on a full disk: every write fails.
class FailingBuffer : public std::streambuf {
protected:
    int_type overflow(int_type) override { return traits_type::eof(); }
    std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

TEST(VersionLine, NamesTheVersionAndTheBuildWhenTheQueryHasThem) {
    using Mode = FixedVersionQuery::Mode;
    const struct {
        const char* name;
        Mode mode;
        VersionInfo info;
        const char* expected;
    } cases[] = {
        {"version and build", Mode::answer, {"1.0.69", "70"}, "Zavrin 1.0.69+70"},
        {"no build number", Mode::answer, {"1.4.2", ""}, "Zavrin 1.4.2"},
        {"empty version hides the build", Mode::answer, {"", "70"}, "Zavrin"},
        {"query gives none", Mode::none, {}, "Zavrin"},
        {"query throws", Mode::fail, {}, "Zavrin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FixedVersionQuery query(c.mode, c.info);
        EXPECT_EQ(versionLine(query), c.expected);
    }
}

TEST(VersionFlag, AnswersOnlyWhenItIsTheOnlyArgument) {
    const struct {
        const char* name;
        std::vector<const char*> arguments; // after the program name
        bool answers;
    } cases[] = {
        {"alone", {"--version"}, true},
        {"no arguments", {}, false},
        {"followed by another", {"--version", "--proxy-guard"}, false},
        {"after another", {"--proxy-policy-test", "--version"}, false},
        {"other case", {"--Version"}, false},
        {"short form", {"-v"}, false},
        {"with a value", {"--version=1"}, false},
        {"empty argument", {""}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<const char*> argv{"/opt/zavrin/zavrin"};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        const int argc = static_cast<int>(argv.size());
        argv.push_back(nullptr);
        FixedVersionQuery query(FixedVersionQuery::Mode::answer, {"1.0.69", "70"});
        std::ostringstream out;

        const std::optional<int> exit = runVersionFlag(argc, argv.data(), query, out);

        if (c.answers) {
            EXPECT_EQ(exit, 0);
            EXPECT_EQ(out.str(), "Zavrin 1.0.69+70\n");
        } else {
            // The desktop mode and the guards must see their command line untouched.
            EXPECT_EQ(exit, std::nullopt);
            EXPECT_EQ(out.str(), "");
            EXPECT_EQ(query.calls, 0);
        }
    }
}

TEST(VersionFlag, ALineThatCannotBeWrittenFailsTheExitCode) {
    const char* argv[] = {"zavrin", "--version", nullptr};
    FixedVersionQuery query(FixedVersionQuery::Mode::answer, {"1.0.69", "70"});
    FailingBuffer buffer;
    std::ostream out(&buffer);

    EXPECT_EQ(runVersionFlag(2, argv, query, out), 1);
}

} // namespace
} // namespace zavrin
