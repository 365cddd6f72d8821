// The line-oriented SSH-2 key file: loading real keys, line ends, the MAC, and every
// kind of malformed file ending in a clean error.
#include <cstring>

#include "keyfile_fixture.h"
#include "ssh/crypto/dsa.h"
#include "ssh/crypto/keyfile.h"
#include "ssh/util/alloc.h"

using namespace kftest;

namespace {

struct UserKeyFree {
  void operator()(SshUserKey* k) const { SshUserKeyFree(k); }
};
using UserKey = std::unique_ptr<SshUserKey, UserKeyFree>;

UserKey Load(const std::string& path, const char** error) {
  *error = "unset";
  return UserKey(Ssh2KeyLoad(path.c_str(), error));
}

std::string ErrorText(const char* e) { return e ? e : "(none)"; }

class Ssh2KeyFile : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Keys().ok()) << "ssh-keygen or OpenSSL failed to make the keys"; }
  const TestKeys& keys = Keys();
  TempDir dir;
};

TEST_F(Ssh2KeyFile, LoadsRsaAndDsaKeysWithTheirNumbersAndComment) {
  const char* error;
  Ssh2File rsa = keys.RsaFile();
  rsa.comment = "rsa: a comment with spaces";
  UserKey k = Load(dir.Write("rsa", rsa.Text()), &error);
  ASSERT_TRUE(k) << ErrorText(error);
  EXPECT_EQ(error, nullptr);
  EXPECT_EQ(k->algorithm, &SshRsa);
  EXPECT_STREQ(k->comment, "rsa: a comment with spaces");
  auto* r = static_cast<SshRsaKey*>(k->key);
  EXPECT_EQ(MpBytes(r->modulus), BnBytes(keys.rsa.at("n").get()));
  EXPECT_EQ(MpBytes(r->exponent), BnBytes(keys.rsa.at("e").get()));
  EXPECT_EQ(MpBytes(r->private_exponent), BnBytes(keys.rsa.at("d").get()));
  EXPECT_EQ(MpBytes(r->p), BnBytes(keys.rsa.at("P").get()));
  EXPECT_EQ(MpBytes(r->q), BnBytes(keys.rsa.at("Q").get()));
  EXPECT_EQ(MpBytes(r->iqmp), BnBytes(keys.rsa.at("iqmp").get()));

  // DSA, with and without the digest of p, q and g after x.
  for (const Bytes* priv : {&keys.dsa_priv, &keys.dsa_priv_checked}) {
    Ssh2File dsa = keys.DsaFile();
    dsa.priv = *priv;
    k = Load(dir.Write("dsa", dsa.Text()), &error);
    ASSERT_TRUE(k) << ErrorText(error);
    EXPECT_EQ(k->algorithm, &SshDss);
    auto* d = static_cast<SshDsaKey*>(k->key);
    EXPECT_EQ(MpBytes(d->y), BnBytes(keys.dsa.at("pub").get()));
    EXPECT_EQ(MpBytes(d->x), BnBytes(keys.dsa.at("priv").get()));
  }
}

TEST_F(Ssh2KeyFile, PublicBlobMatchesSshKeygen) {
  for (bool dsa : {false, true}) {
    Ssh2File f = dsa ? keys.DsaFile() : keys.RsaFile();
    f.encryption = "aes256-cbc";  // read, not judged
    const char* algorithm = nullptr;
    const char* error = "unset";
    int32_t length = 0;
    char* comment = nullptr;
    uint8_t* blob = Ssh2KeyLoadPublic(dir.Write("k", f.Text()).c_str(), &algorithm, &length, &comment, &error);
    ASSERT_NE(blob, nullptr) << ErrorText(error);
    EXPECT_EQ(Bytes(blob, blob + length), KeygenPublicBlob(dsa ? keys.dsa_path : keys.rsa_path));
    EXPECT_STREQ(algorithm, dsa ? "ssh-dss" : "ssh-rsa");
    EXPECT_STREQ(comment, "test key");
    EXPECT_EQ(error, nullptr);
    CheckedFree(blob);
    CheckedFree(comment);
  }
}

TEST_F(Ssh2KeyFile, LineEndsAndFirstHeaderName) {
  struct Case {
    std::string eol, first_name;
  } cases[] = {{"\n", "Key-File"}, {"\r\n", ""}, {"\r", "anything at all"}, {"\n\r", "x"}};
  for (auto& c : cases) {
    Ssh2File f = keys.RsaFile();
    f.eol = c.eol;
    f.first_name = c.first_name;
    const char* error;
    EXPECT_TRUE(Load(dir.Write("k", f.Text()), &error)) << ErrorText(error) << " for name '" << c.first_name << "'";
  }
  // In a CR LF file a further CR LF is an empty line, which adds nothing to a blob.
  Ssh2File f = keys.RsaFile();
  f.eol = "\r\n";
  std::string text = f.Text();
  const std::string count = "Public-Lines: " + std::to_string(Ssh2File::Lines(f.pub).size()) + "\r\n";
  text.replace(text.find(count), count.size(),
               "Public-Lines: " + std::to_string(Ssh2File::Lines(f.pub).size() + 1) + "\r\n\r\n");
  const char* error;
  EXPECT_TRUE(Load(dir.Write("k", text), &error)) << ErrorText(error);
}

TEST_F(Ssh2KeyFile, TamperingGivesMacFailed) {
  const std::string good = keys.RsaFile().Text();
  auto flip = [](std::string t, size_t at) {
    t[at] = t[at] == 'A' ? 'B' : 'A';
    return t;
  };
  const size_t comment = good.find("Comment: ") + 10;
  const size_t pub = good.find('\n', good.find("Public-Lines")) + 30;
  const size_t priv = good.find('\n', good.find("Private-Lines")) + 30;
  std::string upper = good;
  for (size_t i = good.find("Private-MAC: ") + 13; i < upper.size(); ++i) upper[i] = static_cast<char>(toupper(upper[i]));
  Ssh2File wrong = keys.RsaFile();
  wrong.mac = std::string(40, '0');
  for (const std::string& text : {flip(good, comment), flip(good, pub), flip(good, priv), upper, wrong.Text()}) {
    const char* error;
    EXPECT_FALSE(Load(dir.Write("k", text), &error));
    EXPECT_EQ(ErrorText(error), "MAC failed");
  }
}

TEST_F(Ssh2KeyFile, MalformedFilesGiveFormatError) {
  const std::string good = keys.RsaFile().Text();
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? t : t.replace(at, from.size(), to);
  };
  const std::string first_pub_line = Ssh2File::Lines(keys.rsa_pub)[0];
  Ssh2File aes = keys.RsaFile();
  aes.encryption = "aes256-cbc";  // valid MAC, but no passphrase to decrypt with
  Ssh2File other_cipher = keys.RsaFile();
  other_cipher.encryption = "3des-cbc";
  Ssh2File other_algorithm = keys.RsaFile();
  other_algorithm.algorithm = "ssh-ed25519";
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"aes256-cbc", aes.Text()},
      {"unknown cipher", other_cipher.Text()},
      {"unknown algorithm", other_algorithm.Text()},
      {"header name of 39", replace("Comment: ", std::string(39, 'C') + ": ")},
      {"no space after colon", replace("Comment: ", "Comment:")},
      {"misnamed header", replace("Encryption: ", "Encryptio: ")},
      {"Base64 line of 68", replace(first_pub_line, first_pub_line + "AAAA")},
      {"Base64 line of 6", replace(first_pub_line, first_pub_line.substr(0, 6))},
      {"bad Base64 character", replace(first_pub_line, "*" + first_pub_line.substr(1))},
      {"'=' first in a group", replace(first_pub_line, "=" + first_pub_line.substr(1))},
      {"'=' third, not fourth", replace(first_pub_line, first_pub_line.substr(0, 2) + "=" + first_pub_line.substr(3))},
      {"count past the end", replace("Private-Lines: ", "Private-Lines: 99")},
      {"huge count", replace("Public-Lines: ", "Public-Lines: 2147483647")},
      {"count overflowing", replace("Public-Lines: ", "Public-Lines: 99999999999999999999")},
      {"last line without its end", good.substr(0, good.size() - 1)},
      {"no MAC line", good.substr(0, good.find("Private-MAC"))},
  };
  for (auto& c : cases) {
    const char* error;
    EXPECT_FALSE(Load(dir.Write("k", c.text), &error)) << c.what;
    EXPECT_EQ(ErrorText(error), "file format error") << c.what;
  }
}

TEST_F(Ssh2KeyFile, EveryTruncationFailsCleanly) {
  for (const std::string& good : {keys.RsaFile().Text(), keys.DsaFile().Text()}) {
    for (size_t n = 0; n < good.size(); ++n) {
      const std::string path = dir.Write("k", good.substr(0, n));
      const char* error;
      ASSERT_FALSE(Load(path, &error)) << n;
      const char* algorithm;
      int32_t length;
      uint8_t* blob = Ssh2KeyLoadPublic(path.c_str(), &algorithm, &length, nullptr, &error);
      if (blob) {
        EXPECT_GE(n, good.find("Private-Lines")) << n;
      }
      CheckedFree(blob);
    }
  }
}

TEST_F(Ssh2KeyFile, BlobsThatAreNoKeyGiveCreateKeyFailed) {
  Ssh2File no_private = keys.RsaFile();
  no_private.priv.clear();  // "Private-Lines: 0" and an empty blob under the MAC
  Ssh2File mixed = keys.RsaFile();
  mixed.priv = keys.dsa_priv;
  Ssh2File mismatch = keys.DsaFile();
  mismatch.algorithm = "ssh-rsa";  // line 1 names RSA, the blob holds a DSA key
  for (const Ssh2File* f : {&no_private, &mixed, &mismatch}) {
    const char* error;
    EXPECT_FALSE(Load(dir.Write("k", f->Text()), &error));
    EXPECT_EQ(ErrorText(error), "createkey failed");
  }
}

TEST_F(Ssh2KeyFile, OpenAndFirstLineFailures) {
  const char* error;
  EXPECT_FALSE(Load(dir.File("missing"), &error));
  EXPECT_EQ(ErrorText(error), "can't open file");
  for (const std::string& text : {std::string(), std::string("no header here\n"), std::string("-----BEGIN RSA PRIVATE KEY-----\n")}) {
    EXPECT_FALSE(Load(dir.Write("k", text), &error));
    EXPECT_EQ(error, nullptr);  // not an SSH-2 key file: no text
    int32_t length;
    const char* algorithm;
    EXPECT_EQ(Ssh2KeyLoadPublic(dir.File("k").c_str(), &algorithm, &length, nullptr, &error), nullptr);
    EXPECT_EQ(ErrorText(error), "file format error");
  }
  int32_t length;
  const char* algorithm;
  EXPECT_EQ(Ssh2KeyLoadPublic(dir.File("missing").c_str(), &algorithm, &length, nullptr, &error), nullptr);
  EXPECT_EQ(ErrorText(error), "can't open file");
}

TEST_F(Ssh2KeyFile, IsEncrypted) {
  Ssh2File aes = keys.RsaFile();
  aes.encryption = "aes256-cbc";
  const std::string plain = keys.RsaFile().Text();
  struct Case {
    const char* what;
    std::string text;
    int32_t expected;
  } cases[] = {
      {"none", plain, 0},
      {"aes256-cbc", aes.Text(), 1},
      {"third line missing", "a: ssh-rsa\nEncryption: none\n", 1},
      {"third line not Comment", "a: ssh-rsa\nEncryption: none\nRemark: x\n", 1},
      {"second line not Encryption", "a: ssh-rsa\nCipher: aes256-cbc\nComment: x\n", 0},
      {"first line not a header", "ssh-rsa\nEncryption: aes256-cbc\nComment: x\n", 0},
  };
  for (auto& c : cases) EXPECT_EQ(Ssh2KeyIsEncrypted(dir.Write("k", c.text).c_str()), c.expected) << c.what;
  EXPECT_EQ(Ssh2KeyIsEncrypted(dir.File("missing").c_str()), 0);
}

}  // namespace
