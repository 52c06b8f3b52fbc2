// The Windows program under Wine with the tests' WebView2 runtime: starting one run of it, with
// its page in Chromium, the paths it sees, and the driver of the end-to-end tests. Needs the
// booted Wine prefix of the Windows build, an X display (xvfb-run) and the variables that CTest
// sets (see native/src/app/CMakeLists.txt).
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { ChromiumWebViewRuntime } from '../web_view2_runtime/driver.mjs';
import {
    DIALOG_TITLE, expectedBytes, InstallerDriver, PAGE_STATE, RELEASE, waitFor,
} from './fixture.mjs';

export const installer = process.env.VEXLORA_INSTALLER;
const wineRun = process.env.VEXLORA_WINE_RUN;
const runtimeFolder = process.env.VEXLORA_TEST_WEB_VIEW_FOLDER;

// The path of a Linux file as a program under Wine names it (Wine's Z: drive is the root).
export const windowsPath = (file) => `Z:${file.replaceAll('/', '\\')}`;

// A folder whose xdg-open only notes what it was asked to open: links the program opens go
// through Wine's winebrowser to the host's xdg-open, and no real browser may start in a test.
function browserStub(folder) {
    const bin = path.join(folder, 'bin');
    mkdirSync(bin, { recursive: true });
    const opened = path.join(folder, 'opened.txt');
    const stub = path.join(bin, 'xdg-open');
    writeFileSync(stub, `#!/bin/sh\nprintf '%s\\n' "$*" >> '${opened}'\n`);
    chmodSync(stub, 0o755);
    return { bin, opened };
}

// One run of vexlora-installer.exe in `folder` (where the folder dialog opens), with a runtime of
// its own. `environment` adds to or overrides the program's variables.
export async function startWindowsInstaller(scratch, folder, environment = {}) {
    const runFolder = mkdtempSync(path.join(scratch, 'run-'));
    const desktop = path.join(runFolder, 'Desktop');
    mkdirSync(desktop);
    const stub = browserStub(runFolder);
    const runtime = await ChromiumWebViewRuntime.start();
    const child = spawn(wineRun, [installer], {
        cwd: folder,
        env: {
            ...process.env,
            PATH: `${stub.bin}:${process.env.PATH}`,
            WEBVIEW2_BROWSER_EXECUTABLE_FOLDER: windowsPath(runtimeFolder),
            VEXLORA_TEST_WEB_VIEW_PORT: String(runtime.port),
            VEXLORA_TEST_DESKTOP: windowsPath(desktop),
            ...environment,
        },
        stdio: ['ignore', 'pipe', 'pipe'],
    });
    let output = '';
    child.stdout.on('data', (data) => { output += data; });
    child.stderr.on('data', (data) => { output += data; });
    const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve(code ?? signal)));
    return {
        runtime,
        desktop,
        opened: stub.opened,
        output: () => output,
        exitStatus: (timeout) => waitFor('the installer to exit', async () => {
            const status = await Promise.race([exited, new Promise((resolve) => setTimeout(resolve, 50, null))]);
            return status === null ? null : { status };
        }, { timeout }).then(({ status }) => status),
        async end() {
            child.kill('SIGKILL');
            await runtime.stop();
        },
    };
}

// The X window Wine shows with `title`. Wine's windows come and go while xdotool looks through
// them, which fails its search now and then: it is asked again.
export function findWindow(title) {
    return waitFor(`the window "${title}"`, () => {
        const found = spawnSync('xdotool', ['search', '--onlyvisible', '--name', title], { encoding: 'utf8' });
        return found.status === 0 && found.stdout.trim().split('\n')[0];
    });
}

// Presses `key` in Wine's folder dialog, the X window `dialog`, until the dialog is gone: on a
// loaded machine a key can land before the dialog has the focus, and is then lost.
export function pressUntilDialogCloses(dialog, key, { timeout = 30000, interval = 500 } = {}) {
    return waitFor('the folder dialog to close', () => {
        if (spawnSync('xdotool', ['search', '--onlyvisible', '--name', DIALOG_TITLE]).status !== 0) {
            return true;
        }
        spawnSync('xdotool', ['windowfocus', '--sync', dialog], { timeout: 5000 });
        spawnSync('xdotool', ['key', key]);
        return false;
    }, { timeout, interval });
}

// Waits for the page of a run (the current one, after a reload or a new web view) to be shown
// with its bridge and to pass its bridge check.
export async function pageOf(run) {
    return waitFor('the page to become ready', async () => {
        const page = run.runtime.page;
        const ready = page && await page.evaluate(() => window.__VEXLORA__ !== undefined
            && document.getElementById('loading-indicator')?.classList.contains('hidden') === true
            && document.getElementById('install-path').value !== '');
        return ready ? page : null;
    }, { timeout: 60000 });
}

// The release's program is a Windows program here, one that notes where it was started.
const PROGRAM = 'bin/Vexlora.exe';
const startedProgram = process.env.VEXLORA_STARTED_PROGRAM;

export class WindowsDriver extends InstallerDriver {
    constructor() {
        super({
            artifactsName: 'e2e-windows',
            release: new Map([...RELEASE].map(([relativePath, object]) =>
                [relativePath, relativePath === PROGRAM ? { file: startedProgram } : object])),
        });
    }

    pathOf(file) {
        return windowsPath(file);
    }

    bytesOf(relativePath) {
        return relativePath === PROGRAM ? readFileSync(startedProgram) : expectedBytes(relativePath);
    }

    // The started program writes the folder as the program sees it, with no line end.
    startedProgramNote(folder) {
        return windowsPath(folder);
    }

    // One run of vexlora-installer.exe in `folder`, where its folder dialog opens. `environment`
    // adds to or overrides the program's variables.
    async start(folder, { environment = {} } = {}) {
        const started = await startWindowsInstaller(this.scratch, folder, { ...this.storeEnvironment(), ...environment });
        return new WindowsRun(started, this.artifacts);
    }
}

class WindowsRun {
    constructor(started, artifacts) {
        this.started = started;
        this.runtime = started.runtime;
        this.artifacts = artifacts;
        // The page's default on Windows: a fixed folder on drive C.
        this.defaultFolder = 'C:\\Vexlora';
        this.desktop = started.desktop;
    }

    // The page as it is now (after a reload, a new one) once it has passed its bridge check.
    async ready() {
        this.page = await pageOf(this.started);
        return this.pageState();
    }

    // Playwright evaluates outside the page's CSP, so a function body runs as it would in WebDriver.
    evaluate(body, args = []) {
        return this.page.evaluate(`(function () {${body}}).apply(null, ${JSON.stringify(args)})`);
    }

    pageState() {
        return this.evaluate(PAGE_STATE);
    }

    click(selector) {
        return this.page.click(selector);
    }

    // The page may be gone before Playwright sees the click done; the exit status tells the rest.
    async clickEndingInstaller(selector) {
        await this.page.click(selector).catch(() => {});
    }

    // Picks `folder` in Wine's folder dialog as a user would: its path typed into the name field
    // (the dialog opens on the Desktop), then Return until the dialog is gone (the first may only
    // open the folder, the next accepts it). Keys go only to the dialog while it is shown.
    async chooseFolder(folder) {
        await this.page.click('#browse-button');
        const dialog = await findWindow(DIALOG_TITLE);
        execFileSync('xdotool', ['windowfocus', '--sync', dialog], { timeout: 10000 });
        execFileSync('xdotool', ['type', '--delay', '20', windowsPath(folder)], { timeout: 30000 });
        await pressUntilDialogCloses(dialog, 'Return');
    }

    // The way WebView2 makes the window load its page again: the runtime reports the render
    // process gone (ProcessFailed) and closes its page.
    async loadPageAgain() {
        const since = this.runtime.records.length;
        await this.runtime.failRenderProcess();
        await this.runtime.waitForRecord('the page to be reloaded', (record) => record.verb === 'reload', { since });
    }

    // A screen is taken with its entrance animations ended, as Playwright can fast-forward them.
    async screenshot(name) {
        await this.page.screenshot({ path: path.join(this.artifacts, `${name}.png`), animations: 'disabled' });
    }

    exitStatus(timeout) {
        return this.started.exitStatus(timeout);
    }

    output() {
        return this.started.output();
    }

    end() {
        return this.started.end();
    }
}
