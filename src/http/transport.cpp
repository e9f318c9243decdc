#include "http/transport.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "core/mutex.h"
#include "core/strings.h"
#include "http/status.h"

namespace orlank::http {
namespace {

// Idle slots kept per transport; more concurrent requests make extra slots
// that are freed afterwards.
constexpr size_t kMaxIdleSlots = 8;
// Upper bound of one wait in curl_multi_poll; the Context's callback usually
// ends the wait much earlier.
constexpr int kPollMillis = 1000;
// libcurl's buffer for a streamed body: the largest piece read from the file
// and handed to the socket at once. Fixed, whatever the body's size.
constexpr long kUploadBufferBytes = 512 * 1024;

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

// One request's state, reached from libcurl's callbacks (all on Do's thread).
struct Xfer {
  const Request* req = nullptr;
  CURL* easy = nullptr;
  int64_t bodySize = -1;  // bytes the request body has when known, else -1
  std::optional<core::Error> earlyAnswer;
  Response resp;
  int64_t moved = 0;     // bytes in either direction, headers included
  int64_t offset = 0;    // read position in the streamed body
  int64_t reported = 0;  // body bytes already given to onSent
  std::optional<core::Error> readErr;
  RateLimiter* limiter = nullptr;        // streamed bodies only
  size_t granted = 0;                    // body bytes the limiter has booked for us
  std::optional<core::Clock::time_point> resumeAt;  // sending paused by the limiter until then
  int64_t answered = 0;  // response body bytes taken so far
  bool tooLarge = false;  // the answer went over Request::maxAnswerBytes
};

size_t onBody(char* data, size_t size, size_t n, void* userp) {
  auto* x = static_cast<Xfer*>(userp);
  x->moved += static_cast<int64_t>(size * n);
  x->answered += static_cast<int64_t>(size * n);
  if (x->req->maxAnswerBytes > 0 && x->answered > x->req->maxAnswerBytes) {
    x->tooLarge = true;
    return 0;  // ends the transfer
  }
  if (x->req->onBody) return x->req->onBody(std::string_view(data, size * n)) ? size * n : 0;
  x->resp.body.append(data, size * n);
  return size * n;
}

// A success can only mean the body was taken once its last byte went out;
// one that comes earlier is remembered as a failure (false ends the transfer).
bool answeredWholeBody(Xfer& x, std::string_view statusRest) {
  if (x.bodySize < 0 || statusRest.size() < 3 || statusRest[0] != '2') return true;
  int code = 0;
  for (char c : statusRest.substr(0, 3)) {
    if (c < '0' || c > '9') return true;
    code = code * 10 + (c - '0');
  }
  curl_off_t sent = 0;
  curl_easy_getinfo(x.easy, CURLINFO_SIZE_UPLOAD_T, &sent);
  if (sent >= x.bodySize) return true;
  x.earlyAnswer = core::Errorf("answered {} after {} of {} body bytes", code, static_cast<int64_t>(sent), x.bodySize)
                      .Marked(kErrEarlyAnswer);
  return false;
}

size_t onHeader(char* data, size_t size, size_t n, void* userp) {
  auto* x = static_cast<Xfer*>(userp);
  Response* resp = &x->resp;
  x->moved += static_cast<int64_t>(size * n);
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
      if (!answeredWholeBody(*x, rest)) return 0;  // ends the transfer
      size_t sp2 = rest.find(' ');
      if (sp2 != std::string_view::npos) resp->statusText = core::TrimSpace(rest.substr(sp2 + 1));
    }
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    resp->headers.emplace_back(std::string(line.substr(0, colon)), core::TrimSpace(line.substr(colon + 1)));
  }
  return size * n;
}

// Reads the streamed body straight into libcurl's buffer: no copy of our own.
size_t onRead(char* buf, size_t size, size_t n, void* userp) {
  auto* x = static_cast<Xfer*>(userp);
  size_t want = size * n;
  if (x->limiter != nullptr && want > 0) {
    if (x->granted == 0) {
      auto grant = x->limiter->Take(want);
      x->granted = grant.bytes;
      if (grant.wait.count() > 0) {
        x->resumeAt = core::Clock::now() + std::chrono::duration_cast<core::Clock::duration>(grant.wait);
        return CURL_READFUNC_PAUSE;
      }
    }
    want = std::min(want, x->granted);
  }
  auto got = x->req->stream->Read(buf, want);
  if (!got) {
    x->readErr = got.error();
    return CURL_READFUNC_ABORT;
  }
  const int64_t end = x->offset + static_cast<int64_t>(*got);
  if (x->req->onSent && end > x->reported) {
    const int64_t fresh = end - std::max(x->reported, x->offset);
    x->req->onSent(std::string_view(buf + (*got - static_cast<size_t>(fresh)), static_cast<size_t>(fresh)));
  }
  x->reported = std::max(x->reported, end);
  x->offset = end;
  x->moved += static_cast<int64_t>(*got);
  if (x->limiter != nullptr) x->granted -= std::min(x->granted, *got);
  return *got;
}

int onSeek(void* userp, curl_off_t offset, int origin) {
  auto* x = static_cast<Xfer*>(userp);
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  if (auto st = x->req->stream->Rewind(); !st) return CURL_SEEKFUNC_FAIL;
  x->offset = 0;
  return CURL_SEEKFUNC_OK;
}

}  // namespace

struct Transport::Share {
  CURLSH* sh = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  explicit Share(bool cookies) {
    sh = curl_share_init();
    curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(sh, CURLSHOPT_USERDATA, this);
    if (cookies) curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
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

struct Transport::Slot {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  Slot() : easy(curl_easy_init()), multi(curl_multi_init()) {}
  ~Slot() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

Transport::Transport() : Transport(Options{}) {}

Transport::Transport(Options opts) : opts_(opts) {
  globalInit();
  share_ = std::make_unique<Share>(opts_.cookies);
}

Transport::~Transport() {
  // Slots reference the share handle; they go first.
  idle_.clear();
}

std::unique_ptr<Transport::Slot> Transport::acquire() {
  {
    core::MutexLock lk(poolMu_);
    if (!idle_.empty()) {
      auto s = std::move(idle_.back());
      idle_.pop_back();
      return s;
    }
  }
  return std::make_unique<Slot>();
}

void Transport::release(std::unique_ptr<Slot> slot) {
  core::MutexLock lk(poolMu_);
  if (idle_.size() < kMaxIdleSlots) idle_.push_back(std::move(slot));
}

core::Result<Response> Transport::Do(const core::ContextPtr& ctx, const Request& req) {
  const std::string op =
      fmt::format("{} {}", opName(req.method), core::Quote(req.redactQuery ? WithoutQuery(req.url) : req.url));
  if (ctx && ctx->Done()) return core::Fail(core::Wrap(op, *ctx->Err()));

  auto slot = acquire();
  if (slot->easy == nullptr || slot->multi == nullptr) return core::Fail(core::Wrap(op, core::Error("cannot create a transfer")));
  CURL* e = slot->easy;
  // Reset keeps the slot's live connections, so the next request reuses them.
  curl_easy_reset(e);

  Xfer x;
  x.req = &req;
  x.easy = e;
  if (req.stream != nullptr) x.bodySize = req.stream->Size();
  else if (req.body) x.bodySize = static_cast<int64_t>(req.body->size());
  if (req.stream != nullptr) x.limiter = req.limiter != nullptr ? req.limiter : &ProcessUploadLimiter();
  char errbuf[CURL_ERROR_SIZE] = {0};
  struct curl_slist* hdrs = nullptr;
  for (const auto& [k, v] : req.headers) hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
  // libcurl's own defaults that a peer must not see.
  hdrs = curl_slist_append(hdrs, "Expect:");
  bool hasContentType = false;
  for (const auto& [k, v] : req.headers) hasContentType |= core::EqualFoldASCII(k, "Content-Type");
  if (!hasContentType) hdrs = curl_slist_append(hdrs, "Content-Type:");

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  // The path goes out as written: libcurl would otherwise drop "./" and "../"
  // segments, and a presigned URL's signature covers the path (S3 keys may
  // hold such segments).
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_SHARE, share_->sh);
  // Turns on the cookie engine over the share's jar; "" reads no file.
  if (opts_.cookies) curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
  // A proxy's "200 Connection established" is no answer to the request (and
  // would look like a success before any body byte went out).
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  const std::string& method = req.method;
  const bool wantsBody = method == "POST" || method == "PUT" || method == "PATCH";
  if (req.stream != nullptr) {
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.stream->Size()));
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &onRead);
    curl_easy_setopt(e, CURLOPT_READDATA, &x);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &onSeek);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, &x);
    curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferBytes);
    if (method != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (req.body || wantsBody) {
    // An empty POST/PUT/PATCH still says Content-Length: 0.
    const std::string& body = req.body ? *req.body : std::string();
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body ? req.body->data() : "");
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // Wakes the poll below when ctx ends. The flag keeps a late callback from
  // touching the slot once this request has let go of it.
  struct Waker {
    core::Mutex mu;
    CURLM* multi;
    bool active = true;
  };
  auto waker = std::make_shared<Waker>();
  waker->multi = slot->multi;
  uint64_t cbID = 0;
  if (ctx) {
    cbID = ctx->OnDone([waker] {
      core::MutexLock lk(waker->mu);
      if (waker->active) curl_multi_wakeup(waker->multi);
    });
  }

  curl_multi_add_handle(slot->multi, e);
  bool cancelled = false;
  bool stalled = false;
  std::optional<CURLMcode> multiErr;
  const auto stallLimit = req.stallTimeout;
  int64_t lastMoved = -1;
  auto lastProgress = core::Clock::now();
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(slot->multi, &running);
    if (mc != CURLM_OK) {
      multiErr = mc;
      break;
    }
    if (running == 0) break;
    if (ctx && ctx->Done()) {
      cancelled = true;
      break;
    }
    int wait = kPollMillis;
    if (x.resumeAt) {
      const auto now = core::Clock::now();
      // Waiting on the speed limit is not a stall.
      lastProgress = now;
      if (now >= *x.resumeAt) {
        x.resumeAt.reset();
        curl_easy_pause(e, CURLPAUSE_CONT);
        continue;
      }
      wait = static_cast<int>(std::clamp<int64_t>(
          std::chrono::ceil<std::chrono::milliseconds>(*x.resumeAt - now).count(), 1, kPollMillis));
    }
    if (stallLimit.count() > 0) {
      const auto now = core::Clock::now();
      if (x.moved != lastMoved) {
        lastMoved = x.moved;
        lastProgress = now;
      }
      const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastProgress);
      if (idle >= stallLimit) {
        stalled = true;
        break;
      }
      wait = std::min(wait, static_cast<int>(std::clamp<int64_t>((stallLimit - idle).count(), 1, kPollMillis)));
    }
    mc = curl_multi_poll(slot->multi, nullptr, 0, wait, nullptr);
    if (mc != CURLM_OK) {
      multiErr = mc;
      break;
    }
  }
  CURLcode result = CURLE_OK;
  if (!cancelled && !stalled && !multiErr) {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(slot->multi, &left)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == e) result = m->data.result;
    }
  }
  curl_multi_remove_handle(slot->multi, e);
  {
    core::MutexLock lk(waker->mu);
    waker->active = false;
  }
  if (ctx) ctx->RemoveCallback(cbID);
  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(hdrs);
  // curl_easy_reset does not free the cookie-file list (libcurl 7.88); a null
  // file frees it and, with a shared jar, keeps the cookies.
  if (opts_.cookies) curl_easy_setopt(e, CURLOPT_COOKIEFILE, nullptr);
  release(std::move(slot));

  if (cancelled) return core::Fail(core::Wrap(op, *ctx->Err()));
  if (stalled) {
    return core::Fail(core::Wrap(op, core::Error("no progress for " + core::FormatDuration(stallLimit)).Marked(kErrStalled)));
  }
  if (multiErr) return core::Fail(core::Wrap(op, core::Error(curl_multi_strerror(*multiErr))));
  if (x.tooLarge) return core::Fail(AnswerTooLargeError(req.url, req.maxAnswerBytes));
  if (x.readErr) return core::Fail(core::Wrap(op, *x.readErr));
  if (x.earlyAnswer) return core::Fail(core::Wrap(op, *x.earlyAnswer));
  if (result != CURLE_OK) {
    std::string why = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    core::Error err(why);
    if (result == CURLE_OPERATION_TIMEDOUT) {
      err = core::Error(why + " (Client.Timeout exceeded)").Marked(core::kDeadlineExceeded);
    }
    return core::Fail(core::Wrap(op, err));
  }
  Response resp = std::move(x.resp);
  resp.status = static_cast<int>(code);
  if (resp.statusText.empty()) {
    resp.statusText = fmt::format("{} {}", code, StatusText(resp.status));
    while (!resp.statusText.empty() && resp.statusText.back() == ' ') resp.statusText.pop_back();
  } else {
    resp.statusText = fmt::format("{} {}", code, resp.statusText);
  }
  return resp;
}

}  // namespace orlank::http
