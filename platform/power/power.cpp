// power.cpp - the sleep inhibitor over logind (see power.h).
#include "platform/power/power.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

namespace {
// The lock's own descriptor, or -1 while none is held; it outlives the bus connection, and closing
// it is what ends the inhibitor.
int g_inhibitFd = -1;
}  // namespace

void PowerInhibitSleep(bool on) {
  if (!on) {
    if (g_inhibitFd >= 0) close(g_inhibitFd);
    g_inhibitFd = -1;
    return;
  }
  if (g_inhibitFd >= 0 || access("/run/dbus/system_bus_socket", F_OK) != 0) return;
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  if (sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                         "org.freedesktop.login1.Manager", "Inhibit", &error, &reply, "ssss",
                         "idle", "ZUVABOX", "dialog handling is running", "block") >= 0) {
    int fd = -1;
    // The descriptor read with "h" still belongs to the reply, which is released below, so a
    // duplicate is kept; the 3 keeps it clear of the standard streams.
    if (sd_bus_message_read(reply, "h", &fd) >= 0 && fd >= 0) g_inhibitFd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
}
