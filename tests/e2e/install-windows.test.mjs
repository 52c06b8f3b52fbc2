// The Windows installer end to end: the real vexlora-installer.exe under Wine, its page shown by
// the tests' WebView2 runtime in Chromium and driven there as a user would, installs a release
// from the S3 test server. The folder dialog is Wine's own, driven with xdotool. Screenshots of
// every screen go to artifacts/e2e-windows/.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
    expectedBytes,
    MARKER_NAME,
    pageStateExpression,
    RELEASE,
    ROOT,
    S3Server,
    waitFor,
} from './fixture.mjs';
import { findWindow, pageOf, startWindowsInstaller, windowsPath } from './windows.mjs';

const artifacts = path.join(ROOT, 'artifacts', 'e2e-windows');
const PREFIX = 'APP_RELEASES/latest/';
const credentials = { accessKeyId: 'e2e-access-key', secretAccessKey: 'e2e-secret-key' };
const PROGRAM = 'bin/Vexlora.exe';
// The release's program is a Windows program here, one that notes where it was started.
const startedProgram = process.env.VEXLORA_STARTED_PROGRAM;
const bytesOf = (relativePath) =>
    (relativePath === PROGRAM ? readFileSync(startedProgram) : expectedBytes(relativePath));

const scratch = realpathSync(mkdtempSync(path.join(tmpdir(), 'vexlora-e2e-windows-')));
let s3;

before(async () => {
    mkdirSync(artifacts, { recursive: true });
    s3 = await S3Server.start(credentials);
    await s3.put(PREFIX, new Map([...RELEASE].map(([relativePath, object]) =>
        [relativePath, relativePath === PROGRAM ? { file: startedProgram } : object])));
});

after(() => {
    s3?.stop();
    rmSync(scratch, { recursive: true, force: true });
});

function start(folder) {
    return startWindowsInstaller(scratch, folder, {
        VEXLORA_S3_ENDPOINT: s3.endpoint,
        VEXLORA_S3_REGION: 'ru-1',
        VEXLORA_S3_BUCKET: 'vexlorapp',
        VEXLORA_S3_PREFIX: PREFIX,
        VEXLORA_S3_ACCESS_KEY_ID: credentials.accessKeyId,
        VEXLORA_S3_SECRET_ACCESS_KEY: credentials.secretAccessKey,
    });
}

async function screenshot(page, name) {
    await page.screenshot({ path: path.join(artifacts, `${name}.png`) });
}

async function waitForSuccess(page) {
    return waitFor('the success screen', async () => {
        const state = await page.evaluate(pageStateExpression);
        return state.success ? state : null;
    }, { timeout: 120000, interval: 250 });
}

const DIALOG_TITLE = 'Выберите папку для установки';

// Picks `folder` in Wine's folder dialog as a user would: its path typed into the name field
// (the dialog opens on the Desktop), then Return until the dialog is gone (the first may only
// open the folder, the next accepts it). Keys go only to the dialog while it is shown.
async function chooseFolderInDialog(page, folder) {
    await page.click('#browse-button');
    const dialog = await findWindow(DIALOG_TITLE);
    execFileSync('xdotool', ['windowfocus', '--sync', dialog], { timeout: 10000 });
    execFileSync('xdotool', ['type', '--delay', '20', windowsPath(folder)], { timeout: 30000 });
    await waitFor('the folder dialog to close', () => {
        if (spawnSync('xdotool', ['search', '--onlyvisible', '--name', DIALOG_TITLE]).status !== 0) {
            return true;
        }
        spawnSync('xdotool', ['windowfocus', '--sync', dialog], { timeout: 5000 });
        spawnSync('xdotool', ['key', 'Return']);
        return false;
    }, { timeout: 30000, interval: 500 });
}

function assertInstalled(folder) {
    for (const relativePath of RELEASE.keys()) {
        const file = path.join(folder, relativePath);
        assert.ok(existsSync(file), `${relativePath} is missing`);
        assert.ok(readFileSync(file).equals(bytesOf(relativePath)), `${relativePath} differs`);
    }
}

describe('installing the release through the Windows window', () => {
    const target = path.join(scratch, 'Vexlora Target');

    test('first installation: start, folder dialog, progress, success, launch', { timeout: 240000 }, async (t) => {
        mkdirSync(target);
        const run = await start(target);
        try {
            let page;
            await t.test('start: the page comes from the program with its policy, the default folder filled in', async () => {
                page = await pageOf(run);
                await screenshot(page, '01-ready');
                const document = run.runtime.recordsOf('response')
                    .find((record) => record.uri === 'https://vexlora.invalid/index.html'
                        || record.uri === 'https://vexlora.invalid/');
                assert.ok(document, 'the page document was not answered by the program');
                assert.equal(document.status, 200);
                assert.match(document.headers['Content-Security-Policy'] ?? '', /default-src/);
                const state = await page.evaluate(pageStateExpression);
                assert.match(state.folder, /\\Vexlora$/);
                assert.deepEqual(state.install, { enabled: true, text: 'Установить' });
            });

            await t.test('the folder is picked in Wine\'s folder dialog', async () => {
                await chooseFolderInDialog(page, target);
                await waitFor('the picked folder in the field', async () =>
                    (await page.evaluate(pageStateExpression)).folder === windowsPath(target));
            });

            await t.test('install: live rows of real files, then success with the shortcut', async () => {
                const slowed = ['bin/engine.dll', 'bin/renderer.dll', 'data/assets.pak', 'документы/Справка.txt'];
                await s3.faults(slowed.map((file) => ({ match: `${PREFIX}${file}`, action: 'stall', after: 4096, ms: 1500 })));
                await s3.stats();
                await page.click('#install-button');
                const rows = await waitFor('transfer rows', () => page.evaluate(() =>
                    [...document.querySelectorAll('#threads-container .thread-title')].map((title) => title.textContent)
                        .filter((title) => title !== '')
                        .join('\n')));
                await screenshot(page, '02-installing');
                for (const title of rows.split('\n')) {
                    assert.ok(RELEASE.has(title), `row title ${title} is no file of the release`);
                }
                const done = await waitForSuccess(page);
                await s3.faults([]);
                assert.equal(done.filesInfo, `Загружено файлов: ${RELEASE.size}`);
                const line = await waitFor('the shortcut line', async () => (await page.evaluate(pageStateExpression)).shortcut);
                await screenshot(page, '03-success');
                assert.equal(line, 'created');
                assert.ok(existsSync(path.join(run.desktop, 'Vexlora.lnk')), 'no shortcut on the desktop');
                const stats = await s3.stats();
                assert.equal(stats.objectRequests, RELEASE.size);
                assert.ok(stats.maxInFlight <= 4, `${stats.maxInFlight} downloads at once`);
                assertInstalled(target);
            });

            await t.test('launch: the program starts in the installation folder and the installer ends with 0', async () => {
                await page.click('#launch-app-button').catch(() => {});
                const marker = path.join(target, MARKER_NAME);
                await waitFor('the started program\'s marker', () => existsSync(marker) && readFileSync(marker, 'utf8') !== '');
                assert.equal(readFileSync(marker, 'utf8'), windowsPath(target));
                assert.equal(await run.exitStatus(30000), 0, run.output());
                assert.equal(existsSync(run.opened), false, 'a browser was asked to open something');
            });
        } finally {
            await run.end();
        }
    });

    test('again into the same folder: nothing is fetched; Close ends the installer with 0', { timeout: 120000 }, async () => {
        const run = await start(target);
        try {
            const page = await pageOf(run);
            // The field is set as the dialog would set it (it takes no typing).
            await page.evaluate((folder) => { document.getElementById('install-path').value = folder; },
                windowsPath(target));
            await s3.stats();
            await page.click('#install-button');
            const done = await waitForSuccess(page);
            await screenshot(page, '04-success-up-to-date');
            assert.equal(done.filesInfo, 'Загружено файлов: 0');
            const stats = await s3.stats();
            assert.equal(stats.objectRequests, 0);
            assert.ok(stats.listRequests >= 1);
            assertInstalled(target);
            await page.click('#close-button').catch(() => {});
            assert.equal(await run.exitStatus(30000), 0, run.output());
            const closed = await run.runtime.waitForRecord('the controller to be closed', (record) => record.verb === 'closed');
            assert.equal(closed.handlersAlive, 0, 'the program still holds handlers it gave the runtime');
        } finally {
            await run.end();
        }
    });
});
