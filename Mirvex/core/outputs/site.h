// The site's outputs, built in one place from the objects the program has made: a new output
// is one file of its own and one line in the table of site.cpp.
#pragma once

#include "core/app.h"
#include "core/outputs/output.h"

namespace mirvex {

class Epd;

// What the outputs are built from; none owned, each outlives the outputs. A null member
// leaves out the outputs that need it (no `epd`: no display).
struct SiteParts {
  App* app = nullptr;
  Epd* epd = nullptr;
};

// Every registered output whose parts are there, in registration order: the HTTP export,
// the export files, the external program, the e-paper display. Each decides from the
// configuration at every event whether it acts.
Outputs siteOutputs(const SiteParts& parts);

}  // namespace mirvex
