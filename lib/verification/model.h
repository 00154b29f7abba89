// What both programs carry for one verification, in plain values: the request the desktop
// application makes, the gateway's view of the transaction, and the documents the citizen
// shared. The attributes of a document are indexed by the attribute table
// (verification/attributes.h); nothing here knows the wire protocol, which
// verification/wire.h converts to and from.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "verification/attributes.h"

namespace velmor {

// The reserved certificate name that puts a gateway in its specimen mode, in which it answers
// a fixed specimen person without contacting eDoklady; such a gateway names every poll's
// transaction by it in place of the started one's identifier.
inline constexpr char kSpecimenName[] = "Velmor - SPECIMEN";

// The request mode of each attribute, in table order: 0 not requested, 1 requested for
// checking, 2 requested for processing (towards eDoklady: with the intent to retain it).
// Any other value counts as not requested, except as the table's requestedByDefault says.
using AttributeModes = std::array<int32_t, kAttributeCount>;

// The shared value of each attribute, in table order; empty when it was not shared.
using AttributeValues = std::array<std::string, kAttributeCount>;

// One document type to request, by its eDoklady name, with a mode per attribute.
struct RequestedDocument {
  std::string documentName;
  AttributeModes modes{};

  bool operator==(const RequestedDocument&) const = default;
};

// A verification that a desktop application asks its gateway to start.
struct Request {
  std::string clientID;
  std::vector<RequestedDocument> documents;  // the desktop application asks for one

  bool operator==(const Request&) const = default;
};

// One document the citizen shared.
struct Document {
  std::string documentName;
  AttributeValues values{};

  bool operator==(const Document&) const = default;
};

// A QR code that a counter shows: the text the citizen scans and the RFC 3339 end of its
// validity.
struct QRCode {
  std::string code;
  std::string validTo;

  bool operator==(const QRCode&) const = default;
};

// The citizen's answer: eDoklady's result status ("SUCCESS", "MISSING_DATA", ...; empty
// while none came) and the documents shared with it.
struct Result {
  std::string status;
  std::vector<Document> documents;

  bool operator==(const Result&) const = default;
};

// The gateway's view of one verification.
struct Transaction {
  std::string id;       // eDoklady's identifier of the transaction
  std::string state;    // eDoklady's state: "OPEN", "RESPONSE_RECEIVED", "FINISHED", ...
  std::string validTo;  // RFC 3339 end of the transaction's validity
  QRCode qrCode;        // the counter's code that the citizen scans
  Result result;

  bool operator==(const Transaction&) const = default;
};

}  // namespace velmor
