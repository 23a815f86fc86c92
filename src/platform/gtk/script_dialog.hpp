#pragma once

// A page's alert, confirm, prompt and before-unload question shown as the desktop's own message
// dialog: titled like the window that asked, with Chinese buttons, the page's text as its message, and
// modal to that window only.
//
// Threading contract: main thread only, from the web view's "script-dialog" signal.
//
// Lifetime: the WebKit dialog is referenced while the question is open and answered, closed and
// released exactly once, when the user answers or when the question's window goes away first (the
// page then gets the cancelling answer).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace platform::gtk
{

// Shows the question for `request` over `parent` and returns at once; the answer reaches the page
// when the user gives it.
void show_script_dialog(GtkWindow* parent, WebKitScriptDialog* request);

// Ends the questions open over `parent` as cancelled and takes their dialogs away: a modal question
// would otherwise hold back the close the application asked for.
void close_script_dialogs(GtkWindow* parent);

// Answers `request` at once as a dismissed question, without anything on screen (windows the user
// never sees).
void dismiss_script_dialog(WebKitScriptDialog* request);

} // namespace platform::gtk
