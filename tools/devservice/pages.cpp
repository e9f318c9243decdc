/*
 * Builds the HTML pages as strings and leaves status, headers and sending to the caller. The page
 * functions put together a body, escape the plain text they insert with HTMLEscape, and hand the
 * result to page, which adds the common head and style. There is no shared mutable state, so calls
 * do not affect one another.
 */
#include "devservice/pages.h"

#include <fmt/format.h>

namespace orlank::devservice {
namespace {

// Inserted as a format argument, not as part of a format string, so its braces stay single, unlike
// those in the page templates below.
constexpr std::string_view kStyle = R"(<style>
body{font-family:system-ui,sans-serif;background:#f4f6f8;margin:0;color:#1d2733}
main{max-width:26rem;margin:4rem auto;background:#fff;border-radius:8px;padding:2rem;box-shadow:0 2px 8px #0002}
h1{font-size:1.3rem;margin-top:0}label{display:block;margin:.8rem 0 .2rem}
input[type=email],input[type=password]{width:100%;box-sizing:border-box;padding:.5rem;font-size:1rem}
button{margin-top:1rem;padding:.55rem 1.2rem;font-size:1rem;border:0;border-radius:4px;background:#1565c0;color:#fff;cursor:pointer}
button.secondary{background:#90a4ae}.error{color:#b71c1c}.note{color:#555;font-size:.9rem}
code{word-break:break-all}
</style>)";

// The title is escaped here but the body goes in as markup. A caller has to escape the values in
// the body before it gets here.
std::string page(std::string_view title, std::string_view body) {
  return fmt::format(
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>{}</title>{}</head><body><main>{}</main></body></html>\n",
      HTMLEscape(title), kStyle, body);
}

}  // namespace

// Works in one pass over the input, so the ampersands it writes are not escaped again: a<b becomes
// a&lt;b, while an input of &lt; becomes &amp;lt;. The five characters are ASCII, so the bytes of
// multi-byte UTF-8 characters pass unchanged. Escaping both kinds of quote lets the result stand
// in an attribute value as well as in text.
std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The template is a format string, so the script's braces are doubled, and {0} puts the same
// address in placeholder and value. The script decodes the whole fragment first and then lets
// URLSearchParams decode redirect_url, so the sender must encode that URL twice. The route is read
// again on submit, which picks up a fragment changed since loading. On a failed decode the
// fragment counts as empty and the home view shows.
std::string WebAppPage(std::string_view demoEmail) {
  // The redirect target is checked against this page's own origin before it
  // is opened, so the login route cannot be used to send users elsewhere.
  std::string body = fmt::format(R"(<div id="home"><h1>Orlank (local stand-in)</h1>
<p class="note">This is the development stand-in of the Orlank web application.</p></div>
<form id="login" hidden>
<h1>Sign in to Orlank</h1>
<label for="email">E-mail</label><input id="email" type="email" autocomplete="username" placeholder="{0}" value="{0}" required>
<label for="password">Password</label><input id="password" type="password" autocomplete="current-password" required>
<p id="error" class="error" role="alert"></p>
<button id="submit" type="submit">Sign in</button>
</form>
<script>
(function () {{
  function route() {{
    var frag = location.hash.slice(1);
    try {{ frag = decodeURIComponent(frag); }} catch (e) {{ frag = ''; }}
    var q = frag.indexOf('?');
    var path = q < 0 ? frag : frag.slice(0, q);
    var params = new URLSearchParams(q < 0 ? '' : frag.slice(q + 1));
    return {{ path: path, redirect: params.get('redirect_url') || '' }};
  }}
  function sameOrigin(url) {{
    try {{ return new URL(url, location.href).origin === location.origin; }} catch (e) {{ return false; }}
  }}
  function show() {{
    var r = route();
    var login = r.path === '/login';
    document.getElementById('login').hidden = !login;
    document.getElementById('home').hidden = login;
  }}
  window.addEventListener('hashchange', show);
  show();
  // A browser that is still signed in goes on to the redirect at once.
  var first = route();
  if (first.path === '/login' && first.redirect && sameOrigin(first.redirect)) {{
    fetch('/web/session', {{ credentials: 'same-origin' }}).then(function (res) {{
      return res.ok ? res.json() : null;
    }}).then(function (s) {{
      if (s && s.signed_in) location.assign(first.redirect);
    }}).catch(function () {{}});
  }}
  document.getElementById('login').addEventListener('submit', function (ev) {{
    ev.preventDefault();
    var r = route();
    var err = document.getElementById('error');
    err.textContent = '';
    fetch('/web/login', {{
      method: 'POST', credentials: 'same-origin',
      headers: {{ 'Content-Type': 'application/json' }},
      body: JSON.stringify({{ email: document.getElementById('email').value,
                             password: document.getElementById('password').value,
                             redirect_url: r.redirect }})
    }}).then(function (res) {{
      if (!res.ok) {{ err.textContent = 'Wrong e-mail or password.'; return null; }}
      return res.json();
    }}).then(function (data) {{
      if (!data) return;
      var target = data.redirect && sameOrigin(data.redirect) ? data.redirect : '/';
      location.assign(target);
    }}).catch(function () {{ err.textContent = 'The service cannot be reached.'; }});
  }});
}})();
</script>)",
                                 HTMLEscape(demoEmail));
  return page("Orlank", body);
}

// Produces a form that posts back to the authorize endpoint. The button pressed supplies the
// decision field, so it need not be among the hidden ones.
std::string ApprovalPage(std::string_view userEmail, std::string_view device,
                         const std::map<std::string, std::string>& hidden) {
  std::string fields;
  for (const auto& [k, v] : hidden) {
    // Names and values are both escaped at this point because the finished fields go into the body
    // as markup.
    fields += fmt::format("<input type=\"hidden\" name=\"{}\" value=\"{}\">", HTMLEscape(k), HTMLEscape(v));
  }
  std::string body = fmt::format(
      R"(<h1>Allow the Orlank File Migration Agent?</h1>
<p>Signed in as <strong>{}</strong>.</p>
<p>The agent on <strong>{}</strong> asks to act on your behalf to migrate files into your account.</p>
<form method="post" action="/wg/authorize">{}
<button id="approve" type="submit" name="decision" value="approve">Allow</button>
<button id="deny" class="secondary" type="submit" name="decision" value="deny">Deny</button>
</form>)",
      HTMLEscape(userEmail), HTMLEscape(device.empty() ? "an unnamed device" : device), fields);
  return page("Allow access", body);
}

// The link appears twice, as the target and as readable text. The script takes it from the anchor
// instead of holding a copy of its own, so HTML escaping is enough and no JavaScript quoting is
// needed. Using location.replace keeps this page from adding a history entry of its own.
std::string DeepLinkPage(std::string_view link, bool approved) {
  std::string body = fmt::format(
      R"(<h1>{}</h1>
<p>Returning to the Orlank File Migration Agent…</p>
<p class="note">If the agent does not come to the front, open this link:<br>
<a id="deep-link" href="{}"><code>{}</code></a></p>
<script>setTimeout(function () {{ location.replace(document.getElementById('deep-link').href); }}, 50);</script>)",
      approved ? "Access allowed" : "Access denied", HTMLEscape(link), HTMLEscape(link));
  return page(approved ? "Access allowed" : "Access denied", body);
}

// Sets no status itself; the authorize handler uses this page with 400 as well as 403.
std::string BadRequestPage(std::string_view problem) {
  return page("Bad request", fmt::format("<h1>Bad request</h1><p id=\"problem\">{}</p>", HTMLEscape(problem)));
}

}  // namespace orlank::devservice
