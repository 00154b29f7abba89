// Binds the methods of MainService and EdokladyService that the pages call.
#pragma once

#include "bridge.h"
#include "core/app.h"

namespace mirvex::shell {

class DesktopShell;

// `app` and `shell` are not owned and outlive every call.
void bindServices(BoundServices* services, mirvex::App* app, DesktopShell* shell);

}  // namespace mirvex::shell
