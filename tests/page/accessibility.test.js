'use strict';

// The page as assistive technology, the keyboard, contrast themes and reduced motion meet it:
// what Chromium's accessibility tree exposes, axe-core's rules, and the contrast of every text
// measured on the pixels drawn (axe cannot measure text on the card's frosted glass). The
// contrast of each text goes to artifacts/page/contrast.txt.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const { after, before, describe, test } = require('node:test');
const { PageHarness, artifactPath } = require('./harness');
const { accessibleNode, barContrast, edgeContrast, measureContrast, runAxe, runningAnimations } = require('./checks');
const { decodePng } = require('./pixels');
const { ERROR_WITH_ADVICE, SCREENS, openScreen } = require('./screens');

const TEXT_CONTRAST = 4.5;
// Bars and control boundaries (WCAG 1.4.11).
const GRAPHIC_CONTRAST = 3;

let harness;
before(async () => {
    harness = await PageHarness.start();
});
after(() => harness.stop());

// The ids of the elements that Tab reaches, in order, `count` presses from where the focus is.
async function tabOrder(session, count) {
    const reached = [];
    for (let i = 0; i < count; i += 1) {
        await session.page.keyboard.press('Tab');
        reached.push(await session.page.evaluate(() => document.activeElement?.id || document.activeElement?.tagName));
    }
    return reached;
}

describe('accessibility rules', () => {
    const rules = [
        {
            name: 'the overall bar is a progressbar with its value, name and text, following the event',
            screen: 'ready',
            async check(session) {
                await session.startInstall();
                await session.emit({ percent: 18, message: 'Найдено 7 файлов для синхронизации' });
                assert.deepEqual(await accessibleNode(session.page, '#progress-bar'), {
                    role: 'progressbar',
                    name: 'Общий прогресс установки',
                    value: 18,
                    ignored: false,
                    properties: { valuemin: 0, valuemax: 100, valuetext: '18%' },
                });
            },
        },
        {
            name: 'each transfer row is a progressbar named by its file, with percent and sizes',
            screen: 'installing',
            async check(session) {
                const bars = await session.page.$$eval('.thread-progress-bar', (all) => all.length);
                assert.equal(bars, 4);
                assert.deepEqual(await accessibleNode(session.page, '.download-thread:nth-child(1) .thread-progress-bar'), {
                    role: 'progressbar',
                    name: 'Vexlora.exe',
                    value: 64,
                    ignored: false,
                    properties: { valuemin: 0, valuemax: 100, valuetext: '64%, 32.1 / 50.0 МБ' },
                });
            },
        },
        {
            name: 'stage texts and the store\'s silence are polite live regions; failures are assertive',
            screen: 'installing',
            async check(session) {
                // Bytes again: the status text is back in place of the store's silence, whose
                // region stays, empty, for the next time.
                await session.emit({ percent: 45, message: 'Загрузка файлов...', downloadedMB: 130, totalMB: 512, downloads: [] });
                const live = {};
                for (const selector of ['#progress-text', '#connection-status', '#status-message']) {
                    const node = await accessibleNode(session.page, selector);
                    live[selector] = { role: node.role, live: node.properties.live };
                }
                assert.deepEqual(live, {
                    '#progress-text': { role: 'status', live: 'polite' },
                    '#connection-status': { role: 'status', live: 'polite' },
                    '#status-message': { role: 'alert', live: 'assertive' },
                });
                // The failure is read as it came, both of its lines, each on a line of its own.
                assert.equal(await session.text('#status-message'), `Ошибка установки: ${ERROR_WITH_ADVICE}`);
                const lines = await session.page.$eval('#status-message', (element) => {
                    const range = document.createRange();
                    range.selectNodeContents(element);
                    return new Set([...range.getClientRects()].map((rect) => Math.round(rect.top))).size;
                });
                assert.ok(lines >= 2, `the advice shares the error's line: ${lines} line(s)`);
            },
        },
        {
            name: 'during the downloads each tenth of the bar passed is read out politely, once',
            screen: 'ready',
            async check(session) {
                await session.startInstall();
                const heard = [];
                // Bytes of 13 MB: the bar at 30, 34, 50, 52, 90 %, then the stage events after.
                for (const downloaded of [0, 1, 4.5, 4.8, 13]) {
                    await session.emit({ percent: 30, message: 'Загрузка файлов...', downloadedMB: downloaded, totalMB: 13, downloads: [] });
                    heard.push(await session.text('#progress-milestone'));
                }
                await session.emit({ percent: 95, message: 'Создание ярлыка...' });
                heard.push(await session.text('#progress-milestone'));
                assert.deepEqual(heard, ['', '', 'Выполнено 50%', 'Выполнено 50%', 'Выполнено 90%', 'Выполнено 90%']);
                const node = await accessibleNode(session.page, '#progress-milestone');
                assert.deepEqual({ role: node.role, live: node.properties.live, ignored: node.ignored },
                    { role: 'status', live: 'polite', ignored: false });
            },
        },
        {
            name: 'a launch failure on the success screen is assertive',
            screen: 'success',
            async check(session) {
                const node = await accessibleNode(session.page, '#launch-status');
                assert.deepEqual({ role: node.role, live: node.properties.live }, { role: 'alert', live: 'assertive' });
            },
        },
        {
            name: 'the success screen takes the focus to Launch and Tab never reaches the card beneath',
            screen: 'success without a shortcut',
            async check(session) {
                assert.equal(await session.page.evaluate(() => document.activeElement.id), 'launch-app-button');
                const reached = await tabOrder(session, 6);
                const beneath = reached.filter((id) => ['install-path', 'browse-button', 'install-button', 'cancel-button'].includes(id));
                assert.deepEqual(beneath, [], `Tab reached ${reached}`);
                assert.ok(reached.includes('close-button'), `Tab reached ${reached}`);
                // Enter on whatever the keyboard can reach never closes the installer through Cancel.
                assert.equal((await accessibleNode(session.page, '#cancel-button')).ignored, true);
            },
        },
        {
            name: 'the keyboard focus is drawn on every control',
            screen: 'ready',
            async check(session) {
                const rings = {};
                for (const id of ['browse-button', 'install-button', 'cancel-button']) {
                    await session.page.focus(`#${id}`);
                    await session.page.keyboard.press('Shift+Tab');
                    await session.page.keyboard.press('Tab');
                    rings[id] = await session.page.$eval(`#${id}`, (element) => {
                        const style = getComputedStyle(element);
                        return `${style.outlineStyle} ${style.outlineWidth}`;
                    });
                }
                assert.deepEqual(rings, { 'browse-button': 'solid 3px', 'install-button': 'solid 3px', 'cancel-button': 'solid 3px' });
            },
        },
    ];

    for (const rule of rules) {
        test(rule.name, async () => {
            const session = await openScreen(harness, rule.screen);
            await rule.check(session);
        });
    }
});

describe('axe-core finds no violation', () => {
    before(() => fs.rmSync(artifactPath('axe.txt'), { force: true }));
    for (const screen of Object.keys(SCREENS)) {
        test(screen, async () => {
            const session = await openScreen(harness, screen);
            const { violations, incomplete } = await runAxe(session.page, () => session.advance(50));
            fs.appendFileSync(artifactPath('axe.txt'), `${screen}: violations ${violations.length}; needs review: ${incomplete.join(', ') || 'none'}\n`);
            assert.deepEqual(violations, []);
        });
    }
});

describe('every text reaches 4.5:1 against the pixels beneath it', () => {
    const report = [];
    after(() => {
        fs.writeFileSync(artifactPath('contrast.txt'), `${report.map((row) =>
            `${row.screen.padEnd(32)} ${row.name.padEnd(48)} ${row.contrast.toFixed(2).padStart(6)}  ${row.text}`).join('\n')}\n`);
    });

    for (const screen of Object.keys(SCREENS)) {
        test(screen, async () => {
            const session = await openScreen(harness, screen);
            const measured = await measureContrast(session.page);
            report.push(...measured.map((row) => ({ screen, ...row })));
            assert.ok(measured.length > 0, 'no text found');
            const faint = measured.filter((row) => row.glyphPixels === 0 || row.contrast < TEXT_CONTRAST);
            assert.deepEqual(faint, [], 'texts below 4.5:1 (or not drawn at all)');
        });
    }
});

describe('under a contrast theme (forced colours)', () => {
    test('bars show their fill and buttons their boundary in system colours', async () => {
        await harness.page.emulateMedia({ forcedColors: 'active' });
        try {
            const session = await openScreen(harness, 'installing');
            const image = decodePng(await session.page.screenshot({ animations: 'disabled' }));
            const measured = {};
            const overall = await session.page.locator('#progress-bar').boundingBox();
            const shown = Number.parseInt(await session.text('#overall-percentage'), 10);
            measured.overall = barContrast(image, overall, shown);
            const rows = session.page.locator('.download-thread');
            for (let i = 0; i < (await rows.count()); i += 1) {
                const box = await rows.nth(i).locator('.thread-progress-bar').boundingBox();
                const percent = Number.parseFloat(await rows.nth(i).locator('.thread-percentage').textContent());
                measured[`row ${i} at ${percent}%`] = barContrast(image, box, percent);
            }
            for (const id of ['browse-button', 'cancel-button']) {
                measured[id] = edgeContrast(image, await session.page.locator(`#${id}`).boundingBox());
            }

            const success = await openScreen(harness, 'success without a shortcut');
            const successImage = decodePng(await success.page.screenshot({ animations: 'disabled' }));
            for (const id of ['launch-app-button', 'close-button']) {
                measured[id] = edgeContrast(successImage, await success.page.locator(`#${id}`).boundingBox());
            }
            const ready = await openScreen(harness, 'ready');
            const readyImage = decodePng(await ready.page.screenshot({ path: artifactPath('forced-colours-ready.png'), animations: 'disabled' }));
            measured['install-button'] = edgeContrast(readyImage, await ready.page.locator('#install-button').boundingBox());

            const weak = Object.entries(measured).filter(([, value]) => !(value >= GRAPHIC_CONTRAST));
            assert.deepEqual(weak, [], JSON.stringify(measured));
        } finally {
            await harness.page.emulateMedia({ forcedColors: 'none' });
        }
    });
});

describe('with reduced motion asked for', () => {
    const running = (session) => runningAnimations(session.page);

    test('nothing floats, shimmers, spins or slides; without it the decorations move', async () => {
        const moving = await openScreen(harness, 'installing');
        assert.ok((await running(moving)).length >= 6, `the control shows no animation: ${await running(moving)}`);

        await harness.page.emulateMedia({ reducedMotion: 'reduce' });
        try {
            for (const screen of ['installing', 'success']) {
                const session = await SCREENS[screen](harness);
                assert.deepEqual(await running(session), [], screen);
            }
        } finally {
            await harness.page.emulateMedia({ reducedMotion: 'no-preference' });
        }
    });
});
