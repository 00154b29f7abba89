// The conversions between the gateway protocol's messages and the plain types of
// core/gateway/calls.h. Only for the gateway folder and the tests that check the protocol's
// bytes.
#pragma once

#include <string>

#include "core/config.h"
#include "core/gateway/calls.h"
#include "proto/Corvane-eDoklady-CZ.pb.h"

namespace mirvex {

// The request for one dataset: ClientID and one DocumentRequest with the attribute modes.
TransactionRequest requestFromDataset(const std::string& clientID, const tCZDataset& dataset);

// The attribute values of one answered document.
GatewayDocument documentFromProto(const DocumentResponse& document);

GatewayTransaction transactionFromProto(const Transaction& transaction);

}  // namespace mirvex
