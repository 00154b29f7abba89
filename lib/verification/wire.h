// The one conversion between the verification model (verification/model.h) and the gateway
// protocol's messages, for both programs: the desktop application's gateway client and the
// gateway's handlers. Only the edges of the two programs include this header.
//
// The protocol names each attribute's field by the table's `field` column. Every
// conversion is total: a field the model does not hold is left empty, and one the protocol
// does not carry is dropped.
#pragma once

#include "proto/Corvane-eDoklady-CZ.pb.h"
#include "verification/model.h"

namespace velmor::wire {

::TransactionRequest ToProto(const Request& request);
Request FromProto(const ::TransactionRequest& request);

// Also fills ResidentAddressLine1 to 3 with the first three comma-separated parts of the
// resident address, which the protocol carries for its peers; FromProto ignores them.
::DocumentResponse ToProto(const Document& document);
Document FromProto(const ::DocumentResponse& document);

::QRCode ToProto(const QRCode& code);
QRCode FromProto(const ::QRCode& code);

::Transaction ToProto(const Transaction& transaction);
Transaction FromProto(const ::Transaction& transaction);

}  // namespace velmor::wire
