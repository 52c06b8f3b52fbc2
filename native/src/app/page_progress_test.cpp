#include "app/page_progress.h"

#include <gtest/gtest.h>

#include "recording_app.h"

namespace vexlora::app {
namespace {

using installer::DownloadInfo;
using installer::ProgressPayload;
using installer::ShortcutOutcome;

TEST(ProgressJson, WritesCompactJsonInMemberOrder) {
    const struct {
        const char* name;
        ProgressPayload payload;
        const char* json;
    } cases[] = {
        {"stage event",
         {5, "Инициализация S3 клиента...", {}, {}, {}, {}, {}, {}},
         R"({"percent":5,"message":"Инициализация S3 клиента..."})"},
        {"empty transfer list",
         {90, "Загрузка файлов...", {}, {}, std::vector<DownloadInfo>{}, {}, {}, {}},
         R"({"percent":90,"message":"Загрузка файлов...","downloads":[]})"},
        {"rows with whole and fractional sizes",
         {30,
          "Загрузка файлов...",
          {},
          {},
          std::vector<DownloadInfo>{
              {0, "bin/run.dll", 0, 0.0, 12.0, "downloading"},
              {3, "Папка/файл \"1\".txt", 50, 0.25, 1.0 / 3.0, "downloading"}},
          {},
          {},
          {}},
         R"({"percent":30,"message":"Загрузка файлов...","downloads":[)"
         R"({"threadId":0,"fileName":"bin/run.dll","percent":0,"downloadedMB":0.0,"totalMB":12.0,"status":"downloading"},)"
         R"({"threadId":3,"fileName":"Папка/файл \"1\".txt","percent":50,"downloadedMB":0.25,"totalMB":0.3333333333333333,"status":"downloading"}]})"},
        {"overall figures",
         {40, "x", 1.5, 3.0, {}, {}, {}, {}},
         R"({"percent":40,"message":"x","downloadedMB":1.5,"totalMB":3.0})"},
        {"a transfer waiting for the store",
         {30, "Загрузка файлов...", 0.5, 2.0, std::vector<DownloadInfo>{}, {}, {}, 117},
         R"({"percent":30,"message":"Загрузка файлов...","downloadedMB":0.5,"totalMB":2.0,"downloads":[],"retrySecondsLeft":117})"},
        {"text that is not UTF-8",
         {30, "bad \xff name", {}, {}, {}, {}, {}, {}},
         "{\"percent\":30,\"message\":\"bad \xEF\xBF\xBD name\"}"},
        {"the count of files to fetch stays off the page",
         {20, "Загрузка 8 файлов в 4 потока...", {}, {}, {}, 8, {}, {}},
         R"({"percent":20,"message":"Загрузка 8 файлов в 4 потока..."})"},
        {"the final event with a shortcut",
         {100, "Установка завершена!", {}, {}, {}, {}, ShortcutOutcome::created, {}},
         R"({"percent":100,"message":"Установка завершена!","shortcutCreated":true,"shortcutAttempted":true})"},
        {"the final event after a failed shortcut",
         {100, "Установка завершена!", {}, {}, {}, {}, ShortcutOutcome::failed, {}},
         R"({"percent":100,"message":"Установка завершена!","shortcutCreated":false,"shortcutAttempted":true})"},
        {"the final event of a release without a program",
         {100, "Установка завершена!", {}, {}, {}, {}, ShortcutOutcome::not_attempted, {}},
         R"({"percent":100,"message":"Установка завершена!","shortcutCreated":false,"shortcutAttempted":false})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(progress_json(c.payload), c.json);
    }
}

// A refused event is neither retried nor held back, and it does not stop the events after it.
TEST(PageProgress, AFailedSendIsDropped) {
    auto app = std::make_shared<testing::RecordingApp>();
    PageProgress progress(app);
    app->refuse_events();
    progress.report(ProgressPayload::stage(5, "a"));
    progress.report(ProgressPayload::stage(10, "b"));

    const auto events = app->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "progress-update");
    EXPECT_EQ(events[0].payload, R"({"percent":5,"message":"a"})");
    EXPECT_EQ(events[1].name, "progress-update");
    EXPECT_EQ(events[1].payload, R"({"percent":10,"message":"b"})");
}

}  // namespace
}  // namespace vexlora::app
