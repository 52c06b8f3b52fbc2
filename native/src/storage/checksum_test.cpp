#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "storage/crc.h"
#include "storage/crypto.h"

namespace vexlora::storage {
namespace {

using Algorithm = std::variant<crc::Algorithm, crypto::HashAlgorithm>;

std::string digest_of(Algorithm algorithm, std::string_view input) {
    if (const auto* check = std::get_if<crc::Algorithm>(&algorithm)) {
        crc::Crc crc(*check);
        crc.update(input);
        return crc.digest();
    }
    auto hasher = crypto::Hasher::start(std::get<crypto::HashAlgorithm>(algorithm));
    EXPECT_TRUE(hasher.has_value());
    hasher->update(input);
    return std::move(*hasher).finish().value_or("failed");
}

// Published check values: the CRC catalogue's "123456789" and others, RFC 1321 and FIPS 180.
TEST(Checksums, MatchPublishedVectors) {
    const std::string fox = "The quick brown fox jumps over the lazy dog";
    const struct {
        Algorithm algorithm;
        std::string input;
        const char* hex;
    } cases[] = {
        {crc::Algorithm::crc32, "123456789", "cbf43926"},
        {crc::Algorithm::crc32, fox, "414fa339"},
        {crc::Algorithm::crc32, "", "00000000"},
        {crc::Algorithm::crc32c, "123456789", "e3069283"},
        {crc::Algorithm::crc32c, fox, "22620404"},
        {crc::Algorithm::crc64nvme, "123456789", "ae8b14860a799888"},
        {crc::Algorithm::crc64nvme, "", "0000000000000000"},
        {crypto::HashAlgorithm::md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {crypto::HashAlgorithm::md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {crypto::HashAlgorithm::md5, fox, "9e107d9d372bb6826bd81d3542a419d6"},
        {crypto::HashAlgorithm::sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {crypto::HashAlgorithm::sha256, "abc",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(crypto::to_hex(digest_of(c.algorithm, c.input)), c.hex) << c.input;
    }
}

// Digests taken piece by piece, across every boundary of the eight-byte steps, equal the
// digest of the whole.
TEST(Checksums, GivePiecesTheDigestOfTheWhole) {
    std::string data;
    for (int i = 0; i < 1000; ++i) {
        data += static_cast<char>(i * 37 + 11);
    }
    for (const auto algorithm :
         {crc::Algorithm::crc32, crc::Algorithm::crc32c, crc::Algorithm::crc64nvme}) {
        crc::Crc whole(algorithm);
        whole.update(data);
        for (std::size_t split = 0; split < 24; ++split) {
            crc::Crc pieces(algorithm);
            pieces.update(std::string_view(data).substr(0, split));
            pieces.update(std::string_view(data).substr(split, 101));
            pieces.update(std::string_view(data).substr(split + 101));
            EXPECT_EQ(pieces.digest(), whole.digest()) << split;
        }
    }
    auto pieces = crypto::Hasher::start(crypto::HashAlgorithm::sha256);
    ASSERT_TRUE(pieces);
    pieces->update(std::string_view(data).substr(0, 333));
    pieces->update(std::string_view(data).substr(333));
    EXPECT_EQ(std::move(*pieces).finish(), crypto::sha256(data));
}

// RFC 4648's vectors.
TEST(Checksums, Base64IsTheStandardOne) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},    {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {"\xff\xfe\xfd", "//79"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(crypto::to_base64(bytes), text) << bytes;
        EXPECT_EQ(crypto::from_base64(text), bytes) << text;
    }
    // One text for each byte string: no missing padding, stray characters or unused bits set.
    for (const char* text : {"Zg", "Zg=", "Z===", "====", "Zm9v====", "Zh==", "Zm9=", "Zm=v",
                             "Zm9v\n", "Zm 9v", "Zm-v", "Zm_v"}) {
        EXPECT_FALSE(crypto::from_base64(text)) << text;
    }
}

}  // namespace
}  // namespace vexlora::storage
