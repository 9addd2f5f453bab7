/* A bare WebKitGTK program for comparison with the shell: one window, one web
 * view, one script message handler that answers each message, and the same
 * test certificate accepted for the loopback page. Usage:
 *   bare_webview URL CERT.pem */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static gboolean on_message(WebKitUserContentManager *m, JSCValue *value,
                           WebKitScriptMessageReply *reply, gpointer data) {
  (void)m;
  (void)value;
  (void)data;
  JSCValue *answer = jsc_value_new_string(jsc_value_get_context(value), "{\"ok\":null}");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

int main(int argc, char **argv) {
  if (argc < 3) return 2;
  gtk_init(&argc, &argv);
  gchar *data_dir = g_build_filename(g_get_user_data_dir(), "bare-webview", NULL);
  WebKitWebsiteDataManager *dm = webkit_website_data_manager_new(
      "base-data-directory", data_dir, "base-cache-directory", data_dir, NULL);
  WebKitWebContext *ctx = webkit_web_context_new_with_website_data_manager(dm);
  GTlsCertificate *cert = g_tls_certificate_new_from_file(argv[2], NULL);
  /* The web app's origin, and the other origin a bench page frames. */
  if (cert) webkit_web_context_allow_tls_certificate_for_host(ctx, cert, "localhost");
  if (cert) webkit_web_context_allow_tls_certificate_for_host(ctx, cert, "127.0.0.1");
  WebKitUserContentManager *ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "bare", NULL);
  g_signal_connect(ucm, "script-message-with-reply-received::bare", G_CALLBACK(on_message), NULL);
  GtkWidget *win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 1280, 800);
  gtk_window_maximize(GTK_WINDOW(win));
  GtkWidget *view = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, NULL));
  gtk_container_add(GTK_CONTAINER(win), view);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(win);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_main();
  return 0;
}
