/*
 * A client for provider servers that store and look up a peer's address record as JSON. Each
 * request goes through Perform on a new curl handle and connection. A shared stop flag, polled by
 * the progress callback, can abort a transfer. Add and Get try the configured servers in order and
 * stop at the first success. Their failures are gathered and joined into one error. JoinURLPath
 * builds each endpoint URL from a server base.
 */
#include "core/daemon/provider.h"

#include <curl/curl.h>

#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "settings/settings.h"

namespace divi::core::daemon {

namespace {

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};
// The function-local static runs curl_global_init once, thread-safely, before the first handle or
// URL is made.
void EnsureCurl() { static CurlGlobal once; }

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

size_t Collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  // Returning the full byte count tells curl every byte was taken; any smaller value would abort
  // the transfer.
  return size * n;
}

int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* stop = static_cast<const std::atomic<bool>*>(user);
  // A non-zero return makes curl abort with CURLE_ABORTED_BY_CALLBACK; with a null flag a request
  // is never cancelled.
  return stop != nullptr && stop->load(std::memory_order_relaxed) ? 1 : 0;
}

struct Response {
  long status = 0;
  std::string body;
};

// One request on a connection of its own.
Result<Response> Perform(const std::string& method, const std::string& url, const std::string* body,
                         const std::atomic<bool>* stop) {
  EnsureCurl();
  std::unique_ptr<CURL, EasyDeleter> c(curl_easy_init());
  if (!c) return Error("curl: cannot create a handle");
  Response r;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(c.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c.get(), CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c.get(), CURLOPT_FRESH_CONNECT, 1L);
  // Keeps libcurl from using signals for timeouts, which matters when requests run on several
  // threads.
  curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.get(), CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c.get(), CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c.get(), CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &r.body);
  // The transfer-info callback is called only when progress reporting is on, so cancellation
  // depends on this line.
  curl_easy_setopt(c.get(), CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c.get(), CURLOPT_XFERINFOFUNCTION, Progress);
  // curl takes a non-const void pointer; Progress only loads through it.
  curl_easy_setopt(c.get(), CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(stop));
  std::string ca = settings::CaFile();
  if (!ca.empty()) {
    // Added to the system's trust store, not in place of it.
    curl_easy_setopt(c.get(), CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(c.get(), CURLOPT_CAPATH, "/etc/ssl/certs");
  }
  curl_slist* headers = nullptr;
  if (body != nullptr) {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c.get(), CURLOPT_POST, 1L);
    curl_easy_setopt(c.get(), CURLOPT_POSTFIELDS, body->data());
    // An explicit size stops curl from measuring the body with strlen; curl does not copy the
    // fields, so the body must live until the perform call ends.
    curl_easy_setopt(c.get(), CURLOPT_POSTFIELDSIZE, long(body->size()));
  }
  CURLcode rc = curl_easy_perform(c.get());
  // Freed only after the transfer, since curl reads the header list while performing.
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] != 0 ? errbuf : curl_easy_strerror(rc);
    // Prefers curl's detailed buffer text, but a cancellation is reported simply as request
    // cancelled.
    if (rc == CURLE_ABORTED_BY_CALLBACK) why = "request cancelled";
    return Errorf("{} \"{}\": {}", method, url, why);
  }
  // Stays 0 when no response code was received.
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &r.status);
  return r;
}

// Joins the messages one per line; Add and Get call this only after every server failed, so the
// list holds at least one error.
Error JoinErrors(const std::vector<Error>& errors) {
  std::string text;
  for (const auto& e : errors) {
    if (!text.empty()) text += "\n";
    text += e.message();
  }
  return Error(text);
}

}  // namespace

Result<std::string> JoinURLPath(const std::string& base, const std::string& path, const std::string& query) {
  EnsureCurl();
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return Error("failed to join URL path: out of memory");
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0); rc != CURLUE_OK) {
    return Error(curl_url_strerror(rc)).Wrap("failed to join URL path");
  }
  char* old = nullptr;
  std::string joined;
  if (curl_url_get(u.get(), CURLUPART_PATH, &old, 0) == CURLUE_OK && old != nullptr) {
    joined = old;
    curl_free(old);
  }
  while (!joined.empty() && joined.back() == '/') joined.pop_back();
  std::string add = path;
  while (!add.empty() && add.front() == '/') add.erase(add.begin());
  joined += "/" + add;
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_PATH, joined.c_str(), 0); rc != CURLUE_OK) {
    return Error(curl_url_strerror(rc)).Wrap("failed to join URL path");
  }
  if (!query.empty()) {
    if (CURLUcode rc =
            curl_url_set(u.get(), CURLUPART_QUERY, query.c_str(), CURLU_APPENDQUERY | CURLU_URLENCODE);
        rc != CURLUE_OK) {
      return Error(curl_url_strerror(rc)).Wrap("failed to join URL path");
    }
  }
  char* full = nullptr;
  if (CURLUcode rc = curl_url_get(u.get(), CURLUPART_URL, &full, 0); rc != CURLUE_OK) {
    return Error(curl_url_strerror(rc)).Wrap("failed to join URL path");
  }
  std::string out = full;
  curl_free(full);
  return out;
}

ProviderClient::ProviderClient(std::vector<std::string> servers, mlog::Logger log,
                               const std::atomic<bool>* stop)
    : servers_(std::move(servers)), log_(std::move(log)), stop_(stop) {}

Status ProviderClient::Add(const libp2p::AddrInfo& record) const {
  // With no servers there is nothing to publish and Add succeeds at once.
  if (servers_.empty()) return Status::Ok();
  std::string body = libp2p::AddrInfoToJson(record).dump();
  std::vector<Error> errors;
  for (const auto& server : servers_) {
    auto url = JoinURLPath(server, "/provider/add");
    if (!url) {
      errors.push_back(url.error());
      continue;
    }
    auto r = Perform("POST", *url, &body, stop_);
    // Any completed transfer counts as success, whatever the HTTP status; later servers are not
    // contacted.
    if (r) return Status::Ok();
    errors.push_back(r.error());
  }
  return JoinErrors(errors);
}

Result<std::optional<libp2p::AddrInfo>> ProviderClient::Get(const std::string& peer_id) const {
  // No servers means no record: an empty optional, not an error.
  if (servers_.empty()) return std::optional<libp2p::AddrInfo>();
  std::vector<Error> errors;
  for (const auto& server : servers_) {
    auto url = JoinURLPath(server, "/provider/get", "id=" + peer_id);
    if (!url) {
      errors.push_back(url.error());
      continue;
    }
    auto r = Perform("GET", *url, nullptr, stop_);
    if (!r) {
      errors.push_back(r.error());
      continue;
    }
    // A non-200 answer is recorded and the next server is tried.
    if (r->status != 200) {
      errors.push_back(Errorf("[{}]{}: {}", "GET", *url, r->status));
      continue;
    }
    // Parsing without exceptions yields a discarded value on bad input instead of throwing.
    auto json = nlohmann::json::parse(r->body, nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
      errors.push_back(Error("invalid JSON").Wrap("failed to parse response"));
      continue;
    }
    auto code = json.find("code");
    if (code == json.end() || !code->is_number_integer()) {
      errors.push_back(Error("missing code").Wrap("failed to parse response"));
      continue;
    }
    // A non-zero code is a server-side failure; its message field, or an empty text, becomes the
    // error.
    if (code->get<int64_t>() != 0) {
      errors.push_back(Error(json.value("message", std::string())));
      continue;
    }
    auto data = json.find("data");
    // Logged as null when the field is absent, before that case is rejected below.
    std::string data_text = data == json.end() ? "null" : data->dump();
    log_.Debugf("[{}]{} get data: {}", "GET", *url, data_text);
    if (data == json.end()) {
      errors.push_back(Error("no data").Wrap("failed to scan response data"));
      continue;
    }
    auto info = libp2p::AddrInfoFromJson(*data);
    if (!info) {
      errors.push_back(info.error().Wrap("failed to scan response data"));
      continue;
    }
    // The first server giving a valid record wins, so the order of servers sets their priority.
    return std::optional<libp2p::AddrInfo>(std::move(*info));
  }
  return JoinErrors(errors);
}

}  // namespace divi::core::daemon
