#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "host/platform/windows/windows_host.h"
#include "tests/windows/support/windows_test_support.h"

namespace zavrin::wintest {
namespace {

using engine::MethodReply;
using engine::Value;

constexpr DWORD kExitBoundMs = 15000;

bool Running(HANDLE process) {
    return ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
}

TEST(CoreJobTest, RegisteredChildrenEndWhenTheJobCloses) {
    WindowsHostOperations operations;
    auto first = Child::Start(HelperExe(), L"sleep");
    auto second = Child::Start(HelperExe(), L"sleep");
    auto bystander = Child::Start(HelperExe(), L"sleep");
    ASSERT_TRUE(first && second && bystander);

    EXPECT_TRUE(operations.RegisterCore(first->id()));
    EXPECT_TRUE(operations.RegisterCore(second->id())) << "later cores join the same job";
    EXPECT_TRUE(Running(first->handle()));

    operations.CloseCoreJob();
    EXPECT_TRUE(first->WaitExit(kExitBoundMs));
    EXPECT_TRUE(second->WaitExit(kExitBoundMs));
    EXPECT_TRUE(Running(bystander->handle())) << "an unregistered child is not in the job";
}

TEST(CoreJobTest, DestroyingTheOperationsClosesTheJob) {
    auto core = Child::Start(HelperExe(), L"sleep");
    ASSERT_TRUE(core);
    {
        WindowsHostOperations operations;
        ASSERT_TRUE(operations.RegisterCore(core->id()));
    }
    EXPECT_TRUE(core->WaitExit(kExitBoundMs));
}

TEST(CoreJobTest, OnlyDirectChildrenAreAccepted) {
    auto parent = Child::Start(HelperExe(), L"spawn-sleeper", Child::kOutput);
    ASSERT_TRUE(parent);
    const std::optional<std::string> line = parent->ReadLine();
    ASSERT_TRUE(line);
    const DWORD grandchild = static_cast<DWORD>(std::stoul(*line));
    win::UniqueHandle grandchildHandle = OpenForWait(grandchild);
    ASSERT_TRUE(grandchildHandle);
    EXPECT_EQ(WindowsHostOperations::ParentOf(grandchild), parent->id());

    WindowsHostOperations operations;
    EXPECT_FALSE(operations.RegisterCore(grandchild)) << "a child of a child";
    EXPECT_FALSE(operations.RegisterCore(::GetCurrentProcessId())) << "the host itself";
    EXPECT_FALSE(operations.RegisterCore(0x7FFFFFF0u)) << "no such process";

    operations.CloseCoreJob();
    EXPECT_TRUE(Running(grandchildHandle.get())) << "refused, so not ended with the job";
    ::TerminateProcess(grandchildHandle.get(), 9);
}

TEST(CoreJobTest, ChannelRefusesAProcessTheHostDidNotStart) {
    auto parent = Child::Start(HelperExe(), L"spawn-sleeper", Child::kOutput);
    ASSERT_TRUE(parent);
    const std::optional<std::string> line = parent->ReadLine();
    ASSERT_TRUE(line);
    const auto grandchild = static_cast<std::int32_t>(std::stoul(*line));

    WindowsDesktopHost host;
    EXPECT_EQ(host.service().Handle("registerCore", Value(grandchild)),
              MethodReply::error("core", std::string("无法管理连接组件，请重新连接")));
    EXPECT_EQ(host.service().Handle("registerCore", Value(static_cast<std::int32_t>(parent->id()))),
              MethodReply::success());
    if (win::UniqueHandle g = OpenForWait(static_cast<DWORD>(grandchild))) {
        ::TerminateProcess(g.get(), 9);
    }
}

TEST(ElevationTest, AnswersWhatTheTokenSays) {
    // An elevated token may write machine-wide settings; a limited one may not. Wine runs every
    // program with an elevated administrator's token.
    win::UniqueKey machine;
    const bool canWriteMachine = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_WRITE,
                                                 machine.out()) == ERROR_SUCCESS;
    WindowsHostOperations operations;
    EXPECT_EQ(operations.IsElevated(), canWriteMachine);
    WindowsDesktopHost host;
    EXPECT_EQ(host.service().Handle("isElevated", Value()),
              MethodReply::success(Value(canWriteMachine)));
}

} // namespace
} // namespace zavrin::wintest
