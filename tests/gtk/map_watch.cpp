/*
 * Counts windows shown on the X display in two ways: an event filter adds up map notifications as
 * the toolkit's event loop receives them, and a query of the root's children tells what is visible
 * now. Both leave out override-redirect windows.
 */
#include "gtk/map_watch.hpp"

#include <gdk/gdkx.h>
#include <X11/Xlib.h>

namespace test_support
{

struct MapWatch::State
{
    Display* display = nullptr;
    int mapped = 0;
};

namespace
{

GdkFilterReturn on_event(GdkXEvent* raw, GdkEvent*, gpointer data)
{
    if (static_cast<XEvent*>(raw)->type == MapNotify)
    {
        // WebKit maps a 1x1 override-redirect window of its own for compositing; no toplevel is one.
        if (!static_cast<XEvent*>(raw)->xmap.override_redirect)
        {
            ++*static_cast<int*>(data);
        }
    }
    return GDK_FILTER_CONTINUE;
}

} // namespace

MapWatch::MapWatch() : state_(std::make_unique<State>())
{
    state_->display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    Window const root = DefaultRootWindow(state_->display);
    XWindowAttributes attributes{};
    XGetWindowAttributes(state_->display, root, &attributes);
    // XSelectInput replaces this client's whole mask on the root, so the events already selected
    // there are kept by or-ing them in.
    XSelectInput(state_->display, root, attributes.your_event_mask | SubstructureNotifyMask);
    // A null window makes the filter see events of all windows; the destructor must pass the same
    // function and pointer to remove it.
    gdk_window_add_filter(nullptr, on_event, &state_->mapped);
}

MapWatch::~MapWatch()
{
    gdk_window_remove_filter(nullptr, on_event, &state_->mapped);
}

int MapWatch::mapped() const
{
    return state_->mapped;
}

int MapWatch::viewable() const
{
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    int shown = 0;
    if (XQueryTree(state_->display, DefaultRootWindow(state_->display), &root, &parent, &children, &count) != 0)
    {
        for (unsigned i = 0; i < count; ++i)
        {
            XWindowAttributes attributes{};
            if (XGetWindowAttributes(state_->display, children[i], &attributes) != 0 && attributes.map_state == IsViewable &&
                !attributes.override_redirect)
            {
                ++shown;
            }
        }
        XFree(children);
    }
    return shown;
}

} // namespace test_support
