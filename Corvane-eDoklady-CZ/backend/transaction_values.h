// How requested attributes go to eDoklady and how shared values come back to the desktop
// application.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "backend/translate.h"
#include "common/logger.h"
#include "edoklady/edoklady.h"
#include "proto/Corvane-eDoklady-CZ.pb.h"
#include "verification/attributes.h"

namespace corvane {

// The presentation request: per document, every attribute whose flag is 1 or 2 (2: the
// value is retained). A flag of 0 counts as 1 for an attribute requested by default (the
// portrait).
std::vector<edoklady::ServerFlowDocumentRequest> BuildDocumentRequests(
    const TransactionRequest& request);

// One shared document as the desktop application receives it: values sanitised,
// nationality and sex translated, age flags as "1"/"0"/empty, the address split into
// three lines.
DocumentResponse ToDocumentResponse(const edoklady::TServerTransactionResult& result,
                                    const std::string& data_dir, Logger& logger);

}  // namespace corvane
