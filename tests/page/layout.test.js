'use strict';

// Layout facts a style fault would break, checked on the four screens at the window size, with a
// screenshot of each written to artifacts/page/ for a look by eye.

const assert = require('node:assert/strict');
const { after, before, describe, test } = require('node:test');
const { PageHarness, artifactPath, WINDOW } = require('./harness');

const LONG_NAME = `data/${'очень-длинное-имя-ресурса-'.repeat(6)}final.pak`;

let harness;
before(async () => {
    harness = await PageHarness.start();
});
after(() => harness.stop());

// Transitions and the success card's entry run on real time, not on the paused clock; finish
// them so that computed styles show where they end.
function finishTransitions(session) {
    return session.page.evaluate(() => {
        for (const animation of document.getAnimations()) {
            if (animation.effect.getTiming().iterations !== Infinity) {
                animation.finish();
            }
        }
    });
}

async function screenshot(session, name) {
    await session.page.screenshot({ path: artifactPath(`${name}.png`), animations: 'disabled' });
}

async function assertWindowFacts(session, screen) {
    const facts = await session.page.evaluate(() => {
        const card = document.querySelector('main.container').getBoundingClientRect();
        return {
            clientWidth: document.documentElement.clientWidth,
            clientHeight: document.documentElement.clientHeight,
            cardWidth: card.width,
            leftGap: card.left,
            rightGap: window.innerWidth - card.right,
        };
    });
    assert.equal(facts.clientWidth, WINDOW.width, `${screen}: a vertical scrollbar takes room`);
    assert.equal(facts.clientHeight, WINDOW.height, `${screen}: a horizontal scrollbar takes room`);
    assert.ok(facts.cardWidth <= 480 && facts.cardWidth > 400, `${screen}: card ${facts.cardWidth} px wide`);
    assert.ok(Math.abs(facts.leftGap - facts.rightGap) <= 1, `${screen}: card not centred: ${JSON.stringify(facts)}`);
}

function entry(threadId, fileName, percent, status, downloadedMB, totalMB) {
    return { threadId, fileName, percent, downloadedMB, totalMB, status };
}

// The Installing screen with the transfer rows `downloads`.
async function openInstalling(downloads) {
    const session = await harness.open();
    await session.ready();
    await session.startInstall();
    await session.emit({ percent: 45, message: 'Загрузка файлов...', downloadedMB: 120.4, totalMB: 512, downloads });
    return session;
}

// A window cut to a screen smaller than the page (1366 x 768, or 150 % on 1080p) scrolls, so that
// the card's top and its Install and Cancel buttons are all within reach while files download.
test('a window shorter than the card scrolls to its buttons', async () => {
    const session = await openInstalling(
        [0, 1, 2, 3].map((slot) => entry(slot, `file-${slot}.pak`, 50, 'downloading', 5, 10)),
    );
    // 1366 x 768 at 100 % leaves about 690 px for the page; the installing card is taller.
    await session.page.setViewportSize({ width: WINDOW.width, height: 600 });
    try {
        const onScreen = (selector) => session.page.evaluate((chosen) => {
            const box = document.querySelector(chosen).getBoundingClientRect();
            return box.top >= 0 && box.bottom <= window.innerHeight;
        }, selector);
        const cardTop = await session.page.evaluate(() => document.querySelector('main.container').getBoundingClientRect().top);
        const title = await onScreen('main.container h1');
        // As the user scrolls: a script may scroll a page that hides its overflow, a wheel may not.
        await session.page.mouse.move(WINDOW.width / 2, 300);
        await session.page.mouse.wheel(0, 2000);
        await session.page.waitForFunction(() => window.scrollY > 0, null, { timeout: 2000 }).catch(() => {});
        const seen = {
            scrolls: await session.page.evaluate(() => window.scrollY > 0),
            cardTop,
            title,
            install: await onScreen('#install-button'),
            cancel: await onScreen('#cancel-button'),
        };
        assert.equal(seen.scrolls, true, 'the wheel does not scroll the page');
        assert.ok(seen.cardTop >= 0, `the card's top is cut off: ${seen.cardTop}`);
        assert.deepEqual({ title: seen.title, install: seen.install, cancel: seen.cancel },
            { title: true, install: true, cancel: true });
    } finally {
        await session.page.setViewportSize(WINDOW);
    }
});

describe('screens', () => {
    test('Starting and Ready', async () => {
        const session = await harness.open();
        await finishTransitions(session);
        await screenshot(session, '1-starting');
        await assertWindowFacts(session, 'Starting');

        await session.ready();
        await screenshot(session, '2-ready');
        await assertWindowFacts(session, 'Ready');
        const card = await session.page.locator('main.container').boundingBox();
        const bottomGap = WINDOW.height - card.y - card.height;
        assert.ok(Math.abs(card.y - bottomGap) <= 1, `Ready card not centred vertically: ${JSON.stringify(card)}`);
    });

    test('Installing: four rows, statistics, long name cut, disabled Install button', async () => {
        const session = await openInstalling([
            entry(0, 'Vexlora.exe', 64, 'downloading', 32.1, 50),
            entry(1, 'lib/core.dll', 100, 'completed', 12, 12),
            entry(2, LONG_NAME, 12, 'downloading', 1.2, 10),
            entry(3, 'assets/textures.pak', 37, 'error', 74.3, 200.5),
        ]);
        await session.advance(600);
        // The store silent meanwhile: its notice must fit too.
        await session.emit({ percent: 45, message: 'Загрузка файлов...', downloadedMB: 123.4, totalMB: 512, retrySecondsLeft: 97 });
        await session.page.evaluate(() => {
            // A status line with text, as after a failed attempt: it must still show.
            const status = document.getElementById('status-message');
            status.textContent = 'Ошибка установки: Ошибка получения списка файлов: dispatch failure';
            status.className = 'status-message error';
        });
        await finishTransitions(session);
        await screenshot(session, '3-installing');
        await assertWindowFacts(session, 'Installing');
        assert.equal(await session.isHidden('#progress-stats'), false);
        assert.equal(await session.text('#download-speed'), '5.0 МБ/с');

        // The whole card fits the window, and Cancel and the status line are on screen and on
        // top, where a click or a look reaches them.
        const fit = await session.page.evaluate(() => {
            const card = document.querySelector('main.container').getBoundingClientRect();
            const reachable = (id) => {
                const box = document.getElementById(id).getBoundingClientRect();
                const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
                return box.top >= 0 && box.bottom <= window.innerHeight && document.getElementById(id).contains(hit);
            };
            return {
                top: card.top,
                bottom: card.bottom,
                rows: document.querySelectorAll('#threads-container .download-thread').length,
                cancel: reachable('cancel-button'),
                status: reachable('status-message'),
                stats: reachable('progress-stats'),
            };
        });
        assert.equal(fit.rows, 4);
        assert.ok(fit.top >= 0 && fit.bottom <= WINDOW.height, `card ${fit.top}..${fit.bottom} in ${WINDOW.height} px`);
        assert.deepEqual({ cancel: fit.cancel, status: fit.status, stats: fit.stats },
            { cancel: true, status: true, stats: true });
        // Cancel asks first, over the card, with both answers in reach.
        await session.click('#cancel-button');
        await finishTransitions(session);
        await screenshot(session, '3a-cancel-asked');
        const asked = await session.page.evaluate(() => {
            const dialog = document.getElementById('cancel-dialog').getBoundingClientRect();
            const inReach = (id) => {
                const box = document.getElementById(id).getBoundingClientRect();
                return document.getElementById(id).contains(document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2));
            };
            return {
                centred: Math.abs(dialog.left - (innerWidth - dialog.right)) <= 1 && dialog.top > 0 && dialog.bottom < innerHeight,
                confirm: inReach('cancel-confirm-button'),
                dismiss: inReach('cancel-dismiss-button'),
            };
        });
        assert.deepEqual(asked, { centred: true, confirm: true, dismiss: true });
        await session.click('#cancel-confirm-button');
        assert.equal((await session.callsOf('close_installer')).length, 1, 'Cancel did not reach close_installer');

        const long = await session.page.evaluate((name) => {
            const row = [...document.querySelectorAll('.download-thread')].find(
                (element) => element.querySelector('.thread-title').textContent === name,
            );
            const title = row.querySelector('.thread-title');
            const rowBox = row.getBoundingClientRect();
            const statusBox = row.querySelector('.thread-status').getBoundingClientRect();
            const percentage = row.querySelector('.thread-percentage');
            return {
                cut: title.scrollWidth > title.clientWidth,
                textOverflow: getComputedStyle(title).textOverflow,
                titleRight: title.getBoundingClientRect().right,
                statusLeft: statusBox.left,
                statusRight: statusBox.right,
                rowRight: rowBox.right,
                percentageWidth: percentage.getBoundingClientRect().width,
                percentageText: percentage.textContent,
            };
        }, LONG_NAME);
        assert.equal(long.cut, true, 'the long name should overflow its box');
        assert.equal(long.textOverflow, 'ellipsis');
        assert.ok(long.titleRight <= long.statusLeft, `name runs into the percentage: ${JSON.stringify(long)}`);
        assert.ok(long.statusRight <= long.rowRight, `percentage pushed out of the row: ${JSON.stringify(long)}`);
        assert.ok(long.percentageWidth >= 40, `percentage ${long.percentageWidth} px wide`);

        const button = session.page.locator('#install-button');
        await session.page.mouse.move(0, 0);
        await finishTransitions(session);
        const atRest = await button.evaluate((element) => getComputedStyle(element).transform);
        await button.hover({ force: true });
        await finishTransitions(session);
        const style = await button.evaluate((element) => {
            const computed = getComputedStyle(element);
            return { gradient: computed.backgroundImage !== 'none', transform: computed.transform, cursor: computed.cursor };
        });
        // Grey instead of the gradient, and never lifted.
        assert.deepEqual(style, { gradient: false, transform: atRest, cursor: 'not-allowed' });
    });

    test('an enabled primary button lifts under the pointer', async () => {
        const session = await harness.open();
        await session.ready();
        await session.page.locator('#install-button').hover();
        await finishTransitions(session);
        const transform = await session.page.$eval('#install-button', (element) => getComputedStyle(element).transform);
        assert.equal(transform, 'matrix(1, 0, 0, 1, 0, -2)');
    });

    test('Success covers the whole window, the status line included', async () => {
        const session = await harness.open();
        await session.ready();
        await session.startInstall();
        await session.reject('install_application', 'Не удалось получить список файлов: dispatch failure');
        await session.settle();
        assert.equal(await session.isHidden('#status-message'), false);

        await session.startInstall();
        await session.resolve('install_application', 'Приложение успешно установлено!|12|C:\\Vexlora\\Vexlora.exe');
        await session.settle();
        await finishTransitions(session);
        await screenshot(session, '4-success');
        await assertWindowFacts(session, 'Success');

        const cover = await session.page.evaluate(() => {
            const screen = document.getElementById('success-container');
            const box = screen.getBoundingClientRect();
            const hits = [...document.querySelectorAll('#status-message, .form-group, .button-container, h1')].map(
                (element) => {
                    const r = element.getBoundingClientRect();
                    return screen.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
                },
            );
            const card = document.querySelector('.success-message').getBoundingClientRect();
            return {
                box: [box.left, box.top, box.width, box.height],
                hits,
                background: getComputedStyle(screen).backgroundColor,
                cardWidth: card.width,
                cardCentreGap: Math.abs(card.left - (window.innerWidth - card.right)),
            };
        });
        assert.deepEqual(cover.box, [0, 0, WINDOW.width, WINDOW.height]);
        assert.deepEqual(cover.hits, [true, true, true, true]);
        assert.equal(cover.background, 'rgba(248, 249, 250, 0.98)');
        assert.ok(cover.cardWidth <= 480 && cover.cardCentreGap <= 1, JSON.stringify(cover));
    });
});
