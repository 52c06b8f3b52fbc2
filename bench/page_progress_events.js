'use strict';

// Cost of rendering a burst of transfer events in the installer page, in Chromium on real time.
// The native side sends one event per received chunk of every running file, so the page sees
// thousands of events with four rows each; this measures the page's time per event and how many
// of them redrew the rows.
//
//   node bench/page_progress_events.js [events]

const { PageHarness } = require('../tests/page/harness');

const EVENTS = Number(process.argv[2] || 20000);

async function main() {
    const harness = await PageHarness.start({ clock: false });
    try {
        const session = await harness.open();
        await session.page.waitForFunction(
            () => document.getElementById('install-path').value !== '',
            null,
            { timeout: 30000 },
        );
        await session.startInstall();
        const result = await session.page.evaluate((events) => {
            const container = document.getElementById('threads-container');
            let refreshes = 0;
            new MutationObserver((records) => {
                refreshes += records.filter((record) =>
                    record.target.classList?.contains('thread-percentage'),
                ).length;
            }).observe(container, { subtree: true, childList: true });
            const start = performance.now();
            for (let i = 0; i < events; i++) {
                const downloads = [0, 1, 2, 3].map((threadId) => ({
                    threadId,
                    fileName: `bin/part-${threadId}.dat`,
                    percent: Math.floor(((i + threadId * 7) % 1000) / 10.1),
                    downloadedMB: (i % 1000) / 10,
                    totalMB: 100,
                    status: 'downloading',
                }));
                window.__bridgeFake.emit('progress-update', {
                    percent: 30,
                    message: 'Загрузка файлов...',
                    downloads,
                });
            }
            const elapsed = performance.now() - start;
            return new Promise((resolve) =>
                setTimeout(() => resolve({ elapsed, refreshedPercentages: refreshes }), 0),
            );
        }, EVENTS);
        console.log(
            `events: ${EVENTS}, total ${result.elapsed.toFixed(1)} ms, ` +
                `${((result.elapsed * 1000) / EVENTS).toFixed(1)} µs per event, ` +
                `row percentages rewritten: ${result.refreshedPercentages}`,
        );
    } finally {
        await harness.stop();
    }
}

main().catch((error) => {
    console.error(error);
    process.exit(1);
});
