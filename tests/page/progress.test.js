'use strict';

const assert = require('node:assert/strict');
const { after, before, describe, test } = require('node:test');
const { PageHarness } = require('./harness');

let harness;
before(async () => {
    harness = await PageHarness.start();
});
after(() => harness.stop());

async function installingPage() {
    const session = await harness.open();
    await session.ready();
    await session.startInstall();
    return session;
}

function entry(threadId, fileName, percent, status = 'downloading', downloadedMB = 1.5, totalMB = 12) {
    return { threadId, fileName, percent, downloadedMB, totalMB, status };
}

function transfers(downloads) {
    return { percent: 30, message: 'Загрузка файлов...', downloads };
}

function rows(session) {
    return session.page.$$eval('#threads-container > .download-thread', (elements) =>
        elements.map((element) => ({
            className: element.className,
            title: element.querySelector('.thread-title').textContent,
            sizes: element.querySelector('.thread-subtitle').textContent,
            percentage: element.querySelector('.thread-percentage').textContent,
            icon: element.querySelector('.thread-icon').className,
            glyph: element.querySelector('.thread-icon').textContent,
            fill: element.querySelector('.thread-progress-fill').className,
            width: element.querySelector('.thread-progress-fill').style.width,
        })),
    );
}

async function shownPercentages(session) {
    return (await rows(session)).map((row) => row.percentage);
}

describe('overall progress', () => {
    test('every event writes the bar, the percentage and the text as they come', async () => {
        const session = await installingPage();
        for (const { percent, message } of [
            { percent: 10, message: 'Подключение к облачному хранилищу...' },
            { percent: 18, message: 'Найдено 7 файлов для синхронизации' },
            { percent: 90, message: 'Все файлы актуальны!' },
        ]) {
            await session.emit({ percent, message });
            assert.equal(await session.text('#overall-percentage'), `${percent}%`);
            assert.equal(await session.text('#progress-text'), message);
            assert.equal(
                await session.page.$eval('#progress-fill', (fill) => fill.style.width),
                `${percent}%`,
            );
        }
        assert.equal(await session.isHidden('#download-threads'), true);
        assert.equal(await session.isHidden('#progress-stats'), true);
    });

    test('a status text with markup is shown as text', async () => {
        const session = await installingPage();
        await session.emit({ percent: 18, message: '<b id="injected">Найдено</b>' });
        assert.equal(await session.text('#progress-text'), '<b id="injected">Найдено</b>');
        assert.equal(await session.page.$('#injected'), null);
    });
});

describe('overall bar by bytes', () => {
    // Twenty small files of 0.05 MB and one of 12 MB: 13 MB in all. Each step is an event (its
    // own percent counts ended files, as the native side sends it) and the percentage the bar
    // shows; `downloads` absent makes a stage event.
    const small = 0.05;
    const cases = [
        {
            name: 'one large file among small ones: the bar follows the bytes, not the files ended',
            steps: [
                { percent: 20, shown: 20 },
                { percent: 30, downloaded: 0, downloads: true, shown: 30 },
                // All twenty small files ended: 1 MB of 13.
                { percent: 87, downloaded: 20 * small, downloads: true, shown: 34 },
                { percent: 87, downloaded: 7, downloads: true, shown: 62 },
                { percent: 90, downloaded: 13, downloads: true, shown: 90 },
                { percent: 95, shown: 95 },
                { percent: 100, shown: 100 },
            ],
        },
        {
            name: 'bytes taken back by a file fetched again do not move the bar back',
            steps: [
                { percent: 30, downloaded: 6.5, downloads: true, shown: 60 },
                { percent: 30, downloaded: 1, downloads: true, shown: 60 },
                { percent: 30, downloaded: 9.75, downloads: true, shown: 75 },
            ],
        },
        {
            name: 'without the figures, or with nothing to receive, the event\'s own percent shows',
            steps: [
                { percent: 30, downloads: true, shown: 30 },
                { percent: 45, downloads: true, shown: 45 },
                { percent: 60, downloaded: 0, total: 0, downloads: true, shown: 60 },
            ],
        },
    ];

    for (const { name, steps } of cases) {
        test(name, async () => {
            const session = await installingPage();
            for (const step of steps) {
                const payload = { percent: step.percent, message: 'Загрузка файлов...' };
                if (step.downloaded !== undefined) {
                    Object.assign(payload, { downloadedMB: step.downloaded, totalMB: step.total ?? 13 });
                }
                if (step.downloads) {
                    payload.downloads = [entry(0, 'data/big.pak', 50)];
                }
                await session.emit(payload);
                const shown = await session.page.evaluate(() => ({
                    figure: document.getElementById('overall-percentage').textContent,
                    width: document.getElementById('progress-fill').style.width,
                    value: document.getElementById('progress-bar').getAttribute('aria-valuenow'),
                }));
                assert.deepEqual(shown, { figure: `${step.shown}%`, width: `${step.shown}%`, value: String(step.shown) },
                    JSON.stringify(step));
            }
        });
    }

    test('a new installation starts its bar afresh', async () => {
        const session = await installingPage();
        await session.emit({ percent: 30, message: 'Загрузка файлов...', downloadedMB: 12, totalMB: 13, downloads: [] });
        await session.reject('install_application', 'Ошибка файла 1: нет места на диске');
        await session.settle();
        await session.startInstall();
        assert.equal(await session.text('#overall-percentage'), '5%');
    });
});

describe('the store not answering', () => {
    const STALL = 'Нет связи с хранилищем, повторяем…';
    const notice = (session) => session.page.evaluate(() => ({
        shown: document.getElementById('connection-notice').classList.contains('shown'),
        status: document.getElementById('connection-status').textContent,
        countdown: document.getElementById('retry-countdown').textContent,
    }));
    const quiet = { shown: false, status: '', countdown: '' };
    const figures = (downloaded, extra = {}) => ({
        percent: 30, message: 'Загрузка файлов...', downloadedMB: downloaded, totalMB: 100, downloads: [entry(0, 'a.pak', 1)], ...extra,
    });

    // Each step: ms to wait, then the event to send (none when absent), then what the notice says.
    const cases = [
        {
            name: 'the native side waiting: the seconds left show at once and follow each event',
            steps: [
                { event: figures(1), notice: quiet },
                { after: 1000, event: figures(1, { retrySecondsLeft: 115 }), notice: { shown: true, status: STALL, countdown: 'ещё 115 с' } },
                { after: 1000, event: figures(1, { retrySecondsLeft: 114 }), notice: { shown: true, status: STALL, countdown: 'ещё 114 с' } },
                // Bytes again: the member is gone.
                { after: 300, event: figures(2), notice: quiet },
            ],
        },
        {
            name: 'no byte for 5 s, without any event: the page tells it on its own',
            steps: [
                { event: figures(1), notice: quiet },
                { after: 4000, notice: quiet },
                { after: 2000, notice: { shown: true, status: STALL, countdown: '' } },
                { after: 100, event: figures(1.5), notice: quiet },
            ],
        },
        {
            name: 'events that bring no byte do not count as an answer',
            steps: [
                { event: figures(1) },
                ...Array.from({ length: 24 }, () => ({ after: 250, event: figures(1) })),
                { after: 0, notice: { shown: true, status: STALL, countdown: '' } },
            ],
        },
        {
            name: 'everything received, then a long commit: no notice',
            steps: [
                { event: figures(100), notice: quiet },
                { after: 10000, notice: quiet },
            ],
        },
        {
            name: 'a stage event after the downloads ends the watch',
            steps: [
                { event: figures(50) },
                { after: 100, event: { percent: 95, message: 'Создание ярлыка...' } },
                { after: 10000, notice: quiet },
            ],
        },
        {
            name: 'waiting for the listing, before any file',
            steps: [
                { event: { percent: 15, message: 'Получение списка файлов...', retrySecondsLeft: 30 },
                    notice: { shown: true, status: STALL, countdown: 'ещё 30 с' } },
                { after: 500, event: { percent: 18, message: 'Найдено 3 файлов для синхронизации' }, notice: quiet },
            ],
        },
    ];

    for (const { name, steps } of cases) {
        test(name, async () => {
            const session = await installingPage();
            for (const step of steps) {
                await session.advance(step.after ?? 0);
                if (step.event) {
                    await session.emit(step.event);
                }
                if (step.notice) {
                    assert.deepEqual(await notice(session), step.notice, JSON.stringify(step));
                }
            }
        });
    }

    test('the installation failing takes the notice away and shows the failure as it came', async () => {
        const session = await installingPage();
        await session.emit(figures(1, { retrySecondsLeft: 3 }));
        const failure = 'Ошибка файла 1: Ошибка чтения данных: streaming error\n' +
            'Проверьте подключение к интернету и нажмите «Установить» ещё раз: уже загруженное сохранено';
        await session.reject('install_application', failure);
        await session.settle();
        await session.advance(10000);
        assert.deepEqual(await notice(session), quiet);
        assert.equal(await session.text('#status-message'), `Ошибка установки: ${failure}`);
    });
});

describe('transfer rows', () => {
    test('a row is built from one entry, as text, with sizes to one decimal', async () => {
        const session = await installingPage();
        const name = '<img src=x onerror="window.__hacked = 1">data/файл.pak';
        await session.emit(transfers([entry(2, name, 12.5, 'downloading', 1.5, 12)]));
        assert.deepEqual(await rows(session), [
            {
                className: 'download-thread active',
                title: name,
                sizes: '1.5 / 12.0 МБ',
                percentage: '12.5%',
                icon: 'thread-icon downloading',
                glyph: '⟳',
                fill: 'thread-progress-fill downloading',
                width: '12.5%',
            },
        ]);
        assert.equal(await session.page.$('#threads-container img'), null);
        assert.equal(await session.page.evaluate(() => window.__hacked), undefined);
        assert.equal(await session.isHidden('#download-threads'), false);
    });

    test('rows are keyed by slot: a slot passing to the next file keeps its element', async () => {
        const session = await installingPage();
        await session.emit(transfers([entry(1, 'a.dll', 100), entry(0, 'main.exe', 5)]));
        await session.page.$eval('#threads-container > .download-thread', (first) => {
            first.dataset.marker = 'first';
        });
        await session.advance(250);
        await session.emit(transfers([entry(0, 'main.exe', 9), entry(1, 'b.dll', 0)]));
        const shown = await rows(session);
        assert.deepEqual(
            shown.map((row) => row.title),
            ['b.dll', 'main.exe'],
        );
        assert.equal(
            await session.page.$eval('#threads-container > .download-thread', (first) => first.dataset.marker),
            'first',
        );
        assert.equal(shown[0].percentage, '0%');
    });

    test('a slot missing from a refreshed list loses its row; an empty or absent list keeps all', async () => {
        const session = await installingPage();
        await session.emit(transfers([entry(0, 'a', 1), entry(1, 'b', 1), entry(2, 'c', 1)]));
        await session.emit({ percent: 40, message: 'Загрузка файлов...' });
        await session.emit(transfers([]));
        assert.deepEqual((await rows(session)).map((row) => row.title), ['a', 'b', 'c']);

        await session.emit(transfers([entry(0, 'a', 2), entry(1, 'b', 2)]));
        assert.deepEqual((await rows(session)).map((row) => row.title), ['a', 'b']);
        assert.equal(await session.page.$$eval('.download-thread', (all) => all.length), 2);

        // The slot comes back as a new row at the end.
        await session.emit(transfers([entry(2, 'd', 0), entry(0, 'a', 3), entry(1, 'b', 3)]));
        assert.deepEqual((await rows(session)).map((row) => row.title), ['a', 'b', 'd']);
    });

    // Each step: milliseconds since the previous event, the percent of slot 0, and whether the
    // rows show it afterwards. Every case starts with a refresh showing 10%.
    const throttleCases = [
        {
            name: 'same entries 100 ms later are skipped, 250 ms after the refresh they are drawn',
            steps: [
                { after: 100, percent: 20, drawn: false },
                { after: 150, percent: 30, drawn: true },
            ],
        },
        {
            name: 'exactly 200 ms is not enough, 201 ms is',
            steps: [
                { after: 200, percent: 20, drawn: false },
                { after: 1, percent: 21, drawn: true },
            ],
        },
        {
            name: 'an entry at exactly 100 is drawn at once',
            steps: [{ after: 10, percent: 100, drawn: true }],
        },
        {
            name: 'an entry reporting an error is drawn at once',
            steps: [{ after: 10, percent: 40, status: 'error', drawn: true }],
        },
        {
            name: 'a change in the number of entries is drawn at once',
            steps: [{ after: 10, percent: 50, extra: true, drawn: true }],
        },
        {
            name: 'the interval counts from the last refresh, not from the last event',
            steps: [
                { after: 150, percent: 20, drawn: false },
                { after: 100, percent: 30, drawn: true },
                { after: 150, percent: 40, drawn: false },
            ],
        },
    ];

    for (const { name, steps } of throttleCases) {
        test(`refresh throttle: ${name}`, async () => {
            const session = await installingPage();
            await session.emit(transfers([entry(0, 'main.exe', 10)]));
            let shown = '10%';
            for (const step of steps) {
                await session.advance(step.after);
                const list = [entry(0, 'main.exe', step.percent, step.status)];
                if (step.extra) {
                    list.push(entry(1, 'second.dll', 0));
                }
                await session.emit(transfers(list));
                if (step.drawn) {
                    shown = `${step.percent}%`;
                }
                assert.equal((await shownPercentages(session))[0], shown, JSON.stringify(step));
                // The overall bar is never throttled.
                assert.equal(await session.text('#overall-percentage'), '30%');
            }
        });
    }

    test('status decides row class, icon, glyph and fill', async () => {
        const session = await installingPage();
        await session.emit(
            transfers([entry(0, 'a', 40), entry(1, 'b', 100, 'completed'), entry(2, 'c', 70, 'error')]),
        );
        const shown = await rows(session);
        assert.deepEqual(
            shown.map(({ className, icon, glyph, fill }) => ({ className, icon, glyph, fill })),
            [
                {
                    className: 'download-thread active',
                    icon: 'thread-icon downloading',
                    glyph: '⟳',
                    fill: 'thread-progress-fill downloading',
                },
                {
                    className: 'download-thread completed',
                    icon: 'thread-icon completed',
                    glyph: '✓',
                    fill: 'thread-progress-fill completed',
                },
                {
                    className: 'download-thread error',
                    icon: 'thread-icon error',
                    glyph: '✗',
                    fill: 'thread-progress-fill error',
                },
            ],
        );

        // Back to downloading in the same slot, then an unknown status that changes only classes.
        await session.advance(250);
        await session.emit(transfers([entry(0, 'a', 41), entry(1, 'b', 5), entry(2, 'c', 71, 'paused')]));
        const again = await rows(session);
        assert.deepEqual(
            again.map(({ className, icon, glyph }) => ({ className, icon, glyph })),
            [
                { className: 'download-thread active', icon: 'thread-icon downloading', glyph: '⟳' },
                { className: 'download-thread active', icon: 'thread-icon downloading', glyph: '⟳' },
                { className: 'download-thread paused', icon: 'thread-icon paused', glyph: '✗' },
            ],
        );
    });

    const badgeCases = [
        {
            name: 'some downloading',
            list: [entry(0, 'a', 1), entry(1, 'b', 100, 'completed'), entry(2, 'c', 1, 'error')],
            text: '1 активных',
            state: 'active',
        },
        {
            name: 'all completed',
            list: [entry(0, 'a', 100, 'completed'), entry(3, 'b', 100, 'completed')],
            text: '2 завершено',
            state: 'completed',
        },
        {
            name: 'completed and failed',
            list: [entry(0, 'a', 100, 'completed'), entry(1, 'b', 3, 'error'), entry(2, 'c', 3, 'error')],
            text: '3 потоков',
            state: 'mixed',
        },
    ];

    for (const { name, list, text, state } of badgeCases) {
        test(`counter badge: ${name}`, async () => {
            const session = await installingPage();
            await session.emit(transfers([entry(0, 'x', 1), entry(1, 'y', 1), entry(2, 'z', 1), entry(3, 'w', 1)]));
            await session.emit(transfers(list));
            const badge = await session.page.$eval('#threads-count', (element) => ({
                text: element.textContent,
                className: element.className,
            }));
            assert.deepEqual(badge, { text, className: `threads-count ${state}` });
        });
    }

    test('rows left unchanged are not rewritten', async () => {
        const session = await installingPage();
        await session.emit(transfers([entry(0, 'a', 10), entry(1, 'b', 20)]));
        await session.page.evaluate(() => {
            window.__mutations = [];
            new MutationObserver((records) => {
                for (const record of records) {
                    window.__mutations.push(
                        record.type === 'attributes'
                            ? `${record.target.className}@${record.attributeName}`
                            : record.target.className || record.target.parentElement.className,
                    );
                }
            }).observe(document.getElementById('threads-container'), {
                subtree: true,
                childList: true,
                characterData: true,
                attributes: true,
                attributeOldValue: true,
            });
        });
        await session.advance(250);
        await session.emit(transfers([entry(0, 'a', 10), entry(1, 'b', 25)]));
        await session.settle();
        const mutations = await session.page.evaluate(() => window.__mutations);
        const textChanges = mutations.filter((target) => !target.includes('@'));
        assert.deepEqual(textChanges.sort(), ['thread-percentage']);
    });
});

describe('statistics', () => {
    // Each step: ms since the previous event, the figures, then the expected panel texts.
    const cases = [
        {
            name: 'first figures set the baseline only; 3 MB in 600 ms with 100 MB left',
            steps: [
                { after: 0, downloaded: 10, total: 113, speed: '--', remaining: '--', size: '--' },
                { after: 600, downloaded: 13, total: 113, speed: '5.0 МБ/с', remaining: '0:20', size: '13.0 / 113.0 МБ' },
            ],
        },
        {
            name: 'more than an hour left reads in hours and minutes',
            steps: [
                { after: 0, downloaded: 10, total: 20013 },
                // 20000 MB at 5 MB/s: 4000 s.
                { after: 600, downloaded: 13, total: 20013, speed: '5.0 МБ/с', remaining: '1 ч 06 мин' },
            ],
        },
        {
            name: 'many hours left: 5 GB at 1.1 MB/s',
            steps: [
                { after: 0, downloaded: 0.1, total: 5120 },
                { after: 1000, downloaded: 1.2, total: 5120, speed: '1.1 МБ/с', remaining: '1 ч 17 мин' },
            ],
        },
        {
            name: 'below 1 MB/s the speed reads in KB/s',
            steps: [
                { after: 0, downloaded: 1, total: 3 },
                // 40 KB in one second: 2 MB left take 51.2 s.
                { after: 1000, downloaded: 1 + 40 / 1024, total: 3, speed: '40 КБ/с', remaining: '0:50' },
            ],
        },
        {
            name: 'nothing left reads as still counting',
            steps: [
                { after: 0, downloaded: 10, total: 13 },
                { after: 600, downloaded: 13, total: 13, speed: '5.0 МБ/с', remaining: 'подсчёт...' },
            ],
        },
        {
            name: 'less than a second left reads 0:01, not 0:00',
            steps: [
                { after: 0, downloaded: 10, total: 100 },
                { after: 1000, downloaded: 20, total: 25, speed: '10.0 МБ/с', remaining: '0:01' },
            ],
        },
        {
            name: 'seconds are cut and padded: 75.9 s reads 1:15',
            steps: [
                { after: 0, downloaded: 10, total: 400 },
                { after: 600, downloaded: 13, total: 392.5, speed: '5.0 МБ/с', remaining: '1:15' },
            ],
        },
        {
            name: 'samples are at least 500 ms apart; the sizes follow every event; a steady speed reads as it is',
            steps: [
                { after: 0, downloaded: 10, total: 100 },
                { after: 499, downloaded: 12, total: 100, speed: '--', remaining: '--', size: '12.0 / 100.0 МБ' },
                // 1000 ms since the baseline: 4 MB/s, 86 MB left.
                { after: 501, downloaded: 14, total: 100, speed: '4.0 МБ/с', remaining: '0:21' },
                { after: 500, downloaded: 16, total: 100, speed: '4.0 МБ/с', remaining: '0:21' },
                { after: 500, downloaded: 18, total: 100, speed: '4.0 МБ/с', remaining: '0:20' },
            ],
        },
    ];

    for (const { name, steps } of cases) {
        test(name, async () => {
            const session = await installingPage();
            for (const step of steps) {
                await session.advance(step.after);
                await session.emit({
                    percent: 30,
                    message: 'Загрузка файлов...',
                    downloadedMB: step.downloaded,
                    totalMB: step.total,
                });
                const expected = { speed: step.speed, remaining: step.remaining, size: step.size };
                const shown = {
                    speed: await session.text('#download-speed'),
                    remaining: await session.text('#time-remaining'),
                    size: await session.text('#downloaded-size'),
                };
                for (const key of Object.keys(expected)) {
                    if (expected[key] !== undefined) {
                        assert.equal(shown[key], expected[key], `${key} after ${JSON.stringify(step)}`);
                    }
                }
            }
            assert.equal(await session.isHidden('#progress-stats'), false);
        });
    }

    const megabytesPerSecond = (text) => Number.parseFloat(text) / (text.endsWith('КБ/с') ? 1024 : 1);

    // The speed shown after a steady 1 MB/s for 5 s, then `burst` MB within the next 500 ms.
    async function speedAfterBurst(burst) {
        const session = await installingPage();
        let downloaded = 0;
        for (let second = 0; second <= 5; second += 1) {
            await session.emit({ percent: 30, message: 'Загрузка файлов...', downloadedMB: downloaded, totalMB: 1000 });
            downloaded += 1;
            await session.advance(1000);
        }
        await session.emit({ percent: 30, message: 'Загрузка файлов...', downloadedMB: downloaded, totalMB: 1000 });
        const steady = await session.text('#download-speed');
        await session.advance(500);
        await session.emit({ percent: 30, message: 'Загрузка файлов...', downloadedMB: downloaded + burst, totalMB: 1000 });
        return { steady, after: megabytesPerSecond(await session.text('#download-speed')) };
    }

    test('one burst moves the speed only part of the way, one pause does not zero it', async () => {
        const burst = await speedAfterBurst(5);
        assert.equal(burst.steady, '1.0 МБ/с');
        // The burst alone measures 10 MB/s.
        assert.ok(burst.after > 1 && burst.after < 5, `after the burst: ${burst.after}`);
        const pause = await speedAfterBurst(0);
        assert.ok(pause.after > 0.5 && pause.after < 1, `after the pause: ${pause.after}`);
    });

    test('while nothing arrives the speed falls every second, even without events', async () => {
        const session = await installingPage();
        for (const [after, downloaded] of [[0, 0], [1000, 2], [1000, 4], [1000, 6]]) {
            await session.advance(after);
            await session.emit({ percent: 30, message: 'Загрузка файлов...', downloadedMB: downloaded, totalMB: 100 });
        }
        assert.equal(await session.text('#download-speed'), '2.0 МБ/с');
        const readings = [];
        for (let second = 1; second <= 6; second += 1) {
            await session.advance(1000);
            readings.push(await session.text('#download-speed'));
        }
        const figures = readings.map(megabytesPerSecond);
        for (let i = 2; i < figures.length; i += 1) {
            assert.ok(figures[i] < figures[i - 1], `the speed did not fall: ${readings}`);
        }
        assert.ok(figures.at(-1) < 0.5, `the speed hardly fell: ${readings}`);
        // The store has been silent for more than 5 s: no time left is made up meanwhile.
        assert.equal(await session.text('#time-remaining'), '--');
    });

    test('the panel appears only once something was received, and only with both figures', async () => {
        const session = await installingPage();
        await session.emit({ percent: 30, message: 'Загрузка файлов...', downloadedMB: 5 });
        assert.equal(await session.isHidden('#progress-stats'), true);
        await session.emit({ percent: 30, message: 'Загрузка файлов...', downloadedMB: 0, totalMB: 50 });
        assert.equal(await session.isHidden('#progress-stats'), true);
        await session.advance(600);
        await session.emit({ percent: 30, message: 'Загрузка файлов...', downloadedMB: 3, totalMB: 50 });
        assert.equal(await session.isHidden('#progress-stats'), false);
        assert.equal(await session.text('#download-speed'), '5.0 МБ/с');
    });
});

describe('success after transfers', () => {
    test('the success screen clears the rows, and late events touch only the hidden area', async () => {
        const session = await installingPage();
        await session.emit({
            ...transfers([entry(0, 'a', 50), entry(1, 'b', 50)]),
            downloadedMB: 5,
            totalMB: 10,
        });
        await session.resolve('install_application', 'Приложение успешно установлено!|2|C:\\Vexlora\\Vexlora.exe');
        await session.settle();
        assert.equal(await session.page.$$eval('.download-thread', (all) => all.length), 0);
        for (const id of ['#progress-container', '#download-threads', '#progress-stats']) {
            assert.equal(await session.isHidden(id), true, id);
        }
        assert.equal(await session.text('#overall-percentage'), '100%');
        assert.equal(await session.text('#progress-text'), 'Установка завершена!');

        await session.advance(300);
        await session.emit(transfers([entry(0, 'late', 10)]));
        assert.equal(await session.isHidden('#success-container'), false);
        assert.equal(await session.isHidden('#progress-container'), true);
    });
});
