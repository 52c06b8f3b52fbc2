// The Windows installer end to end: the real vexlora-installer.exe under Wine, its page shown by
// the tests' WebView2 runtime in Chromium and driven there as a user would, installs a release
// from the S3 test server. The folder dialog is Wine's own, driven with xdotool. The scenario both
// window systems share is in scenario.mjs; what only this window shows is checked here, after the
// step that shows it. Screenshots of every screen go to artifacts/e2e-windows/.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { after, before } from 'node:test';

import { installationScenario } from './scenario.mjs';
import { WindowsDriver } from './windows.mjs';

const driver = new WindowsDriver();

before(() => driver.setUp());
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
