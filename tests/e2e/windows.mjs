// The Windows program under Wine with the tests' WebView2 runtime: starting one run of it, with
// its page in Chromium, and the paths it sees. Needs the booted Wine prefix of the Windows build,
// an X display (xvfb-run) and the variables that CTest sets (see native/src/app/CMakeLists.txt).
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { ChromiumWebViewRuntime } from '../web_view2_runtime/driver.mjs';
import { waitFor } from './fixture.mjs';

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
