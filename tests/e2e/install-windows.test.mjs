// The Windows installer end to end: the real vexlora-installer.exe under Wine, its page shown by
// the tests' WebView2 runtime in Chromium and driven there as a user would, installs a release
// from the S3 test server. The folder dialog is Wine's own, driven with xdotool. The scenario both
// window systems share is in scenario.mjs; what only this window shows is checked here, after the
// step that shows it. Screenshots of every screen go to artifacts/e2e-windows/.
import assert from 'node:assert/strict';
import { appendFileSync, existsSync, rmSync } from 'node:fs';
import path from 'node:path';
import { after, before } from 'node:test';

import checks from '../page/checks.js';
import pixels from '../page/pixels.js';
import { installationScenario } from './scenario.mjs';
import { WindowsDriver } from './windows.mjs';

const { accessibleNode, barContrast, edgeContrast, measureContrast, runAxe, runningAnimations } = checks;
const driver = new WindowsDriver();

// Bars and control boundaries against what is next to them (WCAG 1.4.11).
const GRAPHIC_CONTRAST = 3;

// The page of the window under a contrast theme (forced colours) while `body` looks at it.
async function underContrastTheme(run, body) {
    await run.page.emulateMedia({ forcedColors: 'active' });
    try {
        return await body(pixels.decodePng(await run.page.screenshot({ animations: 'disabled' })));
    } finally {
        await run.page.emulateMedia({ forcedColors: 'none' });
    }
}

async function assertNoAxeViolation(run) {
    const { violations } = await runAxe(run.page);
    assert.deepEqual(violations, []);
}

// Every text of the screen at 4.5:1 against the pixels beneath it, as WebView2 draws them; the
// figures go to artifacts/e2e-windows/contrast.txt.
async function assertTextsReadable(run, screen) {
    const measured = await measureContrast(run.page);
    appendFileSync(path.join(driver.artifacts, 'contrast.txt'), measured.map((row) =>
        `${screen.padEnd(12)} ${row.name.padEnd(40)} ${row.contrast.toFixed(2).padStart(6)}  ${row.text}\n`).join(''));
    const faint = measured.filter((row) => row.glyphPixels === 0 || row.contrast < 4.5);
    assert.deepEqual(faint, [], `texts below 4.5:1 on the ${screen} screen`);
}

before(async () => {
    await driver.setUp();
    rmSync(path.join(driver.artifacts, 'contrast.txt'), { force: true });
});
after(() => driver.tearDown());

installationScenario(driver, {
    // The page comes from the program's own resources, with its content security policy.
    async afterStart(run) {
        const document = run.runtime.recordsOf('response')
            .find((record) => record.uri === 'https://vexlora.invalid/index.html'
                || record.uri === 'https://vexlora.invalid/');
        assert.ok(document, 'the page document was not answered by the program');
        assert.equal(document.status, 200);
        assert.match(document.headers['Content-Security-Policy'] ?? '', /default-src/);

        // The page in WebView2 as assistive technology, the keyboard, a contrast theme and
        // reduced motion meet it.
        await assertNoAxeViolation(run);
        await assertTextsReadable(run, 'ready');
        const failure = await accessibleNode(run.page, '#status-message');
        assert.deepEqual({ role: failure.role, live: failure.properties.live }, { role: 'alert', live: 'assertive' });
        await run.page.focus('#browse-button');
        await run.page.keyboard.press('Tab');
        assert.deepEqual(await run.page.evaluate(() => {
            const style = getComputedStyle(document.activeElement);
            return { focus: document.activeElement.id, ring: `${style.outlineStyle} ${style.outlineWidth}` };
        }), { focus: 'install-button', ring: 'solid 3px' });
        await run.page.evaluate(() => document.activeElement.blur());
        const edges = await underContrastTheme(run, async (image) => Object.fromEntries(await Promise.all(
            ['browse-button', 'install-button', 'cancel-button'].map(async (id) =>
                [id, edgeContrast(image, await run.page.locator(`#${id}`).boundingBox())]))));
        for (const [id, value] of Object.entries(edges)) {
            assert.ok(value >= GRAPHIC_CONTRAST, `${id} has no visible boundary under a contrast theme: ${JSON.stringify(edges)}`);
        }
        await run.page.emulateMedia({ reducedMotion: 'reduce' });
        try {
            assert.deepEqual(await runningAnimations(run.page), []);
        } finally {
            await run.page.emulateMedia({ reducedMotion: 'no-preference' });
        }
    },
    // The bars during a download: progressbars with their values, drawn under a contrast theme.
    async whileInstalling(run) {
        // Read in this order, as the download goes on meanwhile and the bar never goes back.
        const figure = Number.parseInt(await run.page.textContent('#overall-percentage'), 10);
        const overall = await accessibleNode(run.page, '#progress-bar');
        assert.deepEqual({ role: overall.role, name: overall.name }, { role: 'progressbar', name: 'Общий прогресс установки' });
        assert.ok(overall.value >= figure, `the bar says ${overall.value}, its figure read ${figure}`);
        const row = await accessibleNode(run.page, '.thread-progress-bar');
        assert.equal(row.role, 'progressbar');
        assert.match(row.properties.valuetext, /^\d+(\.\d+)?%, \d+\.\d \/ \d+\.\d МБ$/);
        await assertNoAxeViolation(run);
        await assertTextsReadable(run, 'installing');
        const shown = await underContrastTheme(run, async (image) => {
            const box = await run.page.locator('#progress-bar').boundingBox();
            const percent = Number.parseInt(await run.page.textContent('#overall-percentage'), 10);
            return { percent, contrast: barContrast(image, box, percent) };
        });
        assert.ok(shown.contrast >= GRAPHIC_CONTRAST, `the overall bar vanishes under a contrast theme: ${JSON.stringify(shown)}`);
    },
    // The success screen keeps the keyboard to itself, starting at Launch.
    async afterSuccess(run) {
        assert.equal(await run.page.evaluate(() => document.activeElement.id), 'launch-app-button');
        assert.equal((await accessibleNode(run.page, '#cancel-button')).ignored, true);
        await assertNoAxeViolation(run);
        await assertTextsReadable(run, 'success');
    },
    // Launching goes to the installed program, never to a browser.
    async afterLaunch(run) {
        assert.equal(existsSync(run.started.opened), false, 'a browser was asked to open something');
    },
    // Closing releases everything the program gave the runtime.
    async afterClose(run) {
        const closed = await run.runtime.waitForRecord('the controller to be closed', (record) => record.verb === 'closed');
        assert.equal(closed.handlersAlive, 0, 'the program still holds handlers it gave the runtime');
    },
});
