// How requested attributes go to eDoklady and how shared values come back to the desktop
// application.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Corvane-eDoklady-CZ.pb.h"
#include "backend/translate.h"
#include "edoklady/edoklady.h"
#include "common/logger.h"

namespace corvane {

// The attribute fields shared by DocumentRequest and DocumentResponse, in the order in
// which they are requested, with the attribute names eDoklady uses.
struct AttributeField {
  const char* field;      // field name in both messages
  const char* attribute;  // eDoklady attribute name
};
const std::vector<AttributeField>& AttributeFields();

// The presentation request: per document, every attribute whose flag is 1 or 2 (2: the
// value is retained). A portrait flag of 0 counts as 1.
std::vector<edoklady::ServerFlowDocumentRequest> BuildDocumentRequests(
    const TransactionRequest& request);

// One shared document as the desktop application receives it: values sanitised,
// nationality and sex translated, age flags as "1"/"0"/empty, the address split into
// three lines.
DocumentResponse ToDocumentResponse(const edoklady::TServerTransactionResult& result,
                                    const std::string& data_dir, Logger& logger);

}  // namespace corvane
