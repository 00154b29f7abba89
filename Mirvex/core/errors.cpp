/*
 * Ties an error kind to a status by storing the kind's name as a payload, and turns that payload
 * back into the texts shown to the clerk. WithErrorKind writes the payload, PrefixError carries it
 * along as callers add context, and ErrorKindOf reads it. The remaining lookups go through
 * entryFor, which searches one constant table. A status without a recognised kind ends as kOther,
 * so the read side has an answer for any status. The functions share only constants, so nothing
 * has to be set up first.
 */
#include "core/errors.h"

#include <array>

#include "absl/strings/cord.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"

namespace mirvex {
namespace {

// The payload key under which the kind travels. Writing and reading must use the same key, or
// every status would read back as kOther.
constexpr absl::string_view kKindPayload = "type.velmor/mirvex.ErrorKind";

// One row per kind. The views point at string literals, so what AdviceFor and ErrorKindName return
// stays valid for the whole run. The name is also the payload's content, so two rows with the same
// name would make ErrorKindOf return the earlier kind.
struct Entry {
  ErrorKind kind;
  std::string_view name;
  ErrorAdvice advice;
};

// The one table of what the clerk reads for each kind of failure.
constexpr std::array kTable = {
    Entry{ErrorKind::kOther,
          "other",
          {"Operace se nezdařila",
           "Zkuste akci zopakovat; pokud chyba trvá, předejte podrobnosti správci."}},
    Entry{ErrorKind::kGatewayUnreachable,
          "gatewayUnreachable",
          {"Služba eDoklady není dostupná",
           "Zkontrolujte síťové připojení a adresu služby v nastavení a zkuste to znovu."}},
    Entry{ErrorKind::kGatewayTimeout,
          "gatewayTimeout",
          {"Služba eDoklady neodpověděla včas",
           "Zkuste to za chvíli znovu; pokud se to opakuje, prodlužte v nastavení maximální "
           "dobu odezvy."}},
    Entry{ErrorKind::kGatewayRefused,
          "gatewayRefused",
          {"Služba eDoklady odmítla tuto stanici",
           "Požádejte správce služby eDoklady, aby této stanici povolil přístup, nebo v "
           "nastavení vyberte správný certifikát stanice."}},
    Entry{ErrorKind::kGatewayIdentity,
          "gatewayIdentity",
          {"Neověřená brána",
           "Identitu brány eDoklady se nepodařilo ověřit, spojení bylo odmítnuto. Obraťte se "
           "prosím na správce."}},
    Entry{ErrorKind::kGatewayInterrupted,
          "gatewayInterrupted",
          {"Spojení se službou eDoklady bylo přerušeno",
           "Nastavení připojení se právě změnilo; zkuste akci zopakovat."}},
    Entry{ErrorKind::kEDokladyFailed,
          "eDokladyFailed",
          {"Služba eDoklady požadavek nevyřídila",
           "Zkuste to za chvíli znovu; pokud chyba trvá, obraťte se na správce služby "
           "eDoklady."}},
    Entry{ErrorKind::kEDokladyUnavailable,
          "eDokladyUnavailable",
          {"Státní systém eDoklady je teď pomalý nebo nedostupný",
           "Nejde o chybu této stanice ani brány eDoklady; zkuste ověření za několik minut "
           "znovu."}},
    Entry{ErrorKind::kGatewayUnregistered,
          "gatewayUnregistered",
          {"Služba eDoklady tuto stanici zatím nezná",
           "Stanice se službě ohlašuje každou minutu; zkuste to za minutu znovu. Pokud chyba "
           "trvá, předejte podrobnosti správci."}},
    Entry{ErrorKind::kExportStatus,
          "exportStatus",
          {"Cílová aplikace data nepřijala",
           "Zkontrolujte, že cílová aplikace běží a že adresa pro předávání dokumentů je "
           "správná, a zkuste to znovu."}},
    Entry{ErrorKind::kExportTimeout,
          "exportTimeout",
          {"Cílová aplikace neodpověděla včas",
           "Zkontrolujte, že cílová aplikace běží, případně prodlužte časový limit v "
           "nastavení, a zkuste to znovu."}},
    Entry{ErrorKind::kExportUntrusted,
          "exportUntrusted",
          {"Certifikát cílové aplikace není důvěryhodný",
           "Požádejte správce o nastavení důvěryhodného certifikátu cílové aplikace."}},
    Entry{ErrorKind::kExportBadURL,
          "exportBadURL",
          {"Neplatná adresa pro předávání dokumentů",
           "Opravte v nastavení adresu pro předávání dokumentů (například "
           "https://server/cesta)."}},
    Entry{ErrorKind::kExportUnreachable,
          "exportUnreachable",
          {"Cílová aplikace není dostupná",
           "Zkontrolujte, že cílová aplikace běží a že adresa pro předávání dokumentů je "
           "správná, a zkuste to znovu."}},
    Entry{ErrorKind::kDisplayMissing,
          "displayMissing",
          {"QR displej není připojen",
           "Připojte QR displej a v nastavení displeje vyberte zařízení."}},
    Entry{ErrorKind::kTemplate,
          "template",
          {"Šablonu pro tisk nelze použít", "Požádejte správce o opravu šablony templateQR.tmpl."}},
    Entry{ErrorKind::kExportTemplate,
          "exportTemplate",
          {"Šablonu pro předání dat nelze použít",
           "Data nebyla předána; požádejte správce o opravu šablon templateAPI.tmpl a "
           "templateFile.tmpl."}},
    Entry{ErrorKind::kFileUntrusted,
          "fileUntrusted",
          {"Soubor mohl změnit jiný uživatel počítače",
           "Soubor nebyl použit a platí výchozí hodnoty; uložte své nastavení znovu, nebo "
           "požádejte správce, aby soubor nahradil."}},
    Entry{ErrorKind::kSettingInvalid,
          "settingInvalid",
          {"Neplatné nastavení", "Opravte nastavení podle podrobností a uložte je znovu."}},
};

const Entry& entryFor(ErrorKind kind) {
  for (const Entry& e : kTable) {
    if (e.kind == kind) return e;
  }
  // A kind without a row gets the first one, so the kOther row has to stay at the front of the
  // table; the order of the others does not matter.
  return kTable[0];
}

}  // namespace

absl::Status WithErrorKind(absl::Status status, ErrorKind kind) {
  // An OK status is returned untouched. Setting the same key again replaces its value, so the last
  // kind attached wins: kGatewayTimeout over an earlier kOther leaves "gatewayTimeout".
  if (!status.ok()) status.SetPayload(kKindPayload, absl::Cord(std::string(ErrorKindName(kind))));
  return status;
}

// Works backwards from the stored name to the enum value by exact comparison with the table. A
// missing payload, an OK status and a name that no row has all give kOther.
ErrorKind ErrorKindOf(const absl::Status& status) {
  const auto payload = status.GetPayload(kKindPayload);
  if (!payload.has_value()) return ErrorKind::kOther;
  for (const Entry& e : kTable) {
    if (*payload == std::string(e.name)) return e.kind;
  }
  return ErrorKind::kOther;
}

// Builds a new status, because the message of an existing one cannot be changed. With prefix
// "export" and message "no answer" the result reads "export: no answer" under the same code. An OK
// inner status stays OK and the prefix is dropped, since an OK status holds no message.
absl::Status PrefixError(std::string_view prefix, const absl::Status& inner) {
  absl::Status out(inner.code(), absl::StrCat(std::string(prefix), ": ", inner.message()));
  // The new status starts without payloads, so each is copied over; without this step the kind
  // would be lost at the first prefix. Payloads under other keys are kept as well.
  inner.ForEachPayload(
      [&](absl::string_view url, const absl::Cord& payload) { out.SetPayload(url, payload); });
  return out;
}

ErrorAdvice AdviceFor(ErrorKind kind) { return entryFor(kind).advice; }

std::string_view ErrorKindName(ErrorKind kind) { return entryFor(kind).name; }

velmor::OrderedJson ErrorAdviceJson(const absl::Status& status) {
  // One lookup serves all three fields, so name, summary and action come from the same row. A
  // status without a kind yields the kOther row.
  const Entry& e = entryFor(ErrorKindOf(status));
  return velmor::OrderedJson{
      {"kind", e.name}, {"summary", e.advice.summary}, {"action", e.advice.action}};
}

}  // namespace mirvex
