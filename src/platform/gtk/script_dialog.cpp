#include "platform/gtk/script_dialog.hpp"

#include <string>
#include <vector>

namespace platform::gtk
{
namespace
{

constexpr char const* AcceptLabel = "确定";
constexpr char const* CancelLabel = "取消";
constexpr char const* FallbackTitle = "Movuna";
// Browsers no longer show a page's own leave text, which a page could use to mislead.
constexpr char const* LeaveQuestion = "确定要离开此页面吗？页面上尚未保存的内容可能会丢失。";
// A remote page chooses the text; a longer one is cut so the dialog still fits on the screen.
constexpr glong MaxMessageChars = 2000;
constexpr glong MaxPromptChars = 10000;
// Marks our question dialogs among the window's transient ones (file choosers are others).
constexpr char const* QuestionKey = "movuna-script-question";

struct PendingQuestion
{
    WebKitScriptDialog* request = nullptr; // referenced until the dialog widget is destroyed
    GtkEntry* entry = nullptr;             // prompts only; owned by the dialog
};

std::string bounded_text(char const* text, glong limit)
{
    if (text == nullptr)
    {
        return {};
    }
    gchar* valid = g_utf8_make_valid(text, -1);
    std::string out;
    if (g_utf8_strlen(valid, -1) > limit)
    {
        out.assign(valid, g_utf8_offset_to_pointer(valid, limit));
        out += "…";
    }
    else
    {
        out = valid;
    }
    g_free(valid);
    return out;
}

void on_question_response(GtkDialog* dialog, gint response, gpointer data)
{
    auto* pending = static_cast<PendingQuestion*>(data);
    bool const accepted = response == GTK_RESPONSE_OK;
    switch (webkit_script_dialog_get_dialog_type(pending->request))
    {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
        webkit_script_dialog_confirm_set_confirmed(pending->request, accepted ? TRUE : FALSE);
        break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
        // Without a text the page's prompt() gives null, as a cancelled prompt must.
        if (accepted && pending->entry != nullptr)
        {
            webkit_script_dialog_prompt_set_text(pending->request, gtk_entry_get_text(pending->entry));
        }
        break;
    case WEBKIT_SCRIPT_DIALOG_ALERT:
        break;
    }
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

// The one place the request is given back: after an answer, or when the window took the dialog with
// it before the user answered (the page's question then ends as cancelled).
void release_question(gpointer data, GClosure*)
{
    auto* pending = static_cast<PendingQuestion*>(data);
    webkit_script_dialog_close(pending->request);
    webkit_script_dialog_unref(pending->request);
    delete pending;
}

} // namespace

void show_script_dialog(GtkWindow* parent, WebKitScriptDialog* request)
{
    WebKitScriptDialogType const type = webkit_script_dialog_get_dialog_type(request);
    std::string const message = type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM
                                    ? std::string(LeaveQuestion)
                                    : bounded_text(webkit_script_dialog_get_message(request), MaxMessageChars);
    GtkWidget* widget =
        gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                               type == WEBKIT_SCRIPT_DIALOG_ALERT || type == WEBKIT_SCRIPT_DIALOG_PROMPT ? GTK_MESSAGE_OTHER
                                                                                                         : GTK_MESSAGE_QUESTION,
                               GTK_BUTTONS_NONE, "%s", message.c_str());
    GtkDialog* dialog = GTK_DIALOG(widget);
    char const* title = parent != nullptr ? gtk_window_get_title(parent) : nullptr;
    gtk_window_set_title(GTK_WINDOW(dialog), title != nullptr && *title != '\0' ? title : FallbackTitle);
    if (type != WEBKIT_SCRIPT_DIALOG_ALERT)
    {
        gtk_dialog_add_button(dialog, CancelLabel, GTK_RESPONSE_CANCEL);
    }
    gtk_dialog_add_button(dialog, AcceptLabel, GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(dialog, GTK_RESPONSE_OK);

    auto* pending = new PendingQuestion{webkit_script_dialog_ref(request), nullptr};
    if (type == WEBKIT_SCRIPT_DIALOG_PROMPT)
    {
        pending->entry = GTK_ENTRY(gtk_entry_new());
        gtk_entry_set_text(pending->entry,
                           bounded_text(webkit_script_dialog_prompt_get_default_text(request), MaxPromptChars).c_str());
        gtk_entry_set_activates_default(pending->entry, TRUE);
        GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
        gtk_box_pack_end(GTK_BOX(area), GTK_WIDGET(pending->entry), FALSE, FALSE, 0);
        gtk_widget_show(GTK_WIDGET(pending->entry));
    }

    // Modal to its own window only: the grab covers the window's group, so the application's other
    // windows stay usable while the question is open.
    if (parent != nullptr)
    {
        if (!gtk_window_has_group(parent))
        {
            GtkWindowGroup* group = gtk_window_group_new();
            gtk_window_group_add_window(group, parent);
            g_object_unref(group);
        }
        gtk_window_group_add_window(gtk_window_get_group(parent), GTK_WINDOW(dialog));
    }
    g_object_set_data(G_OBJECT(dialog), QuestionKey, pending);
    g_signal_connect(dialog, "response", G_CALLBACK(on_question_response), pending);
    g_signal_connect_data(dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {}), pending, release_question,
                          static_cast<GConnectFlags>(0));
    gtk_window_present(GTK_WINDOW(dialog));
}

void close_script_dialogs(GtkWindow* parent)
{
    std::vector<GtkWidget*> questions;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item != nullptr; item = item->next)
    {
        GtkWindow* window = GTK_WINDOW(item->data);
        if (gtk_window_get_transient_for(window) == parent && g_object_get_data(G_OBJECT(window), QuestionKey) != nullptr)
        {
            questions.push_back(GTK_WIDGET(window));
        }
    }
    g_list_free(windows);
    for (GtkWidget* question : questions)
    {
        gtk_widget_destroy(question);
    }
}

void dismiss_script_dialog(WebKitScriptDialog* request)
{
    // Answered within the signal: WebKit completes the question when the handler returns. A prompt
    // left without a text gives null; nobody can be asked to stay, so a page may always be left.
    switch (webkit_script_dialog_get_dialog_type(request))
    {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
        webkit_script_dialog_confirm_set_confirmed(request, FALSE);
        break;
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
        webkit_script_dialog_confirm_set_confirmed(request, TRUE);
        break;
    case WEBKIT_SCRIPT_DIALOG_ALERT:
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
        break;
    }
}

} // namespace platform::gtk
