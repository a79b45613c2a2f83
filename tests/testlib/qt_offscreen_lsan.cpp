// Qt's offscreen platform keeps its screen object past the application's end.
// Linked into the Qt programs that run headless, so that the sanitizer build
// excuses that one object and nothing else of Qt's or ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libqoffscreen.so\n"; }
