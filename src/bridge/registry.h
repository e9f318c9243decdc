// The bound operations the page calls through POST /bridge/call.
//
// An operation is bound under an object ("App" or "Service") and a name, with
// its argument types and result type taken from the callable:
//
//   registry.Bind("Service", "EnsureRegisteredNoCtx",
//                 std::function<core::Result<Rec>(std::string, int)>(...));
//   registry.Bind("App", "GetAppVersion", [this] { return version_; });
//   registry.Bind("App", "QuickPathInfo", &app, &App::QuickPathInfo);
//
// Arguments arrive as a JSON array in the operation's order and are converted
// with nlohmann's from_json (for core::Json, i.e. ordered_json). JSON null
// gives the type's zero value, as the page's callers expect from the backend
// the agent was first written against. The answer:
//   core::Result<T>  -> {"result": T} or {"error": "<text>"}
//   core::Status     -> {"result": null} or {"error": "<text>"}
//   T                -> {"result": T};  void -> {"result": null}
// A wrong argument count or type answers status 400 with an error that names
// the operation and the argument ("App.SetStoredSourcePath: argument 1: type
// must be string, but is number"); an unknown object or method answers 404.
//
// Header-only, so packages that bind their own operations need not link the
// shell. Bind and Call may be called from any thread; Call runs the operation
// on the caller's thread with no lock held, so operations may run concurrently.
#pragma once

#include <exception>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/error.h"
#include "core/json.h"
#include "core/mutex.h"

namespace orlank::bridge {

struct CallResult {
  int status = 200;  // 200, 400 or 404
  core::Json body;   // {"result": ...} or {"error": "..."}

  bool Ok() const { return status == 200 && body.contains("result"); }
};

namespace detail {

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<core::Result<T>> : std::true_type {
  using Value = T;
};

// nlohmann's messages start with "[json.exception.type_error.302] "; the page
// only needs the sentence.
inline std::string JsonMessage(const std::exception& e) {
  std::string what = e.what();
  if (!what.empty() && what[0] == '[') {
    auto end = what.find("] ");
    if (end != std::string::npos) return what.substr(end + 2);
  }
  return what;
}

inline const char* JsonTypeName(const core::Json& j) { return j.type_name(); }

// Converts one argument; on failure returns the reason.
template <class T>
bool ConvertArg(const core::Json& j, T& out, std::string& why) {
  if (j.is_null()) {
    if constexpr (std::is_default_constructible_v<T>) {
      out = T{};
      return true;
    }
  }
  if constexpr (std::is_same_v<T, core::Json>) {
    out = j;
    return true;
  } else {
    if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
      // nlohmann would turn true into 1 and 1.5 into 1 without a word.
      if (!j.is_number()) {
        why = fmt::format("type must be number, but is {}", JsonTypeName(j));
        return false;
      }
      if constexpr (std::is_integral_v<T>) {
        if (j.is_number_float()) {
          double d = j.get<double>();
          if (d != static_cast<double>(static_cast<long long>(d))) {
            why = fmt::format("number {} is not an integer", j.dump());
            return false;
          }
        }
        if constexpr (std::is_unsigned_v<T>) {
          if (j.is_number_integer() && !j.is_number_unsigned() && j.get<long long>() < 0) {
            why = fmt::format("number {} must not be negative", j.dump());
            return false;
          }
        }
      }
    }
    try {
      out = j.get<T>();
      return true;
    } catch (const std::exception& e) {
      why = JsonMessage(e);
      return false;
    }
  }
}

template <class R>
core::Json ResultBody(R&& r) {
  using Raw = std::remove_cvref_t<R>;
  if constexpr (std::is_same_v<Raw, core::Status>) {
    if (!r) return core::Json{{"error", r.error().Message()}};
    return core::Json{{"result", nullptr}};
  } else if constexpr (IsResult<Raw>::value) {
    if (!r) return core::Json{{"error", r.error().Message()}};
    return core::Json{{"result", core::Json(std::move(*r))}};
  } else {
    return core::Json{{"result", core::Json(std::forward<R>(r))}};
  }
}

template <class F>
struct Signature : Signature<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...) const> {
  using Function = std::function<R(A...)>;
};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...)> {
  using Function = std::function<R(A...)>;
};
template <class R, class... A>
struct Signature<R (*)(A...)> {
  using Function = std::function<R(A...)>;
};

}  // namespace detail

class Registry {
 public:
  using Invoker = std::function<CallResult(const core::Json& args)>;

  template <class R, class... A>
  void Bind(const std::string& object, const std::string& method, std::function<R(A...)> fn) {
    std::string op = object + "." + method;
    Invoker inv = [op, fn = std::move(fn)](const core::Json& args) -> CallResult {
      return invoke<R, A...>(op, fn, args, std::index_sequence_for<A...>{});
    };
    core::WriterLock lk(mu_);
    ops_[object][method] = std::move(inv);
  }

  // Any callable with a single call signature (lambdas, function pointers).
  template <class F>
    requires requires { typename detail::Signature<std::decay_t<F>>::Function; }
  void Bind(const std::string& object, const std::string& method, F&& f) {
    using Fn = typename detail::Signature<std::decay_t<F>>::Function;
    Bind(object, method, Fn(std::forward<F>(f)));
  }

  // A member function of an object that outlives the registry's use.
  template <class C, class R, class... A>
  void Bind(const std::string& object, const std::string& method, C* self, R (C::*m)(A...)) {
    Bind(object, method, std::function<R(A...)>([self, m](A... a) -> R {
           return (self->*m)(std::forward<A>(a)...);
         }));
  }
  template <class C, class R, class... A>
  void Bind(const std::string& object, const std::string& method, const C* self,
            R (C::*m)(A...) const) {
    Bind(object, method, std::function<R(A...)>([self, m](A... a) -> R {
           return (self->*m)(std::forward<A>(a)...);
         }));
  }

  bool Has(const std::string& object, const std::string& method) const {
    core::ReaderLock lk(mu_);
    auto o = ops_.find(object);
    return o != ops_.end() && o->second.count(method) > 0;
  }

  // The names bound under an object, in ascending order.
  std::vector<std::string> Methods(const std::string& object) const {
    std::vector<std::string> out;
    core::ReaderLock lk(mu_);
    if (auto o = ops_.find(object); o != ops_.end()) {
      for (const auto& [name, _] : o->second) out.push_back(name);
    }
    return out;
  }

  // Runs the operation with the given JSON arguments (an array, or null for none).
  CallResult Call(const std::string& object, const std::string& method,
                  const core::Json& args) const {
    Invoker inv;
    {
      core::ReaderLock lk(mu_);
      auto o = ops_.find(object);
      if (o == ops_.end()) {
        return {404, core::Json{{"error", fmt::format("unknown object {}", object)}}};
      }
      auto m = o->second.find(method);
      if (m == o->second.end()) {
        return {404, core::Json{{"error", fmt::format("unknown method {}.{}", object, method)}}};
      }
      inv = m->second;
    }
    std::string op = object + "." + method;
    if (!args.is_null() && !args.is_array()) {
      return {400, core::Json{{"error", fmt::format("{}: arguments must be an array", op)}}};
    }
    try {
      return inv(args.is_null() ? core::Json::array() : args);
    } catch (const std::exception& e) {
      // Operations return errors as values; this is a last line of defence.
      return {200, core::Json{{"error", fmt::format("{}: {}", op, e.what())}}};
    } catch (...) {
      return {200, core::Json{{"error", fmt::format("{}: unexpected failure", op)}}};
    }
  }

 private:
  template <class R, class... A, size_t... I>
  static CallResult invoke(const std::string& op, const std::function<R(A...)>& fn,
                           const core::Json& args, std::index_sequence<I...>) {
    constexpr size_t want = sizeof...(A);
    if (args.size() != want) {
      return {400, core::Json{{"error", fmt::format("{}: expects {} argument{}, got {}", op, want,
                                                    want == 1 ? "" : "s", args.size())}}};
    }
    std::tuple<std::remove_cvref_t<A>...> values;
    std::string why;
    size_t bad = 0;
    bool ok = true;
    ((ok = ok && (detail::ConvertArg(args[I], std::get<I>(values), why) || ((bad = I + 1), false))),
     ...);
    if (!ok) {
      return {400, core::Json{{"error", fmt::format("{}: argument {}: {}", op, bad, why)}}};
    }
    if constexpr (std::is_void_v<R>) {
      fn(std::move(std::get<I>(values))...);
      return {200, core::Json{{"result", nullptr}}};
    } else {
      return {200, detail::ResultBody(fn(std::move(std::get<I>(values))...))};
    }
  }

  mutable core::SharedMutex mu_;
  std::map<std::string, std::map<std::string, Invoker>> ops_ GUARDED_BY(mu_);
};

}  // namespace orlank::bridge
