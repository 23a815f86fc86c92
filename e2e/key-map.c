// A test helper for typeText in e2e/webdriver.mjs: gives every character named on the command line (as a
// Unicode code point in hex) a key of its own in the display's keyboard map, on a key that has none, and
// leaves it there. xdotool can type a character outside the map only by mapping a spare key for that one
// press and taking it back at once, and a loaded toolkit that reads the map after it was taken back
// loses the character; a key that stays mapped has nothing to lose. Characters already on a key keep it.
// Usage: key-map HEX...   (prints nothing; fails when the map has no spare key left)
#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv)
{
    Display* display = XOpenDisplay(NULL);
    if (display == NULL)
    {
        fprintf(stderr, "key-map: no display\n");
        return 1;
    }
    int low = 0;
    int high = 0;
    XDisplayKeycodes(display, &low, &high);
    int per = 0;
    KeySym* map = XGetKeyboardMapping(display, (KeyCode)low, high - low + 1, &per);
    int status = 0;
    for (int i = 1; i < argc; i++)
    {
        KeySym const wanted = 0x01000000UL | strtoul(argv[i], NULL, 16);
        int found = -1;
        int spare = -1;
        for (int code = 0; code <= high - low && found < 0; code++)
        {
            int empty = 1;
            for (int level = 0; level < per; level++)
            {
                KeySym const sym = map[code * per + level];
                if (sym == wanted)
                {
                    found = code;
                }
                if (sym != NoSymbol)
                {
                    empty = 0;
                }
            }
            if (empty && spare < 0)
            {
                spare = code;
            }
        }
        if (found >= 0)
        {
            continue;
        }
        if (spare < 0)
        {
            fprintf(stderr, "key-map: no spare key for U+%s\n", argv[i]);
            status = 1;
            continue;
        }
        // The same symbol on every level, so that no modifier state changes what the key types.
        for (int level = 0; level < per; level++)
        {
            map[spare * per + level] = wanted;
        }
        XChangeKeyboardMapping(display, low + spare, per, &map[spare * per], 1);
    }
    XSync(display, False);
    XFree(map);
    XCloseDisplay(display);
    return status;
}
