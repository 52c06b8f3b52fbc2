// The installation as a user goes through it, written once for both window systems: the first
// installation into a new folder (start, folder dialog, progress with live rows, success with the
// shortcut line, launch), a second into the same folder that fetches nothing and is closed, a
// store that refuses the secret, and the statistics panel during a slowed download.
// A driver (linux.mjs, windows.mjs) starts the program in its window and acts on the page there;
// where a step truly differs between the systems, the driver says how.
//
// A driver has s3 and scratch (from InstallerDriver), pathOf(file) (a file as the program names
// it), bytesOf(relativePath) (what the release's file holds), startedProgramNote(folder) (what
// the release's program writes when started in `folder`) and start(folder) → a run.
// A run has defaultFolder, desktop, ready(), pageState(), evaluate(body, args), click(selector),
// clickEndingInstaller(selector), chooseFolder(folder), loadPageAgain() (a new document while
// the program goes on, as after a render process ended), screenshot(name), exitStatus(timeout),
// output() and end().
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { askToCancel, cancelQuestion, MARKER_NAME, PAGE_STATE, PREFIX, RELEASE, waitFor } from './fixture.mjs';

function assertInstalled(driver, folder) {
    for (const relativePath of RELEASE.keys()) {
        const file = path.join(folder, relativePath);
        assert.ok(existsSync(file), `${relativePath} is missing`);
        assert.ok(readFileSync(file).equals(driver.bytesOf(relativePath)), `${relativePath} differs`);
    }
}

function waitForSuccess(run) {
    return waitFor('the success screen', async () => {
        const state = await run.pageState();
        return state.success ? state : null;
    }, { timeout: 120000, interval: 250 });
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

const noCheck = async () => {};

// Registers the scenario's tests. The second argument adds what only one system can show, each
// after its step of the installation: afterStart(run), whileInstalling(run) (the statistics
// shown, a slowed download running), afterSuccess(run) (before Launch), afterLaunch(run),
// afterClose(run).
export function installationScenario(driver, {
    afterStart = noCheck, whileInstalling = noCheck, afterSuccess = noCheck, afterLaunch = noCheck, afterClose = noCheck,
} = {}) {
    describe('installing the release from the object store', () => {
        const target = path.join(driver.scratch, 'Vexlora Target');

        test('first installation: start, folder dialog, progress, success, launch', { timeout: 240000 }, async (t) => {
            mkdirSync(target);
            const run = await driver.start(target);
            try {
                await t.test('start: after the bridge check the default folder is filled in', async () => {
                    const state = await run.ready();
                    await run.screenshot('01-ready');
                    assert.equal(state.folder, run.defaultFolder);
                    assert.equal(state.loading, false);
                    assert.equal(state.progress, false);
                    assert.deepEqual(state.install, { enabled: true, text: 'Установить' });
                    await afterStart(run);
                });

                await t.test('the folder is picked in the system\'s folder dialog', async () => {
                    await run.chooseFolder(target);
                    const picked = await waitFor('the field to change', async () => {
                        const { folder } = await run.pageState();
                        return folder !== run.defaultFolder && folder;
                    });
                    assert.equal(picked, driver.pathOf(target));
                });

                await t.test('install: rows of real files while the downloads run, then success', async () => {
                    // Eight transfers, the Cyrillic one among them, stop for a while part-way so that
                    // the four transfer slots are seen busy.
                    const slowed = ['bin/engine.dll', 'bin/renderer.dll', 'bin/physics.dll', 'bin/plugins/video/decoder.dll',
                        'data/assets.pak', 'документы/Справка.txt', 'fonts/NotoSans-Regular.ttf', 'fonts/NotoSans-Bold.ttf'];
                    await driver.s3.faults(slowed.map((file) => ({ match: `${PREFIX}${file}`, action: 'stall', after: 4096, ms: 1500 })));
                    await driver.s3.stats();
                    await run.evaluate(recordProgress);
                    await run.click('#install-button');

                    const installing = await run.pageState();
                    assert.equal(installing.progress, true);
                    assert.deepEqual(installing.install, { enabled: false, text: 'Устанавливаем...' });
                    await waitFor('transfer rows', () => run.evaluate(
                        "return document.querySelectorAll('#threads-container .download-thread').length >= 2"));
                    await run.screenshot('02-installing');

                    const done = await waitForSuccess(run);
                    await driver.s3.faults([]);
                    assert.equal(done.filesInfo, `Загружено файлов: ${RELEASE.size}`);
                    assert.equal(done.progress, false);
                    // The final event may arrive after the answer; the line follows it.
                    const line = await waitFor('the shortcut line', async () => (await run.pageState()).shortcut);
                    await run.screenshot('03-success');
                    assert.equal(line, 'created');

                    const seen = await run.evaluate('return window.__seenProgress');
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
                    const stats = await driver.s3.stats();
                    assert.equal(stats.objectRequests, RELEASE.size);
                    assert.ok(stats.maxInFlight <= 4, `${stats.maxInFlight} downloads at once`);

                    assertInstalled(driver, target);
                    // The keyboard starts at Launch and reaches nothing of the card beneath.
                    assert.deepEqual(await run.evaluate(`
                        const beneath = [...document.querySelector('main.container').children]
                            .filter((element) => element.id !== 'success-container');
                        return { focus: document.activeElement.id, inert: beneath.every((element) => element.inert) };`),
                    { focus: 'launch-app-button', inert: true });
                    await afterSuccess(run);
                    const shortcutFile = path.join(run.desktop, 'Vexlora.lnk');
                    assert.ok(existsSync(shortcutFile), 'no shortcut on the desktop');
                    const shortcut = shortcutFields(shortcutFile);
                    assert.equal(shortcut['Relative path'], './Vexlora.exe');
                    assert.equal(shortcut['Working directory'], driver.pathOf(path.join(target, 'bin')));
                });

                await t.test('launch: the program starts in its own folder, as the shortcut starts it, and the installer ends with 0', async () => {
                    await run.clickEndingInstaller('#launch-app-button');
                    // The program lies in bin/ and writes into the folder it was started in; the
                    // installer runs in the installation folder, another one.
                    const marker = path.join(target, 'bin', MARKER_NAME);
                    await waitFor('the started program\'s marker', () => existsSync(marker) && readFileSync(marker, 'utf8') !== '');
                    assert.equal(readFileSync(marker, 'utf8'), driver.startedProgramNote(path.join(target, 'bin')));
                    assert.ok(!existsSync(path.join(target, MARKER_NAME)), 'the program ran in the installer\'s folder');
                    assert.equal(await run.exitStatus(30000), 0, run.output());
                    await afterLaunch(run);
                });
            } finally {
                await run.end();
            }
        });

        test('again into the same folder: nothing is fetched; Close ends the installer with 0', { timeout: 120000 }, async () => {
            const run = await driver.start(target);
            try {
                await run.ready();
                // The field is set as the folder dialog would set it.
                await run.evaluate("document.getElementById('install-path').value = arguments[0];", [driver.pathOf(target)]);
                await driver.s3.stats();
                await run.click('#install-button');
                const done = await waitForSuccess(run);
                await run.screenshot('04-success-up-to-date');
                assert.equal(done.filesInfo, 'Загружено файлов: 0');
                const stats = await driver.s3.stats();
                assert.equal(stats.objectRequests, 0);
                assert.ok(stats.listRequests >= 1);
                assertInstalled(driver, target);
                await run.clickEndingInstaller('#close-button');
                assert.equal(await run.exitStatus(30000), 0, run.output());
                await afterClose(run);
            } finally {
                await run.end();
            }
        });
    });

    test('a wrong secret: the listing error is shown and Install can be pressed again', { timeout: 120000 }, async () => {
        const folder = path.join(driver.scratch, 'denied');
        mkdirSync(folder);
        const run = await driver.start(folder, { environment: { VEXLORA_S3_SECRET_ACCESS_KEY: 'not-the-secret' } });
        try {
            await run.ready();
            await run.chooseFolder(folder);
            await run.click('#install-button');
            const failed = await waitFor('the installation to fail', async () => {
                const state = await run.pageState();
                return state.status !== '' && state.install.enabled ? state : null;
            }, { timeout: 60000 });
            await run.screenshot('05-failed');
            assert.equal(failed.status, 'Ошибка установки: Ошибка получения списка файлов: service error\n' +
                'Хранилище отказало в доступе к файлам установки; повторная попытка не поможет, ' +
                'сообщите об этом издателю программы');
            assert.deepEqual(failed.install, { enabled: true, text: 'Установить' });
            assert.equal(failed.progress, false);
            assert.equal(failed.folder, driver.pathOf(folder));
        } finally {
            await run.end();
        }
    });

    test('the statistics panel shows speed and time left while a slowed download runs', { timeout: 120000 }, async () => {
        const folder = path.join(driver.scratch, 'statistics');
        mkdirSync(folder);
        const slowed = 'data/assets.pak';
        await driver.s3.faults([{ match: `${PREFIX}${slowed}`, action: 'slow', bytesPerSecond: 400 * 1024 }]);
        const run = await driver.start(folder);
        try {
            await run.ready();
            await run.chooseFolder(folder);
            await run.click('#install-button');
            const shown = await waitFor('speed and time left in the statistics panel', async () => {
                const stats = await run.evaluate(`
                    return {
                        hidden: document.getElementById('progress-stats').classList.contains('hidden'),
                        speed: document.getElementById('download-speed').textContent,
                        left: document.getElementById('time-remaining').textContent,
                        size: document.getElementById('downloaded-size').textContent,
                    };`);
                // Below 1 MB/s the speed reads in whole KB/s.
                return !stats.hidden && /^(\d+\.\d МБ|\d+ КБ)\/с$/.test(stats.speed) && /^\d+:\d\d$/.test(stats.left) ? stats : null;
            }, { timeout: 60000, interval: 200 });
            await run.screenshot('07-statistics');
            // The compact installing card, whole in the window, Cancel on screen.
            const fit = await run.evaluate(`
                const card = document.querySelector('main.container').getBoundingClientRect();
                const cancel = document.getElementById('cancel-button').getBoundingClientRect();
                return {
                    card: card.top >= 0 && card.bottom <= window.innerHeight,
                    cancel: cancel.bottom <= window.innerHeight,
                    subtitle: getComputedStyle(document.querySelector('.subtitle')).display,
                };`);
            assert.deepEqual(fit, { card: true, cancel: true, subtitle: 'none' });
            await whileInstalling(run);

            // Cancel asks first, in the page; going on keeps the installation running.
            assert.equal(await askToCancel(run), 'Прервать установку? Уже загруженное сохранится');
            await run.screenshot('07a-cancel-asked');
            await run.click('#cancel-dismiss-button');
            assert.equal(await cancelQuestion(run), null);
            assert.match(shown.size, /^\d+\.\d \/ \d+\.\d МБ$/);
            const total = [...RELEASE.keys()].reduce((sum, file) => sum + driver.bytesOf(file).length, 0);
            assert.equal(shown.size.split(' / ')[1], `${(total / 1048576).toFixed(1)} МБ`);
            await waitForSuccess(run);
            assertInstalled(driver, folder);
        } finally {
            await run.end();
            await driver.s3.faults([]);
        }
    });

    test('the page loaded again during the downloads shows the installation and joins it until its success',
        { timeout: 180000 }, async () => {
            const folder = path.join(driver.scratch, 'reloaded');
            mkdirSync(folder);
            await driver.s3.faults([{ match: `${PREFIX}data/assets.pak`, action: 'slow', bytesPerSecond: 200 * 1024 }]);
            const run = await driver.start(folder);
            try {
                await run.ready();
                await run.chooseFolder(folder);
                await run.click('#install-button');
                await waitFor('the first transfer rows', () =>
                    run.evaluate('return document.querySelectorAll(".download-thread").length > 0;'),
                { timeout: 60000, interval: 200 });
                await run.evaluate('window.__documentBefore = true; return null;');
                await run.loadPageAgain();
                await run.ready();
                // The new document once it has learnt of the installation (the old one, if it is
                // still read, answers nothing).
                const reloaded = await waitFor('the page loaded again to show the installation', async () => {
                    const state = await run.evaluate(`if (window.__documentBefore) return null; ${PAGE_STATE}`)
                        .catch(() => null);
                    return state && !state.loading && state.progress ? state : null;
                }, { timeout: 60000, interval: 200 });
                assert.deepEqual(
                    { folder: reloaded.folder, progress: reloaded.progress, success: reloaded.success, install: reloaded.install },
                    { folder: driver.pathOf(folder), progress: true, success: false, install: { enabled: false, text: 'Устанавливаем...' } });
                await run.screenshot('08-reloaded-while-installing');
                const done = await waitForSuccess(run);
                assert.equal(done.filesInfo, `Загружено файлов: ${RELEASE.size}`);
                assertInstalled(driver, folder);
            } finally {
                await run.end();
                await driver.s3.faults([]);
            }
        });
}
