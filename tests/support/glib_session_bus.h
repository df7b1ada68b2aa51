#pragma once

// GLib ends a process whose session bus closes (its shared connection exits
// on close). A test that runs libsecret in its own process and ends its own
// bus at its end calls this once that bus is its session bus, so the end of
// the bus does not end the test.
void keepProcessWhenGlibSessionBusCloses();
