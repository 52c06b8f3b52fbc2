#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "release/manifest.h"
#include "storage/crypto.h"
#ifndef _WIN32
#include "release/signing.h"
#endif

namespace vexlora::release {
namespace {

using namespace std::chrono_literals;

// Made by tests/release/make-fixtures.sh with Node's crypto, not with the code under test.
std::string fixture(const std::string& name) {
    std::ifstream in("tests/release/fixtures/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    return {std::istreambuf_iterator<char>(in), {}};
}

// A test key in the build setting's form.
std::string key_text(const std::string& name) {
    std::string text = fixture(name + ".pub");
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

PublicKey key(const std::string& name) {
    auto parsed = parse_public_key(key_text(name));
    EXPECT_TRUE(parsed) << name;
    return parsed.value_or(PublicKey{});
}

// The fixtures' release was made on 2026-12-01 and expires on 2027-01-01 at 10:00.
const std::chrono::sys_seconds kExpiry = std::chrono::sys_days{2027y / 1 / 1} + 10h;
const std::chrono::sys_seconds kBeforeExpiry = kExpiry - 24h;

std::string with_byte_changed(std::string text, std::size_t at) {
    text[at] = static_cast<char>(text[at] ^ 0x01);
    return text;
}

TEST(SignedManifest, IsTrustedOnlyWhenSignedByABuiltInKeyAndUnexpired) {
    const std::vector<PublicKey> keys = {key("first"), key("second")};
    const std::string good = fixture("release.first.manifest");
    const std::string body = good.substr(good.find('\n') + 1);
    const std::string other_key_id = key("other").id;
    const std::string signature_line = good.substr(0, good.find('\n'));
    const struct {
        const char* name;
        std::string object;
        std::chrono::sys_seconds now;
        std::optional<Refusal> refusal;
        std::string signer;
    } cases[] = {
        {"signed by the first key", good, kBeforeExpiry, std::nullopt, keys[0].id},
        {"signed by the second key", fixture("release.second.manifest"), kBeforeExpiry,
         std::nullopt, keys[1].id},
        {"past its expiry within the clock skew", good, kExpiry + kClockSkew - 1s, std::nullopt,
         keys[0].id},
        {"past its expiry beyond the clock skew", good, kExpiry + kClockSkew + 1s,
         Refusal::expired, {}},
        {"signed by another key", fixture("release.other.manifest"), kBeforeExpiry,
         Refusal::unknown_key, {}},
        {"one byte of the body changed", with_byte_changed(good, good.size() - 5), kBeforeExpiry,
         Refusal::bad_signature, {}},
        {"one byte of the signature changed", with_byte_changed(good, signature_line.size() - 3),
         kBeforeExpiry, Refusal::bad_signature, {}},
        {"another key's signature under a built-in key's name",
         signature_line.substr(0, signature_line.find(keys[0].id)) + keys[1].id +
             signature_line.substr(signature_line.find(keys[0].id) + keys[0].id.size()) + "\n" +
             body,
         kBeforeExpiry, Refusal::bad_signature, {}},
        {"a line feed added to the body", good + "\n", kBeforeExpiry, Refusal::bad_signature, {}},
        {"the body alone", body, kBeforeExpiry, Refusal::bad_signature, {}},
        {"no line feed after the signature", signature_line, kBeforeExpiry,
         Refusal::bad_signature, {}},
        {"an empty object", "", kBeforeExpiry, Refusal::bad_signature, {}},
        {"another algorithm", "vexlora-signature ecdsa-p384-sha384 " + keys[0].id + " AAAA\n" + body,
         kBeforeExpiry, Refusal::bad_signature, {}},
        {"a signature that is not base64", "vexlora-signature ecdsa-p256-sha256 " + keys[0].id +
                                               " not*base64\n" + body,
         kBeforeExpiry, Refusal::bad_signature, {}},
        {"a signed body of another format", fixture("format2.first.manifest"), kBeforeExpiry,
         Refusal::unsupported, {}},
        {"larger than a manifest may be", good + std::string(kMaxManifestSize, ' '),
         kBeforeExpiry, Refusal::unsupported, {}},
    };
    for (const auto& c : cases) {
        const auto opened = open_signed(c.object, keys, c.now);
        if (!c.refusal) {
            ASSERT_TRUE(opened) << c.name << ": " << opened.error().detail;
            EXPECT_EQ(opened->key_id, c.signer) << c.name;
            EXPECT_EQ(opened->manifest.serial, 42U) << c.name;
        } else {
            ASSERT_FALSE(opened) << c.name;
            EXPECT_EQ(opened.error().reason, *c.refusal) << c.name << ": " << opened.error().detail;
        }
    }
    // A build with one key knows nothing of the other.
    const auto first_only = open_signed(fixture("release.second.manifest"),
                                        std::span(keys).first(1), kBeforeExpiry);
    ASSERT_FALSE(first_only);
    EXPECT_EQ(first_only.error().reason, Refusal::unknown_key);
}

TEST(SignedManifest, ReadsEveryFieldOfTheFixture) {
    const auto manifest = parse(fixture("release.json"));
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->version, "2.1.0");
    EXPECT_EQ(manifest->created, std::chrono::sys_days{2026y / 12 / 1} + 10h);
    EXPECT_EQ(manifest->expires, kExpiry);
    ASSERT_EQ(manifest->files.size(), 3U);
    EXPECT_EQ(manifest->files[0].object,
              "objects/sha256/ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(manifest->files[1].object, "releases/2.1.0/data/assets.pak");
    ASSERT_TRUE(manifest->files[2].blocks);
    EXPECT_EQ(manifest->files[2].blocks->block_size, 4U);
    EXPECT_EQ(manifest->files[2].blocks->sha256.size(), 2U);
    // What this code writes is what it read, byte for byte: the fixture is in its layout.
    EXPECT_EQ(serialize(*manifest), fixture("release.json"));
}

TEST(ManifestBody, RefusesWhatIsNotAManifest) {
    const std::string head =
        R"({"format":1,"version":"1","serial":1,"created":"2026-01-01T00:00:00Z","expires":"2026-02-01T00:00:00Z",)";
    const std::string hash = R"("sha256":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")";
    const auto with_files = [&](const std::string& files) {
        return head + R"("files":[)" + files + "]}";
    };
    const auto file = [&](const std::string& path, const std::string& more = "") {
        return R"({"path":")" + path + R"(","size":3,)" + hash + more + "}";
    };
    EXPECT_TRUE(parse(with_files(file("a/b.txt"))));
    EXPECT_TRUE(parse(with_files("")));
    const std::pair<const char*, std::string> cases[] = {
        {"not JSON", "{"},
        {"an array", "[]"},
        {"no format", R"({"version":"1"})"},
        {"a format as text", R"({"format":"1"})"},
        {"no files", head.substr(0, head.size() - 1) + "}"},
        {"a negative serial", with_files("").replace(with_files("").find("\"serial\":1"), 10,
                                                     "\"serial\":-1")},
        {"an expiry before the creation",
         with_files("").replace(with_files("").find("2026-02-01"), 10, "2025-02-01")},
        {"a time with a zone", with_files("").replace(with_files("").find("00:00:00Z"), 9,
                                                      "00:00:00+01:00")},
        {"an empty version", with_files("").replace(with_files("").find("\"1\""), 3, "\"\"")},
        {"a path leading up", with_files(file("../a"))},
        {"an absolute path", with_files(file("/a"))},
        {"an empty part", with_files(file("a//b"))},
        {"a dot part", with_files(file("a/./b"))},
        {"a backslash", with_files(file("a\\\\b"))},
        {"a control character", with_files(file("a\\u0001b"))},
        {"the same path twice", with_files(file("a") + "," + file("a"))},
        {"a short hash", with_files(R"({"path":"a","size":3,"sha256":"ba78"})")},
        {"an upper-case hash",
         with_files(R"({"path":"a","size":3,"sha256":"BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"})")},
        {"no size", with_files(R"({"path":"a",)" + hash + "}")},
        {"an object name with a query", with_files(file("a", R"(,"object":"x?y")"))},
        {"an object name leading up", with_files(file("a", R"(,"object":"../x")"))},
        {"blocks that do not cover the file",
         with_files(file("a", R"(,"blocks":{"size":1,"sha256":[)" + hash.substr(9) + "]}"))},
        {"blocks of no size", with_files(file("a", R"(,"blocks":{"size":0,"sha256":[]})"))},
    };
    for (const auto& [name, body] : cases) {
        EXPECT_FALSE(parse(body)) << name << ": " << body;
    }
}

TEST(ManifestBody, WritesWhatItReads) {
    const Manifest manifest{
        kManifestFormat,
        "3.0 \"beta\" ✓",
        std::numeric_limits<std::uint64_t>::max(),
        std::chrono::sys_days{2000y / 2 / 29},
        std::chrono::sys_days{2100y / 12 / 31} + 23h + 59min + 59s,
        {{"Vexlora.exe", 1ULL << 40, std::string(64, 'a'), content_object_name(std::string(64, 'a'))},
         {"ünïcode/имя файла.txt", 0, std::string(64, '0'), "releases/3/x", BlockHashes{1, {}}}},
    };
    const auto read = parse(serialize(manifest));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, manifest);
}

TEST(ManifestTime, HasOneSpellingPerTime) {
    EXPECT_EQ(parse_time("1970-01-01T00:00:00Z"), std::chrono::sys_seconds{});
    EXPECT_EQ(parse_time("2024-02-29T23:59:59Z"),
              std::chrono::sys_days{2024y / 2 / 29} + 23h + 59min + 59s);
    for (const char* text : {"2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z", "2024-01-01T24:00:00Z",
                             "2024-01-01T00:60:00Z", "2024-01-01 00:00:00Z", "2024-01-01T00:00:00",
                             "2024-01-01T00:00:00.5Z", "2024-1-01T00:00:00Z", "+024-01-01T00:00:00Z"}) {
        EXPECT_FALSE(parse_time(text)) << text;
    }
    const auto time = std::chrono::sys_days{1999y / 12 / 31} + 1h + 2min + 3s;
    EXPECT_EQ(format_time(time), "1999-12-31T01:02:03Z");
}

TEST(PublicKeys, AreP256KeyInfosInBase64) {
    const std::string first = key_text("first");
    const std::string second = key_text("second");
    const auto both = parse_public_keys(" " + first + ";\n" + second + ",");
    ASSERT_TRUE(both) << both.error();
    ASSERT_EQ(both->size(), 2U);
    EXPECT_EQ(public_key_text((*both)[1].point), second);
    EXPECT_NE((*both)[0].id, (*both)[1].id);

    // The same header with a point off the curve, and a P-384 key.
    std::string off_curve = *storage::crypto::from_base64(first);
    off_curve.back() = static_cast<char>(off_curve.back() ^ 0x01);
    const std::pair<const char*, std::string> refused[] = {
        {"nothing", ""},
        {"only separators", " ;, "},
        {"not base64", "MFkw*"},
        {"cut short", first.substr(0, 120)},
        {"a point off the curve", storage::crypto::to_base64(off_curve)},
        {"a P-384 key",
         "MHYwEAYHKoZIzj0CAQYFK4EEACIDYgAERKr9DD9wH1deo8BJ98hJRX1PjmFf8N0r/Mb/4kg1/ZFBiHiTi5RtNnLf"
         "E6JONb+y86+FCOyOoBNQAf4lXKWDfKWu4xTmVamrNyU2vkPuIW7RQK2pgoRTvzKeeHg4fQSe"},
    };
    for (const auto& [name, text] : refused) {
#ifdef _WIN32
        // BCrypt checks the point when it imports the key; Wine's does not. The build's
        // configuration checks every key with OpenSSL before either program is built.
        if (std::string_view(name) == "a point off the curve") {
            continue;
        }
#endif
        EXPECT_FALSE(parse_public_keys(text)) << name;
    }
}

#ifndef _WIN32
// The publisher's signer and the installer's verifier agree, and agree with Node's.
TEST(ManifestSigning, SignsWhatTheVerifierTrusts) {
    const auto pair = generate_key_pair();
    ASSERT_TRUE(pair) << pair.error();
    EXPECT_TRUE(pair->private_pem.starts_with("-----BEGIN PRIVATE KEY-----"));
    const auto generated = SigningKey::from_pem(pair->private_pem);
    ASSERT_TRUE(generated) << generated.error();
    EXPECT_EQ(generated->public_text(), pair->public_text);

    const auto fixture_key = SigningKey::from_pem(fixture("first.pem"));
    ASSERT_TRUE(fixture_key) << fixture_key.error();
    EXPECT_EQ(fixture_key->id(), key("first").id);

    const std::string body = fixture("release.json");
    const std::vector<PublicKey> keys = {key("first"), *parse_public_key(pair->public_text)};
    for (const SigningKey* signer : {&*generated, &*fixture_key}) {
        const auto object = signer->sign(body);
        ASSERT_TRUE(object) << object.error();
        const auto opened = open_signed(*object, keys, kBeforeExpiry);
        ASSERT_TRUE(opened) << opened.error().detail;
        EXPECT_EQ(opened->key_id, signer->id());
        EXPECT_EQ(object->substr(object->find('\n') + 1), body);
    }
    // The signature line is written as Node writes it: the same line for the same key, the
    // signatures aside.
    const std::string node_line = fixture("release.first.manifest");
    const std::string our_line = fixture_key->sign(body).value_or("");
    EXPECT_EQ(our_line.substr(0, our_line.rfind(' ', our_line.find('\n'))),
              node_line.substr(0, node_line.rfind(' ', node_line.find('\n'))));

    for (const char* pem : {"", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"}) {
        EXPECT_FALSE(SigningKey::from_pem(pem)) << pem;
    }
}
#endif

}  // namespace
}  // namespace vexlora::release
