/* Every Secret Service client function the program calls (the session's keychain, */
/* app/session/src/LibsecretBackend.cpp), bound at its first call: see LazyTrampolines.h. GLib itself is */
/* linked as usual (Qt has loaded it already); GIO and GObject come with libsecret. A call to a function */
/* missing here fails the link, as every binary that calls them is linked with --no-undefined. */
#include "LazyTrampolines.h"

KIVO_LAZY_LIBRARY(secret, KIVO_SONAME_secret_1, "keychain library")
KIVO_LAZY_LIBRARY(gio, KIVO_SONAME_gio_2_0, "keychain library")
KIVO_LAZY_LIBRARY(gobject, KIVO_SONAME_gobject_2_0, "keychain library")

KIVO_LAZY_FUNCTION(secret, secret_error_get_quark)
KIVO_LAZY_FUNCTION(secret, secret_item_get_locked)
KIVO_LAZY_FUNCTION(secret, secret_item_get_secret)
KIVO_LAZY_FUNCTION(secret, secret_item_set_secret_sync)
KIVO_LAZY_FUNCTION(secret, secret_password_lookupv_binary_sync)
KIVO_LAZY_FUNCTION(secret, secret_password_storev_binary_sync)
KIVO_LAZY_FUNCTION(secret, secret_service_search_sync)
KIVO_LAZY_FUNCTION(secret, secret_value_get)
KIVO_LAZY_FUNCTION(secret, secret_value_new)
KIVO_LAZY_FUNCTION(secret, secret_value_unref)

KIVO_LAZY_FUNCTION(gio, g_cancellable_cancel)
KIVO_LAZY_FUNCTION(gio, g_cancellable_new)
KIVO_LAZY_FUNCTION(gio, g_dbus_error_quark)
KIVO_LAZY_FUNCTION(gio, g_io_error_quark)

KIVO_LAZY_FUNCTION(gobject, g_object_unref)

/* Called by media/lazy/tests only: the one call that shows the list reaches the library. */
KIVO_LAZY_FUNCTION(secret, secret_get_schema)

KIVO_LAZY_END
