/* The desktop's clipboard for the end-to-end tests, under the test's X display:
 *
 *   clipboard_tool set TEXT   owns the clipboard with TEXT, says "ready" on
 *                             standard output, and keeps it until another
 *                             program takes it (then says "taken") or 10
 *                             minutes have passed;
 *   clipboard_tool get        prints the clipboard's text (nothing when it
 *                             holds none) and ends. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>

static void owner_changed(GtkClipboard *clipboard, GdkEvent *event, gpointer data) {
  (void)clipboard;
  (void)data;
  GdkEventOwnerChange *change = (GdkEventOwnerChange *)event;
  if (change->owner == NULL) return; /* our own claim shows as no foreign owner */
  printf("taken\n");
  fflush(stdout);
  gtk_main_quit();
}

static gboolean give_up(gpointer data) {
  (void)data;
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

int main(int argc, char **argv) {
  if (!gtk_init_check(&argc, &argv)) {
    fprintf(stderr, "no display\n");
    return 2;
  }
  GtkClipboard *clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (argc == 3 && strcmp(argv[1], "set") == 0) {
    gtk_clipboard_set_text(clipboard, argv[2], -1);
    /* Once the claim is made, another owner shows up only when taken. */
    while (gtk_events_pending()) gtk_main_iteration();
    g_signal_connect(clipboard, "owner-change", G_CALLBACK(owner_changed), NULL);
    printf("ready\n");
    fflush(stdout);
    g_timeout_add_seconds(600, give_up, NULL);
    gtk_main();
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "get") == 0) {
    gchar *text = gtk_clipboard_wait_for_text(clipboard);
    if (text) fputs(text, stdout);
    g_free(text);
    return 0;
  }
  fprintf(stderr, "usage: clipboard_tool set TEXT | get\n");
  return 2;
}
