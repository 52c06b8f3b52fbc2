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
            background: 'rgba(0, 123, 255, 0.1)',
            color: 'var(--accent-primary)',
        },
        {
            name: 'all completed',
            list: [entry(0, 'a', 100, 'completed'), entry(3, 'b', 100, 'completed')],
            text: '2 завершено',
            background: 'rgba(40, 167, 69, 0.1)',
            color: 'var(--success-color)',
        },
        {
            name: 'completed and failed',
            list: [entry(0, 'a', 100, 'completed'), entry(1, 'b', 3, 'error'), entry(2, 'c', 3, 'error')],
            text: '3 потоков',
            background: 'rgba(108, 117, 125, 0.1)',
            color: 'var(--text-secondary)',
        },
    ];

    for (const { name, list, text, background, color } of badgeCases) {
        test(`counter badge: ${name}`, async () => {
            const session = await installingPage();
            await session.emit(transfers(list));
            const badge = await session.page.$eval('#threads-count', (element) => ({
                text: element.textContent,
                background: element.style.background,
                color: element.style.color,
            }));
            assert.deepEqual(badge, { text, background, color });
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
            name: 'more than an hour left reads as still counting',
            steps: [
                { after: 0, downloaded: 10, total: 20013 },
                { after: 600, downloaded: 13, total: 20013, speed: '5.0 МБ/с', remaining: 'подсчёт...' },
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
            name: 'seconds are cut and padded: 75.9 s reads 1:15',
            steps: [
                { after: 0, downloaded: 10, total: 400 },
                { after: 600, downloaded: 13, total: 392.5, speed: '5.0 МБ/с', remaining: '1:15' },
            ],
        },
        {
            name: 'samples are at least 500 ms apart; the sizes follow every event',
            steps: [
                { after: 0, downloaded: 10, total: 100 },
                { after: 499, downloaded: 12, total: 100, speed: '--', remaining: '--', size: '12.0 / 100.0 МБ' },
                // 1000 ms since the baseline: 4 MB/s, 86 MB left.
                { after: 501, downloaded: 14, total: 100, speed: '4.0 МБ/с', remaining: '0:21' },
                // Measured against the sample just taken, not the first one.
                { after: 500, downloaded: 15, total: 100, speed: '2.0 МБ/с', remaining: '0:42' },
            ],
        },
        {
            name: 'no progress keeps the previous speed and time but moves the baseline',
            steps: [
                { after: 0, downloaded: 10, total: 100 },
                { after: 500, downloaded: 12, total: 100, speed: '4.0 МБ/с', remaining: '0:22' },
                { after: 500, downloaded: 12, total: 100, speed: '4.0 МБ/с', remaining: '0:22' },
                { after: 1000, downloaded: 13, total: 100, speed: '1.0 МБ/с', remaining: '1:27' },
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
