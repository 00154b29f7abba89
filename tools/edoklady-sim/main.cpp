// edoklady-sim: a stand-in for the eDoklady central API for tests and benchmarks. A TLS 1.3
// server on loopback that demands a client certificate, with counters, QR codes and
// presentation transactions, plus a plain-HTTP control API on a second port through which a
// test answers as the citizen, injects faults and reads what the server received.
#include <httplib.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "mTLS/signer.h"
#include "mTLS/testing/test_certs.h"
#include "velmor/files.h"
#include "velmor/gojson.h"
#include "velmor/rfc3339.h"

namespace {

using Json = nlohmann::ordered_json;

// Repeats the defaults of Options and describes the routes of RegisterControl, so a change to
// either, or to ParseArgs, has to be made here too.
constexpr char kHelp[] = R"(Usage: edoklady-sim [options]

A stand-in for the eDoklady central API: HTTPS (TLS 1.3 only, client certificate
required) on 127.0.0.1, and a plain-HTTP control API on a second port.

Options:
  --port N              API port (default: any free port)
  --control-port N      control port (default: any free port)
  --cert-dir DIR        where the generated test CA (ca.crt) and server certificate are
                        written (default: a new folder under the temporary folder)
  --client-ca FILE      accept only client certificates issued by these CAs (default:
                        any certificate is accepted, but one must be presented)
  --no-pss              offer no RSA-PSS scheme in the certificate request
  --expired-cert        serve with a server certificate that expired yesterday
  --qr-ttl SECONDS      validity of a counter's QR code (default 300)
  --transaction-ttl SECONDS
                        validity of a presentation transaction (default 300)
  --threads N           worker threads of the API server, each serving one connection
                        at a time; a stalled request holds one (default 8)
  --help                this text

On start it prints one line to standard output:
  edoklady-sim ready api=https://127.0.0.1:PORT control=http://127.0.0.1:PORT ca=FILE

Control API (JSON bodies):
  POST   /control/reset                     forget counters, transactions, faults, requests,
                                            and the counts of /control/connections
  GET    /control/requests                  requests received: method, path, query, headers,
                                            body, clientCommonName, op, resumed (whether its
                                            TLS session was a resumed one)
  DELETE /control/requests
  POST   /control/faults                    {"op","status","delayMs","body","bodyBytes",
                                            "headerBytes","drop","truncate","match","times"}
  DELETE /control/faults                    ops: list create get rename delete renew request
                                            transaction result, or "*"; "handshake" stalls
                                            (delayMs) or breaks off (drop) the TLS handshake.
                                            A request held by delayMs is let go as soon as
                                            the client closes its connection.
                                            bodyBytes: a JSON body of that many bytes;
                                            headerBytes: header lines of about that many
                                            bytes in all before it;
                                            truncate: the body's length is announced, half
                                            of it sent, then the connection closed; match:
                                            only requests whose path or body hold this text
  GET    /control/connections               {"open": TLS connections open now, "handshakes":
                                            handshakes begun, "pskOffered": of them offering
                                            a session to resume, "held": requests held by a
                                            delay now, "closedWhileHeld": held requests whose
                                            client closed the connection}
  GET    /control/counters                  all counters
  POST   /control/counters                  {"count","prefix"}: add counters, answers their IDs
  GET    /control/transactions/ID           a transaction with its requested documents
  POST   /control/transactions/ID/scan      the citizen scans: WAITING_FOR_RESPONSE
  POST   /control/transactions/ID/answer    the citizen answers: RESPONSE_RECEIVED; body
                                            {"presentationResult","obtainedDocuments"}, or
                                            empty for the test citizen's requested attributes
  POST   /control/transactions/ID/state     {"state": "..."}: any state (FINISHED, CANCELED...)
)";

// What ParseArgs fills in; an option not given keeps the default here. Port 0 asks for any free
// port, an empty cert_dir for a new temporary folder, and an empty client_ca for no check of the
// issuer.
struct Options {
  int port = 0;
  int control_port = 0;
  std::string cert_dir;
  std::string client_ca;
  bool pss = true;
  bool expired_cert = false;
  int64_t qr_ttl = 300;
  int64_t transaction_ttl = 300;
  int threads = 8;
};

// IssueQR sets qr and qr_valid_to together; the time is in Unix seconds and becomes text only when
// the counter is sent.
struct Counter {
  std::string id, name, qr;
  int64_t qr_valid_to = 0;
};

// Starts as OPEN and moves on through the control API, or to TIMEOUT when FindTransaction looks it
// up after valid_to. The requested documents are kept as the JSON the client sent.
struct Transaction {
  std::string id, counter_id, state = "OPEN";
  int64_t valid_to = 0;
  Json requested = Json::array();
  // Null until the citizen answers; Result answers 404 as long as it is.
  Json result;
};

// One injected fault. Wrap applies the delay first, then the drop, then the status or body; a
// fault with only a delay lets the real handler answer afterwards. header_bytes and truncate take
// effect only together with a status or a body.
struct Fault {
  std::string op;
  int status = 0;
  int delay_ms = 0;
  std::shared_ptr<const std::string> body;  // shared: a huge one is not copied per request
  size_t header_bytes = 0;
  bool drop = false;
  bool truncate = false;
  std::string match;
  // A positive number is counted down by TakeFault, which removes the fault at the use that brings
  // it to zero.
  int times = -1;  // -1: until cleared
};

// A JSON text of exactly `bytes` bytes (at least 8): one long string member.
std::string JsonOfSize(size_t bytes) {
  // The frame takes 8 bytes, so 100 asks for 92 times 'x'; for less than 8 the bare frame comes
  // back.
  const size_t frame = std::string_view(R"({"x":""})").size();
  return R"({"x":")" + std::string(bytes > frame ? bytes - frame : 0, 'x') + R"("})";
}

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Times as the API writes them: with a zone offset.
std::string TimeText(int64_t unix_seconds) {
  // The offset is +02:00 in summer and winter alike, so the text doesn't depend on the machine's
  // time zone.
  return velmor::Time::FromUnix(unix_seconds, 0, 2 * 3600).Format();
}

// Values of the test citizen, by credential name.
const std::map<std::string, std::string>& TestCitizen() {
  static const std::map<std::string, std::string> kValues = {
      {"portrait",
       "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAAAAAA6fptVAAAACklEQVR4nGNgAAAAAgABSK+kcQAAAABJRU5ErkJggg="
       "="},
      {"family_name", "Nováková"},
      {"given_name", "Jana"},
      {"resident_address", "Dlouhá 12\nPraha 1"},
      {"personal_number", "8551011234"},
      {"birth_date", "1985-01-01"},
      {"birth_place", "Brno"},
      {"nationality", "CZE"},
      {"sex", "F"},
      {"signature_usual_mark",
       "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAAAAAA6fptVAAAACklEQVR4nGNgAAAAAgABSK+kcQAAAABJRU5ErkJggg="
       "="},
      {"document_number", "123456789"},
      {"issue_date", "2020-01-01"},
      {"expiry_date", "2030-01-01"},
      {"issuing_authority", "Magistrát hl. m. Prahy"},
      {"age_over_15", "true"},
      {"age_over_18", "true"},
      {"age_over_21", "true"},
      {"age_over_60", "false"},
      {"age_over_65", "false"},
  };
  return kValues;
}

// The state of the simulated service, in memory only and shared by the two servers' worker
// threads. API requests pass through Wrap, which records them, looks for a fault and then runs the
// handler with mu_ held; the control handlers take mu_ themselves. The connection counts are
// atomics because they change outside that lock, in the handshake, in Hold and when a connection
// is freed.
class Sim {
 public:
  explicit Sim(const Options& opts) : opts_(opts) {}

  // The name given to Wrap is the "op" that a fault selects and a recorded request shows. An ID
  // pattern stops at the next slash, so ".../transactions/ID/result" can't be taken for the plain
  // transaction route.
  void RegisterApi(httplib::Server& s) {
    s.Get("/integration/virtualServiceCounters",
          Wrap("list", [this](auto& q, auto& r) { List(q, r); }));
    s.Post("/integration/virtualServiceCounters",
           Wrap("create", [this](auto& q, auto& r) { Create(q, r); }));
    s.Post(R"(/integration/virtualServiceCounters/([^/]+)/generateQrCode)",
           Wrap("renew", [this](auto& q, auto& r) { Renew(q, r); }));
    s.Get(R"(/integration/virtualServiceCounters/([^/]+))",
          Wrap("get", [this](auto& q, auto& r) { GetCounter(q, r); }));
    s.Put(R"(/integration/virtualServiceCounters/([^/]+))",
          Wrap("rename", [this](auto& q, auto& r) { Rename(q, r); }));
    s.Delete(R"(/integration/virtualServiceCounters/([^/]+))",
             Wrap("delete", [this](auto& q, auto& r) { Delete(q, r); }));
    s.Post("/integration/presentation/server/requestPresentation",
           Wrap("request", [this](auto& q, auto& r) { Request(q, r); }));
    s.Get(R"(/integration/presentation/server/transactions/([^/]+)/result)",
          Wrap("result", [this](auto& q, auto& r) { Result(q, r); }));
    s.Get(R"(/integration/presentation/server/transactions/([^/]+))",
          Wrap("transaction", [this](auto& q, auto& r) { GetTransaction(q, r); }));
  }

  void RegisterControl(httplib::Server& s) {
    s.Post("/control/reset", [this](const httplib::Request&, httplib::Response& r) {
      std::lock_guard lock(mu_);
      counters_.clear();
      order_.clear();
      transactions_.clear();
      faults_.clear();
      records_ = Json::array();
      // open_ and held_ are left alone: they count what is alive now and go down as it ends, so
      // zeroing them here would later make them negative.
      handshakes_ = psk_offered_ = closed_while_held_ = 0;
      Send(r, 200, Json::object());
    });
    s.Get("/control/requests", [this](const httplib::Request&, httplib::Response& r) {
      std::lock_guard lock(mu_);
      Send(r, 200, records_);
    });
    s.Delete("/control/requests", [this](const httplib::Request&, httplib::Response& r) {
      std::lock_guard lock(mu_);
      records_ = Json::array();
      Send(r, 200, Json::object());
    });
    s.Post("/control/faults", [this](const httplib::Request& q, httplib::Response& r) {
      // With exceptions turned off, bad JSON parses to a discarded value, which is_object()
      // refuses below.
      const Json j = Json::parse(q.body, nullptr, false);
      if (!j.is_object() || !j.contains("op")) return Send(r, 400, Json{{"error", "need op"}});
      Fault f;
      f.op = j.value("op", "");
      f.status = j.value("status", 0);
      f.delay_ms = j.value("delayMs", 0);
      if (j.contains("body"))
        f.body = std::make_shared<const std::string>(j["body"].get<std::string>());
      // When both are given, bodyBytes replaces body.
      if (j.contains("bodyBytes")) {
        f.body = std::make_shared<const std::string>(JsonOfSize(j["bodyBytes"].get<size_t>()));
      }
      f.header_bytes = j.value("headerBytes", size_t{0});
      f.drop = j.value("drop", false);
      f.truncate = j.value("truncate", false);
      f.match = j.value("match", "");
      f.times = j.value("times", -1);
      // Taken only now, so that building a huge body doesn't hold up the API requests.
      std::lock_guard lock(mu_);
      // Faults are searched in the order they were added: two for the same op with times 1 hit the
      // first and the second matching request in turn.
      faults_.push_back(f);
      Send(r, 200, Json::object());
    });
    s.Delete("/control/faults", [this](const httplib::Request&, httplib::Response& r) {
      std::lock_guard lock(mu_);
      faults_.clear();
      Send(r, 200, Json::object());
    });
    s.Get("/control/connections", [this](const httplib::Request&, httplib::Response& r) {
      // Needs no lock, as the counts are atomics. They are read one after another, so they needn't
      // belong to the same instant.
      Send(r, 200,
           Json{{"open", open_.load()},
                {"handshakes", handshakes_.load()},
                {"pskOffered", psk_offered_.load()},
                {"held", held_.load()},
                {"closedWhileHeld", closed_while_held_.load()}});
    });
    s.Get("/control/counters", [this](const httplib::Request&, httplib::Response& r) {
      std::lock_guard lock(mu_);
      Json all = Json::array();
      // Goes by order_ to list the counters as they were created; the map would sort them by their
      // random IDs. Reading a counter here also renews an expired QR code, as the API does.
      for (const std::string& id : order_) all.push_back(CounterJson(counters_[id]));
      Send(r, 200, all);
    });
    s.Post("/control/counters", [this](const httplib::Request& q, httplib::Response& r) {
      const Json j = Json::parse(q.body, nullptr, false);
      // An empty body or one that is no object adds a single counter with the default prefix.
      const int count = j.is_object() ? j.value("count", 1) : 1;
      const std::string prefix = j.is_object() ? j.value("prefix", "counter") : "counter";
      std::lock_guard lock(mu_);
      Json ids = Json::array();
      for (int i = 0; i < count; ++i) {
        // The number goes on from the counters present: with three of them, a count of 2 adds
        // "counter 4" and "counter 5".
        ids.push_back(NewCounter(absl::StrCat(prefix, " ", order_.size() + 1)).id);
      }
      Send(r, 200, ids);
    });
    s.Get(R"(/control/transactions/([^/]+))",
          [this](const httplib::Request& q, httplib::Response& r) {
            std::lock_guard lock(mu_);
            Transaction* t = FindTransaction(q.matches[1]);
            if (t == nullptr) return Send(r, 404, Json::object());
            Send(r, 200,
                 Json{{"id", t->id},
                      {"virtualServiceCounterId", t->counter_id},
                      {"state", t->state},
                      {"validTo", TimeText(t->valid_to)},
                      {"requestDocuments", t->requested}});
          });
    s.Post(R"(/control/transactions/([^/]+)/(scan|answer|state))", [this](const httplib::Request& q,
                                                                          httplib::Response& r) {
      std::lock_guard lock(mu_);
      Transaction* t = FindTransaction(q.matches[1]);
      if (t == nullptr) return Send(r, 404, Json::object());
      // An empty body counts as {}, so scan and answer work without one.
      const Json j = Json::parse(q.body.empty() ? "{}" : q.body, nullptr, false);
      if (!j.is_object()) return Send(r, 400, Json{{"error", "bad JSON"}});
      const std::string verb = q.matches[2];
      if (verb == "scan") {
        // No verb looks at the state before it. A scan after valid_to doesn't last, though: the
        // next lookup turns WAITING_FOR_RESPONSE into TIMEOUT again.
        t->state = "WAITING_FOR_RESPONSE";
      } else if (verb == "answer") {
        t->state = "RESPONSE_RECEIVED";
        // From here on Result has something to send. A given obtainedDocuments is passed on as it
        // is, whether or not it fits the request.
        t->result = {{"presentationResult", j.value("presentationResult", "SUCCESS")},
                     {"obtainedDocuments", j.contains("obtainedDocuments") ? j["obtainedDocuments"]
                                                                           : CitizenDocuments(*t)}};
      } else {
        // Changes the state alone: FINISHED set this way without an answer still leaves Result at
        // 404.
        t->state = j.value("state", t->state);
      }
      Send(r, 200, Json{{"state", t->state}});
    });
  }

 private:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  static void Send(httplib::Response& r, int status, const Json& body) {
    r.status = status;
    r.set_content(body.dump(), "application/json");
  }

  // The first fault set for `op` whose match text (if any) the request holds; counts it
  // down. Call with mu_ held.
  std::optional<Fault> TakeFault(const std::string& op, std::string_view target,
                                 std::string_view body) {
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
      // "*" stands for the API's operations but not for the handshake, so a catch-all fault still
      // lets clients connect.
      if (it->op != op && (it->op != "*" || op == "handshake")) continue;
      // The text may stand in the path with its query or in the body; one of the two is enough.
      if (!it->match.empty() && target.find(it->match) == std::string_view::npos &&
          body.find(it->match) == std::string_view::npos) {
        continue;
      }
      // Copied first, because the erase below destroys the element.
      Fault fault = *it;
      // With times 2 the first use leaves 1 and the second removes the fault. The default -1 fails
      // the first test and is never counted down.
      if (it->times > 0 && --it->times == 0) faults_.erase(it);
      return fault;
    }
    return std::nullopt;
  }

 public:
  // Called at the start of every TLS handshake: false breaks it off.
  bool OnHandshake(SSL* ssl) {
    // Called again for the second hello after a retry request: counted once.
    if (SSL_get_ex_data(ssl, OpenIndex()) == nullptr) {
      // The stored pointer marks the connection as counted, and the free callback in OpenIndex
      // uses it to count the connection out again.
      SSL_set_ex_data(ssl, OpenIndex(), this);
      ++open_;
      ++handshakes_;
      // A client that wants to resume a session sends the pre-shared key extension; whether the
      // server accepts it is seen only later, in "resumed".
      if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_psk, nullptr, nullptr) == 1) ++psk_offered_;
    }
    std::optional<Fault> fault;
    {
      std::lock_guard lock(mu_);
      // There is no path or body yet, so a handshake fault with a match text never applies.
      fault = TakeFault("handshake", "", "");
    }
    if (fault && fault->delay_ms > 0) {
      // mu_ is released by now, so other connections and the control API go on. Unlike Hold, this
      // sleep lasts its full time even when the client leaves.
      std::this_thread::sleep_for(std::chrono::milliseconds(fault->delay_ms));
    }
    return !(fault && fault->drop);
  }

 private:
  // The index of the SSL ex data that marks a connection counted as open.
  static int OpenIndex() {
    // Registered once per process, since each call would take a new index. OpenSSL runs the
    // callback when it frees an SSL object, so open_ goes down however the connection ended; the
    // pointer is null for one that never got as far as the client hello.
    static const int index = SSL_get_ex_new_index(
        0, nullptr, nullptr, nullptr, [](void*, void* sim, CRYPTO_EX_DATA*, int, long, void*) {
          if (sim != nullptr) --static_cast<Sim*>(sim)->open_;
        });
    return index;
  }

  // Holds the request for `ms`, or until its client closes the connection: false then.
  bool Hold(const httplib::Request& q, int ms) {
    ++held_;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() < until) {
      // Waits in steps of up to 10 ms for the client to close its side; further data from the
      // client doesn't end the wait, as POLLIN isn't asked for. poll ignores a descriptor of -1,
      // which leaves a plain timer.
      pollfd p{q.ssl != nullptr ? SSL_get_fd(q.ssl) : -1, POLLRDHUP, 0};
      closed = poll(&p, 1, 10) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }
    --held_;
    if (closed) ++closed_while_held_;
    return !closed;
  }

  // Records the request, applies a fault of `op` when one is set, else runs `handler`.
  Handler Wrap(std::string op, Handler handler) {
    // mu_ is held for recording and choosing the fault, let go during a delay, and taken again for
    // the handler. Handlers must therefore not lock it themselves: std::mutex isn't recursive, and
    // a second lock would hang the request.
    return [this, op, handler](const httplib::Request& q, httplib::Response& r) {
      std::optional<Fault> fault;
      {
        std::lock_guard lock(mu_);
        // Recorded before the fault takes effect, so a dropped or delayed request shows up in
        // /control/requests too.
        Record(op, q);
        fault = TakeFault(op, q.target, q.body);
      }
      // When the client has gone, the real handler is skipped as well, so an abandoned create
      // leaves no counter behind.
      if (fault && fault->delay_ms > 0 && !Hold(q, fault->delay_ms)) return;
      if (fault && fault->drop) {
        // Cuts the socket under the TLS layer, so the client loses the connection without an HTTP
        // answer.
        shutdown(SSL_get_fd(q.ssl), SHUT_RDWR);
        return;
      }
      // The real handler doesn't run in this branch: a faulted create or delete changes nothing. A
      // body without a status goes out as 200.
      if (fault && (fault->status != 0 || fault->body)) {
        r.status = fault->status != 0 ? fault->status : 200;
        // One header of roughly 1024 bytes for every 1024 begun: 2500 gives X-Fill-0, X-Fill-1 and
        // X-Fill-2.
        for (size_t sent = 0; sent < fault->header_bytes; sent += 1024) {
          r.set_header(absl::StrCat("X-Fill-", sent / 1024), std::string(1000, 'h'));
        }
        auto body = fault->body ? fault->body : std::make_shared<const std::string>();
        if (fault->truncate) {
          // The full length is announced; half of it is sent before the provider fails,
          // which ends the connection.
          r.set_content_provider(body->size(), "application/json",
                                 [body](size_t offset, size_t, httplib::DataSink& sink) {
                                   // For 1000 bytes the first call sends 500; the next one comes
                                   // with offset 500 and returns false. The lambda holds the
                                   // shared body, which must outlive this handler because the
                                   // server calls the provider afterwards.
                                   if (offset == 0) sink.write(body->data(), body->size() / 2);
                                   return offset == 0;
                                 });
          return;
        }
        r.set_content(*body, "application/json");
        return;
      }
      std::lock_guard lock(mu_);
      handler(q, r);
    };
  }

  // Call with mu_ held. The entry is what /control/requests returns, in order of arrival, until it
  // is cleared.
  void Record(const std::string& op, const httplib::Request& q) {
    Json headers = Json::array();
    for (const auto& [name, value] : q.headers) {
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
          name == "LOCAL_PORT") {
        continue;  // added by the server library, not sent by the client
      }
      // Pairs in an array rather than members of an object, so a header sent twice is listed
      // twice.
      headers.push_back({name, value});
    }
    std::string cn;
    if (q.ssl != nullptr) {
      // The "get0" call adds no reference, so there is nothing to free here.
      if (X509* peer = SSL_get0_peer_certificate(q.ssl)) cn = mtls::SubjectCommonName(peer);
    }
    // "/a?size=5" is split into path "/a" and query "size=5". Without a '?' the whole target is
    // the path, since substr accepts npos as its length.
    const size_t mark = q.target.find('?');
    records_.push_back({{"op", op},
                        {"method", q.method},
                        {"path", q.target.substr(0, mark)},
                        {"query", mark == std::string::npos ? "" : q.target.substr(mark + 1)},
                        {"headers", headers},
                        {"body", q.body},
                        {"clientCommonName", cn},
                        {"resumed", q.ssl != nullptr && SSL_session_reused(q.ssl) == 1}});
  }

  // Has the form of a random (version 4) UUID, with 4 leading the third group and a the fourth.
  // The last group joins 32 and 16 random bits into 48, which fill its 12 hex digits. Call with
  // mu_ held, as rng_ is shared.
  std::string NewID() {
    std::uniform_int_distribution<uint32_t> d;
    return absl::StrFormat("%08x-%04x-4%03x-a%03x-%012x", d(rng_), d(rng_) & 0xffff,
                           d(rng_) & 0xfff, d(rng_) & 0xfff,
                           (static_cast<uint64_t>(d(rng_)) << 16 | (d(rng_) & 0xffff)));
  }

  // Overwrites the old code, so a counter has one QR code at a time.
  void IssueQR(Counter& c) {
    c.qr = absl::StrCat("https://edoklady.gov.cz/qr/", NewID());
    c.qr_valid_to = Now() + opts_.qr_ttl;
  }

  // Enters the ID in both order_ and counters_, which have to name the same counters. The
  // reference returned stays valid until that counter is erased, because a std::map doesn't move
  // its elements.
  Counter& NewCounter(std::string name) {
    Counter c;
    c.id = NewID();
    c.name = std::move(name);
    IssueQR(c);
    order_.push_back(c.id);
    return counters_[c.id] = c;
  }

  // A counter whose QR code has expired gets a new one when it is next read.
  Json CounterJson(Counter& c) {
    // The code still counts as valid in its last second: issued at 1000 with a validity of 300, it
    // is replaced by a read from 1301 on.
    if (Now() > c.qr_valid_to) IssueQR(c);
    return {{"id", c.id},
            {"name", c.name},
            {"qrCode", {{"data", c.qr}, {"validTo", TimeText(c.qr_valid_to)}}}};
  }

  // Null for an unknown ID. The pointer is good only while mu_ is held, since a delete or a reset
  // frees the counter.
  Counter* FindCounter(const std::string& id) {
    auto it = counters_.find(id);
    return it == counters_.end() ? nullptr : &it->second;
  }

  Transaction* FindTransaction(const std::string& id) {
    auto it = transactions_.find(id);
    if (it == transactions_.end()) return nullptr;
    Transaction& t = it->second;
    // No timer runs: a transaction expires when someone next looks it up. Once answered or set to
    // another state it no longer times out.
    if ((t.state == "OPEN" || t.state == "WAITING_FOR_RESPONSE") && Now() > t.valid_to) {
      t.state = "TIMEOUT";
    }
    return &t;
  }

  // The name of a create or rename body, 1 to 40 bytes; nullopt when the body is bad.
  static std::optional<std::string> NameOf(const std::string& body) {
    const Json j = Json::parse(body, nullptr, false);
    if (!j.is_object() || !j.contains("name") || !j["name"].is_string()) return std::nullopt;
    std::string name = j["name"];
    // size() counts UTF-8 bytes, not letters: a name of 20 times "á" already reaches 40.
    if (name.empty() || name.size() > 40) return std::nullopt;
    return name;
  }

  void List(const httplib::Request& q, httplib::Response& r) {
    int64_t size = 20, page = 0;
    // Text that is no number becomes -1, which the range check below refuses with 400.
    if (q.has_param("size") && !absl::SimpleAtoi(q.get_param_value("size"), &size)) size = -1;
    if (q.has_param("page") && !absl::SimpleAtoi(q.get_param_value("page"), &page)) page = -1;
    if (size < 1 || page < 0) return Send(r, 400, Json{{"error", "bad paging"}});
    // Limited before the offset is worked out: size 500 with page 1 gives items 100 to 199, so a
    // client has to page by what it received, not by what it asked for.
    size = std::min<int64_t>(size, 100);
    Json items = Json::array();
    // A page past the end gives an empty list with status 200, not an error.
    for (size_t i = static_cast<size_t>(page * size);
         i < order_.size() && i < static_cast<size_t>((page + 1) * size); ++i) {
      items.push_back(CounterJson(counters_[order_[i]]));
    }
    // "total" counts the counters on all pages, which tells the client when to stop.
    Send(r, 200, Json{{"total", order_.size()}, {"items", items}});
  }

  void Create(const httplib::Request& q, httplib::Response& r) {
    auto name = NameOf(q.body);
    if (!name) return Send(r, 400, Json{{"error", "bad name"}});
    Send(r, 201, CounterJson(NewCounter(*name)));
  }

  void GetCounter(const httplib::Request& q, httplib::Response& r) {
    Counter* c = FindCounter(q.matches[1]);
    if (c == nullptr) return Send(r, 404, Json{{"error", "not found"}});
    Send(r, 200, CounterJson(*c));
  }

  void Rename(const httplib::Request& q, httplib::Response& r) {
    Counter* c = FindCounter(q.matches[1]);
    // The ID is checked before the body, so an unknown counter gives 404 even with a bad name.
    if (c == nullptr) return Send(r, 404, Json{{"error", "not found"}});
    auto name = NameOf(q.body);
    if (!name) return Send(r, 400, Json{{"error", "bad name"}});
    c->name = *name;
    Send(r, 200, CounterJson(*c));
  }

  void Delete(const httplib::Request& q, httplib::Response& r) {
    const std::string id = q.matches[1];
    if (counters_.erase(id) == 0) return Send(r, 404, Json{{"error", "not found"}});
    // The ID is sure to be found, because NewCounter enters it in both containers and they are
    // cleared together. Transactions of the deleted counter stay and can still be answered.
    order_.erase(std::find(order_.begin(), order_.end(), id));
    Send(r, 200, Json::object());
  }

  void Renew(const httplib::Request& q, httplib::Response& r) {
    Counter* c = FindCounter(q.matches[1]);
    if (c == nullptr) return Send(r, 404, Json{{"error", "not found"}});
    // Replaces the code even while it is valid, and the answer holds the QR part alone, not the
    // whole counter.
    IssueQR(*c);
    Send(r, 200, Json{{"data", c->qr}, {"validTo", TimeText(c->qr_valid_to)}});
  }

  void Request(const httplib::Request& q, httplib::Response& r) {
    const Json j = Json::parse(q.body, nullptr, false);
    // The type is checked as well, because converting a value that is no string would throw in the
    // lookup below.
    if (!j.is_object() || !j.contains("virtualServiceCounterId") ||
        !j["virtualServiceCounterId"].is_string()) {
      return Send(r, 400, Json{{"error", "bad request"}});
    }
    if (FindCounter(j["virtualServiceCounterId"]) == nullptr) {
      return Send(r, 404, Json{{"error", "counter not found"}});
    }
    Transaction t;
    t.id = NewID();
    t.counter_id = j["virtualServiceCounterId"];
    t.valid_to = Now() + opts_.transaction_ttl;
    // Kept without a check of its form; CitizenDocuments copes with a value that is no array.
    if (j.contains("requestDocuments")) t.requested = j["requestDocuments"];
    transactions_[t.id] = t;
    Send(r, 201, Json{{"transactionId", t.id}});
  }

  void GetTransaction(const httplib::Request& q, httplib::Response& r) {
    // The lookup itself may change the state, so a client that polls sees TIMEOUT at its first
    // poll after valid_to.
    Transaction* t = FindTransaction(q.matches[1]);
    if (t == nullptr) return Send(r, 404, Json{{"error", "not found"}});
    Send(r, 200, Json{{"id", t->id}, {"state", t->state}, {"validTo", TimeText(t->valid_to)}});
  }

  void Result(const httplib::Request& q, httplib::Response& r) {
    Transaction* t = FindTransaction(q.matches[1]);
    // A known transaction without an answer gives the same 404 as an unknown one. Reading the
    // result doesn't use it up.
    if (t == nullptr || t->result.is_null()) return Send(r, 404, Json{{"error", "no result"}});
    Send(r, 200, t->result);
  }

  // The test citizen's values of the requested attributes.
  static Json CitizenDocuments(const Transaction& t) {
    Json docs = Json::array();
    if (!t.requested.is_array()) return docs;
    for (const Json& d : t.requested) {
      Json creds = Json::array();
      if (d.contains("attributes") && d["attributes"].is_array()) {
        for (const Json& a : d["attributes"]) {
          const std::string name = a.value("name", "");
          auto it = TestCitizen().find(name);
          // An attribute the test citizen lacks is left out rather than sent empty: a request for
          // family_name and marital_status yields family_name only.
          if (it == TestCitizen().end()) continue;
          creds.push_back({{"name", name}, {"value", it->second}, {"attributeDataType", "string"}});
        }
      }
      // A document with no known attribute still gets its entry, with an empty list, so the answer
      // has as many documents as the request.
      docs.push_back(
          {{"documentName", d.value("documentName", "")}, {"obtainedCredentials", creds}});
    }
    return docs;
  }

  Options opts_;
  // Guards the members from rng_ to records_; opts_ isn't changed after construction.
  std::mutex mu_;
  std::mt19937 rng_{std::random_device{}()};
  std::map<std::string, Counter> counters_;
  // The IDs in order of creation, which List pages through; the same set as the keys of counters_.
  std::vector<std::string> order_;
  std::map<std::string, Transaction> transactions_;
  std::vector<Fault> faults_;
  Json records_ = Json::array();
  // open_ and held_ rise and fall with live connections and requests; the other three only rise
  // until a reset.
  std::atomic<int> open_{0}, handshakes_{0}, psk_offered_{0}, held_{0}, closed_while_held_{0};
};

// Throws on an unknown option or a bad value, which main turns into a message and exit code 2.
bool ParseArgs(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Moves i on to the value, so the loop doesn't take it for an option. Call it once per option.
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error("missing value for " + a);
      return argv[++i];
    };
    const auto number = [&]() -> int64_t {
      int64_t n = 0;
      // Refuses negative numbers, so a validity can be 0 but never lie in the past.
      if (!absl::SimpleAtoi(value(), &n) || n < 0) throw std::runtime_error("bad number for " + a);
      return n;
    };
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      std::exit(0);
    } else if (a == "--port") {
      o->port = static_cast<int>(number());
    } else if (a == "--control-port") {
      o->control_port = static_cast<int>(number());
    } else if (a == "--cert-dir") {
      o->cert_dir = value();
    } else if (a == "--client-ca") {
      o->client_ca = value();
    } else if (a == "--no-pss") {
      o->pss = false;
    } else if (a == "--expired-cert") {
      o->expired_cert = true;
    } else if (a == "--qr-ttl") {
      o->qr_ttl = number();
    } else if (a == "--transaction-ttl") {
      o->transaction_ttl = number();
    } else if (a == "--threads") {
      o->threads = static_cast<int>(number());
      if (o->threads < 1 || o->threads > 1024) throw std::runtime_error("--threads: 1 to 1024");
    } else {
      throw std::runtime_error("unknown option " + a);
    }
  }
  return true;
}

// Returning 1 accepts the certificate whoever issued it. The verify mode set along with it still
// makes the handshake fail when the client presents none.
int AcceptAnyCertificate(int, X509_STORE_CTX*) { return 1; }

int Run(const Options& opts) {
  using namespace mtls::testing;
  std::string dir = opts.cert_dir;
  if (dir.empty()) {
    // mkdtemp writes the final name over the X's, so it needs this string's own buffer, not a
    // constant.
    std::string templ = (std::filesystem::temp_directory_path() / "edoklady-sim-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = templ;
  }
  // For a --cert-dir that doesn't exist yet; an existing folder is left as it is.
  std::filesystem::create_directories(dir);
  // A fresh test CA and server certificate every start; the keys stay in memory.
  velmor::EvpPkeyPtr ca_key = MakeECKey(), server_key = MakeECKey();
  CertSpec ca_spec = Spec({"edoklady-sim test CA"});
  ca_spec.ca = true;
  velmor::X509Ptr ca = MakeCert(ca_spec, ca_key.get());
  CertSpec server_spec =
      opts.expired_cert ? Spec({"localhost"}, -30 * 86400, -86400) : Spec({"localhost"});
  // With the name and the address in the certificate, a client can check it whether it connects to
  // localhost or to 127.0.0.1.
  server_spec.dns_names = {"localhost"};
  server_spec.ip_addresses = {"127.0.0.1"};
  velmor::X509Ptr server = MakeCert(server_spec, server_key.get(), ca.get(), ca_key.get());
  const std::string ca_file = dir + "/ca.crt";
  // Written before the ready line is printed, so a test that has read the line can load the file
  // at once.
  if (!velmor::WriteFileAtomic(ca_file, CertPem(ca.get()), 0644).ok()) {
    throw std::runtime_error("cannot write " + ca_file);
  }

  // Must be declared before the API server and so destroyed after it: the TLS context keeps a
  // pointer to it, and freeing a connection counts down its open_.
  Sim sim(opts);
  httplib::SSLServer api([&](SSL_CTX& ctx) {
    SSL_CTX_set_client_hello_cb(
        &ctx,
        [](SSL* ssl, int*, void* arg) {
          return static_cast<Sim*>(arg)->OnHandshake(ssl) ? SSL_CLIENT_HELLO_SUCCESS
                                                          : SSL_CLIENT_HELLO_ERROR;
        },
        &sim);
    SSL_CTX_set_min_proto_version(&ctx, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(&ctx, TLS1_3_VERSION);
    // A false return from this setup shows up as is_valid() being false below.
    if (SSL_CTX_use_certificate(&ctx, server.get()) != 1 ||
        SSL_CTX_use_PrivateKey(&ctx, server_key.get()) != 1) {
      return false;
    }
    if (!opts.client_ca.empty()) {
      if (SSL_CTX_load_verify_locations(&ctx, opts.client_ca.c_str(), nullptr) != 1) return false;
      // Without a callback OpenSSL's own check decides, against the CAs just loaded.
      SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    } else {
      SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                         AcceptAnyCertificate);
    }
    // The list goes into the certificate request. The second one still names rsa_pkcs1_sha256, but
    // TLS 1.3 doesn't allow that scheme for handshake signatures, so a client with an RSA key
    // finds none it can sign with.
    const char* schemes = opts.pss ? "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:"
                                     "rsa_pss_rsae_sha512:ecdsa_secp256r1_sha256"
                                   : "ecdsa_secp256r1_sha256:ed25519:rsa_pkcs1_sha256";
    return SSL_CTX_set1_client_sigalgs_list(&ctx, schemes) == 1;
  });
  if (!api.is_valid()) throw std::runtime_error("cannot set up TLS");
  api.new_task_queue = [threads = opts.threads] { return new httplib::ThreadPool(threads); };
  // Has its own worker threads, so a test can still clear faults or read the counts while delays
  // hold all the API's workers.
  httplib::Server control;
  // Answers go out at once, not held back waiting for the client's acknowledgement.
  api.set_tcp_nodelay(true);
  control.set_tcp_nodelay(true);
  sim.RegisterApi(api);
  sim.RegisterControl(control);

  // Gives the port in use, or -1 on failure, for a fixed port as well as for a free one.
  const auto bind = [](httplib::Server& s, int port) {
    if (port == 0) return s.bind_to_any_port("127.0.0.1");
    return s.bind_to_port("127.0.0.1", port) ? port : -1;
  };
  const int api_port = bind(api, opts.port);
  const int control_port = bind(control, opts.control_port);
  if (api_port < 0 || control_port < 0) throw std::runtime_error("cannot bind");
  // Started only after both ports are bound, so a failed bind throws while there is no thread yet
  // to join.
  std::thread control_thread([&] { control.listen_after_bind(); });
  std::thread api_thread([&] { api.listen_after_bind(); });
  std::printf("edoklady-sim ready api=https://127.0.0.1:%d control=http://127.0.0.1:%d ca=%s\n",
              api_port, control_port, ca_file.c_str());
  // Output to a pipe is buffered in full; without the flush a test waiting for the ready line
  // would wait on.
  std::fflush(stdout);
  // No route stops the servers, so the program normally stays here until it is ended from outside.
  api_thread.join();
  control_thread.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  try {
    ParseArgs(argc, argv, &opts);
    // Setup errors arrive here as exceptions: the message goes to standard error, and standard
    // output never shows a ready line.
    return Run(opts);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "edoklady-sim: %s\n", e.what());
    return 2;
  }
}
