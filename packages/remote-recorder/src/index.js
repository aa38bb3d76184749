// Page recorder script; filled in with the DOM capture.
