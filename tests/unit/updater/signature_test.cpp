// Minisign verification against signatures made by the real minisign tool.
#include <gtest/gtest.h>

#include "shell/internal/updater.h"
#include "support/updater_support.h"

namespace su = shell::updater;
using updater_test::base64;
using updater_test::test_keys;

namespace {

// The raw bytes include control characters, so verification is shown to cover arbitrary binary
// content.
const std::string ARCHIVE = "archive bytes \x01\x02\x03 of version 2026.47.0";

// Verifies with the test signer's public key and expects failure. On an unexpected success it
// records that failure and returns Cancelled, which no caller expects, so the caller's comparison
// fails too instead of reading error() from a success.
su::UpdateError verify_error(const std::string& sig_value, const std::string& bytes = ARCHIVE,
                             const std::string& version = "2026.47.0") {
  const auto r = su::verify_minisign(test_keys().signer.pubkey_setting(), sig_value, bytes, version);
  EXPECT_FALSE(r.ok());
  return r.ok() ? su::UpdateError::Cancelled : r.error();
}

TEST(Minisign, AcceptsPrehashedAndLegacySignatures) {
  const auto& keys = test_keys();
  for (const bool legacy : {false, true}) {
    // Passing true for legacy makes the tool sign the archive directly rather than its hash; the
    // algorithm tag's second byte shows which form was produced, 'd' or 'D'.
    const std::string text = keys.signer.sign_file_text(ARCHIVE, "", legacy);
    const auto sig = su::parse_signature(base64(text));
    ASSERT_TRUE(sig.ok());
    EXPECT_EQ(sig->algorithm[1], legacy ? 'd' : 'D');
    EXPECT_TRUE(su::verify_minisign(keys.signer.pubkey_setting(), base64(text), ARCHIVE, "2026.47.0").ok())
        << (legacy ? "legacy" : "prehashed");
    // The same file with CRLF line ends, and without the final line end.
    std::string crlf;
    // Each '\n' becomes "\r\n", so all four lines of the signature file end in CRLF.
    for (char c : text) crlf += (c == '\n') ? std::string("\r\n") : std::string(1, c);
    EXPECT_TRUE(su::verify_minisign(keys.signer.pubkey_setting(), base64(crlf), ARCHIVE, "2026.47.0").ok());
    // The signature file text ends in '\n', so dropping its last character removes just the final
    // line end.
    EXPECT_TRUE(su::verify_minisign(keys.signer.pubkey_setting(), base64(text.substr(0, text.size() - 1)),
                                    ARCHIVE, "2026.47.0")
                    .ok());
  }
}

TEST(Minisign, RefusesOtherKeysTamperedArchivesAndTamperedComments) {
  const auto& keys = test_keys();
  // A signature from another key is refused by its key id before any signature check, giving
  // KeyIdMismatch.
  EXPECT_EQ(verify_error(keys.other_signer.signature_value(ARCHIVE)), su::UpdateError::KeyIdMismatch);
  for (const bool legacy : {false, true}) {
    std::string tampered = ARCHIVE;
    // Flipping the low bit of one byte changes the archive while keeping its length.
    tampered[3] ^= 1;
    EXPECT_EQ(verify_error(keys.signer.signature_value(ARCHIVE, "", legacy), tampered),
              su::UpdateError::SignatureInvalid);
  }
  std::string text = keys.signer.sign_file_text(ARCHIVE, "version:2026.47.0");
  const auto pos = text.find("version:2026.47.0");
  ASSERT_NE(pos, std::string::npos);
  // 17 is the length of "version:2026.47.0". The expected version passed below matches the edited
  // comment, so the version rule passes, and the failure can only come from the global signature
  // over the trusted comment.
  text.replace(pos, 17, "version:2026.48.0");
  EXPECT_EQ(verify_error(base64(text), ARCHIVE, "2026.48.0"), su::UpdateError::GlobalSignatureInvalid);
}

TEST(Minisign, SignedVersionRule) {
  const auto& keys = test_keys();
  struct Case {
    std::string comment;  // empty: the tool's default comment, without a version field
    std::string version;
    bool ok;
  };
  // From these rows: the trusted comment is split on tabs. A field counts only if it starts with
  // "version:" exactly, so "my version:" and "version: " do not count. Leading lowercase v's are
  // stripped and the rest must equal the expected text, build metadata included. A comment with no
  // version field passes. A second version field fails, even if one of them matches.
  const Case cases[] = {
      {"version:2026.47.0", "2026.47.0", true},
      {"version:v2026.47.0", "2026.47.0", true},
      {"version:vv2026.47.0", "2026.47.0", true},
      {"version:2026.48.0", "2026.47.0", false},
      {"", "2026.47.0", true},
      {"timestamp:1700000000\tfile:quorvantel.tar.gz\tversion:2026.47.0", "2026.47.0", true},
      {"timestamp:1700000000\tversion:2026.46.0\tversion:2026.47.0", "2026.47.0", false},
      {"version:2026.47.0+7", "2026.47.0", false},
      {"version:2026.47.0-rc.1", "2026.47.0-rc.1", true},
      {"version: 2026.47.0", "2026.47.0", false},
      {"file:x\tmy version:2026.48.0", "2026.47.0", true},
      {"version:nightly", "nightly", true},
      {"version:nightly", "2026.47.0", false},
  };
  for (const Case& c : cases) {
    const auto r = su::verify_minisign(keys.signer.pubkey_setting(), keys.signer.signature_value(ARCHIVE, c.comment),
                                       ARCHIVE, c.version);
    EXPECT_EQ(r.ok(), c.ok) << c.comment << " / " << c.version;
    // error() is read only when failure was both expected and seen, never from a successful
    // result.
    if (!c.ok && !r.ok()) {
      EXPECT_EQ(r.error(), su::UpdateError::SignedVersionMismatch) << c.comment;
    }
  }
}

TEST(Minisign, MalformedSignatureValuesAndKeys) {
  const auto& keys = test_keys();
  const std::string text = keys.signer.sign_file_text(ARCHIVE, "version:2026.47.0");
  const std::string value = base64(text);
  std::vector<std::string> lines;
  // The signature file text ends in '\n', so each search finds a line end and the loop stops with
  // start equal to the size.
  for (size_t start = 0; start < text.size();) {
    const size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  ASSERT_EQ(lines.size(), 4u);
  const auto join = [](const std::vector<std::string>& ls) {
    std::string out;
    for (const auto& l : ls) out += l + "\n";
    return out;
  };
  // The variants break the Base64 wrapping, the line count, the "trusted comment: " prefix (by
  // dropping its space), the lengths of the signature and global signature lines, UTF-8, and the
  // length of the first line; each must give BadSignature.
  const std::vector<std::string> bad_values = {
      "",
      value.substr(0, value.size() - 1),                                // padding cut
      std::string(value).replace(4, 1, "*"),                            // not Base64
      " " + value,                                                      // stray space
      base64(join({lines[0], lines[1], lines[2]})),                     // three lines
      base64(join({lines[0], lines[1], lines[2], lines[3], ""})),       // five lines
      base64(join({lines[0], lines[1], "trusted comment:" + lines[2].substr(17), lines[3]})),
      base64(join({lines[0], lines[1] + "AA", lines[2], lines[3]})),    // wrong length
      base64(join({lines[0], lines[1], lines[2], lines[3].substr(4)})),
      base64(join({lines[0] + "\xff", lines[1], lines[2], lines[3]})),  // not UTF-8
      base64(join({std::string(1100, 'c'), lines[1], lines[2], lines[3]})),
  };
  for (const std::string& bad : bad_values) {
    EXPECT_EQ(verify_error(bad), su::UpdateError::BadSignature) << bad;
  }
  // An unknown algorithm tag.
  std::string raw(74, '\0');
  raw[0] = 'X';
  raw[1] = 'd';
  EXPECT_EQ(verify_error(base64(join({lines[0], base64(raw), lines[2], lines[3]}))), su::UpdateError::BadSignature);

  const std::string pub = updater_test::read_file(keys.dir / "signer/minisign.pub");
  // The second line of a minisign public key file holds 56 Base64 characters, which decode to a
  // 2-byte tag, an 8-byte key id and a 32-byte key.
  const std::string key_line = pub.substr(pub.find('\n') + 1, 56);
  // The variants are: empty; Base64 broken by dropping its first character; the comment line
  // alone; the key line cut short; and a 42-byte blob whose algorithm tag is wrong.
  const std::vector<std::string> bad_keys = {
      "",
      keys.signer.pubkey_setting().substr(1),
      base64(pub.substr(0, pub.find('\n') + 1)),
      base64("untrusted comment: x\n" + key_line.substr(0, 52) + "\n"),
      base64("untrusted comment: x\n" + base64(std::string(42, 'E')) + "\n"),
  };
  for (const std::string& bad : bad_keys) {
    const auto r = su::verify_minisign(bad, value, ARCHIVE, "2026.47.0");
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), su::UpdateError::BadPublicKey) << bad;
  }
  // The key line alone matters: another comment and CRLF are fine.
  EXPECT_TRUE(su::verify_minisign(base64("untrusted comment: anything\r\n" + key_line + "\r\n"), value, ARCHIVE,
                                  "2026.47.0")
                  .ok());
}

}  // namespace
