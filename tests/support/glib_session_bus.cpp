/*
 * Clears exit-on-close on the connection GLib shares across the process; without a bus it does
 * nothing.
 */
#include "support/glib_session_bus.h"

#include <gio/gio.h>

void keepProcessWhenGlibSessionBusCloses()
{
    GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus)
        return;
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    g_object_unref(bus);
}
