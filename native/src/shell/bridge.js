// Injected before the page's own scripts into every page served from the embedded files.
// The messages it exchanges with the native side are described in bridge_protocol.h; only the
// way they travel differs between the system web views.
(() => {
    'use strict';
    if (window.__VEXLORA__ !== undefined) {
        return;
    }
    // Only the installer's own pages get the bridge, even if another document were loaded.
    if (`${location.protocol}//${location.host}` !== '@ORIGIN@') {
        return;
    }
    const webview = window.chrome && window.chrome.webview;
    const send = webview !== undefined
        ? (message) => webview.postMessage(JSON.stringify(message))
        : (message) => window.webkit.messageHandlers.vexlora.postMessage(JSON.stringify(message));

    // Calls waiting for their answers, by id. An error rejects with the error string itself.
    const pending = new Map();
    let nextCall = 1;
    const invoke = (command, args) => new Promise((resolve, reject) => {
        const id = nextCall++;
        pending.set(id, { resolve, reject });
        send({ id, command: String(command), args: args === undefined ? {} : args });
    });

    const listeners = new Map();
    let nextListener = 1;

    const removeListener = (event, id) => {
        const handlers = listeners.get(event);
        if (handlers !== undefined) {
            handlers.delete(id);
        }
    };

    const listen = (event, handler) => {
        const name = String(event);
        const id = nextListener++;
        if (!listeners.has(name)) {
            listeners.set(name, new Map());
        }
        // Registered at once so that no event sent after this call is missed.
        listeners.get(name).set(id, handler);
        return invoke('plugin:event|listen', { event: name }).then(
            () => () => removeListener(name, id),
            (error) => {
                removeListener(name, id);
                throw error;
            });
    };

    // One batch of events: an array of [event name, payload JSON text].
    const deliver = (batch) => {
        for (const [event, payloadText] of batch) {
            const handlers = listeners.get(event);
            if (handlers === undefined || handlers.size === 0) {
                continue;
            }
            // A bad payload or a failing handler must not cost the rest of the batch.
            let payload;
            try {
                payload = JSON.parse(payloadText);
            } catch (error) {
                console.error(`event ${event}: payload is not JSON`, error);
                continue;
            }
            for (const handler of [...handlers.values()]) {
                try {
                    handler({ event, payload });
                } catch (error) {
                    console.error(error);
                }
            }
        }
    };

    const receive = (message) => {
        if (message.batch !== undefined) {
            try {
                deliver(message.events);
            } finally {
                // Asks for the next batch once this one has been handed out.
                send({ delivered: message.batch });
            }
            return;
        }
        const call = pending.get(message.id);
        if (call === undefined) {
            return;
        }
        pending.delete(message.id);
        if (message.ok) {
            call.resolve(message.value);
        } else {
            call.reject(message.error);
        }
    };
    if (webview !== undefined) {
        webview.addEventListener('message', (event) => receive(event.data));
    } else {
        Object.defineProperty(window, '__VEXLORA_RECEIVE__', { value: receive });
    }

    const bridge = {
        core: Object.freeze({ invoke }),
        event: Object.freeze({ listen }),
        dialog: Object.freeze({
            open: (options) => invoke('plugin:dialog|open', options === undefined ? {} : options),
        }),
        path: Object.freeze({ homeDir: () => invoke('plugin:path|home_dir') }),
        os: Object.freeze({ platform: '@PLATFORM@' }),
    };
    Object.defineProperty(window, '__VEXLORA__', { value: Object.freeze(bridge), enumerable: true });
})();
