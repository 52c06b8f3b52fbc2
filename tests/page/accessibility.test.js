'use strict';

// The page as assistive technology, the keyboard, contrast themes and reduced motion meet it:
// what Chromium's accessibility tree exposes, axe-core's rules, and the contrast of every text
// measured on the pixels drawn (axe cannot measure text on the card's frosted glass). The
// contrast of each text goes to artifacts/page/contrast.txt.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const { after, before, describe, test } = require('node:test');
const { PageHarness, artifactPath } = require('./harness');
const { accessibleNode, barContrast, edgeContrast, runAxe, runningAnimations } = require('./checks');
const { contrast, decodePng, over, pixelAt } = require('./pixels');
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

// Every visible text of the screen: its element, how its colour is given, and the boxes of its
// characters within what is visible of it.
function collectTexts() {
    const texts = [];
    const visibleBox = (element, rect) => {
        let box = { left: rect.left, top: rect.top, right: rect.right, bottom: rect.bottom };
        for (let parent = element; parent; parent = parent.parentElement) {
            const style = getComputedStyle(parent);
            if (style.overflowX !== 'visible' || style.overflowY !== 'visible' || parent.tagName === 'INPUT') {
                const clip = parent.getBoundingClientRect();
                box = {
                    left: Math.max(box.left, clip.left),
                    top: Math.max(box.top, clip.top),
                    right: Math.min(box.right, clip.right),
                    bottom: Math.min(box.bottom, clip.bottom),
                };
            }
        }
        box.left = Math.max(0, Math.floor(box.left));
        box.top = Math.max(0, Math.floor(box.top));
        box.right = Math.min(innerWidth, Math.ceil(box.right));
        box.bottom = Math.min(innerHeight, Math.ceil(box.bottom));
        return box.right > box.left && box.bottom > box.top ? box : null;
    };
    const opacityOf = (element) => {
        let opacity = 1;
        for (let node = element; node; node = node.parentElement) {
            opacity *= Number(getComputedStyle(node).opacity);
        }
        return opacity;
    };
    const colourOf = (style) => {
        const [r, g, b, a = 1] = style.match(/[\d.]+/g).map(Number);
        return { rgb: [r, g, b], alpha: a };
    };
    const onTop = (element, box) => {
        const hit = document.elementFromPoint((box.left + box.right) / 2, (box.top + box.bottom) / 2);
        return hit !== null && (element.contains(hit) || hit.contains(element));
    };
    const add = (element, text, rects, colourStyle) => {
        const boxes = rects.map((rect) => visibleBox(element, rect)).filter(Boolean);
        if (boxes.length === 0 || !element.checkVisibility({ visibilityProperty: true }) || !onTop(element, boxes[0])) {
            return;
        }
        const style = getComputedStyle(element);
        const gradient = style.webkitBackgroundClip === 'text' || style.backgroundClip === 'text';
        const { rgb, alpha } = colourOf(colourStyle);
        const name = element.id ? `#${element.id}` : `${element.tagName.toLowerCase()}.${[...element.classList].join('.')}`;
        texts.push({ name, text: text.trim().slice(0, 40), boxes, gradient, rgb, alpha: alpha * opacityOf(element) });
    };

    for (const element of document.querySelectorAll('body *')) {
        if (element.tagName === 'INPUT') {
            const placeholder = element.value === '';
            const style = getComputedStyle(element, placeholder ? '::placeholder' : null);
            const rect = element.getBoundingClientRect();
            const inner = { left: rect.left + 16, right: rect.right - 16, top: rect.top + 10, bottom: rect.bottom - 10 };
            add(element, placeholder ? element.placeholder : element.value, [inner], style.color);
            continue;
        }
        for (const node of element.childNodes) {
            if (node.nodeType !== Node.TEXT_NODE || node.textContent.trim() === '') {
                continue;
            }
            const range = document.createRange();
            range.selectNodeContents(node);
            const style = getComputedStyle(element);
            const fill = style.webkitTextFillColor && style.webkitTextFillColor !== style.color ? style.webkitTextFillColor : style.color;
            add(element, node.textContent, [...range.getClientRects()], fill);
        }
    }
    return texts;
}

// The lowest contrast of each text against what is drawn under each of its glyph pixels: the page
// as it is, then without any text (the background), then with gradient-filled letters turned
// into whole gradient boxes (the colour each glyph pixel has).
async function measureContrast(session) {
    const { page } = session;
    const texts = await page.evaluate(collectTexts);
    const shot = async () => decodePng(await page.screenshot({ animations: 'disabled', caret: 'hide' }));
    const drawn = await shot();
    const hide = await page.addStyleTag({
        content: `*, *::placeholder { color: transparent !important; -webkit-text-fill-color: transparent !important;
            text-shadow: none !important; }
            [data-text-fill] { background-image: none !important; }`,
    });
    await page.evaluate(() => {
        for (const element of document.querySelectorAll('body *')) {
            if (getComputedStyle(element).webkitBackgroundClip === 'text') {
                element.dataset.textFill = '';
            }
        }
    });
    const background = await shot();
    await hide.evaluate((style) => style.remove());
    const unclip = await page.addStyleTag({
        content: '[data-text-fill] { -webkit-background-clip: border-box !important; background-clip: border-box !important; }',
    });
    const gradients = await shot();
    await unclip.evaluate((style) => style.remove());

    return texts.map((text) => {
        let lowest = Infinity;
        let glyphPixels = 0;
        for (const box of text.boxes) {
            for (let y = box.top; y < box.bottom; y += 1) {
                for (let x = box.left; x < box.right; x += 1) {
                    const shown = pixelAt(drawn, x, y);
                    const under = pixelAt(background, x, y);
                    if (Math.max(...shown.map((channel, i) => Math.abs(channel - under[i]))) < 24) {
                        continue;
                    }
                    glyphPixels += 1;
                    const colour = text.gradient ? pixelAt(gradients, x, y) : over(text.rgb, text.alpha, under);
                    lowest = Math.min(lowest, contrast(colour, under));
                }
            }
        }
        return { name: text.name, text: text.text, glyphPixels, contrast: lowest };
    });
}

describe('every text reaches 4.5:1 against the pixels beneath it', () => {
    const report = [];
    after(() => {
        fs.writeFileSync(artifactPath('contrast.txt'), `${report.map((row) =>
            `${row.screen.padEnd(32)} ${row.name.padEnd(48)} ${row.contrast.toFixed(2).padStart(6)}  ${row.text}`).join('\n')}\n`);
    });

    for (const screen of Object.keys(SCREENS)) {
        test(screen, async () => {
            const session = await openScreen(harness, screen);
            const measured = await measureContrast(session);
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
