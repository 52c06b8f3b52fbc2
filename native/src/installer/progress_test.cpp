#include "installer/progress.h"

#include <gtest/gtest.h>

#include "recording_app.h"

namespace vexlora::installer {
namespace {

TEST(ProgressPayload, WritesCompactJsonInMemberOrder) {
    const struct {
        const char* name;
        ProgressPayload payload;
        const char* json;
    } cases[] = {
        {"stage event",
         {5, "Инициализация S3 клиента...", {}, {}, {}},
         R"({"percent":5,"message":"Инициализация S3 клиента..."})"},
        {"empty transfer list",
         {90, "Загрузка файлов...", {}, {}, std::vector<DownloadInfo>{}},
         R"({"percent":90,"message":"Загрузка файлов...","downloads":[]})"},
        {"rows with whole and fractional sizes",
         {30,
          "Загрузка файлов...",
          {},
          {},
          std::vector<DownloadInfo>{
              {0, "bin/run.dll", 0, 0.0, 12.0, "downloading"},
              {3, "Папка/файл \"1\".txt", 50, 0.25, 1.0 / 3.0, "downloading"}}},
         R"({"percent":30,"message":"Загрузка файлов...","downloads":[)"
         R"({"threadId":0,"fileName":"bin/run.dll","percent":0,"downloadedMB":0.0,"totalMB":12.0,"status":"downloading"},)"
         R"({"threadId":3,"fileName":"Папка/файл \"1\".txt","percent":50,"downloadedMB":0.25,"totalMB":0.3333333333333333,"status":"downloading"}]})"},
        {"overall figures",
         {40, "x", 1.5, 3.0, {}},
         R"({"percent":40,"message":"x","downloadedMB":1.5,"totalMB":3.0})"},
        {"text that is not UTF-8",
         {30, "bad \xff name", {}, {}, {}},
         "{\"percent\":30,\"message\":\"bad \xEF\xBF\xBD name\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.payload.to_json(), c.json);
    }
}

TEST(OverallPercent, RunsFromThirtyToNinetyAsFilesEnd) {
    const struct {
        std::uint64_t completed, total;
        int percent;
    } cases[] = {{0, 1, 30}, {1, 1, 90}, {0, 3, 30}, {1, 3, 50},         {2, 3, 70},
                 {3, 3, 90}, {1, 7, 38}, {6, 7, 81}, {19999, 20000, 89}, {20000, 20000, 90}};
    for (const auto& c : cases) {
        EXPECT_EQ(overall_percent(c.completed, c.total), c.percent)
            << c.completed << "/" << c.total;
    }
}

TEST(TransferReports, SnapshotTheRowsTheCounterAndTheRunsBytesTogether) {
    constexpr std::uint64_t kMiB = 1024 * 1024;
    auto app = std::make_shared<testing::RecordingApp>();
    TransferReporting reporting{app, std::make_shared<ActiveDownloads>(),
                                std::make_shared<CompletedFiles>(), 4};
    reporting.active->rows[2] = {2, "a.dll", 0, 0.0, 2.0, "downloading"};
    reporting.active->received_bytes = kMiB;  // another file's
    reporting.active->total_bytes = 4 * kMiB;
    reporting.completed->count = 2;

    const auto progress = on_transfer_progress(reporting, 2, 0);
    progress(50, kMiB);
    // Started again from zero: the file's bytes so far leave the run's sum.
    progress(25, kMiB / 2);
    // A slot without a row changes nothing but still reports.
    on_transfer_progress(reporting, 1, 0)(99, 0);

    const auto payloads = app->payloads();
    ASSERT_EQ(payloads.size(), 3u);
    EXPECT_EQ(
        payloads[0].dump(),
        R"({"downloadedMB":2.0,"downloads":[{"downloadedMB":1.0,"fileName":"a.dll","percent":50,"status":"downloading","threadId":2,"totalMB":2.0}],"message":"Загрузка файлов...","percent":60,"totalMB":4.0})");
    for (const auto& payload : {payloads[1], payloads[2]}) {
        EXPECT_EQ(
            payload.dump(),
            R"({"downloadedMB":1.5,"downloads":[{"downloadedMB":0.5,"fileName":"a.dll","percent":25,"status":"downloading","threadId":2,"totalMB":2.0}],"message":"Загрузка файлов...","percent":60,"totalMB":4.0})");
    }
}

TEST(TransferReports, AFailedSendIsDropped) {
    auto app = std::make_shared<testing::RecordingApp>();
    app->refuse_events();
    emit_progress(*app, 5, "x");
    EXPECT_EQ(app->events().size(), 1u);
}

}  // namespace
}  // namespace vexlora::installer
