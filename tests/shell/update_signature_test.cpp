// Minisign keys and signatures made by the minisign tool: both signature forms
// verify, every tampering is refused with its own text, and what the tool
// accepts and refuses matches what the verifier does.
#include "shell/update_signature.h"

#include <gtest/gtest.h>

#include "codec/base64.h"
#include "support/minisign_tool.h"
#include "support/recording_starter.h"
#include "support/temp_dir.h"

namespace vorlisk {
namespace {

using namespace vorlisk::testing;

// Shares one temporary folder and two key pairs among the tests of the suite, so the keys are
// generated once. The static helpers build on each other: sign uses keys_, while verify_text
// decodes a text and checks it against the pair it is given.
class MinisignFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without the tool the pointers stay null. SetUp then skips each test before its body
    // dereferences them, and deleting null at teardown does nothing.
    if (!minisign_available()) return;
    dir_ = new TempDir;
    keys_ = new MinisignKeys(make_minisign_keys(dir_->path(), "main"));
    other_ = new MinisignKeys(make_minisign_keys(dir_->path(), "other"));
  }
  static void TearDownTestSuite() {
    delete keys_;
    delete other_;
    delete dir_;
  }
  void SetUp() override {
    if (!keys_) GTEST_SKIP() << "the minisign tool is not installed";
  }
  static MinisignPublicKey key(const MinisignKeys& k) {
    auto decoded = decode_minisign_public_key(k.setting());
    EXPECT_TRUE(decoded) << decoded.error();
    return *decoded;
  }
  static std::string sign(std::string_view data, bool legacy, const std::string& comment = "vorlisk test") {
    return minisign_sign(*keys_, dir_->path(), data, legacy, comment);
  }
  static Status verify_text(std::string_view signature_text, std::string_view data, const MinisignKeys& k) {
    auto sig = decode_minisign_signature(signature_text);
    if (!sig) return std::move(sig).take_error();
    return verify_minisign(key(k), *sig, data);
  }

  static inline TempDir* dir_ = nullptr;
  static inline MinisignKeys* keys_ = nullptr;
  static inline MinisignKeys* other_ = nullptr;
};

TEST_F(MinisignFiles, KeyFormsDecodeToTheSameKey) {
  // The second line of a public key file is 56 Base64 characters, which carry 42 bytes: a 2-byte
  // algorithm, an 8-byte key id and a 32-byte key.
  const std::string key_line = keys_->pub_text.substr(keys_->pub_text.find('\n') + 1, 56);
  const MinisignPublicKey from_setting = key(*keys_);
  for (const std::string& form : {keys_->pub_text, key_line, base64_encode(keys_->pub_text)}) {
    auto k = decode_minisign_public_key(form);
    ASSERT_TRUE(k) << form << ": " << k.error();
    EXPECT_EQ(k->key, from_setting.key);
    EXPECT_EQ(k->key_id, from_setting.key_id);
  }
  EXPECT_EQ(keys_->setting().size(), 152u) << "the configured form of a key file";
}

TEST_F(MinisignFiles, PrehashedAndLegacySignaturesVerify) {
  const std::string data = "#!/bin/sh\necho update\n" + std::string(100000, 'x');
  // A prehashed signature covers a BLAKE2b digest of the data and a legacy one the data itself, so
  // both paths run over the same 100,022 bytes.
  for (bool legacy : {false, true}) {
    const std::string text = sign(data, legacy, "timestamp:1\tfile:pkg");
    auto sig = decode_minisign_signature(base64_encode(text));
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_EQ(sig->prehashed, !legacy);
    EXPECT_EQ(sig->trusted_comment, "timestamp:1\tfile:pkg");
    Status ok = verify_minisign(key(*keys_), *sig, data);
    EXPECT_TRUE(ok) << (legacy ? "legacy: " : "prehashed: ") << ok.error();
    EXPECT_TRUE(verify_text(text, data, *keys_)) << "the plain file form reads too";
  }
  EXPECT_TRUE(verify_text(sign("", false), "", *keys_)) << "empty data";
}

TEST_F(MinisignFiles, EveryTamperingIsRefusedLikeTheToolDoes) {
  const std::string data = "#!/bin/sh\necho update\n";
  const std::string text = sign(data, false);
  // 18 is the length of the searched marker with its leading newline, so tc is the first character
  // of the comment itself.
  const size_t tc = text.find("\ntrusted comment: ") + 18;
  std::string other_comment = text;
  // Both comments have 12 characters, so only letter case changes and the layout stays valid; the
  // refusal has to come from the signature check.
  other_comment.replace(tc, 12, "vorlisk TEST");
  // The trusted comment and global signature of another file's signature,
  // grafted on: only the global check catches it.
  std::string other_global = sign(data + "other", false, "another comment");
  // Keeps the first two lines, whose signature still fits data, and takes the rest from the other
  // text. The cut falls before the newline, which the grafted part brings back.
  std::string grafted = text.substr(0, text.find("\ntrusted comment: ")) +
                        other_global.substr(other_global.find("\ntrusted comment: "));

  struct Case {
    const char* name;
    std::string signature;
    std::string data;
    const MinisignKeys* keys;
    const char* error;
  };
  // The last case leaves signature and data untouched; the differing key id gives it a message of
  // its own.
  const Case cases[] = {
      {"changed data", text, data + " ", keys_, "The signature verification failed"},
      {"changed trusted comment", other_comment, data, keys_, "The signature verification failed"},
      {"comment of another signature", grafted, data, keys_, "The signature verification failed"},
      {"another key", text, data, other_, "The signature was created with a different key than the one provided"},
  };
  for (const Case& c : cases) {
    Status s = verify_text(c.signature, c.data, *c.keys);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error(), c.error) << c.name;
    EXPECT_FALSE(minisign_verifies(*c.keys, dir_->path(), c.data, c.signature)) << c.name << ": the tool agrees";
  }
  // The tool accepts the unchanged input, so its refusals above come from the changes and not from
  // a tool that fails on everything.
  EXPECT_TRUE(minisign_verifies(*keys_, dir_->path(), data, text));
}

TEST_F(MinisignFiles, MalformedTextsGetTheirMessages) {
  const std::string text = sign("x", false);
  // Returns line n, counted from 0, without its newline. The text needs n newlines before it: a
  // failed find gives npos, and adding 1 wraps to 0, which is the first line again.
  const auto line = [&](int n) {
    size_t at = 0;
    for (int i = 0; i < n; ++i) at = text.find('\n', at) + 1;
    return text.substr(at, text.find('\n', at) - at);
  };
  // The byte is changed after decoding and encoded again, so Base64 and length stay valid and only
  // the algorithm is wrong.
  std::string wrong_alg_bytes = *base64_decode(line(1));
  wrong_alg_bytes[1] = 'X';
  const std::string wrong_alg = line(0) + "\n" + base64_encode(wrong_alg_bytes) + "\n" + line(2) + "\n" + line(3) + "\n";
  // Dropping four characters removes three whole bytes, so that line is still valid Base64 but too
  // short. In "QUJDRB==" the B (code 66, offset 5) has the value 1, which sets bits that the last
  // byte does not use.
  const std::pair<std::string, const char*> cases[] = {
      {"", "Invalid encoding in minisign data"},
      {line(0) + "\n" + line(1) + "\n", "Invalid encoding in minisign data"},
      {line(0) + "\n" + line(1).substr(4) + "\n" + line(2) + "\n" + line(3) + "\n", "Invalid encoding in minisign data"},
      {line(0) + "\n" + line(1) + "\n" + "comment: x\n" + line(3) + "\n", "Invalid encoding in minisign data"},
      {wrong_alg, "Unexpected signature algorithm"},
      {base64_encode(wrong_alg), "Unexpected signature algorithm"},
      {"not*base64", "Invalid symbol 42, offset 3."},
      {"QUJDRA=", "Invalid padding"},
      {"QUJDRB==", "Invalid last symbol 66, offset 5."},
  };
  for (const auto& [input, error] : cases) {
    auto sig = decode_minisign_signature(input);
    ASSERT_FALSE(sig) << input;
    EXPECT_EQ(sig.error(), error) << input;
  }
  std::string key_bytes = *base64_decode(keys_->pub_text.substr(keys_->pub_text.find('\n') + 1, 56));
  key_bytes[0] = 'X';
  EXPECT_EQ(decode_minisign_public_key(base64_encode(key_bytes)).error(), "Unexpected signature algorithm");
  EXPECT_EQ(decode_minisign_public_key(base64_encode("untrusted comment: x\n")).error(),
            "Invalid encoding in minisign data");
}

TEST(Base64, PublishedVectorsAndRefusals) {
  // Lengths 0 to 6 cover each remainder modulo 3, and with it no padding, one sign and two.
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(plain), encoded);
    auto back = base64_decode(encoded);
    ASSERT_TRUE(back) << encoded;
    EXPECT_EQ(*back, plain);
  }
  // Before two padding signs only the top two bits of the last symbol count: h is 33, binary
  // 100001, so "Zh==" has a stray bit. Five symbols leave one over, whose 6 bits cannot make a
  // byte; "Zm9 v" is also five long, but its space is reported first.
  const std::pair<const char*, const char*> refusals[] = {
      {"Zg", "Invalid padding"},          {"Zg=", "Invalid padding"},       {"Zm9vYg===", "Invalid padding"},
      {"Zm9v====", "Invalid padding"},     {"Z", "Invalid input length: 1"}, {"Zm9vY", "Invalid input length: 5"},
      {"Zm=v", "Invalid symbol 61, offset 2."}, {"Zm9 v", "Invalid symbol 32, offset 3."},
      {"Zh==", "Invalid last symbol 104, offset 1."}, {"Zm9=", "Invalid last symbol 57, offset 2."},
  };
  for (const auto& [text, error] : refusals) {
    auto r = base64_decode(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), error) << text;
  }
}

}  // namespace
}  // namespace vorlisk
