// The pages' service methods (MainService, EdokladyService) bound to what the pages may ask
// of the core: every conversion between the pages' JSON and the core's types is here.
#pragma once

#include "core/requests/requests.h"
#include "shell/bridge.h"

namespace mirvex::shell {

class DesktopShell;

// Binds every method of both services. `core` and `shell` are not owned and outlive every
// call.
void bindServices(BoundServices* services, mirvex::PageRequests* core, DesktopShell* shell);

}  // namespace mirvex::shell
