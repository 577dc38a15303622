/*
 * Checks how SecretProtector seals text with a key kept in a file of its own folder and opens it
 * again. Sealing creates the key on first use, and later instances over the same folder read it
 * back. Opening returns nothing when the text or the key does not fit, and it does not create a
 * key. Each test works in a temporary folder, apart from the last, which only computes the default
 * key folder from an in-memory environment.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "backend/shared/settings/secret_protector.h"
#include "settings_fixture.h"

namespace quorvane {
namespace {

// dir_ is initialised from temp_, so temp_ has to stay declared first: members are constructed in
// declaration order.
class SecretProtectorTest : public ::testing::Test {
 protected:
  testing::TempDir temp_;
  std::filesystem::path dir_ = temp_.path();
};

TEST_F(SecretProtectorTest, RoundTripWithPrivateKeyCreatedOnFirstUse) {
  SecretProtector protector(dir_ / "keys");
  // Constructing a protector touches no files; the key appears with the protect() call below.
  EXPECT_FALSE(std::filesystem::exists(protector.key_path()));
  std::string sealed = protector.protect("sk-live-密钥");
  EXPECT_TRUE(SecretProtector::is_protected(sealed));
  EXPECT_EQ(sealed.find("sk-live"), std::string::npos);
  EXPECT_NE(sealed, protector.protect("sk-live-密钥")) << "a fresh nonce every time";
  EXPECT_EQ(protector.unprotect(sealed), "sk-live-密钥");

  // Masking with 0777 leaves just the permission bits. The 32-byte key must be readable by its
  // owner alone, and its folder must be closed to other users as well.
  struct stat st {};
  ASSERT_EQ(::stat(protector.key_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat((dir_ / "keys").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A second instance (the next start) reads the same key.
  SecretProtector again(dir_ / "keys");
  EXPECT_EQ(again.unprotect(sealed), "sk-live-密钥");
}

TEST_F(SecretProtectorTest, UnopenableTextsGiveNothing) {
  SecretProtector protector(dir_ / "a");
  std::string sealed = protector.protect("secret");
  std::string flipped = sealed;
  // The conditional guarantees a real change whatever character stands there. Index 12 lies past
  // the five-character "qvs1:" prefix, so the text still looks protected and must fail on its
  // contents.
  flipped[12] = flipped[12] == 'A' ? 'B' : 'A';  // inside the nonce/ciphertext

  SecretProtector other(dir_ / "b");
  // Without this call the folder would hold no key, and the "other key" case would merely repeat
  // "no key".
  other.protect("x");  // another user's key
  SecretProtector keyless(dir_ / "c");

  // Cutting to 12 characters leaves the prefix and seven encoded characters, so the truncated text
  // is still recognisable as sealed. The plain case has no prefix at all.
  struct Case {
    const char* what;
    SecretProtector* p;
    std::string text;
  } cases[] = {{"tampered", &protector, flipped},       {"truncated", &protector, sealed.substr(0, 12)},
               {"not base64", &protector, "qvs1:@@@@"}, {"plain", &protector, "secret"},
               {"other key", &other, sealed},           {"no key", &keyless, sealed}};
  for (auto& c : cases) EXPECT_EQ(c.p->unprotect(c.text), std::nullopt) << c.what;
  EXPECT_FALSE(std::filesystem::exists(keyless.key_path())) << "opening never creates a key";
}

TEST_F(SecretProtectorTest, KeyFolderFollowsTheUsersConfigurationFolder) {
  ProcessEnvironment env{{}};
  env.set("HOME", "/home/u");
  EXPECT_EQ(SecretProtector::default_key_dir(env), "/home/u/.config/quorvane");
  // HOME is still set, so this shows that XDG_CONFIG_HOME takes precedence. It is used directly,
  // without a ".config" part.
  env.set("XDG_CONFIG_HOME", "/xdg");
  EXPECT_EQ(SecretProtector::default_key_dir(env), "/xdg/quorvane");
}

}  // namespace
}  // namespace quorvane
