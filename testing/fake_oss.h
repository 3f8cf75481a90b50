// A fake object store and a fake vendor cloud for the private recognition
// upload. The store speaks the storage service's REST API over HTTPS (path-
// style addresses on 127.0.0.1), checks every request's V1 signature and
// security token on its own, keeps objects and multipart uploads in memory
// and can be told to fail. The cloud answers the upload-grant route: the
// same object key for the same request id, new credentials (registered with
// the store) every time.
#pragma once

#include <cstddef>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testing/fake_http.h"

namespace qvn::testing {

// "2024-05-01T12:00:00Z" for the whole second of an instant, as grants write
// their expiration.
std::string iso8601_utc(double epoch);

class FakeObjectStore {
 public:
  enum class Fault {
    Cut,            // the connection drops while the request body arrives
    Unavailable,    // 503 ServiceUnavailable
    TokenExpired,   // 403 SecurityTokenExpired
    AccessDenied,   // 403 AccessDenied
    NoSuchUpload,   // 404 NoSuchUpload
  };
  // Operations: "put", "init", "part", "list", "complete", "abort", "delete".
  struct Rule {
    std::string op;
    int part_number = 0;  // for "part": 0 is any part
    Fault fault = Fault::Unavailable;
    int times = 1;        // how many matching requests fail
  };

  explicit FakeObjectStore(std::string bucket = "qvn-private-asr");

  // "127.0.0.1:PORT", as a grant names it.
  std::string endpoint() const;
  const std::string& bucket() const { return bucket_; }
  std::string ca_file() const { return server_.ca_file(); }
  FakeHttpServer& server() { return server_; }

  void add_credentials(const std::string& access_key_id, const std::string& secret, const std::string& token);
  // Every credential known so far answers SecurityTokenExpired from now on.
  void expire_all_credentials();
  void fail(Rule rule);
  void clear_faults();
  // Called after each accepted request has been answered (op, part number).
  void on_accepted(std::function<void(const std::string& op, int part_number)> observer);
  // How long storing a part takes (default 0.02 s), so that concurrent
  // senders overlap visibly.
  void set_part_delay(double seconds);
  // Holds part requests until this many are in flight at once (or the
  // time-out passes); once reached, parts flow freely again.
  void gather_parts(int in_flight, double timeout_seconds = 5);
  // ListParts pages hold at most this many parts (default 1000).
  void set_list_page_size(int parts);

  // What the store holds and saw.
  std::map<std::string, std::string> objects() const;
  std::set<std::string> open_uploads() const;  // upload ids
  std::vector<int> parts_received() const;      // part numbers stored, in arrival order
  std::size_t signed_requests() const;          // requests whose signature and token were valid
  std::size_t rejected_signatures() const;      // SignatureDoesNotMatch or unknown key/token answers
  std::size_t cuts() const;
  int peak_parts_in_flight() const;
  std::vector<std::string> operations() const;  // op names of the accepted requests, in order
  void clear_history();

 private:
  struct Upload {
    std::string key;
    std::map<int, std::pair<std::string, std::string>> parts;  // number -> (etag, data)
  };
  struct Cred {
    std::string secret;
    std::string token;
    bool expired = false;
  };

  Reply handle(const RecordedRequest& request);
  Reply answer(const RecordedRequest& request, std::string& op, int& part_number, bool& accepted);
  std::optional<Fault> take_fault(const std::string& op, int part_number);

  std::string bucket_;
  mutable std::mutex mutex_;
  std::map<std::string, Cred> creds_;
  std::vector<Rule> rules_;
  std::function<void(const std::string&, int)> observer_;
  std::map<std::string, std::string> objects_;
  std::map<std::string, Upload> uploads_;
  std::vector<int> parts_received_;
  std::vector<std::string> operations_;
  std::size_t signed_ = 0;
  std::size_t rejected_ = 0;
  std::size_t cuts_ = 0;
  int parts_in_flight_ = 0;
  int peak_parts_ = 0;
  int page_size_ = 1000;
  double part_delay_ = 0.02;
  int gather_ = 0;
  double gather_timeout_ = 0;
  std::condition_variable parts_changed_;
  int next_upload_ = 1;
  FakeHttpServer server_{FakeHttpServer::Options{true}};
};

class FakeVendorCloud {
 public:
  // Grants name store's bucket and endpoint; the session token to accept.
  explicit FakeVendorCloud(FakeObjectStore& store, std::string token = "session-token");

  std::string url() const { return server_.url(""); }
  FakeHttpServer& server() { return server_; }

  // Lifetime of the credentials of the next grants (seconds after "Date").
  void set_ttl(double seconds);
  // Changes each grant (and its reply headers) before it is sent.
  void set_transform(std::function<void(json::Json& grant, http::Headers& headers)> transform);
  // Scripted replies for the next grant requests, before any real grant.
  void enqueue(Reply reply);

  std::size_t grants_issued() const;
  std::vector<RecordedRequest> grant_requests() const;

 private:
  Reply grant(const RecordedRequest& request);

  FakeObjectStore& store_;
  std::string token_;
  mutable std::mutex mutex_;
  double ttl_ = 3600;
  std::function<void(json::Json&, http::Headers&)> transform_;
  std::size_t issued_ = 0;
  FakeHttpServer server_;
};

}  // namespace qvn::testing
