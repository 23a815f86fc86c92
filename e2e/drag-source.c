// A test helper for e2e/pickers.test.mjs: a small window at the screen's top left corner that offers
// the given URIs (or, with --text, the given text) when dragged from.
#include <gtk/gtk.h>
#include <string.h>

static char** items;
static gboolean as_text;

static void get_data(GtkWidget* w, GdkDragContext* c, GtkSelectionData* data, guint info, guint time, gpointer u)
{
    if (as_text)
        gtk_selection_data_set_text(data, items[0], -1);
    else
        gtk_selection_data_set_uris(data, items);
}

int main(int argc, char** argv)
{
    gtk_init(&argc, &argv);
    int first = 1;
    if (argc > 1 && strcmp(argv[1], "--text") == 0) { as_text = TRUE; first = 2; }
    items = argv + first;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "drag-source");
    gtk_window_set_default_size(GTK_WINDOW(window), 200, 200);
    gtk_window_move(GTK_WINDOW(window), 0, 0);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(window), box);
    GtkTargetList* targets = gtk_target_list_new(NULL, 0);
    if (as_text) gtk_target_list_add_text_targets(targets, 0); else gtk_target_list_add_uri_targets(targets, 0);
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, NULL, 0, GDK_ACTION_COPY);
    gtk_drag_source_set_target_list(box, targets);
    g_signal_connect(box, "drag-data-get", G_CALLBACK(get_data), NULL);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
