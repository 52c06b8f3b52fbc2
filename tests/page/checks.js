'use strict';

// Accessibility checks on a Playwright page, shared by the page tests and the Windows window's
// end-to-end test (whose page Playwright reaches in the tests' WebView2 runtime): the
// accessibility tree, axe-core, and contrast measured on the pixels of screenshots.

const fs = require('node:fs');
const path = require('node:path');
const { contrast, decodePng, over, pixelAt } = require('./pixels');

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

// Every visible text of the screen: its element, how its colour is given, and the boxes of its
// characters within what is visible of it.
function collectTexts() {
    const texts = [];
    const visibleBox = (element, rect) => {
        let box = { left: rect.left, top: rect.top, right: rect.right, bottom: rect.bottom };
        for (let parent = element; parent; parent = parent.parentElement) {
            const style = getComputedStyle(parent);
            if (style.overflowX !== 'visible' || style.overflowY !== 'visible' || parent.tagName === 'INPUT') {
                const clip = parent.getBoundingClientRect();
                box = {
                    left: Math.max(box.left, clip.left),
                    top: Math.max(box.top, clip.top),
                    right: Math.min(box.right, clip.right),
                    bottom: Math.min(box.bottom, clip.bottom),
                };
            }
        }
        box.left = Math.max(0, Math.floor(box.left));
        box.top = Math.max(0, Math.floor(box.top));
        box.right = Math.min(innerWidth, Math.ceil(box.right));
        box.bottom = Math.min(innerHeight, Math.ceil(box.bottom));
        return box.right > box.left && box.bottom > box.top ? box : null;
    };
    const opacityOf = (element) => {
        let opacity = 1;
        for (let node = element; node; node = node.parentElement) {
            opacity *= Number(getComputedStyle(node).opacity);
        }
        return opacity;
    };
    const colourOf = (style) => {
        const [r, g, b, a = 1] = style.match(/[\d.]+/g).map(Number);
        return { rgb: [r, g, b], alpha: a };
    };
    const onTop = (element, box) => {
        const hit = document.elementFromPoint((box.left + box.right) / 2, (box.top + box.bottom) / 2);
        return hit !== null && (element.contains(hit) || hit.contains(element));
    };
    const add = (element, text, rects, colourStyle) => {
        const boxes = rects.map((rect) => visibleBox(element, rect)).filter(Boolean);
        const size = element.getBoundingClientRect();
        // Texts for screen readers only are drawn nowhere.
        if (size.width <= 1 && size.height <= 1) {
            return;
        }
        if (boxes.length === 0 || !element.checkVisibility({ visibilityProperty: true }) || !onTop(element, boxes[0])) {
            return;
        }
        const style = getComputedStyle(element);
        const gradient = style.webkitBackgroundClip === 'text' || style.backgroundClip === 'text';
        const { rgb, alpha } = colourOf(colourStyle);
        const name = element.id ? `#${element.id}` : `${element.tagName.toLowerCase()}.${[...element.classList].join('.')}`;
        texts.push({ name, text: text.trim().slice(0, 40), boxes, gradient, rgb, alpha: alpha * opacityOf(element) });
    };

    for (const element of document.querySelectorAll('body *')) {
        if (element.tagName === 'INPUT') {
            const placeholder = element.value === '';
            const style = getComputedStyle(element, placeholder ? '::placeholder' : null);
            const rect = element.getBoundingClientRect();
            const inner = { left: rect.left + 16, right: rect.right - 16, top: rect.top + 10, bottom: rect.bottom - 10 };
            add(element, placeholder ? element.placeholder : element.value, [inner], style.color);
            continue;
        }
        for (const node of element.childNodes) {
            if (node.nodeType !== Node.TEXT_NODE || node.textContent.trim() === '') {
                continue;
            }
            const range = document.createRange();
            range.selectNodeContents(node);
            const style = getComputedStyle(element);
            const fill = style.webkitTextFillColor && style.webkitTextFillColor !== style.color ? style.webkitTextFillColor : style.color;
            add(element, node.textContent, [...range.getClientRects()], fill);
        }
    }
    return texts;
}

// The lowest contrast of each text against what is drawn under each of its glyph pixels: the page
// as it is, then without any text (the background), then with gradient-filled letters turned
// into whole gradient boxes (the colour each glyph pixel has).
async function measureContrast(page) {
    const texts = await page.evaluate(collectTexts);
    const shot = async () => decodePng(await page.screenshot({ animations: 'disabled', caret: 'hide' }));
    const drawn = await shot();
    const hide = await page.addStyleTag({
        content: `*, *::placeholder { color: transparent !important; -webkit-text-fill-color: transparent !important;
            text-shadow: none !important; }
            [data-text-fill] { background-image: none !important; }`,
    });
    await page.evaluate(() => {
        for (const element of document.querySelectorAll('body *')) {
            if (getComputedStyle(element).webkitBackgroundClip === 'text') {
                element.dataset.textFill = '';
            }
        }
    });
    const background = await shot();
    await hide.evaluate((style) => style.remove());
    const unclip = await page.addStyleTag({
        content: '[data-text-fill] { -webkit-background-clip: border-box !important; background-clip: border-box !important; }',
    });
    const gradients = await shot();
    await unclip.evaluate((style) => style.remove());

    return texts.map((text) => {
        let lowest = Infinity;
        let glyphPixels = 0;
        for (const box of text.boxes) {
            for (let y = box.top; y < box.bottom; y += 1) {
                for (let x = box.left; x < box.right; x += 1) {
                    const shown = pixelAt(drawn, x, y);
                    const under = pixelAt(background, x, y);
                    if (Math.max(...shown.map((channel, i) => Math.abs(channel - under[i]))) < 24) {
                        continue;
                    }
                    glyphPixels += 1;
                    const colour = text.gradient ? pixelAt(gradients, x, y) : over(text.rgb, text.alpha, under);
                    lowest = Math.min(lowest, contrast(colour, under));
                }
            }
        }
        return { name: text.name, text: text.text, glyphPixels, contrast: lowest };
    });
}

module.exports = { accessibleNode, barContrast, edgeContrast, measureContrast, runAxe, runningAnimations };
