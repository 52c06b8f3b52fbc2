// What the Windows window asks of WebView2 and does with what WebView2 tells it, checked through
// the tests' runtime: the real vexlora-installer.exe under Wine, its page in Chromium.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, realpathSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, describe, test } from 'node:test';

import { DIALOG_TITLE } from './fixture.mjs';
import { findWindow, pageOf, pressUntilDialogCloses, startWindowsInstaller } from './windows.mjs';

const scratch = realpathSync(mkdtempSync(path.join(tmpdir(), 'vexlora-window-contract-')));
after(() => rmSync(scratch, { recursive: true, force: true }));

const PAGE = 'https://vexlora.invalid/index.html';
const TITLE = 'Vexlora - Установка';
const FOCUS_PROGRAMMATIC = 0;
const FOCUS_NEXT = 1;
const FOCUS_PREVIOUS = 2;
const TAB = 9;

// The home folder as the page asks for it, `count` times at once, or 'no answer' after 15 seconds.
const homesFromPage = (page, count) => page.evaluate((times) => Promise.race([
    Promise.all(Array.from({ length: times }, () => window.__VEXLORA__.path.homeDir())),
    new Promise((resolve) => setTimeout(resolve, 15000, 'no answer')),
]), count);

const indexOf = (runtime, verb) => runtime.records.findIndex((record) => record.verb === verb);

describe('one running window', () => {
    let run;
    let page;

    test('start: filter and bridge script are in place before the first navigation, keys reach the page',
        { timeout: 90000 }, async () => {
            run = await startWindowsInstaller(scratch, scratch);
            page = await pageOf(run);
            const { runtime } = run;
            const navigate = indexOf(runtime, 'navigate');
            assert.ok(navigate > 0, 'the program never navigated');
            const [filter] = runtime.recordsOf('filter');
            assert.deepEqual({ uri: filter.uri, context: filter.context }, { uri: 'https://vexlora.invalid/*', context: 0 });
            assert.ok(indexOf(runtime, 'filter') < navigate, 'the filter came after the navigation');
            assert.ok(indexOf(runtime, 'script') < navigate, 'the bridge script came after the navigation');
            assert.equal(runtime.recordsOf('navigation-starting')[0].uri, PAGE);
            assert.ok(await page.evaluate(() => window.__VEXLORA__ !== undefined));
            const settings = Object.fromEntries(runtime.recordsOf('setting').map(({ name, value }) => [name, value]));
            assert.equal(settings.AreDefaultContextMenusEnabled, false);
            assert.equal(settings.AreBrowserAcceleratorKeysEnabled, false);
            assert.equal(settings.AreDevToolsEnabled, false);
            assert.ok(runtime.recordsOf('focus').some((record) => record.reason === FOCUS_PROGRAMMATIC),
                'the page was never given the keyboard focus');
            // The page's logical width; the height is what the screen leaves.
            const { viewport } = runtime.recordsOf('bounds').at(-1);
            assert.equal(viewport.width, 600);
            assert.deepEqual(await page.evaluate(() => [window.innerWidth, window.innerHeight]),
                [viewport.width, viewport.height]);
        });

    // Rows: where the page tries to go, and whether Chromium makes a request for it that the
    // runtime sees (the others are put to NavigationStarting as the page would).
    const navigations = [
        ['another origin', 'https://example.com/', true],
        ['the same host over http:', 'http://vexlora.invalid/', true],
        ['another port of the same host', 'https://vexlora.invalid:8443/', true],
        ['about:blank', 'about:blank', false],
        ['a file', 'file:///C:/windows/win.ini', false],
        ['a data: document', 'data:text/html,<p>away</p>', false],
    ];
    for (const [name, uri, routed] of navigations) {
        test(`a navigation to ${name} is cancelled and the page stays`, { timeout: 30000 }, async () => {
            const since = run.runtime.records.length;
            let cancelled;
            if (routed) {
                await page.evaluate((target) => { location.href = target; }, uri);
                ({ cancelled } = await run.runtime.waitForRecord(`NavigationStarting for ${uri}`,
                    (record) => record.verb === 'navigation-starting' && record.uri === uri, { since }));
            } else {
                cancelled = await run.runtime.startNavigation(uri);
            }
            assert.equal(cancelled, true);
            await run.runtime.settled();
            assert.equal(page.url(), PAGE);
            assert.ok(await page.evaluate(() => window.__VEXLORA__ !== undefined));
        });
    }

    test('a new window is refused, and none opens', { timeout: 30000 }, async () => {
        const since = run.runtime.records.length;
        const opened = await page.evaluate(() => window.open('https://example.com/', '_blank'));
        assert.equal(opened, null);
        const request = await run.runtime.waitForRecord('NewWindowRequested',
            (record) => record.verb === 'new-window', { since });
        assert.deepEqual({ uri: request.uri, handled: request.handled }, { uri: 'https://example.com/', handled: true });
        assert.equal(page.context().pages().length, 1);
    });

    // Rows: the sender, whether the message was posted as a string, the command, and whether the
    // program answers. Refused calls ask to close the program, which would end it if taken.
    const messages = [
        ['the page itself', PAGE, true, 'plugin:path|home_dir', true],
        ['a foreign origin', 'https://evil.example/', true, 'close_installer', false],
        ['the page\'s host over http:', 'http://vexlora.invalid/', true, 'close_installer', false],
        ['the page, but not as a string', PAGE, false, 'close_installer', false],
    ];
    for (const [name, source, isString, command, answered] of messages) {
        test(`a call from ${name} is ${answered ? 'answered' : 'neither taken nor answered'}`, { timeout: 30000 }, async () => {
            const since = run.runtime.records.length;
            const call = { id: 9000 + since, command, args: {} };
            const json = isString ? JSON.stringify(JSON.stringify(call)) : JSON.stringify(call);
            run.runtime.receiveMessage(source, json, isString);
            const isAnswer = (record) => record.verb === 'post-json' && JSON.parse(record.text).id === call.id;
            if (answered) {
                await run.runtime.waitForRecord('the answer', isAnswer, { since });
            }
            // Twice: a call's answer may be sent from a task the first round queued.
            await run.runtime.settled();
            await run.runtime.settled();
            const answers = run.runtime.recordsOf('post-json', since)
                .filter((record) => JSON.parse(record.text).id === call.id);
            assert.equal(answers.length, answered ? 1 : 0);
            assert.equal(run.runtime.recordsOf('closed', since).length, 0, 'the program took the call and closed');
        });
    }

    test('focus reaches the page again when the window is active again after a dialog', { timeout: 60000 }, async () => {
        await page.click('#browse-button');
        const dialog = await findWindow(DIALOG_TITLE);
        const since = run.runtime.records.length;
        // Escape until the dialog is gone: on a loaded machine a key can land before the dialog
        // has the focus, and is then lost.
        await pressUntilDialogCloses(dialog, 'Escape', { timeout: 40000, interval: 1000 });
        await run.runtime.waitForRecord('MoveFocus after the dialog',
            (record) => record.verb === 'focus' && record.reason === FOCUS_PROGRAMMATIC, { since });
    });

    test('after switching to another window and back, keys reach the page without a click', { timeout: 60000 }, async () => {
        const installerWindow = await findWindow(TITLE);
        const other = spawn('xmessage', ['-title', 'vexlora-other-window', 'elsewhere'], { stdio: 'ignore' });
        try {
            const otherWindow = await findWindow('vexlora-other-window');
            execFileSync('xdotool', ['windowfocus', '--sync', otherWindow], { timeout: 10000 });
            await run.runtime.settled();
            const since = run.runtime.records.length;
            execFileSync('xdotool', ['windowfocus', '--sync', installerWindow], { timeout: 10000 });
            await run.runtime.settled();
            execFileSync('xdotool', ['key', 'Tab']);
            const key = await run.runtime.waitForRecord('Tab at the web view',
                (record) => record.verb === 'key' && record.code === TAB, { since });
            assert.equal(key.delivered, true, 'the page did not have the focus');
        } finally {
            other.kill();
        }
    });

    // Rows: the way Tab leaves the page, and the focus the page is given again.
    for (const [name, reason] of [['Tab after the last element', FOCUS_NEXT], ['Shift+Tab before the first', FOCUS_PREVIOUS]]) {
        test(`${name} goes round into the page`, { timeout: 30000 }, async () => {
            const since = run.runtime.records.length;
            run.runtime.requestMoveFocus(reason);
            const answer = await run.runtime.waitForRecord('MoveFocusRequested handled',
                (record) => record.verb === 'move-focus-handled', { since });
            assert.deepEqual({ reason: answer.reason, handled: answer.handled }, { reason, handled: true });
            await run.runtime.waitForRecord('MoveFocus into the page',
                (record) => record.verb === 'focus' && record.reason === reason, { since });
        });
    }

    test('on a monitor at 150 %, the window fits its work area at the configured logical size', { timeout: 30000 }, async () => {
        // Windows suggests the old frame scaled by 1.5 at the new monitor, taller than its work
        // area.
        const applied = await run.runtime.changeDpi(144, { left: 100, top: 60, right: 100 + 930, bottom: 60 + 1800 });
        const { frame, work } = applied;
        assert.ok(frame.top >= work.top && frame.bottom <= work.bottom && frame.right <= work.right,
            `the frame ${JSON.stringify(frame)} leaves the work area ${JSON.stringify(work)}`);
        assert.equal(frame.left, 100, 'the suggested position was not kept where it fits');
        assert.equal(applied.iconWidth, 24, 'the title bar\'s icon is not drawn for 150 %');
        await run.runtime.settled();
        const bounds = run.runtime.recordsOf('bounds').at(-1);
        assert.equal(bounds.dpi, 144);
        // Wine draws the frame at 96 DPI whatever DPI it is told, so the client area comes out a
        // device pixel or two wider than on Windows.
        assert.ok(Math.abs(bounds.viewport.width - 600) <= 1, `the page is ${bounds.viewport.width} wide`);
        assert.deepEqual(await page.evaluate(() => [window.innerWidth, window.innerHeight]),
            [bounds.viewport.width, bounds.viewport.height]);
        const back = await run.runtime.changeDpi(96, { left: 100, top: 0, right: 100 + 620, bottom: 800 });
        assert.equal(back.iconWidth, 16);
    });

    test('a moved window tells the web view', { timeout: 30000 }, async () => {
        const window = await findWindow(TITLE);
        const since = run.runtime.records.length;
        execFileSync('xdotool', ['windowmove', '--sync', window, '40', '30']);
        await run.runtime.waitForRecord('NotifyParentWindowPositionChanged',
            (record) => record.verb === 'moved', { since });
    });

    test('a render process that ends: the page is loaded again, at the size the program gave, and works', { timeout: 60000 }, async () => {
        const since = run.runtime.records.length;
        await run.runtime.failRenderProcess();
        await run.runtime.waitForRecord('the page to be reloaded', (record) => record.verb === 'reload', { since });
        page = await pageOf(run);
        const { viewport } = run.runtime.recordsOf('bounds').at(-1);
        assert.deepEqual(await page.evaluate(() => [window.innerWidth, window.innerHeight]),
            [viewport.width, viewport.height]);
    });

    test('a browser process that ends while a call is answered: the web view is made anew and the page works', { timeout: 60000 }, async () => {
        const since = run.runtime.records.length;
        // The answer finds the old web view closed; the new one takes a while to start.
        await run.runtime.failBrowserProcess({ callBefore: { id: 9999, command: 'plugin:path|home_dir', args: {} } });
        await run.runtime.waitForRecord('a new environment', (record) => record.verb === 'environment', { since });
        await run.runtime.waitForRecord('a new controller', (record) => record.verb === 'controller', { since });
        page = await pageOf(run);
        const homes = await homesFromPage(page, 1);
        assert.ok(Array.isArray(homes), String(homes));
    });

    test('close: the program ends with 0 and has let go of every handler it gave', { timeout: 30000 }, async () => {
        const since = run.runtime.records.length;
        // The call is made, not waited for: its answer never comes, as the program ends.
        await page.evaluate(() => { window.__VEXLORA__.core.invoke('close_installer'); });
        assert.equal(await run.exitStatus(20000), 0, run.output());
        const closed = await run.runtime.waitForRecord('Close', (record) => record.verb === 'closed', { since });
        assert.equal(closed.handlersAlive, 0);
        // Over the whole run: every call on the UI thread, no handler running a message loop.
        assert.deepEqual(run.runtime.records.filter((record) => ['wrong-thread', 'reentered'].includes(record.verb)), []);
    });

    after(() => run?.end());
});

// Rows: the runtime's fault, and what the program says (it ends with 101 and the start-failure
// message) or, for a fault it outlasts, that the page still works.
const faults = [
    ['Navigate fails', 'Navigate', 'не запустился компонент Microsoft Edge WebView2 Runtime (код ошибки 0x80004005)'],
    ['the bridge script is refused', 'AddScriptToExecuteOnDocumentCreated', '(код ошибки 0x80004005)'],
    ['the bridge script fails later', 'ScriptAdded', '(код ошибки 0x80004005)'],
    ['the runtime never answers', 'EnvironmentCreated', 'не показал страницу установщика за 30 секунд'],
    ['messages to the page are refused a few times', 'PostWebMessageAsJson:5', null],
    ['the runtime is still ending the browser process of the last run', 'EnvironmentBusy:1', null],
];
describe('a runtime that fails', () => {
    for (const [name, fault, message] of faults) {
        test(`${name}: ${message === null ? 'the page still works' : 'a clear message and 101'}`, { timeout: 90000 }, async () => {
            const run = await startWindowsInstaller(scratch, scratch, { VEXLORA_TEST_WEB_VIEW_FAULTS: fault });
            try {
                if (message === null) {
                    // The refused messages are the first answers: each call must still get its own.
                    const page = await pageOf(run);
                    const homes = await homesFromPage(page, 4);
                    assert.ok(Array.isArray(homes) && homes.length === 4, String(homes));
                } else {
                    assert.equal(await run.exitStatus(60000), 101, run.output());
                    assert.ok(run.output().includes(message), run.output());
                }
            } finally {
                await run.end();
            }
        });
    }
});
