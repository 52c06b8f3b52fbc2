#include "installer/progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace vexlora::installer {
namespace {

// Keeps every payload in the order it arrived.
class RecordingSink final : public ProgressSink {
  public:
    void report(const ProgressPayload& payload) override {
        std::lock_guard lock(mutex_);
        payloads_.push_back(payload);
    }
    [[nodiscard]] std::vector<ProgressPayload> payloads() const {
        std::lock_guard lock(mutex_);
        return payloads_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<ProgressPayload> payloads_;
};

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

TEST(TransferTable, TransfersTakeTheLowestFreeSlot) {
    TransferTable table(10, 0, 0);
    EXPECT_EQ(table.begin("a", 1.0, 0, 0.0), 0);
    EXPECT_EQ(table.begin("b", 1.0, 0, 0.0), 1);
    EXPECT_EQ(table.begin("c", 1.0, 0, 0.0), 2);
    table.end(1);
    EXPECT_EQ(table.begin("d", 1.0, 0, 0.0), 1);
    EXPECT_EQ(table.begin("e", 1.0, 0, 0.0), 3);
}

TEST(TransferReports, AChunkUpdatesItsRowAndTheRunsBytesThenReports) {
    constexpr std::uint64_t kMiB = 1024 * 1024;
    auto sink = std::make_shared<RecordingSink>();
    // Four MiB to fetch, one of them kept from an earlier run.
    const TransferReporting reporting{sink, std::make_shared<TransferTable>(4, 4 * kMiB, kMiB)};
    for (const char* name : {"x.dll", "y.dll", "a.dll"}) {
        static_cast<void>(reporting.table->begin(name, 2.0, 0, 0.0));
    }
    reporting.table->end(0);
    reporting.table->end(1);

    const auto progress = on_transfer_progress(reporting, 2, 0);
    progress(50, kMiB);
    // Started again from zero: the file's bytes so far leave the run's sum.
    progress(25, kMiB / 2);
    // A slot without a row changes nothing but still reports.
    on_transfer_progress(reporting, 1, 0)(99, 0);

    const auto payloads = sink->payloads();
    ASSERT_EQ(payloads.size(), 3u);
    const struct {
        std::uint8_t percent;
        double row_mb;
        double run_mb;
    } expected[] = {{50, 1.0, 2.0}, {25, 0.5, 1.5}, {25, 0.5, 1.5}};
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        const auto& payload = payloads[i];
        EXPECT_EQ(payload.percent, 60);
        EXPECT_EQ(payload.message, "Загрузка файлов...");
        EXPECT_EQ(payload.downloaded_mb, expected[i].run_mb);
        EXPECT_EQ(payload.total_mb, 4.0);
        ASSERT_TRUE(payload.downloads.has_value());
        ASSERT_EQ(payload.downloads->size(), 1u);
        const auto& row = payload.downloads->front();
        EXPECT_EQ(row.slot, 2);
        EXPECT_EQ(row.file_name, "a.dll");
        EXPECT_EQ(row.percent, expected[i].percent);
        EXPECT_EQ(row.downloaded_mb, expected[i].row_mb);
        EXPECT_EQ(row.total_mb, 2.0);
        EXPECT_EQ(row.status, "downloading");
    }
}

// One transfer at a time, so an event that shows file i running must count exactly i ended
// files; other threads report all the while. A snapshot taken in two steps now and then shows
// the row of a file together with its own end.
TEST(TransferReports, SnapshotTheRowsAndTheCounterTogether) {
    constexpr std::uint64_t kFiles = 60;  // one percent per ended file
    constexpr int kRounds = 40;
    for (int round = 0; round < kRounds; ++round) {
        RecordingSink sink;
        TransferTable table(kFiles, 0, 0);
        std::atomic<int> observing{0};
        std::atomic<bool> done{false};
        std::vector<std::thread> observers;
        for (int i = 0; i < 2; ++i) {
            observers.emplace_back([&] {
                ++observing;
                while (!done) {
                    table.report(sink, "observer");
                }
            });
        }
        while (observing < 2) {
            std::this_thread::yield();
        }
        for (std::uint64_t file = 0; file < kFiles; ++file) {
            table.end(table.begin(std::to_string(file), 1.0, 0, 0.0));
        }
        done = true;
        for (auto& observer : observers) {
            observer.join();
        }
        table.report(sink, "all ended");

        int previous_percent = 30;
        for (const auto& payload : sink.payloads()) {
            ASSERT_TRUE(payload.downloads.has_value());
            ASSERT_LE(payload.downloads->size(), 1u);
            // Reported under the lock: events arrive in the order of the moments they show.
            ASSERT_GE(payload.percent, previous_percent);
            previous_percent = payload.percent;
            if (!payload.downloads->empty()) {
                const auto running = std::stoull(payload.downloads->front().file_name);
                ASSERT_EQ(payload.percent, overall_percent(running, kFiles))
                    << "file " << running << " shown running after its end was counted";
            }
        }
        EXPECT_EQ(previous_percent, 90);
    }
}

}  // namespace
}  // namespace vexlora::installer
