#pragma once

// Every top-level window the X server maps on its root, counted from the server's own notifications. Kept apart because Xlib's macros clash with ordinary C++ names.

#include <memory>

namespace test_support
{

class MapWatch
{
  public:
    // Main thread, after the toolkit opened its display.
    MapWatch();
    ~MapWatch();
    MapWatch(MapWatch const&) = delete;
    MapWatch& operator=(MapWatch const&) = delete;

    // Top-level windows mapped on the root since the watch began. Main thread only.
    [[nodiscard]] int mapped() const;
    // Top-level windows the X server shows now. Main thread only.
    [[nodiscard]] int viewable() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace test_support
