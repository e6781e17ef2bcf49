/*
 * Turns logind's sleep and shutdown signals on the system bus into calls of the suspend, resume
 * and shutdown handlers. The watch owns its bus reference and subscription, and both end when it
 * is destroyed.
 */
#include "desktop/shell/logind_power_linux.h"

#include <gio/gio.h>

#include "internal/runtime/format.h"
#include "internal/runtime/result.h"

namespace velora {

namespace {

class GdbusLogindPowerWatch final : public LogindPowerWatch {
 public:
  GdbusLogindPowerWatch(GDBusConnection* bus, LogindPowerHandlers handlers)
      : bus_(bus), handlers_(std::move(handlers)) {
    // The null member subscribes to every signal of the manager, so onSignal has to filter by
    // name. `this` is passed as a raw pointer, so the object must not move.
    subscription_ = g_dbus_connection_signal_subscribe(
        bus_, "org.freedesktop.login1", "org.freedesktop.login1.Manager", nullptr, "/org/freedesktop/login1",
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &GdbusLogindPowerWatch::onSignal, this, nullptr);
  }
  ~GdbusLogindPowerWatch() override {
    // Unsubscribes while the bus reference is still held, since the call needs the connection.
    g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    g_object_unref(bus_);
  }

 private:
  static void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                       GVariant* parameters, gpointer data) {
    auto* self = static_cast<GdbusLogindPowerWatch*>(data);
    // Other manager signals carry different arguments, and reading those as one boolean would be
    // invalid.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    gboolean start = FALSE;
    g_variant_get(parameters, "(b)", &start);
    const std::string_view name(signal);
    // True comes before sleep and false after waking. A shutdown signal with false is ignored.
    if (name == "PrepareForSleep") {
      const auto& handler = start ? self->handlers_.suspend : self->handlers_.resume;
      if (handler) handler();
    } else if (name == "PrepareForShutdown" && start && self->handlers_.shutdown) {
      self->handlers_.shutdown();
    }
  }

  GDBusConnection* bus_;
  const LogindPowerHandlers handlers_;
  guint subscription_ = 0;
};

}  // namespace

Result<std::unique_ptr<LogindPowerWatch>> WatchLogindPower(LogindPowerHandlers handlers) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
  if (!bus) {
    // Copies the message into the Error before g_clear_error frees it.
    Error e = Error::New(Sprintf("system bus: %s", err ? err->message : "unavailable"));
    g_clear_error(&err);
    return e;
  }
  return std::unique_ptr<LogindPowerWatch>(new GdbusLogindPowerWatch(bus, std::move(handlers)));
}

}  // namespace velora
