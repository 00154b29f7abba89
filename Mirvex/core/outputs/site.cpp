#include "core/outputs/site.h"

#include <memory>

#include "core/epd/display_output.h"
#include "core/export/export.h"

namespace mirvex {
namespace {

struct Registration {
  Route route;
  // The output, or nullptr when a part it needs is missing.
  std::unique_ptr<Output> (*make)(const SiteParts& parts);
};

template <typename T>
std::unique_ptr<Output> withApp(const SiteParts& p) {
  return p.app != nullptr ? std::make_unique<T>(p.app) : nullptr;
}

// One line per output, in the order each route hears them.
constexpr Registration kRegistrations[] = {
    {Route::kReceiver, withApp<HttpExport>},
    {Route::kFiles, withApp<FileExport>},
    {Route::kFiles,
     [](const SiteParts&) -> std::unique_ptr<Output> {
       return std::make_unique<ExternalProgram>();
     }},
    {Route::kDevice,
     [](const SiteParts& p) -> std::unique_ptr<Output> {
       return p.epd != nullptr ? std::make_unique<EpdDisplay>(p.epd) : nullptr;
     }},
};

}  // namespace

Outputs siteOutputs(const SiteParts& parts) {
  Outputs outputs;
  for (const Registration& r : kRegistrations) {
    if (std::unique_ptr<Output> output = r.make(parts)) outputs.add(r.route, std::move(output));
  }
  return outputs;
}

}  // namespace mirvex
