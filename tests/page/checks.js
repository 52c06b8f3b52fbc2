'use strict';

// Accessibility checks on a Playwright page, shared by the page tests and the Windows window's
// end-to-end test (whose page Playwright reaches in the tests' WebView2 runtime).

const fs = require('node:fs');
const path = require('node:path');
const { contrast, pixelAt } = require('./pixels');

const AXE_SOURCE = path.join(__dirname, '..', '..', 'node_modules', 'axe-core', 'axe.min.js');
const AXE_TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa', 'best-practice'];

// What Chromium tells assistive technology about the element `selector`: its role, name, value,
// whether it is left out, and its live and range properties.
async function accessibleNode(page, selector) {
    const cdp = await page.context().newCDPSession(page);
    try {
        const { root } = await cdp.send('DOM.getDocument', { depth: 0 });
        const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector });
        if (!nodeId) {
            throw new Error(`no element ${selector}`);
        }
        const { nodes } = await cdp.send('Accessibility.getPartialAXTree', { nodeId, fetchRelatives: false });
        const node = nodes[0];
        // Chromium leaves valuetext empty here; the page's own attribute is read instead.
        const properties = Object.fromEntries((node.properties ?? [])
            .filter((p) => ['live', 'valuemin', 'valuemax'].includes(p.name))
            .map((p) => [p.name, p.value.value]));
        const valueText = await page.$eval(selector, (element) => element.getAttribute('aria-valuetext'));
        if (valueText !== null) {
            properties.valuetext = valueText;
        }
        return { role: node.role?.value, name: node.name?.value, value: node.value?.value, ignored: node.ignored, properties };
    } finally {
        await cdp.detach();
    }
}

// axe-core's WCAG 2.2 AA and best-practice rules on the page as it is: the violations (rule and
// elements) and the rules it could not decide. `tick` moves a paused clock on, as axe waits on
// timers of its own. Evaluated rather than added as a script, so a page's content security
// policy does not stop it.
async function runAxe(page, tick = async () => {}) {
    await page.evaluate(fs.readFileSync(AXE_SOURCE, 'utf8'));
    let done = false;
    const result = page.evaluate((tags) =>
        window.axe.run(document, { runOnly: { type: 'tag', values: tags } }).then((results) => ({
            violations: results.violations.map((v) => ({ id: v.id, nodes: v.nodes.map((n) => n.target.join(' ')) })),
            incomplete: results.incomplete.map((v) => v.id),
        })), AXE_TAGS).finally(() => {
        done = true;
    });
    while (!done) {
        await tick();
        await new Promise((resolve) => setTimeout(resolve, 10));
    }
    return result;
}

// The pixels across the middle of a bar: those of its fill (left of `percent`) against those of
// its track.
function barContrast(image, box, percent) {
    const y = Math.round(box.y + box.height / 2);
    const split = box.x + (box.width * percent) / 100;
    const fill = pixelAt(image, Math.round(box.x + (split - box.x) / 2), y);
    const track = pixelAt(image, Math.round(split + (box.x + box.width - split) / 2), y);
    return contrast(fill, track);
}

// The pixels on a control's left edge against those just outside it.
function edgeContrast(image, box) {
    const y = Math.round(box.y + box.height / 2);
    const inside = pixelAt(image, Math.round(box.x) + 1, y);
    const outside = pixelAt(image, Math.round(box.x) - 3, y);
    return contrast(inside, outside);
}

// The animations and transitions that run on the page now.
function runningAnimations(page) {
    return page.evaluate(() =>
        document.getAnimations().map((animation) => animation.animationName ?? animation.transitionProperty));
}

module.exports = { accessibleNode, barContrast, edgeContrast, runAxe, runningAnimations };
