// Viewer-protocol schemas; filled in with the DOM capture.
