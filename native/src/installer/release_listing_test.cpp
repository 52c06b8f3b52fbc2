#include "installer/release_listing.h"

#include <gtest/gtest.h>

#include "installer/messages.h"
#include "s3_test_server.h"
#include "test_files.h"

namespace vexlora::installer {
namespace {

using testing::S3TestServer;
using namespace std::chrono_literals;

TEST(FormatElapsed, UsesTheLargestWholeUnitWithEverySignificantDigit) {
    const struct {
        std::chrono::nanoseconds elapsed;
        const char* text;
    } cases[] = {
        {2500ms, "2.5s"},
        {850125us, "850.125ms"},
        {42ns, "42ns"},
        {0ns, "0ns"},
        {1s, "1s"},
        {1000000001ns, "1.000000001s"},
        {3us, "3µs"},
        {3500ns, "3.5µs"},
        {999ns, "999ns"},
        {1000ns, "1µs"},
        {1ms, "1ms"},
        {61s + 10ms, "61.01s"},
        {12345678ns, "12.345678ms"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_elapsed(c.elapsed), c.text);
    }
}

class ListReleaseTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server_ = std::make_unique<S3TestServer>(); }
    static void TearDownTestSuite() { server_.reset(); }

    static storage::Client client(std::string secret = S3TestServer::kSecretAccessKey,
                                  std::string endpoint = server_->endpoint()) {
        storage::ClientConfig config;
        config.endpoint_url = std::move(endpoint);
        config.region = "ru-1";
        config.credentials = storage::Credentials{S3TestServer::kAccessKeyId, std::move(secret)};
        config.backoff_base = 1ms;
        return storage::Client(config);
    }

    // The trace with the elapsed time of its summary replaced by <t>.
    static std::string without_time(std::string trace) {
        const std::string before = "завершено за ";
        const auto start = trace.find(before);
        if (start != std::string::npos) {
            const auto end = trace.find(". Всего файлов", start);
            trace.replace(start + before.size(), end - start - before.size(), "<t>");
        }
        return trace;
    }

    static inline std::unique_ptr<S3TestServer> server_;
};

TEST_F(ListReleaseTest, ListsALargeReleaseInFullPages) {
    std::vector<testing::TestObject> objects;
    for (int i = 0; i < 2500; ++i) {
        objects.push_back({"big/latest/file-" + std::to_string(10000 + i) + ".bin",
                           static_cast<std::size_t>(i % 7), 0, std::nullopt});
    }
    server_->put(objects);
    testing::MemoryFile out;
    const auto entries = list_release(client(), S3TestServer::kBucket, "big/latest/", out.get());
    ASSERT_TRUE(entries.has_value()) << entries.error();
    ASSERT_EQ(entries->size(), 2500u);
    for (int i = 0; i < 2500; ++i) {
        EXPECT_EQ((*entries)[i].key, objects[i].key);
        EXPECT_EQ((*entries)[i].size, i % 7);
    }
    EXPECT_EQ(without_time(out.text()),
              "🔍 Получаем список файлов из S3 для: big/latest/\n"
              "📄 Запрос #1 вернул 1000 объектов\n"
              "📄 Есть еще данные, продолжаем...\n"
              "📄 Запрос #2 вернул 1000 объектов\n"
              "📄 Есть еще данные, продолжаем...\n"
              "📄 Запрос #3 вернул 500 объектов\n"
              "✅ Получение списка завершено за <t>. Всего файлов: 2500, S3 запросов: 3\n");
}

TEST_F(ListReleaseTest, SkipsFolderMarkersButCountsThem) {
    server_->put({{"mixed/latest/bin/", 0, 0, std::nullopt},
                  {"mixed/latest/bin/run.dll", 1234, 1, std::nullopt},
                  {"mixed/latest/Vexlora.exe", 99, 2, std::nullopt}});
    testing::MemoryFile out;
    const auto entries = list_release(client(), S3TestServer::kBucket, "mixed/latest/", out.get());
    ASSERT_TRUE(entries.has_value());
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ((*entries)[0].key, "mixed/latest/Vexlora.exe");
    EXPECT_EQ((*entries)[0].size, 99);
    EXPECT_EQ((*entries)[1].key, "mixed/latest/bin/run.dll");
    EXPECT_EQ((*entries)[1].size, 1234);
    EXPECT_NE(out.text().find("📄 Запрос #1 вернул 3 объектов\n"), std::string::npos);
    EXPECT_NE(out.text().find("Всего файлов: 2, S3 запросов: 1\n"), std::string::npos);
}

TEST_F(ListReleaseTest, AnEmptyReleaseIsOneRequestWithoutAPageLine) {
    testing::MemoryFile out;
    const auto entries = list_release(client(), S3TestServer::kBucket, "none/latest/", out.get());
    ASSERT_TRUE(entries.has_value());
    EXPECT_TRUE(entries->empty());
    EXPECT_EQ(without_time(out.text()),
              "🔍 Получаем список файлов из S3 для: none/latest/\n"
              "✅ Получение списка завершено за <t>. Всего файлов: 0, S3 запросов: 1\n");
}

TEST_F(ListReleaseTest, AFailedRequestEndsWithoutASummary) {
    server_->put({{"secret/latest/a.bin", 1, 1, std::nullopt}});
    testing::MemoryFile out;
    const auto entries = list_release(client("0000000000000000000000000000000f"),
                                      S3TestServer::kBucket, "secret/latest/", out.get());
    ASSERT_FALSE(entries.has_value());
    EXPECT_EQ(entries.error(),
              std::string("Ошибка получения списка файлов: service error\n") +
                  messages::kAccessRefused);
    EXPECT_EQ(out.text(), "🔍 Получаем список файлов из S3 для: secret/latest/\n");
}

// A store that hands out a new token with every page, for ever, ends at the page cap.
TEST_F(ListReleaseTest, AListingOfEndlessNewTokensEndsAtThePageCap) {
    server_->put({{"endless/latest/a.bin", 1, 1, std::nullopt}});
    server_->set_faults({{{"match", "/"}, {"action", "retoken"}}});
    static_cast<void>(server_->take_stats());
    testing::MemoryFile out;
    const auto entries =
        list_release(client(S3TestServer::kSecretAccessKey, server_->proxy_endpoint()),
                     S3TestServer::kBucket, "endless/latest/", out.get(), 5);
    server_->set_faults(nlohmann::json::array());
    ASSERT_FALSE(entries.has_value());
    EXPECT_EQ(entries.error(), "Ошибка получения списка файлов: response error");
    EXPECT_EQ(server_->take_stats().at("listRequests"), 5);
}

}  // namespace
}  // namespace vexlora::installer
