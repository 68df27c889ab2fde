// The password policy, bcrypt hashing and the credential check of a sign-in.
#include "admin/password.h"

#include <gtest/gtest.h>

#include "admin_fixture.h"

namespace tq::admin {
namespace {

// Checks the password policy, bcrypt hashing with its check, and an administrator's sign-in by
// name and password against the test database. Length is counted in characters and size in bytes,
// and the length message is given before the weak-list message.
TEST(ValidatePassword, AppliesLengthThenSizeThenTheWeakList) {
  const struct {
    std::string password;
    const char* want;  // "" for accepted
  } kCases[] = {
      {"abc", "密码至少 6 位"},
      {"admin", "密码至少 6 位"},  // too short is told before weak
      {"密码密码", "密码至少 6 位"},  // 4 characters, 12 bytes
      {"中文密码好长", ""},          // 6 characters, 18 bytes
      {"\xff\xfe\xfd\xfc\xfb\xfa", ""},  // six invalid bytes count as six
      {std::string(72, 'x'), ""},
      {std::string(73, 'x'), "密码过长（不超过 72 字节）"},
      {"Admin123", "密码过于简单，请换一个更安全的密码"},
      {"  PASSWORD  ", "密码过于简单，请换一个更安全的密码"},
      {"dovrentix", "密码过于简单，请换一个更安全的密码"},
      {"correct-horse", ""},
  };
  for (const auto& c : kCases) {
    Status s = ValidatePassword(c.password);
    EXPECT_EQ(s.ok() ? "" : s.message(), c.want) << c.password;
  }
}

TEST(HashPassword, WritesBcryptCost10AndChecksInBothDirections) {
  Result<std::string> h = HashPassword("correct-horse");
  ASSERT_TRUE(h.ok()) << h.status().message();
  // The prefix holds the bcrypt variant and cost 10, and a bcrypt hash is always 60 characters.
  EXPECT_EQ(h->substr(0, 7), "$2b$10$");
  EXPECT_EQ(h->size(), 60u);
  EXPECT_TRUE(CheckPasswordHash(*h, "correct-horse"));
  EXPECT_FALSE(CheckPasswordHash(*h, "correct-horse "));
  // These 15 bytes end in a NUL and an x, so the check compares every byte rather than stopping at
  // the NUL.
  EXPECT_FALSE(CheckPasswordHash(*h, std::string("correct-horse\0x", 15)));
  EXPECT_FALSE(CheckPasswordHash("", "correct-horse"));
  EXPECT_FALSE(CheckPasswordHash("$2b$10$damaged", "correct-horse"));
  // A stored value that is not a bcrypt hash never matches, even when it equals the password.
  EXPECT_FALSE(CheckPasswordHash("plain-text-password", "plain-text-password"));
  // These six characters pass the length rule, so hashing refuses this password for some other
  // reason.
  EXPECT_FALSE(HashPassword("123456").ok());
}

class LoginAdminTest : public testing::ConsoleDBTest {};

TEST_P(LoginAdminTest, AcceptsOnlyTheMatchingPasswordOfTheName) {
  int64_t id = AddAdmin("root");
  AddAdmin("broken", "not-a-hash");
  Result<int64_t> ok = loginAdmin(GetDB().get(), "root", testing::kAdminPassword);
  ASSERT_TRUE(ok.ok()) << ok.status().message();
  EXPECT_EQ(*ok, id);
  const struct {
    const char* name;
    const char* password;
  } kRefused[] = {{"root", "wrong-password"}, {"nobody", testing::kAdminPassword},
                  {"broken", "not-a-hash"}, {"", ""}};
  for (const auto& c : kRefused) {
    Result<int64_t> r = loginAdmin(GetDB().get(), c.name, c.password);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(IsAuthError(r.status())) << c.name;
    EXPECT_EQ(r.status().message(), "invalid username or password") << c.name;
  }
  // Without a database the sign-in fails.
  EXPECT_FALSE(loginAdmin(nullptr, "root", testing::kAdminPassword).ok());
}

TQ_INSTANTIATE_DB_TESTS(LoginAdminTest);

}  // namespace
}  // namespace tq::admin
