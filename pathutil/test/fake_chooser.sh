#!/bin/sh
# Folder chooser for tests: writes its arguments (one a line) to $FAKE_CHOOSER_LOG, prints
# $FAKE_CHOOSER_REPLY when it is set and exits with $FAKE_CHOOSER_STATUS (default 0).
if [ -n "$FAKE_CHOOSER_LOG" ]; then printf '%s\n' "$@" > "$FAKE_CHOOSER_LOG"; fi
if [ -n "${FAKE_CHOOSER_REPLY+set}" ]; then printf '%s\n' "$FAKE_CHOOSER_REPLY"; fi
exit "${FAKE_CHOOSER_STATUS:-0}"
