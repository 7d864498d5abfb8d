#include <string>

#include <gtest/gtest.h>

#include "host/credentials/session_credentials.h"
#include "host/platform/windows/credential_store.h"
#include "tests/windows/support/windows_test_support.h"

#include <wincred.h>

namespace zavrin::wintest {
namespace {

using engine::MethodReply;
using engine::Value;

constexpr const wchar_t* kTarget = L"Zavrin/member-session/v1";
const std::string kFirst(48, 'a');
const std::string kSecond = "0123456789abcdef0123456789abcdef0123456789abcdef";

// What another program might have left under the same name.
bool WriteForeign(const std::string& blob) {
    std::wstring target = kTarget;
    std::string bytes = blob;
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target.data();
    credential.CredentialBlobSize = static_cast<DWORD>(bytes.size());
    credential.CredentialBlob = reinterpret_cast<LPBYTE>(bytes.data());
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    return ::CredWriteW(&credential, 0) != FALSE;
}

class CredentialStoreTest : public ::testing::Test {
protected:
    void SetUp() override { ::CredDeleteW(kTarget, CRED_TYPE_GENERIC, 0); }
    void TearDown() override { ::CredDeleteW(kTarget, CRED_TYPE_GENERIC, 0); }

    CredentialManagerStore _store;
};

TEST_F(CredentialStoreTest, WritingTwiceKeepsOnlyTheSecondToken) {
    EXPECT_EQ(SaveSession(_store, Value(kFirst)), MethodReply::success());
    EXPECT_EQ(SaveSession(_store, Value(kSecond)), MethodReply::success());
    EXPECT_EQ(ReadSession(_store), MethodReply::success(Value(kSecond)));
}

TEST_F(CredentialStoreTest, EntryIsAGenericCredentialOfThisComputerHoldingTheBareToken) {
    ASSERT_EQ(SaveSession(_store, Value(kSecond)), MethodReply::success());
    PCREDENTIALW credential = nullptr;
    ASSERT_TRUE(::CredReadW(kTarget, CRED_TYPE_GENERIC, 0, &credential));
    EXPECT_EQ(credential->Type, static_cast<DWORD>(CRED_TYPE_GENERIC));
    EXPECT_EQ(credential->Persist, static_cast<DWORD>(CRED_PERSIST_LOCAL_MACHINE));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(credential->CredentialBlob),
                          credential->CredentialBlobSize),
              kSecond)
        << "48 bytes, no terminator";
    EXPECT_EQ(credential->UserName, nullptr);
    EXPECT_EQ(credential->AttributeCount, 0u);
    ::CredFree(credential);
}

TEST_F(CredentialStoreTest, NothingStoredReadsAndDeletesAsNull) {
    EXPECT_EQ(ReadSession(_store), MethodReply::success());
    EXPECT_EQ(SaveSession(_store, Value()), MethodReply::success());
    EXPECT_EQ(SaveSession(_store, Value(std::int32_t{7})), MethodReply::success())
        << "any non-string deletes";
}

TEST_F(CredentialStoreTest, DeleteRemovesTheEntry) {
    ASSERT_EQ(SaveSession(_store, Value(kFirst)), MethodReply::success());
    EXPECT_EQ(SaveSession(_store, Value()), MethodReply::success());
    EXPECT_EQ(ReadSession(_store), MethodReply::success());
}

TEST_F(CredentialStoreTest, AForeignBlobOfAnotherShapeIsInvalidAndStays) {
    std::string upper = kSecond;
    upper[10] = 'A';
    for (const std::string& blob :
         {upper, std::string(47, 'a'), std::string(49, 'a'), std::string()}) {
        SCOPED_TRACE(blob);
        ASSERT_TRUE(WriteForeign(blob));
        EXPECT_EQ(ReadSession(_store),
                  MethodReply::error("session", std::string("登录状态无效，请重新登录")));
        std::string stored;
        EXPECT_EQ(_store.Read(stored), SecretStore::Result::Ok) << "the entry is left alone";
        EXPECT_EQ(stored, blob);
    }
}

TEST_F(CredentialStoreTest, AMalformedTokenIsRefusedAndChangesNothing) {
    ASSERT_EQ(SaveSession(_store, Value(kFirst)), MethodReply::success());
    std::string upper = kSecond;
    upper[0] = 'F';
    EXPECT_EQ(SaveSession(_store, Value(upper)),
              MethodReply::error("session", std::string("登录状态无效")));
    EXPECT_EQ(ReadSession(_store), MethodReply::success(Value(kFirst)));
}

} // namespace
} // namespace zavrin::wintest
