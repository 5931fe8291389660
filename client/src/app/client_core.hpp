// The client's own functions as the window's callbacks.
#pragma once

#include "app/window.hpp"

namespace ambrell {

// API_PORT, start_direct_forwarder, the command handler and exit_system, with page commands
// handed from the web-view host to the command handler.
WindowCallbacks client_core();

}  // namespace ambrell
