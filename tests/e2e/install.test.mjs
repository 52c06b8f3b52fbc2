// The installer end to end: the real program in its window, driven through WebKitWebDriver as a
// user would, installs a release from the S3 test server into a folder of a temporary profile.
// Needs an X display (run under xvfb-run), xdotool, and VEXLORA_INSTALLER naming the built program.
// Screenshots of every screen go to artifacts/e2e/.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import {
    existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, realpathSync, rmSync, statSync, writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { Driver } from '../shell/webdriver.mjs';
import {
    chooseFolderInDialog,
    createProfile,
    exitStatusOf,
    expectedBytes,
    MARKER_NAME,
    PAGE_STATE,
    RELEASE,
    ROOT,
    S3Server,
    waitFor,
} from './fixture.mjs';

const installer = path.resolve(process.env.VEXLORA_INSTALLER ?? 'build/vexlora-installer');
const wrapper = path.join(ROOT, 'tests/shell/record-exit.sh');
const artifacts = path.join(ROOT, 'artifacts', 'e2e');
const PREFIX = 'APP_RELEASES/latest/';
const credentials = { accessKeyId: 'e2e-access-key', secretAccessKey: 'e2e-secret-key' };

const scratch = realpathSync(mkdtempSync(path.join(tmpdir(), 'vexlora-e2e-')));

let s3;

before(async () => {
    mkdirSync(artifacts, { recursive: true });
    s3 = await S3Server.start(credentials);
    await s3.put(PREFIX, RELEASE);
});

after(() => {
    s3?.stop();
    rmSync(scratch, { recursive: true, force: true });
});

// One run of the installer: its own WebKitWebDriver with the environment of this run, one
// session, and the file its exit status is written to. It runs in `folder`, where the folder
// dialog opens.
async function startInstaller(profileFolder, folder, { secretAccessKey = credentials.secretAccessKey } = {}) {
    const exitFile = path.join(mkdtempSync(path.join(scratch, 'exit-')), 'status');
    const driver = await Driver.start({
        ...createProfile(profileFolder),
        VEXLORA_INSTALLER: installer,
        VEXLORA_EXIT_FILE: exitFile,
        VEXLORA_S3_ENDPOINT: s3.endpoint,
        VEXLORA_S3_REGION: 'ru-1',
        VEXLORA_S3_BUCKET: 'vexlorapp',
        VEXLORA_S3_PREFIX: PREFIX,
        VEXLORA_S3_ACCESS_KEY_ID: credentials.accessKeyId,
        VEXLORA_S3_SECRET_ACCESS_KEY: secretAccessKey,
    }, { cwd: folder });
    try {
        const session = await driver.newSession(wrapper);
        return {
            session,
            exitStatus: (timeout) => waitFor('the installer to exit', () => {
                const status = exitStatusOf(exitFile);
                return status === undefined ? null : { status };
            }, { timeout }).then(({ status }) => status),
            async end() {
                await session.delete();
                driver.stop();
            },
        };
    } catch (error) {
        driver.stop();
        throw error;
    }
}

// WebKit captures the last frame it composited, which can lag behind the document; the page is
// given a few frames to paint what the test has just seen in it.
async function screenshot(session, name) {
    await session.executeAsync(`
        for (let frame = 0; frame < 5; ++frame) {
            await new Promise((painted) => requestAnimationFrame(painted));
        }`);
    writeFileSync(path.join(artifacts, `${name}.png`), await session.screenshot());
}

// Waits for the page to pass its bridge check and fill in the folder field.
async function ready(session) {
    return waitFor('the page to become ready', async () => {
        const state = await session.execute(PAGE_STATE);
        return !state.loading && state.folder !== '' ? state : null;
    });
}

async function waitForSuccess(session) {
    return waitFor('the success screen', async () => {
        const state = await session.execute(PAGE_STATE);
        return state.success ? state : null;
    }, { timeout: 120000, interval: 250 });
}

// A click that ends the installer may end it before WebKitWebDriver answers the click; what
// happened is read from the exit status instead.
async function clickEndingInstaller(session, selector) {
    await session.click(selector).catch(() => {});
}

function sizeOf(file) {
    return existsSync(file) ? statSync(file).size : -1;
}

function assertInstalled(folder, relativePaths) {
    for (const relativePath of relativePaths) {
        const file = path.join(folder, relativePath);
        assert.ok(existsSync(file), `${relativePath} is missing`);
        assert.ok(readFileSync(file).equals(expectedBytes(relativePath)), `${relativePath} differs`);
    }
}

// The "key : value" lines that liblnk's reader prints for a shell link file.
function shortcutFields(file) {
    const read = spawnSync('lnkinfo', [file], { encoding: 'utf8', timeout: 10000 });
    assert.equal(read.status, 0, read.stdout + read.stderr);
    return Object.fromEntries(read.stdout.split('\n')
        .map((line) => line.match(/^\s*([^:]+?)\s*:\s(.*)$/))
        .filter(Boolean)
        .reverse()
        .map(([, key, value]) => [key, value]));
}

// Records, in the page, what the user saw of the progress area: every overall percentage shown
// and the transfer rows with their titles.
const recordProgress = `
    const seen = { percents: [], maxRows: 0, titles: [] };
    window.__seenProgress = seen;
    const container = document.getElementById('progress-container');
    const percentage = document.getElementById('overall-percentage');
    const rows = document.getElementById('threads-container');
    const look = () => {
        if (seen.percents.at(-1) !== percentage.textContent) {
            seen.percents.push(percentage.textContent);
        }
        const shown = rows.querySelectorAll('.download-thread');
        seen.maxRows = Math.max(seen.maxRows, shown.length);
        for (const title of rows.querySelectorAll('.thread-title')) {
            if (!seen.titles.includes(title.textContent)) {
                seen.titles.push(title.textContent);
            }
        }
    };
    new MutationObserver(look).observe(container, { subtree: true, childList: true, characterData: true, attributes: true });
    return null;`;

describe('installing the release from the object store', () => {
    const profile = path.join(scratch, 'profile');
    const target = path.join(scratch, 'Vexlora Target');

    test('first installation: start, folder dialog, progress, success, launch', { timeout: 200000 }, async (t) => {
        mkdirSync(target);
        const run = await startInstaller(profile, target);
        try {
            await t.test('start: after the bridge check the default folder is filled in', async () => {
                const state = await ready(run.session);
                await screenshot(run.session, '01-ready');
                assert.equal(state.folder, path.join(profile, 'Vexlora'));
                assert.equal(state.loading, false);
                assert.equal(state.progress, false);
                assert.deepEqual(state.install, { enabled: true, text: 'Установить' });
            });

            await t.test('the folder is picked in the real folder dialog', async () => {
                await chooseFolderInDialog(run.session);
                assert.equal((await run.session.execute(PAGE_STATE)).folder, target);
            });

            await t.test('install: rows of real files while the downloads run, then success', async () => {
                // Eight transfers, the Cyrillic one among them, stop for a while part-way so that
                // the four transfer slots are seen busy.
                const slowed = ['bin/engine.dll', 'bin/renderer.dll', 'bin/physics.dll', 'bin/plugins/video/decoder.dll',
                    'data/assets.pak', 'документы/Справка.txt', 'fonts/NotoSans-Regular.ttf', 'fonts/NotoSans-Bold.ttf'];
                await s3.faults(slowed.map((file) => ({ match: `${PREFIX}${file}`, action: 'stall', after: 4096, ms: 1500 })));
                await s3.stats();
                await run.session.execute(recordProgress);
                await run.session.click('#install-button');

                const installing = await run.session.execute(PAGE_STATE);
                assert.equal(installing.progress, true);
                assert.deepEqual(installing.install, { enabled: false, text: 'Устанавливаем...' });
                await waitFor('transfer rows', () => run.session.execute(
                    "return document.querySelectorAll('#threads-container .download-thread').length >= 2"));
                await screenshot(run.session, '02-installing');

                const done = await waitForSuccess(run.session);
                await screenshot(run.session, '03-success');
                await s3.faults([]);
                assert.equal(done.filesInfo, `Загружено файлов: ${RELEASE.size}`);
                assert.equal(done.progress, false);

                const seen = await run.session.execute('return window.__seenProgress');
                const numbers = seen.percents.map((text) => Number.parseInt(text, 10));
                assert.deepEqual(numbers, [...numbers].sort((a, b) => a - b), `the bar went back: ${seen.percents}`);
                const during = new Set(numbers.filter((n) => n >= 30 && n <= 90));
                assert.ok(during.size >= 3, `the bar hardly moved during the downloads: ${seen.percents}`);
                assert.equal(seen.maxRows, 4);
                for (const title of seen.titles) {
                    assert.ok(RELEASE.has(title), `row title ${title} is no file of the release`);
                }
                for (const file of slowed) {
                    assert.ok(seen.titles.includes(file), `${file} never showed in a row: ${seen.titles}`);
                }
                const stats = await s3.stats();
                assert.equal(stats.objectRequests, RELEASE.size);
                assert.ok(stats.maxInFlight <= 4, `${stats.maxInFlight} downloads at once`);

                assertInstalled(target, RELEASE.keys());
                const shortcut = shortcutFields(path.join(profile, 'Desktop', 'Vexlora.lnk'));
                assert.equal(shortcut['Relative path'], './Vexlora.exe');
                // The final event may arrive after the answer; the line follows it.
                const line = await waitFor('the shortcut line', async () => (await run.session.execute(PAGE_STATE)).shortcut);
                assert.equal(line, 'created');
                assert.equal(shortcut['Working directory'], path.join(target, 'bin'));
            });

            await t.test('launch: the program starts in the installer\'s folder and the installer ends', async () => {
                await clickEndingInstaller(run.session, '#launch-app-button');
                // The program lies in bin/ and writes into the folder it was started in.
                const marker = path.join(target, MARKER_NAME);
                await waitFor('the started program\'s marker', () => existsSync(marker) && readFileSync(marker, 'utf8') !== '');
                assert.equal(readFileSync(marker, 'utf8').trim(), target);
                assert.equal(await run.exitStatus(30000), 0);
            });
        } finally {
            await run.end();
        }
    });

    test('again into the same folder: nothing is fetched', { timeout: 120000 }, async () => {
        const run = await startInstaller(profile, scratch);
        try {
            await ready(run.session);
            // The folder now holds the release, whose first folder the dialog would open on
            // Return; the field is set as the dialog would set it.
            await run.session.execute("document.getElementById('install-path').value = arguments[0];", [target]);
            await s3.stats();
            await run.session.click('#install-button');
            const done = await waitForSuccess(run.session);
            await screenshot(run.session, '04-success-up-to-date');
            assert.equal(done.filesInfo, 'Загружено файлов: 0');
            const stats = await s3.stats();
            assert.equal(stats.objectRequests, 0);
            assert.ok(stats.listRequests >= 1);
            assertInstalled(target, RELEASE.keys());
        } finally {
            await run.end();
        }
    });
});

test('a wrong secret: the listing error is shown and Install can be pressed again', { timeout: 120000 }, async () => {
    const folder = path.join(scratch, 'denied');
    mkdirSync(folder);
    const run = await startInstaller(path.join(scratch, 'profile-denied'), folder, { secretAccessKey: 'not-the-secret' });
    try {
        await ready(run.session);
        await chooseFolderInDialog(run.session);
        await run.session.click('#install-button');
        const failed = await waitFor('the installation to fail', async () => {
            const state = await run.session.execute(PAGE_STATE);
            return state.status !== '' && state.install.enabled ? state : null;
        }, { timeout: 60000 });
        await screenshot(run.session, '05-failed');
        assert.equal(failed.status, 'Ошибка установки: Ошибка получения списка файлов: service error');
        assert.deepEqual(failed.install, { enabled: true, text: 'Установить' });
        assert.equal(failed.progress, false);
        assert.equal(failed.folder, folder);
    } finally {
        await run.end();
    }
});

test('the statistics panel shows speed and time left while a slowed download runs', { timeout: 120000 }, async () => {
    const folder = path.join(scratch, 'statistics');
    mkdirSync(folder);
    const slowed = 'data/assets.pak';
    await s3.faults([{ match: `${PREFIX}${slowed}`, action: 'slow', bytesPerSecond: 400 * 1024 }]);
    const run = await startInstaller(path.join(scratch, 'profile-statistics'), folder);
    try {
        await ready(run.session);
        await chooseFolderInDialog(run.session);
        await run.session.click('#install-button');
        const shown = await waitFor('speed and time left in the statistics panel', async () => {
            const stats = await run.session.execute(`
                return {
                    hidden: document.getElementById('progress-stats').classList.contains('hidden'),
                    speed: document.getElementById('download-speed').textContent,
                    left: document.getElementById('time-remaining').textContent,
                    size: document.getElementById('downloaded-size').textContent,
                };`);
            return !stats.hidden && /^\d+\.\d МБ\/с$/.test(stats.speed) && /^\d+:\d\d$/.test(stats.left) ? stats : null;
        }, { timeout: 60000, interval: 200 });
        await screenshot(run.session, '07-statistics');
        // The compact installing card, whole in the window, Cancel on screen.
        const fit = await run.session.execute(`
            const card = document.querySelector('main.container').getBoundingClientRect();
            const cancel = document.getElementById('cancel-button').getBoundingClientRect();
            return {
                card: card.top >= 0 && card.bottom <= window.innerHeight,
                cancel: cancel.bottom <= window.innerHeight,
                subtitle: getComputedStyle(document.querySelector('.subtitle')).display,
            };`);
        assert.deepEqual(fit, { card: true, cancel: true, subtitle: 'none' });
        assert.match(shown.size, /^\d+\.\d \/ \d+\.\d МБ$/);
        const total = [...RELEASE.values()].reduce((sum, object) =>
            sum + (object.text !== undefined ? Buffer.byteLength(object.text) : object.size), 0);
        assert.equal(shown.size.split(' / ')[1], `${(total / 1048576).toFixed(1)} МБ`);
        await waitForSuccess(run.session);
        assertInstalled(folder, RELEASE.keys());
    } finally {
        await run.end();
        await s3.faults([]);
    }
});

test('cancel during the downloads ends the installer at once; nothing of the new release is in place and the old program runs',
    { timeout: 120000 }, async () => {
        const folder = path.join(scratch, 'cancelled');
        mkdirSync(path.join(folder, 'bin'), { recursive: true });
        const profile = path.join(scratch, 'profile-cancelled');
        // An older version of the program, which the update is about to replace.
        const program = path.join(folder, 'bin', 'Vexlora.exe');
        writeFileSync(program, `#!/bin/sh\necho old > ${MARKER_NAME}\n`, { mode: 0o755 });
        const held = ['data/assets.pak', 'bin/Vexlora.exe'];
        const heldAfter = 1048576;
        // The held transfers would only finish long after the suite's own time limit.
        await s3.faults(held.map((file, index) =>
            ({ match: `${PREFIX}${file}`, action: 'stall', after: index === 0 ? heldAfter : 0, ms: 600000 })));
        const run = await startInstaller(profile, folder);
        try {
            await ready(run.session);
            await chooseFolderInDialog(run.session);
            await run.session.click('#install-button');
            const others = [...RELEASE.keys()].filter((file) => !held.includes(file));
            const partialOf = (file) => readdirSync(path.join(folder, path.dirname(file)))
                .filter((name) => name.startsWith(`${path.basename(file)}.`) && name.endsWith('.vexlora-tmp'))
                .map((name) => path.join(folder, path.dirname(file), name));
            const received = (file) =>
                partialOf(file).some((partial) => sizeOf(partial) === expectedBytes(file).length);
            await waitFor('every file but the held ones received, and the large held one part-way', () =>
                partialOf(held[0]).some((partial) => sizeOf(partial) === heldAfter) &&
                others.every(received),
            { timeout: 60000, interval: 250 });
            await screenshot(run.session, '06-cancelling');

            await clickEndingInstaller(run.session, '#cancel-button');
            assert.equal(await run.exitStatus(10000), 0);

            // No file is moved into place before every file has arrived: the files received wait
            // beside their targets for the next run, and the one being fetched waits unfinished.
            for (const file of others) {
                assert.equal(existsSync(path.join(folder, file)), false, file);
                assert.ok(received(file), file);
            }
            assert.equal(existsSync(path.join(folder, held[0])), false);
            const [partial] = partialOf(held[0]);
            assert.ok(readFileSync(partial).equals(expectedBytes(held[0]).subarray(0, heldAfter)));
            assert.equal(existsSync(path.join(profile, 'Desktop', 'Vexlora.lnk')), false);

            // Launched as the shortcut would, the program is the old one and runs.
            const started = spawnSync(program, [], { cwd: folder, timeout: 10000 });
            assert.equal(started.status, 0);
            assert.equal(readFileSync(path.join(folder, MARKER_NAME), 'utf8'), 'old\n');
        } finally {
            await run.end();
            await s3.faults([]);
        }
    });
