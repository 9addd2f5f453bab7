/* A file manager on the session bus for tests: it owns
 * org.freedesktop.FileManager1, writes one line for each call it gets to
 * LOG ("MS ShowItems URI...", MS the wall clock in milliseconds since the
 * epoch), and answers each call after DELAY_MS, or never
 * when DELAY_MS is "hold" (it keeps the call open, as a hung file manager
 * does). It prints "ready" once it owns its name, so a test starts only
 * then.
 *
 * Usage: fake_file_manager LOG DELAY_MS|hold */
#include <gio/gio.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char *log_path;
static gint delay_ms = -1; /* -1: hold */
static GPtrArray *held;

static const char introspection[] =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' "
    "direction='in'/></method>"
    "<method name='ShowFolders'><arg type='as' direction='in'/><arg type='s' "
    "direction='in'/></method>"
    "<method name='ShowItemProperties'><arg type='as' direction='in'/>"
    "<arg type='s' direction='in'/></method>"
    "</interface></node>";

static gboolean answer(gpointer data) {
  g_dbus_method_invocation_return_value(G_DBUS_METHOD_INVOCATION(data), NULL);
  return G_SOURCE_REMOVE;
}

static void on_call(GDBusConnection *bus, const gchar *sender, const gchar *path,
                    const gchar *iface, const gchar *method, GVariant *params,
                    GDBusMethodInvocation *invocation, gpointer data) {
  (void)bus;
  (void)sender;
  (void)path;
  (void)iface;
  (void)data;
  FILE *f = fopen(log_path, "a");
  if (f) {
    fprintf(f, "%lld %s", (long long)(g_get_real_time() / 1000), method);
    GVariantIter *uris = NULL;
    const gchar *uri = NULL;
    g_variant_get(params, "(as&s)", &uris, NULL);
    while (g_variant_iter_next(uris, "&s", &uri)) fprintf(f, " %s", uri);
    g_variant_iter_free(uris);
    fputc('\n', f);
    fclose(f);
  }
  if (delay_ms < 0) {
    g_ptr_array_add(held, g_object_ref(invocation));
  } else {
    g_timeout_add((guint)delay_ms, answer, invocation);
  }
}

static const GDBusInterfaceVTable vtable = {on_call, NULL, NULL, {0}};

static void on_bus(GDBusConnection *bus, const gchar *name, gpointer data) {
  (void)name;
  GDBusNodeInfo *info = data;
  GError *err = NULL;
  if (!g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[0],
                                         &vtable, NULL, NULL, &err)) {
    fprintf(stderr, "fake_file_manager: %s\n", err->message);
    exit(1);
  }
}

static void on_name(GDBusConnection *bus, const gchar *name, gpointer data) {
  (void)bus;
  (void)name;
  (void)data;
  puts("ready");
  fflush(stdout);
}

static void on_lost(GDBusConnection *bus, const gchar *name, gpointer data) {
  (void)bus;
  (void)data;
  fprintf(stderr, "fake_file_manager: cannot own %s\n", name);
  exit(1);
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: fake_file_manager LOG DELAY_MS|hold\n");
    return 2;
  }
  log_path = argv[1];
  if (strcmp(argv[2], "hold") != 0) delay_ms = atoi(argv[2]);
  held = g_ptr_array_new_with_free_func(g_object_unref);
  GDBusNodeInfo *info = g_dbus_node_info_new_for_xml(introspection, NULL);
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
                 on_bus, on_name, on_lost, info, NULL);
  g_main_loop_run(g_main_loop_new(NULL, FALSE));
  return 0;
}
