// The HTTP layer on Windows: WinHTTP (Debian has no Windows build of
// libcurl), with the behaviour transport.h states for both systems.
//
// One WinHTTP session per Transport keeps the connection pool, TLS sessions
// and (unless Options::cookies is off) the session's in-memory cookie jar.
// Redirects are never followed. Proxies: https_proxy / http_proxy and
// no_proxy from the environment when set, else the system's settings.
//
// The session is asynchronous: Do() starts each step (send, write a piece of
// the body, receive the headers, read a piece of the answer) and waits for
// its completion callback. Only that way can another thread end a request:
// closing a handle that a synchronous call is blocked in is a race WinHTTP
// does not allow. Cancellation, Request::timeout and Request::stallTimeout
// (one step that moves nothing for that long) close the request handle; the
// step then completes as cancelled, and Do() returns once WinHTTP has said
// the handle is gone, so no callback outlives the request.
//
// A streamed body is written whole before the answer is read, so a peer that
// answers early is seen as a failed write (no status: the caller treats it
// like a dropped connection), never as a success after part of the body.
#include <windows.h>

#include <winhttp.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cwchar>
#include <memory>
#include <vector>

#include "core/mutex.h"
#include "core/strings.h"
#include "core/sysio.h"
#include "core/timeutil.h"
#include "core/winapi.h"
#include "http/rate_limit.h"
#include "http/status.h"
#include "http/transport.h"

// Newer than some MinGW headers.
#ifndef WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY
#define WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY 4
#endif
#ifndef WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
#define WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3 0x00002000
#endif

namespace orlank::http {
namespace {

constexpr size_t kUploadBufferBytes = 512 * 1024;

std::string opName(std::string_view method) {
  std::string s = core::ToLowerASCII(method);
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

std::string winhttpMessage(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                               FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           GetModuleHandleW(L"winhttp.dll"), code, 0,
                           reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string out;
  if (n > 0 && buf != nullptr) {
    out = core::win::Narrow(std::wstring_view(buf, n));
    while (!out.empty() &&
           (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
      out.pop_back();
    }
  }
  if (buf != nullptr) LocalFree(buf);
  if (out.empty()) out = fmt::format("WinHTTP error {}", code);
  return out;
}

std::wstring envW(const wchar_t* lower, const wchar_t* upper) {
  for (const wchar_t* n : {lower, upper}) {
    if (const wchar_t* v = _wgetenv(n); v != nullptr && *v != L'\0') return v;
  }
  return L"";
}

// "http://host:port/" -> "host:port" as WinHTTP names a proxy.
std::wstring proxyName(std::wstring v) {
  if (auto p = v.find(L"://"); p != std::wstring::npos) v = v.substr(p + 3);
  while (!v.empty() && v.back() == L'/') v.pop_back();
  return v;
}

// One request's step in flight, shared with WinHTTP's callback threads, and
// the buffers WinHTTP may still fill or read until it reports the handle
// closed (under Wine an interrupted step can outlive Do()). Do() holds one
// reference; the callbacks hold the other until the handle-closing callback.
struct Pending {
  core::Mutex mu;
  std::condition_variable_any cv;
  bool done = false;         // the step in flight completed or failed
  DWORD error = 0;           // its failure (0: none)
  DWORD bytes = 0;           // what it moved (writes and reads)
  bool interrupted = false;  // cancelled or past the time limit
  std::vector<char> buf;     // the piece being written or read
  std::string body;          // a buffered request body
  std::string frame;         // a chunk's framing
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD infoLen) {
  auto* ref = reinterpret_cast<std::shared_ptr<Pending>*>(context);
  if (ref == nullptr) return;
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    delete ref;  // the last callback of this handle
    return;
  }
  Pending& p = **ref;
  core::MutexLock lk(p.mu);
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      p.done = true;
      break;
    case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
      p.bytes = info != nullptr ? *static_cast<DWORD*>(info) : 0;
      p.done = true;
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      p.bytes = infoLen;
      p.done = true;
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      p.error = info != nullptr ? static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError : ERROR_WINHTTP_INTERNAL_ERROR;
      p.done = true;
      break;
    default:
      return;
  }
  p.cv.notify_all();
}

}  // namespace

struct Transport::Share {
  HINTERNET session = nullptr;
  explicit Share(bool) {
    std::wstring proxy = proxyName(envW(L"https_proxy", L"HTTPS_PROXY"));
    if (proxy.empty()) proxy = proxyName(envW(L"http_proxy", L"HTTP_PROXY"));
    if (!proxy.empty()) {
      std::wstring bypass = envW(L"no_proxy", L"NO_PROXY");
      std::replace(bypass.begin(), bypass.end(), L',', L';');
      bypass += bypass.empty() ? L"<local>" : L";<local>";
      session =
          WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(), bypass.c_str(), WINHTTP_FLAG_ASYNC);
    } else {
      session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
      if (session == nullptr) {
        session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
      }
    }
    if (session != nullptr) {
      DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
      if (!WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                            sizeof protocols)) {
        protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
        WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
      }
    }
  }
  ~Share() {
    if (session != nullptr) WinHttpCloseHandle(session);
  }
};

struct Transport::Slot {};

Transport::Transport() : Transport(Options{}) {}
Transport::Transport(Options opts) : opts_(opts), share_(std::make_unique<Share>(opts.cookies)) {}
Transport::~Transport() = default;
std::unique_ptr<Transport::Slot> Transport::acquire() { return std::make_unique<Slot>(); }
void Transport::release(std::unique_ptr<Slot>) {}

core::Result<Response> Transport::Do(const core::ContextPtr& ctx, const Request& req) {
  const std::string op = fmt::format(
      "{} {}", opName(req.method), core::Quote(req.redactQuery ? WithoutQuery(req.url) : req.url));
  if (ctx && ctx->Done()) return core::Fail(core::Wrap(op, *ctx->Err()));
  auto fail = [&](std::string why) {
    return core::Fail(core::Wrap(op, core::Error(std::move(why))));
  };
  if (share_->session == nullptr) return fail("cannot open a WinHTTP session");

  std::wstring wurl = core::win::Widen(req.url);
  URL_COMPONENTS uc{};
  uc.dwStructSize = sizeof uc;
  uc.dwSchemeLength = uc.dwHostNameLength = uc.dwUrlPathLength = uc.dwExtraInfoLength =
      static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wurl.c_str(), static_cast<DWORD>(wurl.size()), 0, &uc)) {
    return fail("unsupported protocol scheme or malformed URL");
  }
  if (uc.nScheme != INTERNET_SCHEME_HTTP && uc.nScheme != INTERNET_SCHEME_HTTPS) {
    return fail("unsupported protocol scheme");
  }
  std::wstring host(uc.lpszHostName, uc.dwHostNameLength);
  if (host.size() >= 2 && host.front() == L'[' && host.back() == L']')
    host = host.substr(1, host.size() - 2);
  std::wstring path(uc.lpszUrlPath, uc.dwUrlPathLength);
  if (uc.dwExtraInfoLength > 0) {
    std::wstring extra(uc.lpszExtraInfo, uc.dwExtraInfoLength);
    path += extra.substr(0, extra.find(L'#'));
  }
  if (path.empty()) path = L"/";

  HINTERNET conn = WinHttpConnect(share_->session, host.c_str(), uc.nPort, 0);
  if (conn == nullptr) return fail(winhttpMessage(GetLastError()));
  std::wstring method = core::win::Widen(req.method);
  HINTERNET h = WinHttpOpenRequest(
      conn, method.c_str(), path.c_str(), nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
      WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY |
          (uc.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0));
  if (h == nullptr) {
    DWORD e = GetLastError();
    WinHttpCloseHandle(conn);
    return fail(winhttpMessage(e));
  }
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(h, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
  if (!opts_.cookies) {
    DWORD f = WINHTTP_DISABLE_COOKIES;
    WinHttpSetOption(h, WINHTTP_OPTION_DISABLE_FEATURE, &f, sizeof f);
  }
  // Our own waits below enforce the limits; WinHTTP's would end a request
  // that is only slow to answer.
  WinHttpSetTimeouts(h, 0, 0, 0, 0);

  auto pending = std::make_shared<Pending>();
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(new std::shared_ptr<Pending>(pending));
  WinHttpSetOption(h, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
  WinHttpSetStatusCallback(h, onStatus,
                           WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES, 0);

  std::wstring headers;
  for (const auto& [k, v] : req.headers) headers += core::win::Widen(k + ": " + v) + L"\r\n";
  if (!headers.empty()) {
    WinHttpAddRequestHeaders(h, headers.c_str(), static_cast<DWORD>(-1),
                             WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE);
  }

  // Cancellation and the overall limit interrupt the step in flight.
  core::ContextPtr limitCtx = ctx ? ctx : core::Background();
  core::CancelFunc cancelLimit = [] {};
  if (req.timeout.count() > 0) {
    auto [c, cancel] = core::WithTimeout(limitCtx, req.timeout);
    limitCtx = c;
    cancelLimit = cancel;
  }
  uint64_t cbID = limitCtx->OnDone([pending = pending.get()] {
    {
      core::MutexLock lk(pending->mu);
      pending->interrupted = true;
    }
    pending->cv.notify_all();
  });

  Response resp;
  std::optional<core::Error> readErr;
  bool tooLarge = false;
  DWORD lastError = 0;
  bool stalled = false;
  bool interrupted = false;
  bool ok = true;
  // Starts one step and waits for its completion; false when it failed, was
  // interrupted or stalled (the reason is kept above).
  auto step = [&](auto&& start) {
    if (!ok) return false;
    {
      core::MutexLock lk(pending->mu);
      pending->done = false;
      pending->error = 0;
      pending->bytes = 0;
    }
    if (!start()) {
      lastError = GetLastError();
      ok = false;
      return false;
    }
    core::MutexLock lk(pending->mu);
    auto finished = [&] { return pending->done || pending->interrupted; };
    if (req.stallTimeout.count() > 0) {
      if (!pending->cv.wait_for(lk, req.stallTimeout, finished)) stalled = true;
    } else {
      pending->cv.wait(lk, finished);
    }
    if (!pending->done || pending->interrupted) {
      interrupted = pending->interrupted;
      ok = false;
    } else if (pending->error != 0) {
      lastError = pending->error;
      ok = false;
    }
    return ok;
  };
  auto moved = [&] {
    core::MutexLock lk(pending->mu);
    return pending->bytes;
  };

  const bool wantsBody = req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  if (req.stream != nullptr) {
    // WinHTTP's own length is 32 bits: a longer body states its length in a
    // header of ours, and one of unknown length goes in chunks framed here.
    const int64_t size = req.stream->Size();
    const bool chunked = size < 0;
    DWORD total = static_cast<DWORD>(size);
    if (chunked || size > 0xFFFFFFFFLL) {
      const std::wstring header = chunked ? std::wstring(L"Transfer-Encoding: chunked")
                                          : L"Content-Length: " + std::to_wstring(size);
      WinHttpAddRequestHeaders(h, header.c_str(), static_cast<DWORD>(-1),
                               WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE);
      total = WINHTTP_IGNORE_REQUEST_TOTAL_LENGTH;
    }
    // Writes n bytes that stay put until written (pending's buffers).
    auto writeAll = [&](const char* data, size_t n) {
      for (size_t off = 0; ok && off < n; off += moved()) {
        if (!step([&] { return WinHttpWriteData(h, data + off, static_cast<DWORD>(n - off), nullptr); })) break;
      }
      return ok;
    };
    auto writeFrame = [&](std::string frame) {
      pending->frame = std::move(frame);
      return writeAll(pending->frame.data(), pending->frame.size());
    };
    if (step([&] {
          return WinHttpSendRequest(h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, total, context);
        })) {
      // The speed limit books each piece before it is read; the wait for it
      // lies between writes, so it never counts as a stall.
      RateLimiter& limiter = req.limiter != nullptr ? *req.limiter : ProcessUploadLimiter();
      std::vector<char>& buf = pending->buf;
      buf.resize(kUploadBufferBytes);
      while (ok) {
        auto allowed = limiter.Acquire(limitCtx, buf.size());
        if (!allowed) {
          interrupted = true;
          ok = false;
          break;
        }
        auto got = req.stream->Read(buf.data(), *allowed);
        if (!got) {
          readErr = got.error();
          ok = false;
          break;
        }
        if (*got == 0) {
          if (chunked) writeFrame("0\r\n\r\n");
          break;
        }
        if (req.onSent) req.onSent(std::string_view(buf.data(), *got));
        if (chunked && !writeFrame(fmt::format("{:x}\r\n", *got))) break;
        if (!writeAll(buf.data(), *got)) break;
        if (chunked && !writeFrame("\r\n")) break;
      }
    }
  } else if (req.body || wantsBody) {
    std::string& body = pending->body;
    if (req.body) body = *req.body;
    if (body.empty()) {
      // Some WinHTTP versions send no length for an empty body, and a server
      // then waits for one.
      WinHttpAddRequestHeaders(h, L"Content-Length: 0", static_cast<DWORD>(-1),
                               WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE);
    }
    step([&] {
      return WinHttpSendRequest(h, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                body.empty() ? WINHTTP_NO_REQUEST_DATA : body.data(),
                                static_cast<DWORD>(body.size()), static_cast<DWORD>(body.size()), context);
    });
  } else {
    step([&] { return WinHttpSendRequest(h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, context); });
  }
  step([&] { return WinHttpReceiveResponse(h, nullptr); });
  if (ok) {
    DWORD code = 0, len = sizeof code;
    WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &code, &len, WINHTTP_NO_HEADER_INDEX);
    resp.status = static_cast<int>(code);
    DWORD n = 0;
    WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_TEXT, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &n,
                        WINHTTP_NO_HEADER_INDEX);
    if (n > 0) {
      std::wstring text(n / sizeof(wchar_t), L'\0');
      if (WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_TEXT, WINHTTP_HEADER_NAME_BY_INDEX,
                              text.data(), &n, WINHTTP_NO_HEADER_INDEX)) {
        text.resize(n / sizeof(wchar_t));
        resp.statusText = core::TrimSpace(core::win::Narrow(text));
      }
    }
    n = 0;
    WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr,
                        &n, WINHTTP_NO_HEADER_INDEX);
    std::wstring raw(n / sizeof(wchar_t), L'\0');
    if (n > 0 &&
        WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                            raw.data(), &n, WINHTTP_NO_HEADER_INDEX)) {
      raw.resize(n / sizeof(wchar_t));
      bool first = true;
      for (auto& line : core::Split(core::win::Narrow(raw), "\r\n")) {
        if (first) {
          first = false;  // the status line
          continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) continue;
        resp.headers.emplace_back(line.substr(0, colon),
                                  core::TrimSpace(std::string_view(line).substr(colon + 1)));
      }
    }
    if (req.method != "HEAD") {
      std::vector<char>& buf = pending->buf;
      buf.resize(std::max<size_t>(buf.size(), 64 * 1024));
      int64_t answered = 0;
      for (;;) {
        if (!step([&] { return WinHttpReadData(h, buf.data(), static_cast<DWORD>(buf.size()), nullptr); })) break;
        DWORD got = moved();
        if (got == 0) break;
        answered += got;
        if (req.maxAnswerBytes > 0 && answered > req.maxAnswerBytes) {
          tooLarge = true;
          ok = false;
          break;
        }
        if (req.onBody) {
          if (!req.onBody(std::string_view(buf.data(), got))) {
            ok = false;
            readErr = core::Error("response body refused by the caller");
            break;
          }
        } else {
          resp.body.append(buf.data(), got);
        }
      }
    }
  }

  limitCtx->RemoveCallback(cbID);
  const bool parentDone = ctx && ctx->Done();
  const bool limitHit = req.timeout.count() > 0 && !parentDone && limitCtx->Done();
  // Closing ends a step still in flight; WinHTTP lets go of the shared state
  // with its handle-closing callback.
  WinHttpCloseHandle(h);
  WinHttpCloseHandle(conn);
  cancelLimit();

  if (!ok) {
    if (parentDone) return core::Fail(core::Wrap(op, *ctx->Err()));
    if (tooLarge) return core::Fail(AnswerTooLargeError(req.url, req.maxAnswerBytes));
    if (limitHit || (interrupted && !parentDone)) {
      return core::Fail(core::Wrap(op, core::Error("request time-out (Client.Timeout exceeded)")
                                           .Marked(core::kDeadlineExceeded)));
    }
    if (readErr) return core::Fail(core::Wrap(op, *readErr));
    if (stalled) {
      return core::Fail(
          core::Wrap(op, core::Error("no progress for " + core::FormatDuration(req.stallTimeout))
                             .Marked(kErrStalled)));
    }
    return fail(winhttpMessage(lastError));
  }
  if (resp.statusText.empty()) {
    resp.statusText = fmt::format("{} {}", resp.status, StatusText(resp.status));
    while (!resp.statusText.empty() && resp.statusText.back() == ' ') resp.statusText.pop_back();
  } else {
    resp.statusText = fmt::format("{} {}", resp.status, resp.statusText);
  }
  return resp;
}

}  // namespace orlank::http
