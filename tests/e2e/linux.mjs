// The Linux program (WebKitGTK) for the end-to-end tests: each run is the built program under a
// WebKitWebDriver of its own, in a user profile of its own, driven through one session. Needs an
// X display (xvfb-run), xdotool, and VEXLORA_INSTALLER naming the built program.
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { Driver } from '../shell/webdriver.mjs';
import {
    DIALOG_TITLE, expectedBytes, InstallerDriver, PAGE_STATE, RELEASE, ROOT, waitFor,
} from './fixture.mjs';

const installer = path.resolve(process.env.VEXLORA_INSTALLER ?? 'build/vexlora-installer');
const wrapper = path.join(ROOT, 'tests/shell/record-exit.sh');

// A user profile: a home folder with a Desktop, where the folder dialog starts in the working
// directory (by default it starts in "Recent", where its Open button stays disabled).
function createProfile(folder) {
    mkdirSync(path.join(folder, 'Desktop'), { recursive: true });
    const settings = path.join(folder, '.config', 'glib-2.0', 'settings');
    mkdirSync(settings, { recursive: true });
    writeFileSync(path.join(settings, 'keyfile'), "[org/gtk/settings/file-chooser]\nstartup-mode='cwd'\n");
    return {
        HOME: folder,
        USERPROFILE: folder,
        XDG_CONFIG_HOME: path.join(folder, '.config'),
        GSETTINGS_BACKEND: 'keyfile',
    };
}

function dialogShown() {
    return spawnSync('xdotool', ['search', '--onlyvisible', '--name', DIALOG_TITLE]).status === 0;
}

function exitStatusOf(file) {
    if (!existsSync(file)) {
        return undefined;
    }
    const text = readFileSync(file, 'utf8').trim();
    return text === '' ? undefined : Number(text);
}

export class LinuxDriver extends InstallerDriver {
    constructor() {
        super({ artifactsName: 'e2e', release: RELEASE });
    }

    // The program names Linux files by their own paths.
    pathOf(file) {
        return file;
    }

    bytesOf(relativePath) {
        return expectedBytes(relativePath);
    }

    // The release's program is a shell script that writes its `pwd` into the marker file.
    startedProgramNote(folder) {
        return `${folder}\n`;
    }

    // One run of the program in `folder`, where its folder dialog opens, in a new profile unless
    // `profile` names one. `environment` adds to or overrides the program's variables.
    async start(folder, { profile = mkdtempSync(path.join(this.scratch, 'profile-')), environment = {} } = {}) {
        const exitFile = path.join(mkdtempSync(path.join(this.scratch, 'exit-')), 'status');
        const driver = await Driver.start({
            ...createProfile(profile),
            VEXLORA_INSTALLER: installer,
            VEXLORA_EXIT_FILE: exitFile,
            ...this.storeEnvironment(),
            ...environment,
        }, { cwd: folder });
        try {
            return new LinuxRun({ session: await driver.newSession(wrapper), driver, exitFile, folder, profile,
                artifacts: this.artifacts });
        } catch (error) {
            driver.stop();
            throw error;
        }
    }
}

class LinuxRun {
    constructor({ session, driver, exitFile, folder, profile, artifacts }) {
        Object.assign(this, { session, driver, exitFile, folder, artifacts });
        this.defaultFolder = path.join(profile, 'Vexlora');
        this.desktop = path.join(profile, 'Desktop');
    }

    evaluate(body, args = []) {
        return this.session.execute(body, args);
    }

    pageState() {
        return this.evaluate(PAGE_STATE);
    }

    // Waits for the page to pass its bridge check and fill in the folder field.
    ready() {
        return waitFor('the page to become ready', async () => {
            const state = await this.pageState();
            return !state.loading && state.folder !== '' ? state : null;
        });
    }

    click(selector) {
        return this.session.click(selector);
    }

    // A click that ends the installer may end it before WebKitWebDriver answers the click; what
    // happened is read from the exit status instead.
    async clickEndingInstaller(selector) {
        await this.session.click(selector).catch(() => {});
    }

    // Accepts, in GTK's folder dialog, the folder it opens in: the one the run was started in.
    // The dialog could also be steered by typing, but a key that lands before its search or its
    // completion has caught up picks another folder, so the folder is chosen by where the
    // installer runs. Return is only pressed while the dialog is shown, so no key reaches the page.
    async chooseFolder(folder) {
        if (folder !== this.folder) {
            throw new Error(`GTK's dialog picks the folder the run started in (${this.folder}), not ${folder}`);
        }
        await this.session.click('#browse-button');
        const windows = execFileSync('xdotool', ['search', '--sync', '--onlyvisible', '--name', DIALOG_TITLE], {
            encoding: 'utf8',
            timeout: 30000,
        });
        execFileSync('xdotool', ['windowfocus', '--sync', windows.trim().split('\n')[0]], { timeout: 10000 });
        await waitFor('the folder dialog to close', () => {
            if (!dialogShown()) {
                return true;
            }
            execFileSync('xdotool', ['key', 'Return']);
            return false;
        }, { timeout: 30000, interval: 300 });
    }

    // WebKitWebDriver's session ends with the web process it drives, so a crash cannot be
    // followed here (the window's answer to one, loading the page again, is a manual check): the
    // page is reloaded instead, the same new document to the page and the bridge.
    async loadPageAgain() {
        await this.session.request('POST', '/refresh', {});
    }

    // A screen is taken once its entrance animations have ended (the endless ones of the
    // background excepted). WebKit captures the last frame it composited, which can lag behind
    // the document; the page is given a few frames to paint what the test has just seen in it.
    async screenshot(name) {
        await this.session.executeAsync(`
            await Promise.all(document.getAnimations()
                .filter((animation) => animation.effect?.getComputedTiming().endTime !== Infinity)
                .map((animation) => animation.finished.catch(() => {})));
            for (let frame = 0; frame < 5; ++frame) {
                await new Promise((painted) => requestAnimationFrame(painted));
            }`);
        writeFileSync(path.join(this.artifacts, `${name}.png`), await this.session.screenshot());
    }

    async exitStatus(timeout) {
        const { status } = await waitFor('the installer to exit', () => {
            const recorded = exitStatusOf(this.exitFile);
            return recorded === undefined ? null : { status: recorded };
        }, { timeout });
        return status;
    }

    // WebKitWebDriver passes the program's standard error on to the test's own, where it is read.
    output() {
        return 'the installer\'s standard error is in the test\'s';
    }

    async end() {
        await this.session.delete();
        this.driver.stop();
    }
}
