// The window states on X11, over Qt's own connection to the X server.
#include <xcb/xcb.h>

#include <QGuiApplication>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "shell/window_state.h"

namespace mirvex::shell {

void addSkipTaskbarState(WId window) {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return;
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  xcb_connection_t* connection = x11 != nullptr ? x11->connection() : nullptr;
  if (connection == nullptr) return;
  auto intern = [connection](std::string_view name) {
    // The reply is allocated by xcb with malloc and belongs to the caller, hence the std::free
    // deleter. The 0 passed for only_if_exists has the server create an atom that nobody has named
    // yet.
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(
            connection,
            xcb_intern_atom(connection, 0, static_cast<uint16_t>(name.size()), name.data()),
            nullptr),
        &std::free);
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  };
  const xcb_atom_t state = intern("_NET_WM_STATE");
  const xcb_atom_t skip = intern("_NET_WM_STATE_SKIP_TASKBAR");
  if (state == XCB_ATOM_NONE || skip == XCB_ATOM_NONE) return;
  const auto id = static_cast<xcb_window_t>(window);
  std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> current(
      xcb_get_property_reply(
          connection, xcb_get_property(connection, 0, id, state, XCB_ATOM_ATOM, 0, 1024), nullptr),
      &std::free);
  // A window without the property answers with type None and format 0, so it skips this block and
  // gets its first state below.
  if (current && current->type == XCB_ATOM_ATOM && current->format == 32) {
    const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(current.get()));
    // The length is in bytes and an atom takes 4 of them: 8 bytes are 2 atoms.
    const int count = xcb_get_property_value_length(current.get()) / 4;
    if (std::find(atoms, atoms + count, skip) != atoms + count) return;
  }
  // Appending keeps the states that are already there. xcb only queues the request, so the flush
  // is what sends it.
  xcb_change_property(connection, XCB_PROP_MODE_APPEND, id, state, XCB_ATOM_ATOM, 32, 1, &skip);
  xcb_flush(connection);
}

}  // namespace mirvex::shell
