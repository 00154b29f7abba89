// Binds the methods of MainService and EdokladyService that the pages call.
#pragma once

#include "bridge.h"
#include "core/app.h"
#include "core/epd/epd.h"
#include "core/export/export.h"
#include "core/flow/flow.h"
#include "core/printqr/printqr.h"

namespace mirvex::shell {

class DesktopShell;

// `app` and `shell` are not owned and outlive every call.
void bindServices(BoundServices* services, mirvex::App* app, DesktopShell* shell);

// EdokladyService.ExportData (the clerk's approval export through `exporter`) and the
// settings password of MainService (PasswordSet, PasswordIsSet, PasswordCheck,
// PasswordDelete on data.dbx in the data folder). `exporter` is not owned and outlives
// every call.
void bindExportAndPassword(BoundServices* services, mirvex::App* app,
                           mirvex::ResultExport* exporter);

// The verification, the printed QR code and the display device: EdokladyService's
// StartTransaction, StartTransactionRequested, ProcessTemplate, GetNewQRCode, SaveTemplate
// and LoadTemplate, MainService's EpdGetConfig, EpdSetConfig and EpdListDevices. None of
// the three objects is owned; each outlives every call.
void bindFlowPrintAndDisplay(BoundServices* services, mirvex::Flow* flow, mirvex::PrintQR* printQR,
                             mirvex::Epd* epd);

}  // namespace mirvex::shell
