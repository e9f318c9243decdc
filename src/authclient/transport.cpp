/*
 * Runs one HTTP request per Do call on a borrowed pair of libcurl handles and returns a filled
 * WireResponse, or an error prefixed with the method and URL. Do takes a Slot from acquire, sets
 * its options anew, drives the transfer on the calling thread and hands the Slot to release;
 * onBody and onHeader fill the response as data arrives. Slots have cookies, DNS answers and TLS
 * sessions in common through the one Share, which must outlive them. A Slot belongs to one Do call
 * at a time, so the pool's mutex covers just the hand-over.
 */
#include "authclient/transport.h"

#include <curl/curl.h>

#include <array>
#include <cctype>
#include <mutex>

#include <fmt/format.h>

#include "core/strings.h"

namespace orlank::authclient::internal {
namespace {

// Idle slots kept per client; more concurrent requests make extra slots that
// are freed afterwards.
constexpr size_t kMaxIdleSlots = 8;
// Upper bound of one wait in curl_multi_poll; the Context's callback usually
// ends the wait much earlier.
constexpr int kPollMillis = 1000;

// curl_global_init must run before other libcurl use; call_once keeps it single when transports
// are built on several threads.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Go's net/http names the operation by its method in title case.
std::string opName(std::string_view method) {
  std::string s = core::ToLowerASCII(method);
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

// userp is the WireResponse of the running Do. The body may come in many pieces, so each is
// appended; returning another count than size * n would abort the transfer.
size_t onBody(char* data, size_t size, size_t n, void* userp) {
  static_cast<WireResponse*>(userp)->body.append(data, size * n);
  return size * n;
}

// libcurl calls this once per complete header line, including status lines and the closing blank
// line, which has no colon and so adds nothing. The full byte count must be returned, as in
// onBody.
size_t onHeader(char* data, size_t size, size_t n, void* userp) {
  auto* resp = static_cast<WireResponse*>(userp);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (core::HasPrefix(line, "HTTP/")) {
    // A new status line (after 100 Continue or a proxy's CONNECT answer):
    // only the last response's headers count.
    resp->headers.clear();
    resp->statusText.clear();
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);  // "404 Not Found"
      // An answer without a reason phrase, such as HTTP/2 200, leaves statusText empty, and Do
      // then takes the phrase from StatusText.
      size_t sp2 = rest.find(' ');
      if (sp2 != std::string_view::npos) resp->statusText = core::TrimSpace(rest.substr(sp2 + 1));
    }
    return size * n;
  }
  size_t colon = line.find(':');
  // Splits at the first colon, so X-Time: 10:30 gives X-Time and 10:30. Repeated names stay
  // separate entries in arrival order.
  if (colon != std::string_view::npos && colon > 0) {
    resp->headers.emplace_back(std::string(line.substr(0, colon)), core::TrimSpace(line.substr(colon + 1)));
  }
  return size * n;
}

}  // namespace

// One mutex per kind of shared data, so a DNS lookup does not hold up cookie access. libcurl keeps
// this object's address as callback data, so it must not move; HttpTransport holds it by
// unique_ptr.
struct HttpTransport::Share {
  CURLSH* sh = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Share() {
    sh = curl_share_init();
    curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(sh, CURLSHOPT_USERDATA, this);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() { curl_share_cleanup(sh); }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
    static_cast<Share*>(userp)->locks[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* userp) {
    static_cast<Share*>(userp)->locks[static_cast<size_t>(data)].unlock();
  }
};

struct HttpTransport::Slot {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  Slot() : easy(curl_easy_init()), multi(curl_multi_init()) {}
  ~Slot() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

HttpTransport::HttpTransport() {
  globalInit();
  share_ = std::make_unique<Share>();
}

HttpTransport::~HttpTransport() {
  // Slots reference the share handle; they go first.
  idle_.clear();
}

// Takes the most recently returned Slot, whose connections are the likeliest to be still open. A
// new Slot is built after the lock is released, so creating handles does not block other requests.
std::unique_ptr<HttpTransport::Slot> HttpTransport::acquire() {
  {
    std::lock_guard lk(poolMu_);
    if (!idle_.empty()) {
      auto s = std::move(idle_.back());
      idle_.pop_back();
      return s;
    }
  }
  return std::make_unique<Slot>();
}

// A ninth Slot is not kept: it stays in the parameter and is destroyed after the lock is gone, so
// its connections close outside poolMu_.
void HttpTransport::release(std::unique_ptr<Slot> slot) {
  std::lock_guard lk(poolMu_);
  if (idle_.size() < kMaxIdleSlots) idle_.push_back(std::move(slot));
}

core::Result<WireResponse> HttpTransport::Do(const core::ContextPtr& ctx, const WireRequest& req) {
  const std::string op = fmt::format("{} {}", opName(req.method), core::Quote(req.url));
  if (ctx && ctx->Done()) return core::Fail(core::Wrap(op, *ctx->Err()));

  auto slot = acquire();
  // Returning here destroys the Slot instead of releasing it, so an incomplete pair never enters
  // the pool.
  if (slot->easy == nullptr || slot->multi == nullptr) return core::Fail(core::Wrap(op, core::Error("cannot create a transfer")));
  CURL* e = slot->easy;
  // Reset keeps the slot's live connections, so the next request reuses them.
  curl_easy_reset(e);

  WireResponse resp;
  char errbuf[CURL_ERROR_SIZE] = {0};
  struct curl_slist* hdrs = nullptr;
  for (const auto& [k, v] : req.headers) hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
  // libcurl's own defaults that a peer must not see.
  hdrs = curl_slist_append(hdrs, "Expect:");
  bool hasContentType = false;
  for (const auto& [k, v] : req.headers) hasContentType |= core::EqualFoldASCII(k, "Content-Type");
  // A name with a colon and no value removes a header; without this libcurl would label a body
  // application/x-www-form-urlencoded.
  if (!hasContentType) hdrs = curl_slist_append(hdrs, "Content-Type:");

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_SHARE, share_->sh);
  // Turns on the cookie engine over the share's jar; "" reads no file.
  curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // Limits the whole transfer, from connecting to the last body byte; libcurl takes 0 as no limit.
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &resp);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &resp);

  const std::string method = req.method;
  const bool wantsBody = method == "POST" || method == "PUT" || method == "PATCH";
  if (req.body || wantsBody) {
    // An empty POST/PUT/PATCH still says Content-Length: 0.
    const std::string& body = req.body ? *req.body : std::string();
    // The explicit size lets a body contain zero bytes. libcurl does not copy POSTFIELDS, so
    // req.body must stay unchanged until the transfer ends.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body ? req.body->data() : "");
    // POSTFIELDS implies POST; CUSTOMREQUEST replaces just the method word, so a PUT, or a DELETE
    // with a body, goes out under its own name.
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // Wakes the poll below when ctx ends. The flag keeps a late callback from
  // touching the slot once this request has let go of it.
  struct Waker {
    std::mutex mu;
    CURLM* multi;
    bool active = true;
  };
  auto waker = std::make_shared<Waker>();
  waker->multi = slot->multi;
  uint64_t cbID = 0;
  if (ctx) {
    cbID = ctx->OnDone([waker] {
      // Holding mu across the wakeup means active cannot turn false between the check and the
      // call.
      std::lock_guard lk(waker->mu);
      if (waker->active) curl_multi_wakeup(waker->multi);
    });
  }

  curl_multi_add_handle(slot->multi, e);
  bool cancelled = false;
  std::optional<CURLMcode> multiErr;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(slot->multi, &running);
    if (mc != CURLM_OK) {
      multiErr = mc;
      break;
    }
    // Tested before the context, so a complete answer wins over a cancellation that arrives at the
    // same moment.
    if (running == 0) break;
    if (ctx && ctx->Done()) {
      cancelled = true;
      break;
    }
    // A wakeup sent between the Done check and this call is not lost: libcurl makes the next poll
    // return at once.
    mc = curl_multi_poll(slot->multi, nullptr, 0, kPollMillis, nullptr);
    if (mc != CURLM_OK) {
      multiErr = mc;
      break;
    }
  }
  CURLcode result = CURLE_OK;
  if (!cancelled && !multiErr) {
    int left = 0;
    // Failures of the transfer itself are reported here, not by the return value of
    // curl_multi_perform.
    while (CURLMsg* m = curl_multi_info_read(slot->multi, &left)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == e) result = m->data.result;
    }
  }
  curl_multi_remove_handle(slot->multi, e);
  {
    std::lock_guard lk(waker->mu);
    waker->active = false;
  }
  if (ctx) ctx->RemoveCallback(cbID);
  long code = 0;
  // Must be read before release, after which another request may reset the handle.
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  // The handle keeps a bare pointer to the list, so it is detached before the list is freed.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(hdrs);
  // curl_easy_reset does not free the cookie-file list (libcurl 7.88); a null
  // file frees it and, with a shared jar, keeps the cookies.
  curl_easy_setopt(e, CURLOPT_COOKIEFILE, nullptr);
  release(std::move(slot));

  if (cancelled) return core::Fail(core::Wrap(op, *ctx->Err()));
  if (multiErr) return core::Fail(core::Wrap(op, core::Error(curl_multi_strerror(*multiErr))));
  if (result != CURLE_OK) {
    std::string why = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    core::Error err(why);
    if (result == CURLE_OPERATION_TIMEDOUT) {
      // The mark makes the request's own time limit test like an expired ctx.
      err = core::Error(why + " (Client.Timeout exceeded)").Marked(core::kDeadlineExceeded);
    }
    return core::Fail(core::Wrap(op, err));
  }
  resp.status = static_cast<int>(code);
  if (resp.statusText.empty()) {
    // An unknown code has no phrase: 299 gives "299 " here, and the loop trims it to "299".
    resp.statusText = fmt::format("{} {}", code, StatusText(resp.status));
    while (!resp.statusText.empty() && resp.statusText.back() == ' ') resp.statusText.pop_back();
  } else {
    resp.statusText = fmt::format("{} {}", code, resp.statusText);
  }
  return resp;
}

std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace orlank::authclient::internal
