#include "storage/s3_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>

#include "ports.h"
#include "s3_test_server.h"
#include "storage/http.h"
#include "test_certificates.h"
#include "test_files.h"

namespace vexlora::storage {
namespace {

using testing::S3TestServer;

// How the client reaches the store.
struct Transport {
    const char* name;
    bool tls;
    Addressing addressing;
};

// Every case runs over plain HTTP and over HTTPS in both addressing modes; the server checks
// each signature.
class S3ClientTest : public ::testing::TestWithParam<Transport> {
  protected:
    static void SetUpTestSuite() {
        plain_server_ = std::make_unique<S3TestServer>();
#ifndef _WIN32
        certificates_ = std::make_unique<testing::TestCertificates>();
        secure_server_ = std::make_unique<S3TestServer>(certificates_.get());
        authorities_ = *http::read_authorities(certificates_->authority());
#endif
    }
    static void TearDownTestSuite() {
        plain_server_.reset();
        secure_server_.reset();
        certificates_.reset();
    }

    void SetUp() override {
        server_ = GetParam().tls ? secure_server_.get() : plain_server_.get();
    }

    ClientConfig config() const {
        ClientConfig config;
        config.endpoint_url = server_->endpoint();
        config.addressing = GetParam().addressing;
        config.extra_authorities = authorities_;
        config.region = "ru-1";
        config.credentials =
            Credentials{S3TestServer::kAccessKeyId, S3TestServer::kSecretAccessKey};
        config.backoff_base = std::chrono::milliseconds(1);
        return config;
    }

    static std::vector<std::string> list_all_keys(const Client& client, const std::string& prefix,
                                                  int max_keys, int* requests) {
        std::vector<std::string> keys;
        ListObjectsRequest request{S3TestServer::kBucket, prefix, max_keys, std::nullopt};
        for (;;) {
            ++*requests;
            const auto page = client.list_objects_v2(request);
            EXPECT_TRUE(page.has_value()) << (page ? "" : page.error().detail);
            if (!page) {
                return keys;
            }
            for (const auto& object : page->contents.value_or(std::vector<ListedObject>{})) {
                keys.push_back(object.key.value_or("<none>"));
            }
            if (!page->is_truncated.value_or(false)) {
                return keys;
            }
            request.continuation_token = page->next_continuation_token;
        }
    }

    static inline std::unique_ptr<S3TestServer> plain_server_;
    static inline std::unique_ptr<testing::TestCertificates> certificates_;
    static inline std::unique_ptr<S3TestServer> secure_server_;
    static inline std::shared_ptr<const http::Authorities> authorities_;
    S3TestServer* server_ = nullptr;
};

// The Windows tests run over plain HTTP only: the test certificates are made by running the
// openssl command, which a test under Wine cannot do.
constexpr Transport kTransports[] = {
    {"http", false, Addressing::virtual_hosted},
#ifndef _WIN32
    {"https", true, Addressing::virtual_hosted},
    {"https_path", true, Addressing::path},
#endif
};

std::string transport_name(const ::testing::TestParamInfo<Transport>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Transports, S3ClientTest, ::testing::ValuesIn(kTransports),
                         transport_name);

// Gathers a body and records how it arrived.
class RecordingReceiver : public ObjectReceiver {
  public:
    bool on_start(const ObjectHead& head) override {
        ++starts;
        length = head.content_length;
        status = head.status;
        range_start = head.range_start;
        this->head = head;
        return accept_start;
    }
    bool on_chunk(std::string_view bytes) override {
        chunk_sizes.push_back(bytes.size());
        body.append(bytes);
        return chunk_sizes.size() < stop_after_chunks;
    }

    bool accept_start = true;
    std::size_t stop_after_chunks = SIZE_MAX;
    int starts = 0;
    std::optional<std::uint64_t> length;
    long status = 0;
    std::optional<std::uint64_t> range_start;
    std::optional<ObjectHead> head;
    std::vector<std::size_t> chunk_sizes;
    std::string body;
};

TEST_P(S3ClientTest, ListsAwkwardKeysExactlyAcrossSignedPages) {
    const std::vector<std::string> keys = {
        "keys/a b.txt",        "keys/c+d.txt",       "keys/e=f.txt",
        "keys/g&h.txt",        "keys/i%j.txt",       "keys/k~l.txt",
        "keys/Папка/файл.txt", "keys/quote'\"s.txt", "keys/sub/deep/z.bin",
    };
    std::vector<testing::TestObject> objects;
    for (const auto& key : keys) {
        objects.push_back({key, 3, 1, std::nullopt});
    }
    server_->put(objects);

    const Client client(config());
    int requests = 0;
    auto listed = list_all_keys(client, "keys/", 2, &requests);
    std::ranges::sort(listed);
    auto expected = keys;
    std::ranges::sort(expected);
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(requests, 5);
}

TEST_P(S3ClientTest, ReadsSizesAndAnEmptyListing) {
    server_->put({{"sizes/one.bin", 1234, 7, std::nullopt}});
    const Client client(config());
    const auto page = client.list_objects_v2({S3TestServer::kBucket, "sizes/", 1000, std::nullopt});
    ASSERT_TRUE(page.has_value());
    ASSERT_TRUE(page->contents.has_value());
    ASSERT_EQ(page->contents->size(), 1u);
    EXPECT_EQ(page->contents->front().size, 1234);

    const auto empty =
        client.list_objects_v2({S3TestServer::kBucket, "nothing/", 1000, std::nullopt});
    ASSERT_TRUE(empty.has_value());
    EXPECT_FALSE(empty->contents.has_value());
    EXPECT_EQ(empty->is_truncated, false);
}

TEST_P(S3ClientTest, StreamsAnObjectInBoundedChunks) {
    const std::size_t size = 3 * kChunkSize + 12345;
    server_->put({{"stream/big file.bin", size, 42, std::nullopt}});
    const Client client(config());
    RecordingReceiver receiver;
    const auto result = client.get_object(S3TestServer::kBucket, "stream/big file.bin", receiver);
    ASSERT_TRUE(result.has_value()) << result.error().detail;
    EXPECT_EQ(receiver.starts, 1);
    EXPECT_EQ(receiver.length, size);
    EXPECT_EQ(receiver.body, testing::pattern_bytes(42, size));
    EXPECT_EQ(receiver.chunk_sizes,
              (std::vector<std::size_t>{kChunkSize, kChunkSize, kChunkSize, 12345}));
}

TEST_P(S3ClientTest, AnEmptyObjectStartsWithoutChunks) {
    server_->put({{"empty/empty", 0, 0, std::nullopt}});
    const Client client(config());
    RecordingReceiver receiver;
    ASSERT_TRUE(client.get_object(S3TestServer::kBucket, "empty/empty", receiver).has_value());
    EXPECT_EQ(receiver.starts, 1);
    EXPECT_EQ(receiver.length, 0u);
    EXPECT_TRUE(receiver.chunk_sizes.empty());
}

TEST_P(S3ClientTest, AReceiverCanStopTheTransferWithoutRetries) {
    server_->put({{"stop/big.bin", 2 * kChunkSize + 1, 3, std::nullopt}});
    const Client client(config());
    RecordingReceiver refuses_start;
    refuses_start.accept_start = false;
    auto result = client.get_object(S3TestServer::kBucket, "stop/big.bin", refuses_start);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, Error::Kind::stopped);
    EXPECT_EQ(refuses_start.starts, 1);

    RecordingReceiver stops_after_one;
    stops_after_one.stop_after_chunks = 1;
    result = client.get_object(S3TestServer::kBucket, "stop/big.bin", stops_after_one);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, Error::Kind::stopped);
    EXPECT_EQ(stops_after_one.chunk_sizes.size(), 1u);
}

TEST_P(S3ClientTest, ReportsServiceErrorsWithTheirCode) {
    server_->put({{"rel/one.bin", 10, 1, std::nullopt}});
    ClientConfig wrong_secret = config();
    wrong_secret.credentials->secret_access_key = "00000000000000000000000000000000";
    const auto listing =
        Client(wrong_secret).list_objects_v2({S3TestServer::kBucket, "rel/", 1000, {}});
    ASSERT_FALSE(listing.has_value());
    EXPECT_EQ(listing.error().kind, Error::Kind::service);
    EXPECT_EQ(listing.error().description(), "service error");
    EXPECT_EQ(listing.error().http_status, 403);
    EXPECT_EQ(listing.error().s3_code, "SignatureDoesNotMatch");
    EXPECT_EQ(listing.error().detail.find(S3TestServer::kSecretAccessKey), std::string::npos);

    RecordingReceiver receiver;
    const auto missing = Client(config()).get_object(S3TestServer::kBucket, "rel/none", receiver);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, Error::Kind::service);
    EXPECT_EQ(missing.error().s3_code, "NoSuchKey");
    EXPECT_EQ(receiver.starts, 0);
}

TEST_P(S3ClientTest, FailsToDispatchToAClosedPort) {
    const int port = testing::free_loopback_port();
    ASSERT_NE(port, 0);
    ClientConfig closed = config();
    closed.endpoint_url = "http://s3.localhost:" + std::to_string(port);
    closed.max_attempts = 1;
    const auto listing = Client(closed).list_objects_v2({S3TestServer::kBucket, "rel/", 1000, {}});
    ASSERT_FALSE(listing.has_value());
    EXPECT_EQ(listing.error().kind, Error::Kind::dispatch);
}

TEST_P(S3ClientTest, RejectsEndpointsItCannotAddress) {
    for (const char* endpoint : {"", "s3.localhost:9000", "http://", "http://host/path"}) {
        ClientConfig bad = config();
        bad.endpoint_url = endpoint;
        const auto listing = Client(bad).list_objects_v2({S3TestServer::kBucket, "rel/", 1000, {}});
        ASSERT_FALSE(listing.has_value()) << endpoint;
        EXPECT_EQ(listing.error().description(), "failed to construct request") << endpoint;
    }
}

TEST_P(S3ClientTest, SendsUnsignedRequestsWithoutCredentials) {
    server_->put({{"public/public.txt", 0, 0, std::string("open")}});
    ClientConfig anonymous = config();
    anonymous.credentials.reset();
    RecordingReceiver receiver;
    const auto result =
        Client(anonymous).get_object(S3TestServer::kBucket, "public/public.txt", receiver);
    ASSERT_TRUE(result.has_value()) << result.error().detail;
    EXPECT_EQ(receiver.body, "open");
}

TEST(ReadAuthorities, ReadsEveryCertificateAndSaysWhatIsWrong) {
    const testing::TestCertificates certificates;
    const testing::TempFolder folder;
    const auto write = [&](const char* name, const std::string& text) {
        const auto path = folder.path() / name;
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    };
    const std::string two = write("two.pem", testing::read_file(certificates.authority()) +
                                                 testing::read_file(certificates.certificate()));
    EXPECT_TRUE(http::read_authorities(two).has_value());

#ifdef _WIN32
    // Opening a folder as a file is refused with ERROR_ACCESS_DENIED; the PEM text is decoded by
    // the system's CryptoAPI.
    const std::string folder_error = "(os error 5)";
    const std::string bad_base64 = "malformed PEM certificate";
    const std::string not_a_certificate = "malformed PEM certificate";
#else
    const std::string folder_error = "Is a directory (os error 21)";
    const std::string bad_base64 = "bad base64 decode";
    const std::string not_a_certificate = "ASN1 lib";
#endif
    const struct {
        std::string path;
        std::string reason;  // the end of the reason
    } cases[] = {
        {(folder.path() / "missing.pem").string(), "(os error 2)"},
        {folder.path().string(), folder_error},
        {write("empty.pem", ""), "no PEM certificate in the file"},
        {write("key.pem", testing::read_file(certificates.key())),
         "no PEM certificate in the file"},
        {write("broken.pem",
               "-----BEGIN CERTIFICATE-----\nnot base64 at all\n"
               "-----END CERTIFICATE-----\n"),
         bad_base64},
        {write("cut.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"),
         not_a_certificate},
    };
    for (const auto& c : cases) {
        const auto read = http::read_authorities(c.path);
        ASSERT_FALSE(read.has_value()) << c.path;
        EXPECT_TRUE(read.error().ends_with(c.reason)) << c.path << ": " << read.error();
    }
}

TEST_P(S3ClientTest, FetchesAwkwardKeysByTheirExactKey) {
    // Each object holds its own key, so a request sent for another path cannot pass unnoticed.
    const std::vector<std::string> keys = {
        "get/a b.txt",        "get/c+d.txt",     "get/i%j.txt",        "get/%41.txt",
        "get/Папка/файл.txt", "get/e=f&g;h.txt", "get/sub/./fine.txt",
    };
    std::vector<testing::TestObject> objects;
    for (const auto& key : keys) {
        objects.push_back({key, 0, 0, key});
    }
    server_->put(objects);

    const Client client(config());
    for (const auto& key : keys) {
        RecordingReceiver receiver;
        const auto result = client.get_object(S3TestServer::kBucket, key, receiver);
        ASSERT_TRUE(result.has_value()) << key << ": " << result.error().detail;
        EXPECT_EQ(receiver.body, key);
    }
}

// Requests through the server's fault-injecting proxy, which counts them.
class S3ClientProxyTest : public S3ClientTest {
  protected:
    void TearDown() override {
        server_->set_faults(nlohmann::json::array());
        static_cast<void>(server_->take_stats());
    }

    ClientConfig proxied_config() const {
        ClientConfig proxied = config();
        proxied.endpoint_url = server_->proxy_endpoint();
        return proxied;
    }
};

INSTANTIATE_TEST_SUITE_P(Transports, S3ClientProxyTest, ::testing::ValuesIn(kTransports),
                         transport_name);

TEST_P(S3ClientProxyTest, SequentialRequestsShareOneKeptAliveConnection) {
    server_->put({{"alive/1.bin", 100, 1, std::nullopt},
                  {"alive/2.bin", 2 * kChunkSize, 2, std::nullopt},
                  {"alive/3.bin", 0, 3, std::nullopt}});
    static_cast<void>(server_->take_stats());
    const Client client(proxied_config());
    ASSERT_TRUE(client.list_objects_v2({S3TestServer::kBucket, "alive/", 1000, {}}).has_value());
    for (const char* key : {"alive/1.bin", "alive/2.bin", "alive/3.bin"}) {
        RecordingReceiver receiver;
        ASSERT_TRUE(client.get_object(S3TestServer::kBucket, key, receiver).has_value()) << key;
    }
    const auto stats = server_->take_stats();
    EXPECT_EQ(stats.at("connections"), 1);
    EXPECT_EQ(stats.at("listRequests"), 1);
    EXPECT_EQ(stats.at("objectRequests"), 3);
}

// A body that breaks or falls silent is not asked for again: everything that arrived of it, a
// part of a chunk too, is handed over, and the caller continues from there.
TEST_P(S3ClientProxyTest, ABodyThatBreaksOrFallsSilentHandsOverWhatArrived) {
    constexpr std::size_t size = 700 * 1024;
    server_->put({{"faults/body.bin", size, 5, std::nullopt}});
    const struct {
        const char* name;
        nlohmann::json rule;
        std::size_t arrived;
        Error::Kind expected;
    } cases[] = {
        {"cut after chunks and a half",
         {{"match", "faults/body.bin"}, {"action", "cut"}, {"after", 400 * 1024}},
         400 * 1024,
         Error::Kind::body},
        {"cut inside the first chunk",
         {{"match", "faults/body.bin"}, {"action", "cut"}, {"after", 1000}},
         1000,
         Error::Kind::body},
        {"silent inside the first chunk",
         {{"match", "faults/body.bin"}, {"action", "stall"}, {"after", 1000}, {"ms", 8000}},
         1000,
         Error::Kind::body_stalled},
        // One byte keeps curl's average speed (over several seconds) below its limit at once.
        {"silent after one byte",
         {{"match", "faults/body.bin"}, {"action", "stall"}, {"after", 1}, {"ms", 8000}},
         1,
         Error::Kind::body_stalled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->set_faults(nlohmann::json::array({c.rule}));
        static_cast<void>(server_->take_stats());
        ClientConfig impatient = proxied_config();
        impatient.idle_timeout = std::chrono::milliseconds(500);
        RecordingReceiver receiver;
        const auto result =
            Client(impatient).get_object(S3TestServer::kBucket, "faults/body.bin", receiver);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, c.expected);
        EXPECT_EQ(result.error().description(), "streaming error");
        EXPECT_EQ(receiver.starts, 1);
        EXPECT_EQ(receiver.body, testing::pattern_bytes(5, size).substr(0, c.arrived));
        EXPECT_EQ(server_->take_stats().at("objectRequests"), 1);
    }
}

TEST_P(S3ClientProxyTest, SilenceBeforeTheResponseHeadIsATimeoutAndRetried) {
    server_->put({{"faults/stall.bin", 1000, 6, std::nullopt}});
    server_->set_faults(
        {{{"match", "faults/stall.bin"}, {"action", "stall"}, {"after", 0}, {"ms", 8000}}});
    static_cast<void>(server_->take_stats());
    ClientConfig impatient = proxied_config();
    impatient.idle_timeout = std::chrono::milliseconds(500);
    impatient.max_attempts = 2;
    RecordingReceiver receiver;
    const auto result =
        Client(impatient).get_object(S3TestServer::kBucket, "faults/stall.bin", receiver);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, Error::Kind::timeout);
    EXPECT_EQ(receiver.starts, 0);
    EXPECT_EQ(server_->take_stats().at("objectRequests"), 2);
}

TEST_P(S3ClientProxyTest, RetriesServerTroubleUpToTheAttemptLimit) {
    server_->put({{"faults/busy.bin", 10, 7, std::nullopt}});
    static_cast<void>(server_->take_stats());
    const auto busy = [](int times) {
        return nlohmann::json::array({{{"match", "faults/busy.bin"},
                                       {"action", "status"},
                                       {"status", 503},
                                       {"code", "SlowDown"},
                                       {"times", times}}});
    };
    const Client client(proxied_config());

    server_->set_faults(busy(2));
    RecordingReceiver receiver;
    const auto recovered = client.get_object(S3TestServer::kBucket, "faults/busy.bin", receiver);
    ASSERT_TRUE(recovered.has_value()) << recovered.error().detail;
    EXPECT_EQ(receiver.body, testing::pattern_bytes(7, 10));
    EXPECT_EQ(server_->take_stats().at("objectRequests"), 3);

    server_->set_faults(busy(5));
    RecordingReceiver refused;
    const auto exhausted = client.get_object(S3TestServer::kBucket, "faults/busy.bin", refused);
    ASSERT_FALSE(exhausted.has_value());
    EXPECT_EQ(exhausted.error().kind, Error::Kind::service);
    EXPECT_EQ(exhausted.error().http_status, 503);
    EXPECT_EQ(exhausted.error().s3_code, "SlowDown");
    EXPECT_EQ(refused.starts, 0);
    EXPECT_EQ(server_->take_stats().at("objectRequests"), 3);
}

// Each checksum header names its algorithm, whatever the checksum's value; the encryption
// headers, which tell whether the ETag is an MD5, come along.
TEST_P(S3ClientProxyTest, TellsWhichChecksumAndEncryptionAnAnswerCarries) {
    server_->put({{"checksums/a.bin", 10, 8, std::nullopt}});
    const struct {
        const char* name;
        nlohmann::json rule;
        std::optional<ObjectChecksum> checksum;
        std::optional<std::string> encryption;
        bool customer_key;
    } cases[] = {
        {"CRC-64/NVME",
         {{"algorithm", "crc64nvme"}, {"value", "AQIDBAUGBwg="}},
         ObjectChecksum{ChecksumAlgorithm::crc64nvme, "AQIDBAUGBwg="},
         {},
         false},
        {"CRC-32C",
         {{"algorithm", "crc32c"}, {"value", "AQIDBA=="}},
         ObjectChecksum{ChecksumAlgorithm::crc32c, "AQIDBA=="},
         {},
         false},
        {"CRC-32",
         {{"algorithm", "crc32"}, {"value", "BQYHCA=="}},
         ObjectChecksum{ChecksumAlgorithm::crc32, "BQYHCA=="},
         {},
         false},
        {"SHA-1",
         {{"algorithm", "sha1"}, {"value", "c2hhMQ=="}},
         ObjectChecksum{ChecksumAlgorithm::sha1, "c2hhMQ=="},
         {},
         false},
        {"SHA-256",
         {{"algorithm", "sha256"}, {"value", "c2hhMjU2"}},
         ObjectChecksum{ChecksumAlgorithm::sha256, "c2hhMjU2"},
         {},
         false},
        {"composite",
         {{"algorithm", "crc32c"}, {"value", "AQIDBA=="}, {"type", "COMPOSITE"}},
         {},
         {},
         false},
        {"KMS key",
         {{"headers", {{"x-amz-server-side-encryption", "aws:kms"}}}},
         {},
         "aws:kms",
         false},
        {"customer's key",
         {{"headers",
           {{"x-amz-server-side-encryption", "AES256"},
            {"x-amz-server-side-encryption-customer-algorithm", "AES256"}}}},
         {},
         "AES256",
         true},
    };
    const Client client(proxied_config());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nlohmann::json rule = c.rule;
        rule["match"] = "checksums/a.bin";
        rule["action"] = "checksum";
        server_->set_faults(nlohmann::json::array({rule}));
        RecordingReceiver receiver;
        ASSERT_TRUE(client.get_object(S3TestServer::kBucket, "checksums/a.bin", receiver));
        ASSERT_TRUE(receiver.head.has_value());
        EXPECT_EQ(receiver.head->checksum, c.checksum);
        EXPECT_EQ(receiver.head->encryption, c.encryption);
        EXPECT_EQ(receiver.head->customer_key, c.customer_key);
    }
}

// The checksum the store must hold for `bytes`, computed by the client's own digest.
ObjectChecksum checksum_of(ChecksumAlgorithm algorithm, std::string_view bytes) {
    auto digest = ChecksumDigest::start(algorithm);
    EXPECT_TRUE(digest.has_value());
    digest->update(bytes);
    return *std::move(*digest).finish();
}

std::string body_of(const Client& client, const std::string& key, RecordingReceiver& receiver) {
    const auto got = client.get_object(S3TestServer::kBucket, key, receiver);
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().detail);
    return receiver.body;
}

// An upload carries a checksum the store checks before it keeps the bytes, and keeps to send
// with them; a checksum that does not match the bytes is refused and the object stays as it was.
TEST_P(S3ClientTest, PutsAnObjectWithAChecksumTheStoreChecksAndKeeps) {
    const Client client(config());
    const std::string key = "writes/" + std::string(GetParam().name) + "/ключ с пробелом+&.bin";
    const std::string before = "the object before";
    ASSERT_TRUE(client.put_object(S3TestServer::kBucket, key, before,
                                  checksum_of(ChecksumAlgorithm::crc32, before)));
    const std::string bytes = testing::pattern_bytes(5, 300'000);
    for (const ChecksumAlgorithm algorithm :
         {ChecksumAlgorithm::crc64nvme, ChecksumAlgorithm::crc32c, ChecksumAlgorithm::crc32,
          ChecksumAlgorithm::sha1, ChecksumAlgorithm::sha256}) {
        SCOPED_TRACE(checksum_name(algorithm));
        const ObjectChecksum right = checksum_of(algorithm, bytes);
        const ObjectChecksum wrong = checksum_of(algorithm, bytes.substr(1));
        const auto refused = client.put_object(S3TestServer::kBucket, key, bytes, wrong);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().http_status, 400);
        EXPECT_EQ(refused.error().s3_code, "BadDigest");
        RecordingReceiver unchanged;
        EXPECT_EQ(body_of(client, key, unchanged), before);

        const auto etag = client.put_object(S3TestServer::kBucket, key, bytes, right);
        ASSERT_TRUE(etag.has_value()) << etag.error().detail;
        const auto head = client.head_object(S3TestServer::kBucket, key);
        ASSERT_TRUE(head.has_value()) << head.error().detail;
        EXPECT_EQ(head->content_length, bytes.size());
        EXPECT_EQ(head->etag, *etag);
        EXPECT_EQ(head->checksum, right);
        RecordingReceiver receiver;
        EXPECT_EQ(body_of(client, key, receiver), bytes);
        ASSERT_TRUE(receiver.head.has_value());
        EXPECT_EQ(receiver.head->checksum, right);

        ASSERT_TRUE(client.put_object(S3TestServer::kBucket, key, before,
                                      checksum_of(ChecksumAlgorithm::crc32, before)));
    }
}

// The store copies an object itself and keeps a checksum of the copy's bytes.
TEST_P(S3ClientTest, CopiesAnObjectInTheStoreWithAChecksumOfItsBytes) {
    const Client client(config());
    const std::string source = "writes/" + std::string(GetParam().name) + "/original name.bin";
    const std::string key = "writes/" + std::string(GetParam().name) + "/copy.bin";
    const std::string bytes = testing::pattern_bytes(11, 70'000);
    ASSERT_TRUE(client.put_object(S3TestServer::kBucket, source, bytes,
                                  checksum_of(ChecksumAlgorithm::crc32c, bytes)));
    const auto copied =
        client.copy_object(S3TestServer::kBucket, source, key, ChecksumAlgorithm::sha256);
    ASSERT_TRUE(copied.has_value()) << copied.error().detail;
    const auto head = client.head_object(S3TestServer::kBucket, key);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->checksum, checksum_of(ChecksumAlgorithm::sha256, bytes));
    RecordingReceiver receiver;
    EXPECT_TRUE(body_of(client, key, receiver) == bytes);
    const auto missing = client.copy_object(S3TestServer::kBucket, source + ".gone", key,
                                            ChecksumAlgorithm::sha256);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().http_status, 404);
}

TEST_P(S3ClientTest, DeletesAnObjectAndTellsAMissingOneByItsStatus) {
    const Client client(config());
    const std::string key = "writes/" + std::string(GetParam().name) + "/deleted.txt";
    ASSERT_TRUE(client.put_object(S3TestServer::kBucket, key, "gone soon",
                                  checksum_of(ChecksumAlgorithm::sha256, "gone soon")));
    ASSERT_TRUE(client.head_object(S3TestServer::kBucket, key).has_value());
    ASSERT_TRUE(client.delete_object(S3TestServer::kBucket, key).has_value());
    const auto missing = client.head_object(S3TestServer::kBucket, key);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, Error::Kind::service);
    EXPECT_EQ(missing.error().http_status, 404);
    EXPECT_TRUE(client.delete_object(S3TestServer::kBucket, key).has_value());
}

// A large object goes in parts, each checked by the store against its checksum; the whole
// object's CRC, which the store computes over the joined bytes, is checked on completion and
// kept, so that a download can be checked as a single upload's can.
TEST_P(S3ClientTest, UploadsAnObjectInCheckedParts) {
    const Client client(config());
    const std::string key = "writes/" + std::string(GetParam().name) + "/large.bin";
    constexpr std::size_t kPart = 5 * 1024 * 1024;
    const std::string bytes = testing::pattern_bytes(9, 2 * kPart + 1234);
    const auto part = [&](int number) {
        return std::string_view(bytes).substr((number - 1) * kPart, kPart);
    };
    const auto upload = [&]() {
        auto id = client.create_multipart_upload(S3TestServer::kBucket, key,
                                                 ChecksumAlgorithm::crc64nvme);
        EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().detail);
        return id.value_or("");
    };
    const auto put_part = [&](const std::string& id, int number, std::string_view body) {
        return client.upload_part(S3TestServer::kBucket, key, id, number, body,
                                  checksum_of(ChecksumAlgorithm::crc64nvme, body));
    };

    // A part whose bytes do not match its checksum is refused.
    const std::string refused_id = upload();
    const auto refused =
        client.upload_part(S3TestServer::kBucket, key, refused_id, 1, part(1),
                           checksum_of(ChecksumAlgorithm::crc64nvme, part(1).substr(1)));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().s3_code, "BadDigest");
    // A whole-object checksum that the joined parts do not have fails the completion.
    const auto first = put_part(refused_id, 1, part(1));
    ASSERT_TRUE(first.has_value()) << first.error().detail;
    const auto last = put_part(refused_id, 2, std::string_view(bytes).substr(kPart));
    ASSERT_TRUE(last.has_value()) << last.error().detail;
    const auto mismatched = client.complete_multipart_upload(
        S3TestServer::kBucket, key, refused_id, {*first, *last},
        checksum_of(ChecksumAlgorithm::crc64nvme, "other bytes"));
    ASSERT_FALSE(mismatched.has_value());
    EXPECT_EQ(mismatched.error().s3_code, "BadDigest");
    const auto abort = client.abort_multipart_upload(S3TestServer::kBucket, key, refused_id);
    ASSERT_TRUE(abort.has_value()) << abort.error().description() << abort.error().detail;
    const auto aborted = put_part(refused_id, 3, part(1));
    ASSERT_FALSE(aborted.has_value());
    EXPECT_EQ(aborted.error().s3_code, "NoSuchUpload");
    EXPECT_EQ(client.head_object(S3TestServer::kBucket, key).error().http_status, 404);

    const std::string id = upload();
    std::vector<UploadedPart> parts;
    for (const int number : {1, 2, 3}) {
        auto uploaded = put_part(id, number, std::string_view(bytes).substr((number - 1) * kPart,
                                                                             kPart));
        ASSERT_TRUE(uploaded.has_value()) << uploaded.error().detail;
        parts.push_back(*uploaded);
    }
    const ObjectChecksum whole = checksum_of(ChecksumAlgorithm::crc64nvme, bytes);
    const auto etag = client.complete_multipart_upload(S3TestServer::kBucket, key, id, parts, whole);
    ASSERT_TRUE(etag.has_value()) << etag.error().detail;
    const auto head = client.head_object(S3TestServer::kBucket, key);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->content_length, bytes.size());
    EXPECT_EQ(head->checksum, whole);
    RecordingReceiver receiver;
    EXPECT_TRUE(body_of(client, key, receiver) == bytes);
}

// The body's SHA-256 is signed: bytes changed on the way are refused even where the checksum
// header would not be checked.
TEST_P(S3ClientProxyTest, AnUploadChangedOnTheWayIsRefused) {
    const Client client(proxied_config());
    const std::string key = "writes/" + std::string(GetParam().name) + "/changed.bin";
    const std::string bytes = testing::pattern_bytes(3, 4096);
    server_->set_faults(nlohmann::json::array(
        {{{"match", "changed.bin"}, {"action", "corruptbody"}, {"at", 100}}}));
    const auto refused = client.put_object(S3TestServer::kBucket, key, bytes,
                                           checksum_of(ChecksumAlgorithm::crc32c, bytes));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().http_status, 400);
    EXPECT_EQ(refused.error().s3_code, "XAmzContentSHA256Mismatch");
    EXPECT_EQ(client.head_object(S3TestServer::kBucket, key).error().http_status, 404);
}

}  // namespace
}  // namespace vexlora::storage
