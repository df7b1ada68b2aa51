#pragma once

#include <functional>

class MyApp;

// The process as main runs it: the logging filter, the GUI toolkit, the
// session holder and the application root with its window, then the event
// loop until the application quits. onShown runs once the window is built,
// before the event loop starts (the first-frame benchmark listens there).
int runPalimo(int &argc, char **argv, const std::function<void(MyApp &)> &onShown = {});
