// Injected before the page's own scripts into every page served from the embedded files.
(() => {
    'use strict';
    if (window.__VEXLORA__ !== undefined) {
        return;
    }
    const channel = window.webkit.messageHandlers.vexlora;

    // Every answer is JSON text {"ok":true,"value":...} or {"ok":false,"error":"..."}; an error
    // rejects with the error string itself.
    const invoke = (command, args) =>
        channel
            .postMessage(JSON.stringify({ command: String(command), args: args === undefined ? {} : args }))
            .then((answer) => {
                const reply = JSON.parse(answer);
                if (reply.ok) {
                    return reply.value;
                }
                throw reply.error;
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

    // The native side calls this once per batch: an array of [event name, payload JSON text].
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
    Object.defineProperty(window, '__VEXLORA_DELIVER__', { value: deliver });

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
