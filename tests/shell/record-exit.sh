#!/bin/sh
# Runs the installer as WebKitWebDriver asks and writes its exit status to $VEXLORA_EXIT_FILE.
"$VEXLORA_INSTALLER" "$@"
status=$?
echo "$status" > "$VEXLORA_EXIT_FILE"
exit "$status"
