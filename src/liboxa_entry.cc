// liboxa.so: the exports live in the application archive (engine/app); this
// unit only anchors the shared library. Loading it starts no thread and
// opens no file or socket: everything waits for InitEngine.
